// dispatcher run: start-up, relay registration and refresh, the chat sync
// loop, serving and shutdown.

#include "dispatcher/service.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agent/relay.hpp"
#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/quote.hpp"
#include "base/secrets.hpp"
#include "base/service.hpp"
#include "base/service_token.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "credentials/credentials.hpp"
#include "dispatcher/dashboard.hpp"
#include "dispatcher/forge_reader.hpp"
#include "matrix/sync.hpp"

namespace tolvex::dispatcher {
namespace {

// Far above any relay event, small enough that no sender can exhaust memory;
// /wakeup and /broadcast read only their first 64 KiB of it.
constexpr std::size_t kMaxBody = 1u << 20;
// A relay that does not answer must not hold up the exit.
constexpr std::chrono::seconds kDeregisterTimeout{10};

// Owned together so that the dispatcher goes before the log and the
// dashboard it writes to.
struct Core {
  std::shared_ptr<Logger> log;
  std::unique_ptr<ForgeReader> forge;
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<Dispatcher> dispatcher;
};

Result<std::pair<std::string, std::string>> cutPair(const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return fail("");
  return std::make_pair(value.substr(0, eq), value.substr(eq + 1));
}

// Applies name=value pairs to the slot of that name (the last one of it).
Status applyNamed(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                  const std::string& flag, const std::string& what,
                  std::string SlotConfig::*field) {
  for (const auto& v : values) {
    auto kv = cutPair(v);
    if (!kv) return fail("invalid " + flag + " " + text::quote(v) + ": expected name=" + what);
    SlotConfig* target = nullptr;
    for (auto& s : slots)
      if (s.name == kv->first) target = &s;
    if (!target) {
      return fail(flag + " " + text::quote(v) + ": no --slot named " + text::quote(kv->first));
    }
    target->*field = kv->second;
  }
  return {};
}

std::string readBotTokenFile(const Env& env) {
  std::string home = env.getOr("HOME");
  std::string path =
      (home.empty() ? std::string() : home + "/") + ".config/tolvex/matrix-bot-token";
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return text::trimSpace(ss.str());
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
    if (!kv) return fail("invalid --slot " + text::quote(v) + ": expected name=URL");
    slots.push_back({kv->first, kv->second, "", ""});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applyNamed(slots, values, "--slot-token", "token", &SlotConfig::token);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots,
                            const std::vector<std::string>& values) {
  return applyNamed(slots, values, "--slot-matrix-room", "roomID", &SlotConfig::matrixRoomId);
}

Status runDispatcher(const RunOptions& opts, Env& env) {
  // First, so that every thread started below inherits the blocked signals.
  ServiceRuntime runtime(opts.stop);
  auto slots = TRY(parseSlotFlags(opts.slots));
  if (slots.empty()) return fail("at least one --slot is required");
  TRY(applySlotTokens(slots, opts.slotTokens));
  TRY(applySlotMatrixRooms(slots, opts.slotMatrixRooms));

  // A base URL ending in "/" would make "//api/v1/..." paths the forge does not know.
  const std::string forgejoUrl = text::trimBaseUrl(opts.forgejoUrl);
  const std::string token = TRY(readServiceToken(opts.serviceToken, env)).value;
  std::string forgeToken = TRY(readSecret(kForgejoTokenSource, opts.forgejoToken, env)).value;
  if (forgeToken.empty()) {
    auto t = credentials::resolveToken(env, stripScheme(forgejoUrl));
    if (!t) {
      return fail("no Forgejo token: " + t.error().message() +
                  " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
    }
    forgeToken = *t;
  }

  std::string selfUrl = opts.url;
  while (!selfUrl.empty() && selfUrl.back() == '/') selfUrl.pop_back();
  if (selfUrl.empty()) {
    auto ip = opts.lanIP ? opts.lanIP() : agent::lanIP();
    if (!ip) return failWrap("detecting LAN IP", ip.error());
    selfUrl = "http://" + *ip + ":" + std::to_string(opts.port);
  }
  const std::string registrationUrl = selfUrl + "/wakeup";

  HttpClient& http = env.http ? *env.http : realHttpClient();
  Clock& clock = env.clock ? *env.clock : systemClock();
  auto commenter = std::make_shared<HTTPCommenter>(forgejoUrl, forgeToken, http, kForgeTimeout);

  std::string botToken = TRY(readSecret(kMatrixBotTokenSource, opts.matrixBotToken, env)).value;
  if (botToken.empty()) botToken = readBotTokenFile(env);

  auto core = std::make_shared<Core>();
  core->log = std::make_shared<Logger>(*env.err, clock, true);
  Logger& log = *core->log;

  core->dashboard = std::make_unique<Dashboard>(DashboardOptions{
      .clock = &clock, .forgeUrl = forgejoUrl, .repo = opts.repo, .serviceToken = token});

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  core->forge = std::make_unique<HttpForgeReader>(forgejoUrl, forgeToken, http);
  DispatcherOptions dopts;
  dopts.forge = core->forge.get();
  dopts.resyncSince = duration_cast<milliseconds>(opts.resyncSince);
  dopts.slotLostAfter = duration_cast<milliseconds>(opts.slotLostAfter);
  dopts.maxBusy = duration_cast<milliseconds>(opts.maxBusy);
  dopts.http = &http;
  dopts.log = core->log.get();
  dopts.clock = &clock;
  dopts.slotTimeout = opts.slotTimeout;
  dopts.serviceToken = token;
  dopts.allowedSenders.insert(opts.allowSenders.begin(), opts.allowSenders.end());
  dopts.maxQueueEntries = static_cast<std::size_t>(std::max(opts.queueMaxEntries, 0));
  dopts.maxQueueBytes = static_cast<std::size_t>(std::max<std::int64_t>(opts.queueMaxBytes, 0));
  dopts.onDecision = [dashboard = core->dashboard.get()](const Decision& d) {
    dashboard->publish(d);
  };
  if (!opts.allowAnyCommenter) {
    dopts.commenterCheck = forgePermissionCheck(forgejoUrl, forgeToken, http, kForgeTimeout);
  }
  core->dispatcher = std::make_unique<Dispatcher>(opts.repo, selfUrl, opts.relay, botToken, slots,
                                                  commenter, opts.stateFile, std::move(dopts));
  Dispatcher& d = *core->dispatcher;
  d.load();

  if (opts.allowAnyCommenter) {
    log.log(
        "dispatcher: --allow-any-commenter: /claude comments are accepted from every forge user");
  }
  if (opts.allowSenders.empty()) {
    log.log("dispatcher: no --allow-sender given: chat requests are accepted from every sender");
  }

  d.startDrain();
  // Steps own what they touch: an early return destroys the locals first.
  runtime.atStop([core] { core->dispatcher->waitForDrains(); });
  // Background passes: each its own thread, so a slow forge never holds up
  // the slot check, and neither holds up intake.
  if (opts.resync.count() > 0)
    runtime.every(
        opts.resync, [core] { core->dispatcher->resync(); }, true);
  if (opts.slotCheck.count() > 0)
    runtime.every(opts.slotCheck, [core] { core->dispatcher->checkSlots(); });

  HttpServerOptions serverOptions;
  serverOptions.maxBodyBytes = kMaxBody;
  // Routing requests queue up behind one another (decisions are serialised);
  // slot releases and readers still need a worker each meanwhile.
  serverOptions.workerThreads = 32;
  serverOptions.log = [log = core->log](const std::string& line) { log->log(line); };
  serverOptions.accessLog = accessLogRequested(env);
  serverOptions.admit = tokenGate(token, dashboardOpenPaths(), std::string(kTokenCookie));
  HttpServer server(serverOptions);
  d.install(server);
  core->dashboard->install(server, slots);
  // Bound before the relay hears of us, so a port in use registers nothing.
  TRY(server.listen("0.0.0.0", opts.port));

  const agent::RelayEndpoint endpoint{opts.relay + "/register", token};
  const agent::agentRegistration registration{opts.repo, 0, "", registrationUrl};
  if (auto st = agent::relayCall(http, "POST", endpoint, registration); !st) {
    return failWrap("registering with relay", st.error());
  }
  log.log("dispatcher: registered wildcard with relay relay=" + opts.relay + " repo=" + opts.repo +
          " url=" + registrationUrl);

  runtime.every(opts.refreshInterval, [&http, log = core->log, endpoint, registration,
                                       relay = opts.relay, registrationUrl] {
    if (auto st = agent::relayCall(http, "POST", endpoint, registration); !st) {
      log->log("dispatcher: relay re-register failed: " + st.error().message());
    } else {
      log->log("dispatcher: relay registration refreshed relay=" + relay +
               " url=" + registrationUrl);
    }
  });

  std::string syncToken = TRY(readSecret(kMatrixSyncTokenSource, opts.matrixSyncToken, env)).value;
  if (syncToken.empty()) {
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
  runtime.atStop([&http, log = core->log, endpoint, registration] {
    if (auto st = agent::relayCall(http, "DELETE", endpoint, registration, kDeregisterTimeout);
        !st) {
      log->log("dispatcher: deregister failed: " + st.error().message());
    }
  });

  log.log("dispatcher: listening on :" + std::to_string(server.port()));
  if (auto warning = openServiceWarning("0.0.0.0", server.port(), token); !warning.empty())
    log.log("dispatcher: " + warning);
  if (opts.onReady) opts.onReady(server.port());
  runtime.notifyTo(env.getOr("NOTIFY_SOCKET"), [&log](const std::string& l) { log.log(l); });
  runtime.serve(server, [&] { log.log("dispatcher: shutting down..."); });
  return {};
}

}  // namespace tolvex::dispatcher
