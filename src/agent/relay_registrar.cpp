/*
 * Keeps one registration with the relay alive: attempts it, retries with growing waits, refreshes
 * it and removes it at stop. The loop in run and any direct caller go through registerNow, which
 * shares attemptMu_ with deregister so that requests never overlap. The registered_ flag links the
 * parts: it picks the loop's next wait, tells a refresh from a first success, and decides whether
 * deregister has anything to remove.
 */
#include "agent/relay_registrar.hpp"

#include <algorithm>
#include <condition_variable>

#include "base/prometheus.hpp"

namespace tolvex::agent {

RelayRegistrar::RelayRegistrar(RegistrarSettings settings, HttpClient& http,
                               RegistrationReport report)
    : settings_(std::move(settings)), http_(&http), report_(std::move(report)) {}

Status RelayRegistrar::call(const std::string& method) {
  return relayCall(*http_, method, settings_.endpoint, settings_.registration, settings_.timeout);
}

// report_ runs while attemptMu_ is held, so a callback that calls registerNow or deregister on the
// same object would deadlock.
bool RelayRegistrar::registerNow() {
  std::lock_guard lock(attemptMu_);
  // Checked under the lock: an attempt that was waiting while deregister ran would otherwise put
  // the registration back.
  if (stopped_) return false;
  const bool refresh = registered_;
  Status st = call("POST");
  if (!st) {
    ++failures_;
    if (refresh) {
      report_(RegistrationEvent::kRefreshFailed, &st.error());
    } else if (!failing_.exchange(true)) {
      // Once per run of failures: the next ones only count.
      report_(RegistrationEvent::kFailing, &st.error());
    }
    return false;
  }
  registered_ = true;
  failing_ = false;
  report_(refresh ? RegistrationEvent::kRefreshed : RegistrationEvent::kRegistered, nullptr);
  return true;
}

// The loop waits before its first attempt, so a service that wants to register at once calls
// registerNow itself.
void RelayRegistrar::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto retry = settings_.firstRetry;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(retry);
    // A failed refresh leaves registered_ set, so the next attempt comes after another full
    // refresh interval, not after a short retry.
    if (registered_) {
      wait = settings_.refresh;
      retry = settings_.firstRetry;
    } else {
      // With the defaults of one second and one minute the waits are 1, 2, 4, 8, 16, 32 and then
      // 60 seconds, as 64 is capped.
      retry = std::min(retry * 2, settings_.maxRetry);
    }
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so only the timeout or a stop request ends the wait, and a
      // stop cuts it short.
      cv.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    registerNow();
  }
}

void RelayRegistrar::deregister() {
  std::lock_guard lock(attemptMu_);
  stopped_ = true;
  // A relay that never took it has nothing to remove, and may not answer.
  if (!registered_) return;
  // If the removal fails, registered_ stays true and the gauge in metrics() keeps showing 1.
  if (Status st = call("DELETE"); !st) {
    report_(RegistrationEvent::kDeregisterFailed, &st.error());
  } else {
    registered_ = false;
    report_(RegistrationEvent::kDeregistered, nullptr);
  }
}

// Reads only atomics and fixed settings, so a scrape does not wait for a request in flight.
std::string RelayRegistrar::metrics() const {
  const std::string& p = settings_.metricPrefix;
  return prometheus::counter(p + "_relay_registration_failures_total",
                             "Registrations with the relay that failed, refreshes included.",
                             static_cast<double>(failures_.load())) +
         prometheus::gauge(p + "_relay_registered", "1 once the relay took the registration.",
                           registered_ ? 1 : 0);
}

}  // namespace tolvex::agent
