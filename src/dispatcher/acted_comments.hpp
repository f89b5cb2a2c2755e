#pragma once
// The forge comments the dispatcher has acted on, so that a comment delivered
// again (a relay retry, the resync, a replayed webhook) is acted on once.
// Bounded both by age and by count: what falls out is older than any repeat
// the relay or the resync can still bring.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvex::dispatcher {

struct ActedLimits {
  std::size_t maxCount = 10000;
  std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
};

class ActedComments {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Limits = ActedLimits;

  explicit ActedComments(Limits limits = {}) : limits_(limits) {}

  // Records id as acted on at `at`; false (and nothing changes) when it is
  // already recorded. Entries past either bound are forgotten first.
  bool insert(std::int64_t id, TimePoint at);
  bool contains(std::int64_t id) const { return at_.contains(id); }
  // Forgets id: the action it was recorded for did not happen.
  void erase(std::int64_t id) { at_.erase(id); }
  // Forgets what is older than the age bound.
  void expire(TimePoint now);
  std::size_t size() const { return at_.size(); }
  // Oldest first.
  std::vector<std::pair<std::int64_t, TimePoint>> entries() const;

  // The state-file member: {"<id>": <unix seconds>, ...}, oldest first.
  void toJson(nlohmann::ordered_json& out) const;
  // Reads that member; a member of the wrong type is an error. Entries past
  // the bounds (as of `now`) are dropped.
  static Result<ActedComments> fromJson(const nlohmann::json& v, TimePoint now, Limits limits = {});

 private:
  void trim();
  Limits limits_;
  std::unordered_map<std::int64_t, TimePoint> at_;
  // Insertion order; an entry whose time no longer matches at_ was erased.
  std::deque<std::pair<TimePoint, std::int64_t>> order_;
};

}  // namespace tolvex::dispatcher
