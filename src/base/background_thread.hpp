#pragma once
// A thread that is asked to stop and then waited for a bounded time. One
// stuck inside a request without time-out is left to end on its own, so its
// body must own everything it touches.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvex {

class BackgroundThread {
 public:
  template <class F>
  void start(F body) {
    done_ = std::make_shared<Done>();
    thread_ = std::jthread([body = std::move(body), done = done_](std::stop_token st) mutable {
      body(st);
      std::lock_guard lock(done->mu);
      done->finished = true;
      done->cv.notify_all();
    });
  }
  void stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    std::unique_lock lock(done_->mu);
    bool finished = done_->cv.wait_for(lock, grace, [&] { return done_->finished; });
    lock.unlock();
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  ~BackgroundThread() { stop(std::chrono::seconds(1)); }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::jthread thread_;
  std::shared_ptr<Done> done_;
};

}  // namespace tolvex
