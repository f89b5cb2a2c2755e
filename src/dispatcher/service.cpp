// dispatcher run: start-up, relay registration and refresh, the chat sync
// loop, serving and shutdown.

#include "dispatcher/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/relay.hpp"
#include "base/background_thread.hpp"
#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "credentials/credentials.hpp"
#include "matrix/sync.hpp"

namespace tolvex::dispatcher {
namespace {

// Far above any relay event, small enough that no sender can exhaust memory;
// /wakeup and /broadcast read only their first 64 KiB of it.
constexpr std::size_t kMaxBody = 1u << 20;

// The pipe that signals, opts.stop and the end of serving write to; the
// shutdown watcher reads the first byte. SIGINT and SIGTERM are blocked in
// every thread of the service and taken by one thread with sigwait, so they
// are seen at once whatever the other threads are blocked in.
class ShutdownTrigger {
 public:
  static constexpr char kShutdown = 's';
  static constexpr char kQuit = 'q';

  ShutdownTrigger() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ShutdownTrigger() {
    if (signalThread_.joinable()) {
      quitting_ = true;
      ::pthread_kill(signalThread_.native_handle(), SIGTERM);
      signalThread_.join();
      // A signal sent during shutdown must not end the process once the
      // mask is restored.
      timespec zero{};
      while (::sigtimedwait(&signals_, nullptr, &zero) > 0) {
      }
      ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Call before the service starts any thread: they inherit the mask.
  void catchSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals_, &oldMask_);
    signalThread_ = std::thread([this] {
      int sig = 0;
      while (::sigwait(&signals_, &sig) != 0) {
      }
      if (!quitting_) fire(kShutdown);
    });
  }
  void fire(char c) {
    if (fds_[1] >= 0) [[maybe_unused]]
      auto n = ::write(fds_[1], &c, 1);
  }
  char wait() {
    char c = kQuit;
    while (fds_[0] >= 0) {
      ssize_t n = ::read(fds_[0], &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    return kQuit;
  }

 private:
  int fds_[2] = {-1, -1};
  sigset_t signals_{};
  sigset_t oldMask_{};
  std::atomic<bool> quitting_{false};
  std::thread signalThread_;
};

// Owned together so that the dispatcher goes before the log it writes to.
struct Core {
  std::shared_ptr<Logger> log;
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
  ShutdownTrigger trigger;
  trigger.catchSignals();
  auto slots = parseSlotFlags(opts.slots);
  if (!slots) return fail(slots.error());
  if (slots->empty()) return fail("at least one --slot is required");
  if (auto st = applySlotTokens(*slots, opts.slotTokens); !st) return st;
  if (auto st = applySlotMatrixRooms(*slots, opts.slotMatrixRooms); !st) return st;

  std::string forgeToken = opts.forgejoToken;
  if (forgeToken.empty()) {
    auto t = credentials::resolveToken(env, stripScheme(opts.forgejoUrl));
    if (!t) {
      return fail("no Forgejo token: " + t.error().message() +
                  " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
    }
    forgeToken = *t;
  }

  auto ip = opts.lanIP ? opts.lanIP() : agent::lanIP();
  if (!ip) return failWrap("detecting LAN IP", ip.error());
  const std::string selfUrl = "http://" + *ip + ":" + std::to_string(opts.port);
  const std::string registrationUrl = selfUrl + "/wakeup";

  HttpClient& http = env.http ? *env.http : realHttpClient();
  Clock& clock = env.clock ? *env.clock : systemClock();
  auto commenter =
      std::make_shared<HTTPCommenter>(opts.forgejoUrl, forgeToken, http, kForgeTimeout);

  std::string botToken = opts.matrixBotToken;
  if (botToken.empty()) botToken = env.getOr("MATRIX_BOT_TOKEN");
  if (botToken.empty()) botToken = readBotTokenFile(env);

  auto core = std::make_shared<Core>();
  core->log = std::make_shared<Logger>(*env.err, clock, true);
  Logger& log = *core->log;

  DispatcherOptions dopts;
  dopts.http = &http;
  dopts.log = core->log.get();
  dopts.clock = &clock;
  dopts.slotTimeout = opts.slotTimeout;
  dopts.allowedSenders.insert(opts.allowSenders.begin(), opts.allowSenders.end());
  if (!opts.allowAnyCommenter) {
    dopts.commenterCheck = forgePermissionCheck(opts.forgejoUrl, forgeToken, http, kForgeTimeout);
  }
  core->dispatcher = std::make_unique<Dispatcher>(opts.repo, selfUrl, opts.relay, botToken, *slots,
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

  const std::string registerUrl = opts.relay + "/register";
  if (auto st = agent::relayCall(http, "POST", registerUrl, opts.repo, 0, "", registrationUrl);
      !st) {
    return failWrap("registering with relay", st.error());
  }
  log.log("dispatcher: registered wildcard with relay relay=" + opts.relay + " repo=" + opts.repo +
          " url=" + registrationUrl);

  BackgroundThread refresh;
  refresh.start([&http, log = core->log, registerUrl, relay = opts.relay, repo = opts.repo,
                 registrationUrl, interval = opts.refreshInterval](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      if (auto st = agent::relayCall(http, "POST", registerUrl, repo, 0, "", registrationUrl);
          !st) {
        log->log("dispatcher: relay re-register failed: " + st.error().message());
      } else {
        log->log("dispatcher: relay registration refreshed relay=" + relay +
                 " url=" + registrationUrl);
      }
    }
  });

  HttpServerOptions serverOptions;
  serverOptions.maxBodyBytes = kMaxBody;
  HttpServer server(serverOptions);
  d.install(server);

  std::stop_callback onStop(opts.stop, [&trigger] { trigger.fire(ShutdownTrigger::kShutdown); });
  std::thread watcher([&] {
    if (trigger.wait() != ShutdownTrigger::kShutdown) return;
    log.log("dispatcher: shutting down...");
    if (auto st = agent::relayCall(http, "DELETE", registerUrl, opts.repo, 0, "", registrationUrl);
        !st) {
      log.log("dispatcher: deregister failed: " + st.error().message());
    }
    server.stop();
  });

  std::string syncToken = opts.matrixSyncToken;
  if (syncToken.empty()) syncToken = env.getOr("MATRIX_SYNC_TOKEN");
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
  BackgroundThread sync;
  if (!syncToken.empty()) {
    std::string homeserver = opts.matrixHomeserver;
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.pop_back();
    std::weak_ptr<Core> weak = core;
    auto syncer = std::make_shared<matrix::MatrixSyncer>(
        matrix::MatrixSyncClient(homeserver, syncToken, http, std::chrono::seconds(30)), "", true,
        [weak](const std::string& room, const std::string& sender, const std::string& body) {
          if (auto c = weak.lock()) c->dispatcher->onChatMessage(room, sender, body);
        });
    syncer->setLog([log = core->log](const std::string& line) { log->log(line); });
    syncer->setAllowedSenders({opts.allowSenders.begin(), opts.allowSenders.end()});
    sync.start([syncer, log = core->log](std::stop_token stop) {
      if (auto st = syncer->run(stop); !st) {
        log->log("dispatcher: matrix sync exited: " + st.error().message());
      }
    });
    log.log("dispatcher: matrix sync started homeserver=" + opts.matrixHomeserver);
  }

  auto finish = [&] {
    trigger.fire(ShutdownTrigger::kQuit);
    watcher.join();
    sync.stop(std::chrono::seconds(2));
    refresh.stop(std::chrono::seconds(1));
    d.waitForDrains();
  };
  if (auto st = server.listen("0.0.0.0", opts.port); !st) {
    finish();
    return fail(st.error());
  }
  log.log("dispatcher: listening on :" + std::to_string(server.port()));
  if (opts.onReady) opts.onReady(server.port());
  server.serve();
  finish();
  return {};
}

}  // namespace tolvex::dispatcher
