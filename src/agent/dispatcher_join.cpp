/*
 * Keeps a listener registered with a dispatcher by repeating a join request on a thread until told
 * to stop. The object and its thread share one state: settings, client and log are set before the
 * thread starts and not changed afterwards, while the stop flag is guarded by a mutex and its
 * condition variable cuts the waits short. Leaving first ends the thread and then sends its
 * request from the caller's thread.
 */
#include "agent/dispatcher_join.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::agent {
namespace {

constexpr std::string_view kWakeupPath = "/wakeup";

// Fails only when no answer came; an answer of any status is returned for the caller to judge.
Result<HttpResponse> post(HttpClient& http, const JoinSettings& s, const std::string& path,
                          const nlohmann::ordered_json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = s.dispatcherUrl + path;
  req.headers = {{"Content-Type", "application/json"}};
  addBearer(req.headers, s.token);
  req.body = toJson(body);
  req.timeout = s.timeout;
  return http.send(req);
}

Error answered(const HttpResponse& resp) {
  return Error("dispatcher returned HTTP " + std::to_string(resp.status) + ": " +
               text::trimSpace(resp.body))
      .setHttpStatus(resp.status);
}

}  // namespace

Result<std::string> joinBaseUrl(const std::string& wakeupUrl) {
  if (!wakeupUrl.ends_with(kWakeupPath))
    return fail(
        "--join: the listener's --url must end in /wakeup (the dispatcher appends "
        "/healthz and /wakeup to its base), got " +
        wakeupUrl);
  // The check above guarantees at least the 7 characters of the suffix, so the subtraction cannot
  // wrap.
  return wakeupUrl.substr(0, wakeupUrl.size() - kWakeupPath.size());
}

Status joinDispatcher(HttpClient& http, const JoinSettings& s) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["slot"] = s.slot;
  body["url"] = s.url;
  auto resp = TRY(post(http, s, "/slots/join", body));
  if (resp.status < 300) return {};
  return fail(answered(resp));
}

struct DispatcherJoin::State {
  JoinSettings settings;
  // Not owned: the client must outlive the loop and the leave request.
  HttpClient* http;
  JoinLog log;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // under mu
  std::thread thread;

  // Waits for d or the stop; true when stopping.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a stop set earlier is not missed, and a spurious
    // wake-up does not shorten the wait.
    return cv.wait_for(lock, d, [this] { return stopping; });
  }

  void run() {
    const JoinSettings& s = settings;
    bool joined = false, failing = false;
    auto retry = s.firstRetry;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      // Sent without holding mu, so stop() can set its flag meanwhile.
      Status st = joinDispatcher(*http, s);
      auto wait = s.refresh;
      if (st) {
        if (!joined)
          log("joined the dispatcher at " + s.dispatcherUrl + " as slot " + s.slot +
              " url=" + s.url);
        else if (failing)
          log("joined the dispatcher at " + s.dispatcherUrl + " again");
        joined = true;
        failing = false;
        retry = s.firstRetry;
      } else {
        if (!failing)
          log("warning: cannot join the dispatcher at " + s.dispatcherUrl + ": " +
              st.error().message() + "; retrying");
        failing = true;
        wait = std::min(retry, s.refresh);
        // With a first retry of 1 s and a refresh of 60 s the waits are 1, 2, 4, 8, 16, 32, 60, 60
        // s. A success starts the series again.
        retry = std::min(retry * 2, s.refresh);
      }
      if (waitFor(wait)) return;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    // Joined after mu is released, since the loop needs it to see the flag. The check allows for a
    // loop never started and for a second stop from the destructor.
    if (thread.joinable()) thread.join();
  }
};

DispatcherJoin::DispatcherJoin(JoinSettings settings, HttpClient& http, JoinLog log)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->http = &http;
  state_->log = std::move(log);
}

DispatcherJoin::~DispatcherJoin() { state_->stop(); }

void DispatcherJoin::start() {
  // The thread holds its own reference to the state. Call this once: assigning to a std::thread
  // that is still joinable terminates the program.
  state_->thread = std::thread([state = state_] { state->run(); });
}

void DispatcherJoin::stopAndLeave() {
  // Joined before the leave goes, so that no join follows it; the loop
  // ends within one request's time-out.
  state_->stop();
  const JoinSettings& s = state_->settings;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["slot"] = s.slot;
  auto resp = post(*state_->http, s, "/slots/leave", body);
  if (!resp) {
    state_->log("warning: leaving the dispatcher at " + s.dispatcherUrl +
                " failed: " + resp.error().message());
  } else if (resp->status < 300 || resp->status == 404) {
    state_->log("left the dispatcher at " + s.dispatcherUrl);
  } else if (resp->status == 409) {
    state_->log("the dispatcher at " + s.dispatcherUrl +
                " keeps the slot: " + text::trimSpace(resp->body));
  } else {
    state_->log("warning: leaving the dispatcher at " + s.dispatcherUrl +
                " failed: " + answered(*resp).message());
  }
}

}  // namespace tolvex::agent
