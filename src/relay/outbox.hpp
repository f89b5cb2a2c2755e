#pragma once
// Delivery of stored events: one FIFO per target URL, one delivery in flight
// per target (so a slow or dead target delays only itself), retried with
// capped exponential backoff until a time limit, then dropped and logged.
// The targets' requests wait on one event loop, not on a thread each.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvex {
class Clock;
class HttpClient;
}  // namespace tolvex

namespace tolvex::relay {

class Store;
struct OutboxItem;

// Of a target's reply, at most this much is read.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct OutboxOptions {
  HttpClient* http = nullptr;                // required
  Clock* clock = nullptr;                    // required
  std::chrono::milliseconds timeout{30000};  // one whole attempt; then it counts as failed
  std::chrono::milliseconds retryFor = std::chrono::minutes(10);
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{60000};
  int workers = 8;  // threads for the targets not served on the event loop (https)
  // The store's log is checkpointed once it holds this many pages, at a
  // moment when nothing is delivered and no webhook came in lately.
  std::size_t checkpointPages = 1000;
  // The addresses a target may be reached at, checked on every connection
  // (a name's addresses can change after it was registered); empty = any.
  std::function<bool(std::string_view address)> allowAddress;
  std::function<void(const std::string&)> log;
  // The bearer token a delivery carries for its registration's credential
  // (Registration::credential), computed as it leaves; "" or unset = none.
  std::function<std::string(std::string_view credential)> bearerFor;
};

struct OutboxCounts {
  std::atomic<std::uint64_t> delivered{0}, failed{0}, retried{0}, dropped{0};
};

class Outbox {
 public:
  Outbox(Store& store, OutboxOptions options);
  ~Outbox();  // stops
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Delivers in the background until stop().
  void start();
  // New events are stored: look now rather than at the next tick, or, when
  // nothing is being delivered, once the burst they came in has settled (a
  // millisecond without another wake, two at most).
  void wake();
  // Lets deliveries in flight end (each within the time-out) and stops.
  void stop();
  // One pass on the calling thread: every due head is attempted once.
  void runOnce();

  const OutboxCounts& counts() const;
  // The wait before the attempt after `attempts` failures.
  std::chrono::milliseconds backoff(int attempts) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex::relay
