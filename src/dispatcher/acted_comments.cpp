/*
 * Remembers which comment ids were acted on and when, with a hash map for lookup and a deque for
 * age order. The map decides: a deque entry counts only while the map holds the same id with the
 * same time, so an erase can touch the map alone and leave its deque entry behind. Inserting drops
 * what is too old, adds the id, then cuts down to the count bound; loading from JSON rebuilds both
 * containers and applies the same bounds.
 */
#include "dispatcher/acted_comments.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvex::dispatcher {

bool ActedComments::insert(std::int64_t id, TimePoint at) {
  // Expiring first lets an id whose record has aged out count as new again.
  expire(at);
  if (!at_.try_emplace(id, at).second) return false;
  order_.emplace_back(at, id);
  trim();
  return true;
}

void ActedComments::trim() {
  while (at_.size() > limits_.maxCount && !order_.empty()) {
    auto [t, id] = order_.front();
    order_.pop_front();
    // An id erased and inserted again has two deque entries; comparing times keeps the older one
    // from removing the newer record.
    if (auto it = at_.find(id); it != at_.end() && it->second == t) at_.erase(it);
  }
  // Erased entries leave stale ones behind; keep them from piling up.
  if (order_.size() > 2 * at_.size() + 64) {
    // With 100 live ids the sweep starts at the 265th deque entry, so its cost is spread over many
    // inserts.
    std::erase_if(order_, [&](const auto& e) {
      auto it = at_.find(e.second);
      return it == at_.end() || it->second != e.first;
    });
  }
}

void ActedComments::expire(TimePoint now) {
  const TimePoint cutoff = now - limits_.maxAge;
  // Stops at the first entry not older than the cutoff, so it relies on times rising from front to
  // back.
  while (!order_.empty() && order_.front().first < cutoff) {
    auto [t, id] = order_.front();
    order_.pop_front();
    if (auto it = at_.find(id); it != at_.end() && it->second == t) at_.erase(it);
  }
}

std::vector<std::pair<std::int64_t, ActedComments::TimePoint>> ActedComments::entries() const {
  std::vector<std::pair<std::int64_t, TimePoint>> out;
  out.reserve(at_.size());
  for (const auto& [t, id] : order_)
    if (auto it = at_.find(id); it != at_.end() && it->second == t) out.emplace_back(id, t);
  return out;
}

void ActedComments::toJson(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  for (const auto& [id, t] : entries())
    out[std::to_string(id)] =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<ActedComments> ActedComments::fromJson(const nlohmann::json& v, TimePoint now,
                                              Limits limits) {
  ActedComments acted(limits);
  if (v.is_null()) return acted;
  if (!v.is_object()) return fail("acted_comments: expected an object of comment IDs");
  std::vector<std::pair<TimePoint, std::int64_t>> all;
  for (const auto& [key, seconds] : v.items()) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key must be a positive decimal number: "12x", "0" and an empty key are refused.
    if (ec != std::errc() || end != key.data() + key.size() || id <= 0)
      return fail("acted_comments: " + key + " is not a comment ID");
    if (!seconds.is_number_integer())
      return fail("acted_comments: the time of " + key + " is not a whole number of seconds");
    all.emplace_back(TimePoint(std::chrono::seconds(seconds.get<std::int64_t>())), id);
  }
  // The parsed object yields keys in text order, "10" before "9", so age order has to be restored.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, id] : all) {
    // "7" and "07" name the same id; the older time wins.
    if (acted.at_.try_emplace(id, t).second) acted.order_.emplace_back(t, id);
  }
  acted.expire(now);
  acted.trim();
  return acted;
}

}  // namespace tolvex::dispatcher
