// dispatcher run: start-up, relay registration and refresh, the chat sync
// loop, serving and shutdown.

#include "dispatcher/service.hpp"

#include <algorithm>

#include "agent/relay.hpp"
#include "agent/relay_registrar.hpp"
#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/limits.hpp"
#include "base/logger.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "credentials/credentials.hpp"
#include "dispatcher/access.hpp"
#include "dispatcher/dashboard.hpp"
#include "dispatcher/dashboard_login.hpp"
#include "dispatcher/forge_reader.hpp"
#include "dispatcher/scaler.hpp"
#include "kube/in_cluster.hpp"
#include "kube/scale_client.hpp"
#include "matrix/sync.hpp"
#include "net/config_check.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/secrets.hpp"
#include "net/service.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

// Owned together so that the dispatcher goes before the log and the
// dashboard it writes to.
struct Core {
  // Members are destroyed from the bottom up. The scaler holds plain pointers to the client, the
  // dispatcher and the log, and the dispatcher to the forge reader, the log and the credentials,
  // so whatever is pointed to has to be declared above its user. Keep that order when adding a
  // member.
  std::unique_ptr<Credentials> credentials;
  std::unique_ptr<DashboardSessions> sessions;
  std::unique_ptr<LoginThrottle> throttle;
  std::shared_ptr<Logger> log;
  std::unique_ptr<ForgeReader> forge;
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<kube::ScaleClient> scaleClient;
  std::unique_ptr<Scaler> scaler;
  // Called from the dispatcher's onDecision, which tests it first because it stays empty when
  // nothing is scaled.
  std::function<void()> wakeScaler;  // empty without --scale
};

Result<std::pair<std::string, std::string>> cutPair(const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return fail("");
  return std::make_pair(value.substr(0, eq), value.substr(eq + 1));
}

// Applies name=value pairs to the slot of that name (the last one of it).
// A secret value never appears in an error: only the name before its "=".
Status applyNamed(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                  const std::string& flag, const std::string& what, std::string SlotConfig::*field,
                  bool secret = false) {
  for (const auto& v : values) {
    // What an error may show of the value. For a secret, "a=xyz" becomes "a=***", and a value
    // without "=" becomes "***" as a whole, since it may be the bare token.
    std::string shown = v;
    if (auto eq = v.find('='); secret && eq == std::string::npos)
      shown = "***";
    else if (secret && eq + 1 < v.size())
      shown = v.substr(0, eq + 1) + "***";
    auto kv = cutPair(v);
    if (!kv) return fail("invalid " + flag + " " + text::quote(shown) + ": expected name=" + what);
    SlotConfig* target = nullptr;
    for (auto& s : slots)
      if (s.name == kv->first) target = &s;
    if (!target) {
      return fail(flag + " " + text::quote(shown) + ": no --slot named " + text::quote(kv->first));
    }
    // A later value for the same slot overwrites an earlier one. Pairs ahead of a bad one are
    // already applied when the function fails, so the slots are not to be used after an error.
    target->*field = kv->second;
  }
  return {};
}

Result<std::string> readBotTokenFile(const Env& env) {
  std::string home = env.getOr("HOME");
  // Without HOME the path is relative to the working directory.
  std::string path =
      (home.empty() ? std::string() : home + "/") + ".config/tolvex/matrix-bot-token";
  auto token = TRY(readSecretFile(path));
  // Nothing to read is not an error: it comes back as an empty string, which resolveConfig takes
  // as no bot token. Trimming drops the line break an editor leaves at the end of the file.
  return token ? text::trimSpace(*token) : std::string();
}

std::string stripScheme(std::string url) {
  if (url.rfind("https://", 0) == 0) url.erase(0, 8);
  if (url.rfind("http://", 0) == 0) url.erase(0, 7);
  return url;
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const auto& v : values) {
    auto kv = cutPair(v);
    // The URL is masked before it is quoted, as it may carry a user name and password.
    if (!kv) return fail("invalid --slot " + text::quote(maskUrl(v)) + ": expected name=URL");
    // Token and room start out empty and are filled in by applySlotTokens and
    // applySlotMatrixRooms, which find the slot by name and so have to run after this. Two flags
    // with the same name give two entries here.
    slots.push_back({kv->first, kv->second, "", ""});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  // Marked secret, so an error names the slot but never the token.
  return applyNamed(slots, values, "--slot-token", "token", &SlotConfig::token, /*secret=*/true);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots,
                            const std::vector<std::string>& values) {
  // Room IDs are not secret, so errors show the value in full.
  return applyNamed(slots, values, "--slot-matrix-room", "roomID", &SlotConfig::matrixRoomId);
}

namespace {

// What the options come to once read and checked.
struct DispatcherConfig {
  // Filled in as far as the options allow. After a problem some fields are empty or unchecked, so
  // runDispatcher uses them only once check.status() has passed.
  std::vector<SlotConfig> slots;
  std::string forgejoUrl, token, forgeToken, botToken, selfUrl;
  std::string statefulSet;  // --scale's; "" = no scaling
  // Set only along with --scale; it is left at its defaults otherwise.
  kube::InCluster cluster;
};

// --scale and its bounds, and the pod's way to the API server.
void resolveScale(const RunOptions& opts, const Env& env, ConfigCheck& check,
                  DispatcherConfig& cfg) {
  if (opts.scale.empty()) {
    // Zero stands for "not given" for both bounds, so an explicit --min-slots 0 without --scale
    // goes unnoticed.
    if (opts.minSlots != 0 || opts.maxSlots != 0)
      check.problem("--min-slots and --max-slots need --scale");
    return;
  }
  auto name = parseScaleTarget(opts.scale);
  if (check.check(name)) cfg.statefulSet = *name;
  // A missing maximum is reported here alone: the range check below leaves out 0, so one omission
  // does not give two messages. A minimum of 3 with a maximum of 2 is caught there.
  if (opts.maxSlots == 0) check.problem("--max-slots is required with --scale");
  if (opts.minSlots < 0)
    check.problem("--min-slots must not be negative, got " + std::to_string(opts.minSlots));
  if (opts.maxSlots < 0 || (opts.maxSlots > 0 && opts.maxSlots < opts.minSlots))
    check.problem("--max-slots must be at least 1 and at least --min-slots, got " +
                  std::to_string(opts.maxSlots));
  if (opts.scaleInterval <= std::chrono::nanoseconds::zero())
    check.problem("--scale-check must be positive, got " +
                  text::formatDuration(opts.scaleInterval));
  // Zero is allowed, unlike for the interval above: the top slot may then go without any idle
  // time.
  if (opts.scaleDownAfter < std::chrono::nanoseconds::zero())
    check.problem("--scale-down-after must not be negative, got " +
                  text::formatDuration(opts.scaleDownAfter));
  check.set("scale", opts.scale + ", " + std::to_string(opts.minSlots) + " to " +
                         std::to_string(opts.maxSlots) + " slots, the top one let go after " +
                         text::formatDuration(opts.scaleDownAfter) + " idle");
  // Looked up while the options are checked, so a dispatcher started outside a cluster with
  // --scale is refused together with its other problems and not at the first pass.
  auto cluster = kube::inClusterConfig(env);
  if (check.check(cluster)) {
    cfg.cluster = *cluster;
    check.setUrl("kubernetes api", cluster->apiUrl);
    check.set("kubernetes namespace", cluster->ns);
  }
}

// Every problem of the options at once, and the effective configuration.
DispatcherConfig resolveConfig(const RunOptions& opts, const Env& env, ConfigCheck& check) {
  // A problem is recorded in check and the work goes on, so that one run shows them all. Each step
  // that needs an earlier result is therefore guarded by check.check, and the caller has to look
  // at the status before using what is returned.
  DispatcherConfig cfg;
  check.set("repo", opts.repo);
  check.set("port", std::to_string(opts.port));
  // Zero passes: the system then picks a free port, and server.port() tells which.
  if (opts.port < 0 || opts.port > 65535)
    check.problem("--port must be between 0 and 65535, got " + std::to_string(opts.port));
  auto slots = parseSlotFlags(opts.slots);
  if (check.check(slots)) {
    cfg.slots = *slots;
    // An empty table is fine when slots may join later; otherwise nothing could ever take a
    // request.
    if (cfg.slots.empty() && !opts.acceptJoins) check.problem("at least one --slot is required");
    if (check.check(applySlotTokens(cfg.slots, opts.slotTokens)))
      check.check(applySlotMatrixRooms(cfg.slots, opts.slotMatrixRooms));
    // Runs even when a token or room was refused, so bad slot URLs are reported in the same run.
    for (const auto& s : cfg.slots) {
      check.setUrl("slot " + s.name, s.url);
      check.check(checkHttpUrl("--slot " + s.name, s.url));
    }
  }
  // A base URL ending in "/" would make "//api/v1/..." paths the forge does not know.
  cfg.forgejoUrl = text::trimBaseUrl(opts.forgejoUrl);
  check.setUrl("forge", cfg.forgejoUrl);
  check.check(checkHttpUrl("--forgejo-url", cfg.forgejoUrl));
  check.setUrl("relay", opts.relay);
  check.check(checkHttpUrl("--relay", opts.relay));
  auto token = readServiceToken(opts.serviceToken, env);
  if (check.check(token)) {
    cfg.token = token->value;
    check.set("service token", maskedSecret(*token));
  }
  // The flag and the other places readSecret knows come first; the tea configuration is asked only
  // when they yield nothing. A failed read is reported as it is and does not fall back.
  auto forgeToken = readSecret(kForgejoTokenSource, opts.forgejoToken, env);
  if (check.check(forgeToken)) {
    Secret t = *forgeToken;
    if (t.value.empty()) {
      if (auto tea = credentials::resolveToken(env, stripScheme(cfg.forgejoUrl)); tea)
        t = {*tea, "the tea configuration"};
      else
        check.problem("no Forgejo token: " + tea.error().message() + " (set " +
                      secretPlaces(kForgejoTokenSource) + ", or configure tea)");
    }
    // Still empty when tea had nothing either, but then a problem is on record and the dispatcher
    // does not start.
    cfg.forgeToken = t.value;
    check.set("forge token", maskedSecret(t));
  }
  auto botToken = readSecret(kMatrixBotTokenSource, opts.matrixBotToken, env);
  if (check.check(botToken)) cfg.botToken = botToken->value;
  // The file in the home directory is the last resort. Finding no bot token anywhere is not a
  // problem, unlike a missing forge token.
  if (cfg.botToken.empty()) {
    auto file = readBotTokenFile(env);
    if (check.check(file)) cfg.botToken = *file;
  }
  cfg.selfUrl = opts.url;
  while (!cfg.selfUrl.empty() && cfg.selfUrl.back() == '/') cfg.selfUrl.pop_back();
  if (cfg.selfUrl.empty()) {
    // opts.lanIP, when set, replaces the detection. The result is the address the relay is told to
    // call, so having neither a URL nor an address is a problem.
    auto ip = opts.lanIP ? opts.lanIP() : agent::lanIP();
    if (ip)
      cfg.selfUrl = "http://" + *ip + ":" + std::to_string(opts.port);
    else
      check.problem(wrap("detecting LAN IP (or give --url)", ip.error()).message());
  } else {
    check.check(checkHttpUrl("--url", cfg.selfUrl));
  }
  check.setUrl("url", cfg.selfUrl);
  if (opts.queueMaxEntries < 0)
    check.problem("--queue-max-entries must not be negative, got " +
                  std::to_string(opts.queueMaxEntries));
  if (opts.queueMaxBytes < 0)
    check.problem("--queue-max-bytes must not be negative, got " +
                  std::to_string(opts.queueMaxBytes));
  // The durations that share one rule: not negative. Zero passes here, and runDispatcher takes a
  // zero --resync or --slot-check as "off". The name without its leading "--" labels the line in
  // the report.
  for (const auto& [flag, d] : {std::pair{"--resync", opts.resync},
                                {"--resync-since", opts.resyncSince},
                                {"--slot-check", opts.slotCheck},
                                {"--slot-lost-after", opts.slotLostAfter},
                                {"--max-busy", opts.maxBusy},
                                {"--slot-expire", opts.slotExpire}}) {
    if (d < std::chrono::nanoseconds::zero())
      check.problem(std::string(flag) + " must not be negative, got " + text::formatDuration(d));
    check.set(std::string(flag).substr(2), text::formatDuration(d));
  }
  // Only zero is left to catch: a negative value has already been reported by the loop.
  if (opts.slotExpire == std::chrono::nanoseconds::zero())
    check.problem("--slot-expire must be positive");
  check.set("joins", opts.acceptJoins ? "accepted (POST /slots/join, /slots/leave)" : "refused");
  check.set("state file",
            opts.stateFile.empty() ? "(none: nothing survives a restart)" : opts.stateFile);
  check.set("commenters",
            opts.allowAnyCommenter ? "every forge user" : "writers of the repository");
  resolveScale(opts, env, check, cfg);
  // Returned even when problems were found, so that a check run can print what was worked out.
  return cfg;
}

// The state file as the next start will find it.
Status checkStateFile(const std::string& path) {
  // Tests writing before reading, as the dispatcher needs both: it loads the file at start and
  // saves to it later.
  TRY(checkWritableFile(path));
  auto file = files::readOwnFile(path);
  using State = files::OwnFile::State;
  if (file.state == State::kRefused || file.state == State::kUnreadable)
    return fail("state file " + text::quote(path) + ": " + file.text);
  if (file.state == State::kRead) {
    // Decoding shows damaged content now. The decoded state is thrown away; only the error
    // matters.
    if (auto state = decodeState(file.text); !state)
      return fail(wrap("state file " + text::quote(path), state.error()));
  }
  return {};
}

}  // namespace

Result<std::string> parseScaleTarget(const std::string& value) {
  constexpr std::string_view kKind = "statefulset/";
  std::string_view name = value;
  bool ok = name.starts_with(kKind);
  // The prefix is cut only if it is there: "statefulset/kube-slot" leaves "kube-slot". For
  // "deployment/x" the name stays whole, and ok is already false, so it is refused whatever the
  // rest looks like.
  name.remove_prefix(ok ? kKind.size() : 0);
  // A DNS label: the pods' names, NAME-<n>, are host names too.
  ok = ok && !name.empty() && name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
       std::all_of(name.begin(), name.end(), [](char c) {
         // Explicit ranges rather than isalnum, which depends on the locale. Capitals, dots and
         // underscores are refused.
         return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
       });
  if (!ok) return fail("--scale: expected statefulset/NAME, got " + text::quote(value));
  return std::string(name);
}

Status runDispatcher(const RunOptions& opts, Env& env) {
  ConfigCheck check;
  const DispatcherConfig cfg = resolveConfig(opts, env, check);
  // A check run ends here: it reports and returns without opening a port, starting a thread or
  // calling the relay.
  if (opts.check) {
    if (!opts.stateFile.empty()) check.check(checkStateFile(opts.stateFile));
    return check.report("dispatcher", *env.out, *env.err);
  }
  // The gate for everything below: past it the configuration has no recorded problem, so the
  // values are used without further checks.
  TRY(check.status());
  // First, so that every thread started below inherits the blocked signals.
  ServiceRuntime runtime(opts.stop);
  // References into cfg, which lives until this function returns. Callbacks that may run on other
  // threads copy the strings they need.
  const auto& slots = cfg.slots;
  const std::string& forgejoUrl = cfg.forgejoUrl;
  const std::string& token = cfg.token;
  const std::string& forgeToken = cfg.forgeToken;
  const std::string& selfUrl = cfg.selfUrl;
  const std::string& botToken = cfg.botToken;
  const std::string registrationUrl = selfUrl + "/wakeup";

  // env may supply its own HTTP client and clock. Both are used by reference from here on, so they
  // have to outlive the run.
  HttpClient& http = env.http ? *env.http : realHttpClient();
  Clock& clock = env.clock ? *env.clock : systemClock();
  auto commenter = std::make_shared<HTTPCommenter>(forgejoUrl, forgeToken, http, kForgeTimeout);

  // Shared, because the background passes each hold a copy: the core stays alive until the last of
  // them has let go.
  auto core = std::make_shared<Core>();
  core->credentials = std::make_unique<Credentials>(token);
  core->sessions = std::make_unique<DashboardSessions>(clock);
  core->throttle = std::make_unique<LoginThrottle>(clock);
  core->log = std::make_shared<Logger>(*env.err, clock, true);
  Logger& log = *core->log;

  // Built ahead of the dispatcher, whose onDecision publishes to it.
  core->dashboard =
      std::make_unique<Dashboard>(DashboardOptions{.clock = &clock,
                                                   .forgeUrl = forgejoUrl,
                                                   .repo = opts.repo,
                                                   .credentials = core->credentials.get()});

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  core->forge = std::make_unique<HttpForgeReader>(forgejoUrl, forgeToken, http);
  DispatcherOptions dopts;
  dopts.forge = core->forge.get();
  // The cast drops anything below a millisecond: 1.5ms becomes 1ms.
  dopts.resyncSince = duration_cast<milliseconds>(opts.resyncSince);
  dopts.slotLostAfter = duration_cast<milliseconds>(opts.slotLostAfter);
  dopts.maxBusy = duration_cast<milliseconds>(opts.maxBusy);
  dopts.acceptJoins = opts.acceptJoins;
  dopts.slotExpire = duration_cast<milliseconds>(opts.slotExpire);
  // A slot's entry in the credentials file gives it its forge token, read
  // when it joins so that a slot provisioned later needs no restart.
  dopts.joinedSlotToken = [&env](const std::string& slot) -> std::string {
    auto all = credentials::loadAllCredentials(env);
    // An unreadable file and a slot without an entry look the same to the dispatcher: an empty
    // token.
    if (!all) return "";
    auto it = all->find(slot);
    return it == all->end() ? "" : it->second.forgejoToken;
  };
  dopts.http = &http;
  dopts.log = core->log.get();
  dopts.clock = &clock;
  dopts.slotTimeout = opts.slotTimeout;
  dopts.credentials = core->credentials.get();
  dopts.allowedSenders.insert(opts.allowSenders.begin(), opts.allowSenders.end());
  // Clamped before the cast, since a negative number turned into size_t would become a huge limit.
  dopts.maxQueueEntries = static_cast<std::size_t>(std::max(opts.queueMaxEntries, 0));
  dopts.maxQueueBytes = static_cast<std::size_t>(std::max<std::int64_t>(opts.queueMaxBytes, 0));
  // A plain pointer on purpose: the core owns the dispatcher, which owns this callback. A
  // shared_ptr here would close a circle and the core would never be destroyed. The callback
  // cannot outlive the core, so the pointer holds.
  dopts.onDecision = [c = core.get()](const Decision& d) {
    c->dashboard->publish(d);
    // Only a request that has to wait wakes the scaler early; for other decisions the regular
    // interval is enough.
    if (d.kind == "queued" && c->wakeScaler) c->wakeScaler();
  };
  if (!opts.allowAnyCommenter) {
    // Without this check set, the dispatcher has no permission test to apply, which is what
    // --allow-any-commenter asks for.
    dopts.commenterCheck = forgePermissionCheck(forgejoUrl, forgeToken, http, kForgeTimeout);
  }
  core->dispatcher = std::make_unique<Dispatcher>(opts.repo, selfUrl, opts.relay, botToken, slots,
                                                  commenter, opts.stateFile, std::move(dopts));
  Dispatcher& d = *core->dispatcher;
  // Ahead of the scaler, the drain and the server, so that each starts from the saved state and
  // not from an empty table.
  d.load();

  if (opts.allowAnyCommenter) {
    log.log(
        "dispatcher: --allow-any-commenter: /claude comments are accepted from every forge user");
  }
  if (opts.allowSenders.empty()) {
    log.log("dispatcher: no --allow-sender given: chat requests are accepted from every sender");
  }

  // A name is set only when --scale parsed, and the cluster access was resolved in the same step,
  // so cfg.cluster is filled in here.
  if (!cfg.statefulSet.empty()) {
    core->scaleClient = std::make_unique<kube::ScaleClient>(cfg.cluster, http);
    core->scaler = std::make_unique<Scaler>(ScalerOptions{
        .statefulSet = cfg.statefulSet,
        .minSlots = opts.minSlots,
        .maxSlots = opts.maxSlots,
        .scaleDownAfter = duration_cast<std::chrono::milliseconds>(opts.scaleDownAfter),
        .api = core->scaleClient.get(),
        .dispatcher = &d,
        .clock = &clock,
        .log = core->log.get()});
    // Its own thread: a slow API server holds up nothing else. A request
    // that has to wait looks at once, so the first pod is asked for without
    // delay. Set before any thread that decides starts.
    core->wakeScaler = runtime.everyOrWhenWoken(
        opts.scaleInterval, [core] { core->scaler->tick(); }, true);
    log.log("dispatcher: scaling statefulset/" + cfg.statefulSet + " between " +
            std::to_string(opts.minSlots) + " and " + std::to_string(opts.maxSlots) +
            " slots via " + cfg.cluster.apiUrl);
  }

  // Comes after load, which brings back the queue, and after wakeScaler is set, since decisions
  // made while draining may call it.
  d.startDrain();
  // Steps own what they touch: an early return destroys the locals first.
  runtime.atStop([core] { core->dispatcher->waitForDrains(); });
  // Background passes: each its own thread, so a slow forge never holds up
  // the slot check, and neither holds up intake.
  if (opts.resync.count() > 0)
    runtime.every(
        opts.resync, [core] { core->dispatcher->resync(); }, true);
  // Zero turns the check off, as it does the resync above.
  if (opts.slotCheck.count() > 0)
    runtime.every(opts.slotCheck, [core] { core->dispatcher->checkSlots(); });
  HttpServerOptions serverOptions;
  // The event limit the relay and the slots keep: what the relay delivers
  // is taken whole, and no sender can exhaust memory.
  serverOptions.maxBodyBytes = tolvex::kMaxEventBytes;
  // Routing requests queue up behind one another (decisions are serialised);
  // slot releases and readers still need a worker each meanwhile.
  serverOptions.workerThreads = 32;
  // Holds its own share of the log, so a line written late still has somewhere to go.
  serverOptions.log = [log = core->log](const std::string& line) { log->log(line); };
  serverOptions.accessLog = accessLogRequested(env);
  // The table's names now: joined slots come and go. The server goes
  // before the dispatcher.
  serverOptions.admit = dispatcherGate({.credentials = core->credentials.get(),
                                        .sessions = core->sessions.get(),
                                        .slotNames = [dp = &d] { return dp->slotNames(); },
                                        .openPaths = dashboardOpenPaths(),
                                        .acceptJoins = opts.acceptJoins});
  // A local declared after the core and so destroyed before it, which keeps the plain pointers in
  // its handlers valid.
  HttpServer server(serverOptions);
  d.install(server);
  // Looked up at each scrape. Without --scale the scaler's lines are absent rather than zero.
  if (core->scaler) server.addMetrics([core] { return core->scaler->metrics(); });
  core->dashboard->install(server,
                           [dp = &d](const std::string& name) { return dp->slotUrl(name); });
  // The cookie is marked Secure only when our own URL is https, since browsers do not send such a
  // cookie back over plain http.
  installLogin(server, {.credentials = core->credentials.get(),
                        .sessions = core->sessions.get(),
                        .throttle = core->throttle.get(),
                        .secureCookie = selfUrl.starts_with("https://")});
  // Bound before the relay hears of us, so a port in use registers nothing.
  TRY(server.listen("0.0.0.0", opts.port));

  // Without the relay it serves all the same: the resync finds what the
  // relay could not bring.
  using agent::RegistrationEvent;
  agent::RegistrarSettings rs;
  // The relay is given the service token, the same one the core's credentials are built from.
  rs.endpoint = {opts.relay + "/register", token};
  rs.registration = {opts.repo, 0, "", registrationUrl, ""};
  rs.refresh = opts.refreshInterval;
  rs.metricPrefix = "tolvex_dispatcher";
  auto registrar = std::make_shared<agent::RelayRegistrar>(
      std::move(rs), http,
      [log = core->log, relay = opts.relay, repo = opts.repo, registrationUrl](RegistrationEvent e,
                                                                               const Error* err) {
        // err is read only in the failing cases. A successful deregistration logs nothing.
        switch (e) {
          case RegistrationEvent::kRegistered:
            return log->log("dispatcher: registered wildcard with relay relay=" + relay +
                            " repo=" + repo + " url=" + registrationUrl);
          case RegistrationEvent::kFailing:
            return log->log(
                "dispatcher: registering with relay failed: " + text::trimSpace(err->message()) +
                "; serving meanwhile and trying again with a growing wait");
          case RegistrationEvent::kRefreshed:
            return log->log("dispatcher: relay registration refreshed relay=" + relay +
                            " url=" + registrationUrl);
          case RegistrationEvent::kRefreshFailed:
            return log->log("dispatcher: relay re-register failed: " + err->message());
          case RegistrationEvent::kDeregistered:
            return;
          case RegistrationEvent::kDeregisterFailed:
            return log->log("dispatcher: deregister failed: " + err->message());
        }
      });
  // The first attempt is made here, with the port already open. Its failure does not stop the
  // start: the handler logs it, and the loop started below keeps trying.
  registrar->registerNow();
  server.addMetrics([registrar] { return registrar->metrics(); });
  runtime.startLoop([registrar](std::stop_token stop) { registrar->run(stop); });

  std::string syncToken = TRY(readSecret(kMatrixSyncTokenSource, opts.matrixSyncToken, env)).value;
  if (syncToken.empty()) {
    // A credentials file that cannot be read is passed over here: chat sync is optional, and
    // without a token the dispatcher runs on without it.
    if (auto all = credentials::loadAllCredentials(env)) {
      if (auto it = all->find(credentials::kDispatcherKey);
          it != all->end() && !it->second.matrixToken.empty()) {
        syncToken = it->second.matrixToken;
        log.log("dispatcher: matrix sync token auto-discovered from credentials.json (" +
                std::string(credentials::kDispatcherKey) + ")");
      }
    }
  }
  if (!syncToken.empty()) {
    // The loop must not keep the core alive, so it holds a weak pointer and drops a message that
    // arrives once the core is gone.
    std::weak_ptr<Core> weak = core;
    auto loop = matrix::makeSyncLoop(
        {.homeserver = opts.matrixHomeserver,
         .token = syncToken,
         .watchAll = true,
         .allowedSenders = opts.allowSenders},
        http,
        [weak](const std::string& room, const std::string& sender, const std::string& body) {
          if (auto c = weak.lock()) c->dispatcher->onChatMessage(room, sender, body);
        },
        [log = core->log](const std::string& line) { log->log(line); }, "dispatcher: ");
    runtime.startLoop(std::move(loop.body), std::chrono::seconds(2));
    log.log("dispatcher: matrix sync started homeserver=" + opts.matrixHomeserver);
  }

  // The first step at stop: the relay stops sending before anything else goes.
  runtime.atStop([registrar] { registrar->deregister(); });

  // Asks the server and not the options, which differ when --port is 0.
  log.log("dispatcher: listening on :" + std::to_string(server.port()));
  if (auto warning = openServiceWarning("0.0.0.0", server.port(), token); !warning.empty())
    log.log("dispatcher: " + warning);
  // The port is bound and every handler installed by now, so a caller may connect as soon as it is
  // told.
  if (opts.onReady) opts.onReady(server.port());
  // NOTIFY_SOCKET is set by systemd for services that report readiness; elsewhere it is normally
  // empty.
  runtime.notifyTo(env.getOr("NOTIFY_SOCKET"), [&log](const std::string& l) { log.log(l); });
  // Blocks until the service is asked to stop. The locals it refers to, the server and the log
  // among them, are still alive then because they are destroyed only when this function returns.
  runtime.serve(server, [&] { log.log("dispatcher: shutting down..."); });
  return {};
}

}  // namespace tolvex::dispatcher
