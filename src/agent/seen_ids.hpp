#pragma once
// What the wakeup listener remembers of the events it has written, so that a
// delivery repeated by its sender (relay retries, a dispatcher re-delivering
// a hand-off after a crash) is written once.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/raw_json.hpp"
#include "base/error.hpp"

namespace tolvex::agent {

// At most `capacity` distinct strings; when full, adding one forgets the
// oldest. Not thread-safe.
class SeenIds {
 public:
  explicit SeenIds(std::size_t capacity);
  SeenIds(const SeenIds&) = delete;
  SeenIds& operator=(const SeenIds&) = delete;

  // Adds id and returns true; false, changing nothing, when it is there.
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;  // oldest first
  // Views into order_, whose elements never move while they are in it.
  std::unordered_set<std::string_view> index_;
};

// The ID a repeated delivery of an event is recognised by: an issue_comment
// by its comment_id, a dispatch by its dispatch_id (a request handed to the
// slot again is a new hand-off with a new ID). The two kinds are kept apart.
struct RepeatKey {
  enum class Space { kNone, kComment, kDispatch };
  Space space = Space::kNone;
  std::string id;  // the comment ID in decimal, or the dispatch ID decoded

  explicit operator bool() const { return space != Space::kNone; }
  bool operator==(const RepeatKey&) const = default;
};

// Longer dispatch IDs are not taken as IDs, so that what is remembered stays
// small whatever a sender posts.
inline constexpr std::size_t kMaxDispatchIdBytes = 256;

// The key of an event of `kind` from its raw members (read with comment_id
// and dispatch_id among the wanted ones). A comment_id counts only as a
// positive integer and a dispatch_id only as a non-empty JSON string of at
// most kMaxDispatchIdBytes; an event without such an ID has no key.
RepeatKey repeatKey(std::string_view kind, const JsonMembers& members);

// The keys of the events written to one WAKEUP log, the most recent
// `capacity` of each space. Safe to use from several threads.
class SeenEvents {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  explicit SeenEvents(std::size_t capacity = kDefaultCapacity);

  // Records key and returns true, or returns false when it is already
  // recorded. Check and record are one step: of two copies claimed at once,
  // exactly one gets true.
  bool claim(const RepeatKey& key);

  // Records the keys of the events in WAKEUP log text, oldest first. Only
  // whole lines `WAKEUP <JSON object>\n` count; anything else, a last line
  // cut short by a kill among them, is skipped. Returns how many keys were
  // new.
  std::size_t recall(std::string_view logText);

 private:
  std::mutex mu_;
  SeenIds comments_;
  SeenIds dispatches_;
};

// The last bytes of the file at path, at most maxBytes, starting at the
// beginning of a line (a line cut by the limit is left out). A symlink at
// path is refused, as the log file itself is opened.
Result<std::string> readLogTail(const std::string& path, std::size_t maxBytes);

}  // namespace tolvex::agent
