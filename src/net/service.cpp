/*
 * Carries a service from start to orderly stop. Two signals, an external stop token and
 * requestStop() all end in wake(), which records a reason under a mutex; serve() sleeps on that
 * reason, then runs the stop steps and stops the server. Loops register their own stop step when
 * they start, so the list of steps unwinds in the reverse of start order. The constructor blocks
 * the signals before it creates its thread, and the destructor joins that thread before it
 * restores the old mask.
 */
#include "net/service.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/background_thread.hpp"
#include "base/env.hpp"
#include "net/http_server.hpp"
#include "net/sd_notify.hpp"

namespace tolvex {

struct ServiceRuntime::Impl {
  sigset_t signals{};
  sigset_t oldMask{};
  std::thread signalThread;
  std::atomic<bool> quitting{false};

  std::mutex mu;
  std::condition_variable cv;
  enum class Reason { None, Signal, Requested } reason = Reason::None;

  std::optional<std::stop_callback<std::function<void()>>> onExternal;
  std::vector<std::function<void()>> steps;  // run last to first
  std::vector<std::unique_ptr<BackgroundThread>> loops;

  std::string notifySocket;
  std::function<void(const std::string&)> notifyReport;

  // A supervisor that cannot be told is worth a warning, not the service.
  void notify(std::string_view state) {
    auto st = sdNotify(notifySocket, state);
    if (st) return;
    std::string line =
        "warning: telling the supervisor " + std::string(state) + ": " + st.error().message();
    if (notifyReport) {
      notifyReport(line);
    } else {
      std::cerr << line << std::endl;
    }
  }

  void wake(Reason r) {
    std::lock_guard lock(mu);
    // The first reason wins: after requestStop(), a SIGTERM leaves Requested in place, so serve()
    // still skips onSignal.
    if (reason == Reason::None) reason = r;
    cv.notify_all();
  }
};

ServiceRuntime::ServiceRuntime(std::stop_token external) : impl_(std::make_unique<Impl>()) {
  raiseDescriptorLimit();
  Impl& s = *impl_;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) s.notifySocket = socket;
  sigemptyset(&s.signals);
  sigaddset(&s.signals, SIGINT);
  sigaddset(&s.signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &s.signals, &s.oldMask);
  s.signalThread = std::thread([&s] {
    int sig = 0;
    while (::sigwait(&s.signals, &sig) != 0) {
    }
    // The destructor sets quitting and sends SIGTERM just to end this wait, which must not count
    // as a stop request.
    if (!s.quitting) s.wake(Impl::Reason::Signal);
  });
  // A token that is already stopped runs the callback right here; the reason is kept, so a later
  // serve() does not block.
  s.onExternal.emplace(std::move(external),
                       std::function<void()>([&s] { s.wake(Impl::Reason::Signal); }));
}

ServiceRuntime::~ServiceRuntime() {
  stopAll();
  Impl& s = *impl_;
  // Waits for a callback running on another thread, so none touches Impl once it is gone.
  s.onExternal.reset();
  s.quitting = true;
  ::pthread_kill(s.signalThread.native_handle(), SIGTERM);
  s.signalThread.join();
  // A signal that arrived during shutdown must not end the process once the
  // mask is restored.
  timespec zero{};
  while (::sigtimedwait(&s.signals, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &s.oldMask, nullptr);
}

void ServiceRuntime::startLoop(std::function<void(std::stop_token)> body,
                               std::chrono::milliseconds grace) {
  auto loop = std::make_unique<BackgroundThread>();
  loop->start(std::move(body));
  BackgroundThread* raw = loop.get();
  impl_->loops.push_back(std::move(loop));
  // The raw pointer stays valid as loops grows, since the vector moves the unique_ptr and not the
  // thread object it owns.
  atStop([raw, grace] { raw->stop(grace); });
}

void ServiceRuntime::every(std::chrono::nanoseconds interval, std::function<void()> fn,
                           bool atOnce) {
  everyOrWhenWoken(interval, std::move(fn), atOnce);
}

std::function<void()> ServiceRuntime::everyOrWhenWoken(std::chrono::nanoseconds interval,
                                                       std::function<void()> fn, bool atOnce) {
  struct Wake {
    std::mutex mu;
    std::condition_variable_any cv;
    bool woken = false;
  };
  // Shared by the loop and the returned function, so either may outlive the other.
  auto wake = std::make_shared<Wake>();
  startLoop([interval, fn = std::move(fn), atOnce, wake](std::stop_token stop) {
    if (atOnce) fn();
    for (;;) {
      {
        std::unique_lock lock(wake->mu);
        wake->cv.wait_for(lock, stop, interval, [&] { return wake->woken; });
        // Cleared before fn runs, so a wake during fn brings one more call at once, and several
        // wakes before that merge into one.
        wake->woken = false;
      }
      if (stop.stop_requested()) return;
      fn();
    }
  });
  return [wake] {
    std::lock_guard lock(wake->mu);
    wake->woken = true;
    wake->cv.notify_all();
  };
}

void ServiceRuntime::atStop(std::function<void()> step) { impl_->steps.push_back(std::move(step)); }

void ServiceRuntime::serve(HttpServer& server, const std::function<void()>& onSignal) {
  Impl& s = *impl_;
  server.start();
  // Services call serve() once bound, after one try at registering with the
  // relay (a relay that is down does not hold readiness back): ready now.
  s.notify("READY=1");
  Impl::Reason reason;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.reason != Impl::Reason::None; });
    reason = s.reason;
  }
  s.notify("STOPPING=1");
  if (reason == Impl::Reason::Signal && onSignal) onSignal();
  stopAll();
  server.stop();
}

void ServiceRuntime::requestStop() { impl_->wake(Impl::Reason::Requested); }

void ServiceRuntime::notifyTo(std::string socketPath,
                              std::function<void(const std::string&)> report) {
  impl_->notifySocket = std::move(socketPath);
  impl_->notifyReport = std::move(report);
}

void ServiceRuntime::stopAll() {
  auto& steps = impl_->steps;
  while (!steps.empty()) {
    // Taken off the list before it runs, so a step may add further steps, and a second stopAll()
    // does not repeat it.
    auto step = std::move(steps.back());
    steps.pop_back();
    step();
  }
}

bool accessLogRequested(const Env& env) { return env.getOr("TOLVEX_ACCESS_LOG") == "1"; }

// With a soft limit of 1024 and a hard one of 4096, the soft limit and the result become 4096; if
// setrlimit fails, the result stays 1024.
std::size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    // An unlimited hard limit still gets a finite soft one: some libraries
    // size tables by it.
    want.rlim_cur =
        rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace tolvex
