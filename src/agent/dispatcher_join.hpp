#pragma once
// The listener's membership of a dispatcher's slot table (`agent wakeup
// --join`): it joins once it listens, refreshes the join every interval,
// keeps trying with a growing wait while the dispatcher cannot be reached,
// and leaves when it stops cleanly.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tolvex {
class HttpClient;
}

namespace tolvex::agent {

struct JoinSettings {
  std::string dispatcherUrl;  // the dispatcher's base URL
  std::string slot;
  std::string url;    // this listener's base URL: the dispatcher appends /healthz and /wakeup
  std::string token;  // presented as Authorization: Bearer; "" sends none
  std::chrono::milliseconds refresh = std::chrono::minutes(1);
  // The first wait after a failed join; it doubles up to `refresh`.
  std::chrono::milliseconds firstRetry = std::chrono::seconds(1);
  // Each request to the dispatcher.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// The listener's base URL from its wakeup URL: without the trailing
// "/wakeup". An error when the URL does not end in it.
Result<std::string> joinBaseUrl(const std::string& wakeupUrl);

// One join (or refresh): POST <dispatcher>/slots/join {"slot", "url"}.
Status joinDispatcher(HttpClient& http, const JoinSettings& s);

using JoinLog = std::function<void(const std::string& line)>;

// The join loop on a thread of its own. Logs its first join, and once for
// each run of failures ("cannot join ...; retrying") and its end.
class DispatcherJoin {
 public:
  DispatcherJoin(JoinSettings settings, HttpClient& http, JoinLog log);
  ~DispatcherJoin();  // stops the loop without leaving
  DispatcherJoin(const DispatcherJoin&) = delete;
  DispatcherJoin& operator=(const DispatcherJoin&) = delete;

  void start();
  // Stops the loop, so that no join follows, and leaves: POST
  // <dispatcher>/slots/leave {"slot"}. Takes at most about two request
  // time-outs. A dispatcher that keeps the slot (busy, or given with
  // --slot) says why in the log.
  void stopAndLeave();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvex::agent
