// agent wakeup: the slot's long-running wakeup listener.

#include "agent/wakeup_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "agent/commands.hpp"
#include "agent/dispatcher_join.hpp"
#include "agent/listener.hpp"
#include "agent/relay_registrar.hpp"
#include "agent/seen_ids.hpp"
#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/limits.hpp"
#include "base/logger.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "credentials/credentials.hpp"
#include "net/config_check.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/service.hpp"
#include "net/service_token.hpp"
#include "slot/identity.hpp"

namespace tolvex::agent {
namespace {

constexpr const char* kLongHelp =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "A relay that does not answer at startup is tried again (after 1s, doubling up to\n"
    "1m) while the listener serves.\n"
    "\n"
    "When run from inside a tolvex-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  tolvex agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. Use\n"
    "--workflows to further restrict action_run events to specific workflow\n"
    "filenames (e.g. ci.yml). All events are still queued in /pending regardless\n"
    "of the filter, so session recovery is unaffected.\n"
    "\n"
    "A comment or dispatch hand-off delivered more than once (relay retries, a\n"
    "dispatcher re-delivering after a crash) is answered 200 and written once, also\n"
    "across a restart: the listener reads back the end of its log file at startup.\n"
    "\n"
    "Examples:\n"
    "  tolvex agent wakeup --all\n"
    "  tolvex agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  tolvex agent wakeup --all --join --dispatcher-url http://dispatcher:18081\n"
    "  tolvex agent wakeup --issue 144\n"
    "  tolvex agent wakeup --branch feat/my-feature\n"
    "  tolvex agent wakeup --all --events dispatch,action_run\n"
    "  tolvex agent wakeup --all --workflows ci.yml";

// How much of the end of the log file is read back at start-up for the
// events already written: thousands of events, read in a blink.
constexpr std::size_t kRecallBytes = 4u << 20;

// Owns the descriptor and is held by shared_ptr: the sink keeps it open for as long as anything
// can still write a line. Copying the struct itself would close the same descriptor twice.
struct LogFile {
  explicit LogFile(int f) : fd(f) {}
  ~LogFile() { ::close(fd); }
  int fd;
};

// Carries on after a short write: if 10 of 30 bytes go out, the next round writes the other 20. An
// interrupted write is tried again; any other failure drops the rest of the data and returns.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Teaches the listener what its log file already holds, so a delivery
// repeated across a restart is not written twice. Unreadable, it starts
// without: a repeat is then written again, which is what the senders' own
// retries would cause anyway.
void recallWritten(Listener& listener, const std::string& path, int fd, Logger& log) {
  // At most the last 4 MiB, so the time to start doesn't grow with the log.
  auto tail = readLogTail(path, kRecallBytes);
  if (!tail) {
    log.log("warning: reading back the log file: " + tail.error().message());
    return;
  }
  // A line cut short when the last run was killed is ended here, so the
  // next line starts whole for the session following the log.
  if (!tail->empty() && tail->back() != '\n') writeAll(fd, "\n");
  if (std::size_t n = listener.recall(*tail))
    log.log("read back " + std::to_string(n) + " event IDs from " + path);
}

// The set is already in order: dispatch and action_run come out as "action_run,dispatch", whatever
// order the flag had.
std::string joinSorted(const std::set<std::string>& s) {
  return text::join(std::vector<std::string>(s.begin(), s.end()), ",");
}

// What the options come to once read and checked.
struct WakeupConfig {
  // What the listener accepts, what it presents to the relay and the
  // dispatcher and gives its agent session (its slot token), and whether
  // it was given the service token, which it should not hold.
  std::string slotToken, serviceToken, slot, logPath;
  // Wide enough to hold whatever --port was given until the range check. Zero passes that check
  // and leaves the choice of port to the system.
  std::int64_t port = 0;
};

// Every problem of the options at once, and the effective configuration.
WakeupConfig resolveConfig(const WakeupOptions& opts, const Env& env, ConfigCheck& check) {
  // Filled as far as possible even when something is wrong: problems are gathered in check, and
  // the caller must look there before using the result.
  WakeupConfig cfg;
  const RelayFlags& relay = opts.relay;
  if (relay.issue == 0 && relay.branch.empty() && !relay.all)
    check.problem("one of --issue, --branch, or --all is required");
  auto slotToken = readSlotToken(opts.slotToken, env);
  if (check.check(slotToken)) {
    cfg.slotToken = slotToken->value;
    check.set("slot token", maskedSecret(*slotToken));
  }
  auto token = readServiceToken(opts.serviceToken, env);
  if (check.check(token)) {
    cfg.serviceToken = token->value;
    if (!token->value.empty()) check.set("service token", maskedSecret(*token));
  }
  cfg.slot = opts.slot;
  cfg.port = opts.port;
  // What was given on the command line wins, each of the two on its own: with --port 20005 in
  // tolvex-slot-3 the slot is still detected. Outside a slot directory the failed lookup is not a
  // problem here, and the defaults stay: no name and port 19999.
  if (!(opts.slotGiven && opts.portGiven)) {
    if (auto info = slot::currentSlotInfo(env)) {
      if (!opts.slotGiven) cfg.slot = info->name;
      if (!opts.portGiven) cfg.port = info->port;
    }
  }
  if (cfg.port < 0 || cfg.port > 65535)
    check.problem("--port must be between 0 and 65535, got " + std::to_string(cfg.port));
  cfg.logPath = opts.logFile;
  // For tolvex-slot-2 this gives /tmp/wakeup-tolvex-slot-2.log. An explicit empty --log-file stays
  // empty, which selects standard output, as does an unknown slot.
  if (!opts.logFileGiven && !cfg.slot.empty()) cfg.logPath = "/tmp/wakeup-" + cfg.slot + ".log";
  // A slot token given directly wins. Otherwise it is derived from the service token and the
  // slot's name, so this has to come after the slot has been settled; without a name there's
  // nothing to derive it for.
  if (cfg.slotToken.empty() && !cfg.serviceToken.empty()) {
    if (cfg.slot.empty())
      check.problem("a slot token is derived from the service token for a named slot: give --slot");
    else
      cfg.slotToken = deriveSlotToken(cfg.serviceToken, cfg.slot);
  }
  check.set("slot", cfg.slot.empty() ? "(unknown)" : cfg.slot);
  check.set("port", std::to_string(cfg.port));
  check.set("log file", cfg.logPath.empty() ? "(standard output)" : cfg.logPath);
  check.setUrl("relay", relay.relay);
  check.set("repo", relay.repo);
  check.set("selection", relay.all              ? "all"
                         : relay.issue          ? "issue " + std::to_string(relay.issue)
                         : relay.branch.empty() ? "(none)"
                                                : "branch " + relay.branch);
  if (relay.url.empty())
    check.set("url", "(from the LAN address)");
  else
    check.setUrl("url", relay.url);
  if (!opts.onDispatch.empty()) check.set("on dispatch", opts.onDispatch);
  if (opts.join) {
    // The option has a default address, so the test is whether it was given, not whether it's
    // empty.
    if (!opts.dispatcherUrlGiven)
      check.problem("--join needs --dispatcher-url: the dispatcher whose slot table to join");
    else
      check.check(checkHttpUrl("--dispatcher-url", opts.dispatcherUrl));
    if (cfg.slot.empty()) check.problem("--join needs the slot's name: give --slot");
    // Only the error matters here. An address built from the LAN IP isn't known yet, so runWakeup
    // converts that one later.
    if (!relay.url.empty()) check.check(joinBaseUrl(relay.url));
  }
  check.set("join", opts.join
                        ? "the slot table of " + maskUrl(text::trimBaseUrl(opts.dispatcherUrl))
                        : std::string("off"));
  return cfg;
}

}  // namespace

// Goes from the checks to the log file, the probe for a running listener, the port, the relay, the
// dispatcher and the chat sync, then serves until told to stop. The order matters: what comes
// before the probe also runs on a repeated start, which ends there, and neither relay nor
// dispatcher is told the address before the port is bound.
Status runWakeup(const WakeupOptions& opts, Env& env) {
  ConfigCheck check;
  const WakeupConfig cfg = resolveConfig(opts, env, check);
  // Returns before signals are blocked or a port is bound. The extra tests here cover what a real
  // run would find out by doing.
  if (opts.check) {
    check.check(checkHttpUrl("--relay", opts.relay.relay));
    if (!opts.relay.url.empty()) {
      check.check(checkHttpUrl("--url", opts.relay.url));
    } else if (auto ip = lanIP(); !ip) {
      check.problem(wrap("auto-detecting LAN IP (or give --url)", ip.error()).message());
    }
    if (!cfg.logPath.empty()) check.check(checkWritableFile(cfg.logPath));
    return check.report("wakeup listener", *env.out, *env.err);
  }
  TRY(check.status());
  // First, so that every thread started below inherits the blocked signals.
  ServiceRuntime runtime(opts.stop);
  const RelayFlags& relay = opts.relay;
  const std::string& token = cfg.slotToken;
  HttpClient& http = env.http ? *env.http : realHttpClient();
  auto log = std::make_shared<Logger>(*env.err, env.clock ? *env.clock : systemClock(), false);
  const std::string& slot = cfg.slot;
  const std::int64_t port = cfg.port;
  const std::string& logPath = cfg.logPath;

  // Stays null when lines go to standard output; the sink and the read-back below test for that.
  std::shared_ptr<LogFile> logFile;
  if (!logPath.empty()) {
    // /tmp is shared: a symlink planted there must not redirect our writes.
    auto fd = files::openAppendNoFollow(logPath, 0600);
    if (!fd) return failWrap("opening log file " + logPath, fd.error());
    logFile = std::make_shared<LogFile>(*fd);
    log->log("logging to " + logPath);
    if (opts.takeOverStdout) {
      // Text still buffered belongs to the old standard output; without the flushes it would land
      // in the log file after the switch.
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(logFile->fd, STDOUT_FILENO);
    }
  }
  LineSink sink;
  if (logFile) {
    sink = [logFile](const std::string& line) { writeAll(logFile->fd, line); };
  } else {
    // Lines can come from several threads, and the lock keeps them whole. The flush shows each
    // line to a reader at once instead of when the buffer fills.
    auto mu = std::make_shared<std::mutex>();
    std::ostream* out = env.out;
    sink = [mu, out](const std::string& line) {
      std::lock_guard lock(*mu);
      out->write(line.data(), static_cast<std::streamsize>(line.size()));
      out->flush();
    };
  }

  // A second start for the same port is a success, not an error, so the command can be run again
  // at will. Only a 200 within 2 s counts; a refusal, a time-out or another status goes on, and a
  // port held by some other program then fails at listen.
  HttpRequest probe;
  probe.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  probe.timeout = std::chrono::seconds(2);
  if (auto r = http.send(probe); r && r->status == 200) {
    log->log("wakeup listener already running on :" + std::to_string(port) +
             " — exiting (idempotent)");
    return {};
  }

  std::string wakeupUrl = relay.url;
  // The relay calls this address, so a loopback one wouldn't do from another machine. For port
  // 20000 it ends in :20000/wakeup.
  if (wakeupUrl.empty()) {
    auto ip = lanIP();
    if (!ip) return failWrap("auto-detecting LAN IP", ip.error());
    wakeupUrl = "http://" + *ip + ":" + std::to_string(port) + "/wakeup";
  }
  // Worked out before anything is started, so a wakeup address that has no usable base ends the
  // run with nothing to undo.
  const std::string joinUrl = opts.join ? TRY(joinBaseUrl(wakeupUrl)) : std::string();

  ListenerSettings settings;
  settings.slot = slot;
  settings.eventPipe = opts.eventPipe;
  settings.onDispatch = opts.onDispatch;
  settings.slotToken = token;
  settings.sessionLogPath =
      opts.sessionLogPath.empty() ? "/tmp/claude-" + slot + ".log" : opts.sessionLogPath;
  // A filter left empty means no restriction, matching the flags' default of all.
  if (!opts.events.empty()) settings.eventFilter = parseFilter(opts.events);
  if (!opts.workflows.empty()) settings.workflowFilter = parseFilter(opts.workflows);

  // Shared with the stop steps, which may run after this frame's locals are gone.
  auto listener = std::make_shared<Listener>(settings, env, log, sink);
  // Before the port opens, so no delivery can come in while the written IDs are still unknown.
  if (logFile) recallWritten(*listener, logPath, logFile->fd, *log);
  HttpServerOptions serverOptions;
  serverOptions.maxBodyBytes = kMaxEventBytes;
  serverOptions.log = [log](const std::string& line) { log->log(line); };
  serverOptions.accessLog = accessLogRequested(env);
  // Its own slot token, and the service token where it was given one.
  std::vector<AcceptedToken> accepted;
  // Each token carries who it stands for: the slot by name, or the service. Empty ones stay off
  // the list, so without either it is empty.
  if (!token.empty()) accepted.push_back({token, {"slot", slot}});
  if (!cfg.serviceToken.empty()) accepted.push_back({cfg.serviceToken, {"service", ""}});
  serverOptions.admit = tokenGate(std::move(accepted));
  HttpServer server(serverOptions);
  listener->install(server);

  // Bound before the relay hears of us, so a port in use registers nothing.
  TRY(server.listen("0.0.0.0", static_cast<int>(port)));

  RegistrarSettings rs{
      .endpoint = {relay.registerUrl(), token},
      .registration = {relay.repo, relay.issue, relay.branch, wakeupUrl, token.empty() ? "" : slot},
      .refresh = opts.refreshInterval,
      .metricPrefix = "tolvex_listener"};
  const std::string registeredLine =
      "registered: relay=" + relay.relay + " repo=" + relay.repo + " url=" + wakeupUrl;
  // Relay error bodies are printed as sent, trailing newline included.
  auto registrar = std::make_shared<RelayRegistrar>(
      std::move(rs), http, [log, registeredLine](RegistrationEvent e, const Error* err) {
        // Only the failure events read err, and they do so without a test, so the registrar has to
        // pass an error with them.
        switch (e) {
          case RegistrationEvent::kRegistered:
            return log->log(registeredLine);
          case RegistrationEvent::kFailing:
            // Trimmed, unlike the others, because the sentence goes on after the message.
            return log->log(
                "warning: registering with relay failed: " + text::trimSpace(err->message()) +
                "; serving meanwhile and trying again with a growing wait");
          case RegistrationEvent::kRefreshed:
            return log->log("relay registration refreshed");
          case RegistrationEvent::kRefreshFailed:
            return log->log("warning: relay re-register failed: " + err->message() + "\n");
          case RegistrationEvent::kDeregistered:
            return log->log("deregistered");
          case RegistrationEvent::kDeregisterFailed:
            return log->log("warning: deregister failed: " + err->message() + "\n");
        }
      });
  // The first try is made here, before the ready line. A failure is logged and start-up goes on;
  // the loop started below keeps trying.
  registrar->registerNow();
  server.addMetrics([registrar] { return registrar->metrics(); });
  // Set only with --join. The join starts below, but its stop step has to wait until the
  // deregistration is added, because the step added last runs first.
  std::function<void()> leaveAtStop;
  if (!opts.events.empty()) log->log("event filter: " + joinSorted(settings.eventFilter));
  if (!opts.workflows.empty()) log->log("workflow filter: " + joinSorted(settings.workflowFilter));

  if (opts.join) {
    JoinSettings js{.dispatcherUrl = text::trimBaseUrl(opts.dispatcherUrl),
                    .slot = slot,
                    .url = joinUrl,
                    .token = token,
                    .refresh = opts.joinRefresh,
                    .firstRetry = opts.joinFirstRetry};
    auto join = std::make_shared<DispatcherJoin>(std::move(js), http,
                                                 [log](const std::string& l) { log->log(l); });
    // The port is already bound, so the dispatcher can reach the slot as soon as it knows the
    // address.
    join->start();
    // Added after the deregistration below is, so run before it.
    leaveAtStop = [join] { join->stopAndLeave(); };
  }

  runtime.startLoop([registrar](std::stop_token stop) { registrar->run(stop); });

  // Chat sync is optional: with credentials unreadable, no entry under the slot's name or an empty
  // Matrix token, the listener serves without it.
  if (auto all = credentials::loadAllCredentials(env)) {
    if (auto it = all->find(slot); it != all->end() && !it->second.matrixToken.empty()) {
      MatrixSyncSettings ms;
      ms.homeserver = opts.matrixHomeserver;
      ms.token = it->second.matrixToken;
      ms.mxid = it->second.matrixMxid;
      ms.allowedSenders = opts.allowSenders;
      runtime.startLoop(listener->matrixSync(std::move(ms), http), std::chrono::seconds(2));
    }
  }

  // At stop the relay stops sending before anything else goes, and before
  // that the dispatcher: it hands on no more work to a listener leaving.
  runtime.atStop([registrar] { registrar->deregister(); });
  // Testing first matters: without --join the function is empty, and calling it at stop would
  // throw.
  if (leaveAtStop) runtime.atStop(std::move(leaveAtStop));

  // The port is taken from the server, since with --port 0 the real number is known only after
  // binding.
  log->log("wakeup listener ready on :" + std::to_string(server.port()));
  if (auto warning = openServiceWarning("0.0.0.0", server.port(), token); !warning.empty())
    log->log(warning);
  if (!cfg.serviceToken.empty())
    log->log(
        "warning: this listener holds the service token, so its agent session can act as "
        "the dispatcher; give the slot its own token instead: --slot-token, "
        "TOLVEX_SLOT_TOKEN or credential slot-token, from `tolvex service-token slot " +
        slot + "`");
  // Tells the caller the bound port, which it can't know beforehand when it asked for 0.
  if (opts.onReady) opts.onReady(server.port());
  // NOTIFY_SOCKET is how systemd passes its readiness socket. This comes after the port is bound
  // and the first registration tried, so units waiting for this one find it reachable.
  runtime.notifyTo(env.getOr("NOTIFY_SOCKET"), [log](const std::string& l) { log->log(l); });
  // Blocks until stop, so the callback may refer to locals of this frame.
  runtime.serve(server, [&] { log->log("shutting down..."); });
  return {};
}

std::unique_ptr<cli::Command> makeWakeupCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  cmd->longHelp = kLongHelp;
  cmd->silenceUsage = true;  // a service that fails at run time made no usage mistake
  cmd->args = cli::anyArgs();
  // The flags write into this through raw pointers; the callback's share keeps it alive as long as
  // the command can run.
  auto opts = std::make_shared<WakeupOptions>();
  addRelayFlags(*cmd, opts->relay);
  auto& f = cmd->flags();
  f.addInt(&opts->port, "port", 19999,
           "local port for the wakeup listener (default: auto-detected from worktree path)");
  f.addString(&opts->slot, "slot", "", "slot name (default: auto-detected from worktree path)");
  f.addString(&opts->logFile, "log-file", "",
              "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  f.addString(&opts->dispatcherUrl, "dispatcher-url", "http://127.0.0.1:18081",
              "dispatcher base URL for slot-free notification on exit, and the one --join joins");
  f.addBool(&opts->join, "join", false,
            "join the slot table of the dispatcher at --dispatcher-url once listening (POST "
            "/slots/join with this slot's name, its base URL and its slot token), refresh the "
            "join every minute, keep trying while the dispatcher cannot be reached, and leave "
            "on a clean exit; needs --dispatcher-url and a dispatcher run with --accept-joins");
  f.addString(&opts->events, "events", "",
              "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
              "dispatch,action_run");
  f.addString(&opts->workflows, "workflows", "",
              "comma-separated workflow filenames to emit for action_run events (default: all); "
              "e.g. ci.yml");
  f.addStringList(&opts->allowSenders, "allow-sender",
                  "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)");
  f.addString(&opts->onDispatch, "on-dispatch", "",
              "shell command to run when a dispatch event arrives and no Claude session is "
              "running; receives DISPATCH_INTENT, DISPATCH_REPO, DISPATCH_ISSUE, DISPATCH_SLOT, "
              "DISPATCH_MATRIX_ROOM_ID as env vars and the full event JSON on stdin");
  f.addString(&opts->eventPipe, "event-pipe", "",
              "path to a named pipe (FIFO); all filtered events are written here as stream-json "
              "user messages when Claude is running (non-blocking: skipped when no reader)");
  f.addString(&opts->matrixHomeserver, "matrix-homeserver", deployment::kMatrixHomeserverUrl,
              "Matrix homeserver URL for the slot's chat sync");
  f.addBool(&opts->check, "check", false,
            "check the flags, environment, secrets and log file, print the effective "
            "configuration (secrets masked) and exit: 0 when valid, 1 listing every problem; "
            "binds no port and sends nothing");
  f.addString(&opts->slotToken, "slot-token", "",
              "This slot's token (tolvex service-token slot NAME): callers must present it as "
              "Authorization: Bearer (all but /healthz); sent with the relay registration and "
              "given to the on-dispatch command (or set TOLVEX_SLOT_TOKEN, or the credential "
              "slot-token in $CREDENTIALS_DIRECTORY)");
  f.addString(&opts->serviceToken, "service-token", "",
              "Older set-ups: the service token, from which the slot token is derived; accepted "
              "too, but the listener warns (or set TOLVEX_SERVICE_TOKEN, or the credential "
              "service-token in $CREDENTIALS_DIRECTORY)");
  cmd->run = [opts, &env](cli::Command& c, const cli::Args&) {
    // A copy, so the given-marks belong to one run and the parsed flags stay as they are.
    WakeupOptions o = *opts;
    // Asks whether the flag was typed, not what it holds: --port 19999 in tolvex-slot-3 stays
    // 19999, while no flag gives 20001.
    o.slotGiven = c.changed("slot");
    o.portGiven = c.changed("port");
    o.logFileGiven = c.changed("log-file");
    o.dispatcherUrlGiven = c.changed("dispatcher-url");
    return runWakeup(o, env);
  };
  return cmd;
}

}  // namespace tolvex::agent
