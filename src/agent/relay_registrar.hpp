#pragma once
// A long-running service's registration with the relay (the listener's, the
// dispatcher's). A relay that does not answer at start does not stop the
// service: it serves, and keeps trying on a thread of its own, waiting
// firstRetry after a failure and twice as long after each next one, up to
// maxRetry; once the relay took it, the registration is refreshed every
// `refresh`. The relay missing a service for a while costs latency only:
// the forge's webhooks wait in the relay's outbox for no one, and the
// dispatcher's resync finds what came meanwhile.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/relay.hpp"
#include "base/error.hpp"

namespace tolvex {
class HttpClient;
}

namespace tolvex::agent {

// What the registrar reports; each service words its own log lines.
enum class RegistrationEvent {
  kRegistered,        // the relay took it, at start or after failing
  kFailing,           // the first failure of a run of them (the error given)
  kRefreshed,         // a refresh was taken
  kRefreshFailed,     // a refresh was not (the error given)
  kDeregistered,      // removed at stop
  kDeregisterFailed,  // (the error given)
};
using RegistrationReport = std::function<void(RegistrationEvent, const Error* error)>;

struct RegistrarSettings {
  RelayEndpoint endpoint;
  agentRegistration registration;
  std::chrono::nanoseconds refresh = std::chrono::minutes(10);
  std::chrono::milliseconds firstRetry = std::chrono::seconds(1);
  std::chrono::milliseconds maxRetry = std::chrono::minutes(1);
  // Bounds each request, so that a relay that takes a connection and never
  // answers is tried again rather than waited for.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // The /metrics names start with it ("tolvex_listener", "tolvex_dispatcher").
  std::string metricPrefix;
};

class RelayRegistrar {
 public:
  // http must outlive every call; report is called on the calling thread
  // and on the loop's.
  RelayRegistrar(RegistrarSettings settings, HttpClient& http, RegistrationReport report);

  // One attempt now; true when the relay took it.
  bool registerNow();
  // The loop for ServiceRuntime::startLoop: tries again with the growing
  // wait until the relay takes it, then refreshes; returns at the stop.
  // Hold the registrar in a shared_ptr the loop's body keeps.
  void run(std::stop_token stop);
  // At stop: no attempt follows, one in flight is waited for, and the
  // registration is removed from the relay only if the relay took it.
  void deregister();

  bool registered() const { return registered_; }
  // The failed attempts since start (refreshes included), and whether the
  // relay holds the registration, in the Prometheus text format.
  std::string metrics() const;

 private:
  Status call(const std::string& method);

  RegistrarSettings settings_;
  HttpClient* http_;
  RegistrationReport report_;
  std::mutex attemptMu_;  // one request at a time; the deregistration waits
  bool stopped_ = false;  // under attemptMu_
  std::atomic<bool> registered_{false};
  std::atomic<bool> failing_{false};
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace tolvex::agent
