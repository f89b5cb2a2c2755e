/*
 * Holds bodies in arrival order under one mutex and keeps bytes_ equal to their summed sizes.
 * enqueue first checks how long ago the last drain was, then evicts from the front to fit the
 * limits. drain moves everything out, zeroes the total and restarts the window.
 */
#include "agent/pending_queue.hpp"

#include <iterator>

namespace tolvex::agent {

PendingQueue::PendingQueue(std::chrono::nanoseconds ttl, Clock now, Limits limits)
    : ttl_(ttl), now_(std::move(now)), limits_(limits) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::size_t PendingQueue::enqueue(std::string body) {
  std::lock_guard lock(mu_);
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return 0;
  // Past this check the body fits an empty queue, so the loop below ends with room for it. A
  // refusal returns 0, just as a plain append does.
  if (body.size() > limits_.maxBytes || limits_.maxEvents == 0) return 0;
  std::size_t drop = 0;
  std::size_t bytes = bytes_;
  while (drop < events_.size() && (events_.size() - drop + 1 > limits_.maxEvents ||
                                   bytes + body.size() > limits_.maxBytes)) {
    bytes -= events_[drop].size();
    ++drop;
  }
  if (drop > 0) events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
  bytes_ = bytes + body.size();
  events_.push_back(std::move(body));
  return drop;
}

std::vector<std::string> PendingQueue::drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> taken(std::make_move_iterator(events_.begin()),
                                 std::make_move_iterator(events_.end()));
  events_.clear();
  bytes_ = 0;
  lastDrain_ = now_();
  return taken;
}

std::size_t PendingQueue::size() {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace tolvex::agent
