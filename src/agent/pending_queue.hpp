#pragma once
// Received wakeup events kept for session recovery (GET /pending). Events are
// kept only while nobody has drained within the time-to-live: after each
// drain, arrivals are dropped for ttl; with no drain yet, or none for longer
// than ttl, every arrival is kept until the next drain.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::agent {

// Bounds on what one slot keeps while nobody drains. When a new body would
// exceed either, the oldest kept bodies are dropped first: a recovering
// session wants the latest events, and every event is still in the WAKEUP
// log. A single body larger than maxBytes is not kept at all.
struct PendingLimits {
  std::size_t maxEvents = 1000;
  std::size_t maxBytes = 16u << 20;
};

class PendingQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  using Limits = PendingLimits;

  // now defaults to the steady clock.
  explicit PendingQueue(std::chrono::nanoseconds ttl, Clock now = {}, Limits limits = {});

  // Offers one body (kept byte for byte or dropped, see above). Returns the
  // number of older bodies pushed out to make room (0 normally).
  std::size_t enqueue(std::string body);
  // The kept bodies in arrival order (empty when none); empties the queue and
  // starts a new time-to-live window, even when nothing was kept.
  std::vector<std::string> drain();
  // How many bodies are kept now.
  std::size_t size();

 private:
  std::mutex mu_;
  std::deque<std::string> events_;
  std::size_t bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDrain_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  Limits limits_;
};

}  // namespace tolvex::agent
