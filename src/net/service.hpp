#pragma once
// The lifecycle every long-running service shares. Signals are blocked
// before any thread starts and taken by one sigwait thread; what the service
// starts (server, background loops, relay registration) is stopped in
// reverse order of start, on every exit path. A supervisor that asked for
// notifications (NOTIFY_SOCKET) hears when the service is ready and when it
// begins to stop.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tolvex {

class HttpServer;
struct Env;

// Raises the soft limit on open descriptors to the hard limit and returns
// the new soft limit; ServiceRuntime does it at start.
std::size_t raiseDescriptorLimit();

// True when TOLVEX_ACCESS_LOG is 1: the services then log a line per request,
// with its request ID.
bool accessLogRequested(const Env& env);

class ServiceRuntime {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so every thread started
  // afterwards inherits the mask, and starts the thread that takes them.
  // Construct it first. Also raises the descriptor limit, so that the
  // server's connection cap, taken from it, sits high. `external` asks for
  // a stop as a signal would.
  explicit ServiceRuntime(std::stop_token external = {});
  // Runs the stop steps still registered, then restores the signal mask.
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  // Runs body on its own thread until its stop token is set; at stop it is
  // waited for up to grace, then left to end on its own (so body must own
  // what it touches).
  void startLoop(std::function<void(std::stop_token)> body,
                 std::chrono::milliseconds grace = std::chrono::seconds(1));
  // Calls fn every interval, the first time one interval after now (or at
  // once with atOnce).
  void every(std::chrono::nanoseconds interval, std::function<void()> fn, bool atOnce = false);
  // As every(); calling the returned function (from any thread, also after
  // the stop) makes the next call come at once rather than at the interval.
  std::function<void()> everyOrWhenWoken(std::chrono::nanoseconds interval,
                                         std::function<void()> fn, bool atOnce = false);
  // Adds a step to run at stop; steps run in reverse order of adding.
  void atStop(std::function<void()> step);

  // Starts the server (already listening), blocks until a signal, the
  // external stop or requestStop(), calls onSignal (not for requestStop()),
  // then runs the stop steps and stops the server last.
  void serve(HttpServer& server, const std::function<void()>& onSignal = {});
  // Ends serve() without calling onSignal; safe from any thread.
  void requestStop();
  // Where serve() announces READY=1 once the server runs and STOPPING=1 as
  // the stop begins (a supervisor's NOTIFY_SOCKET; "" announces nothing),
  // and where a failed announcement is reported (standard error when
  // unset). Defaults to the process environment's NOTIFY_SOCKET.
  void notifyTo(std::string socketPath, std::function<void(const std::string&)> report = {});
  // Runs the stop steps now, in reverse order (also done by the destructor).
  void stopAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex
