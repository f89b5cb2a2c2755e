/*
 * Recognises events that arrive more than once, by remembering a bounded number of their IDs.
 * repeatKey turns an event into a key, and claim looks it up and records it under one lock, in the
 * set that belongs to its space. recall sends the lines of an existing log through the same two
 * steps, so a new process can know what an earlier one wrote; readLogTail supplies text cut to
 * whole lines for it.
 */
#include "agent/seen_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "agent/relay.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

namespace tolvex::agent {
namespace {

constexpr std::string_view kLinePrefix = "WAKEUP ";

// A missing member and one that is not a string both come back empty, so callers treat them alike.
std::string stringMember(const JsonMembers& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return {};
  return decodeJsonString(it->second).value_or(std::string());
}

}  // namespace

SeenIds::SeenIds(std::size_t capacity) : capacity_(capacity) {}

bool SeenIds::insert(std::string_view id) {
  // Comes before the eviction, so that a repeat never pushes out another ID. It does not make the
  // ID newer either.
  if (index_.contains(id)) return false;
  if (capacity_ == 0) return true;  // remembers nothing, so everything is new
  if (order_.size() == capacity_) {
    // The index holds a view of the front string, so it must let go before pop_front frees that
    // string.
    index_.erase(order_.front());
    order_.pop_front();
  }
  // Indexes the copy inside order_; a view of the caller's id could outlive its text.
  index_.insert(order_.emplace_back(id));
  return true;
}

bool SeenIds::contains(std::string_view id) const { return index_.contains(id); }

RepeatKey repeatKey(std::string_view kind, const JsonMembers& members) {
  if (kind == kind::kIssueComment) {
    auto it = members.find(key::kCommentId);
    if (it == members.end()) return {};
    // The raw token: a valid JSON number, so only an integer in range parses whole.
    std::string_view raw = it->second;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    // Parsing must use up the whole token: 4.5 stops at the point and 1e3 at the e, so neither is
    // an ID.
    if (ec != std::errc() || end != raw.data() + raw.size() || n <= 0) return {};
    return {RepeatKey::Space::kComment, std::to_string(n)};
  }
  if (kind == kind::kDispatch) {
    std::string id = stringMember(members, key::kDispatchId);
    if (id.empty() || id.size() > kMaxDispatchIdBytes) return {};
    return {RepeatKey::Space::kDispatch, std::move(id)};
  }
  return {};
}

SeenEvents::SeenEvents(std::size_t capacity) : comments_(capacity), dispatches_(capacity) {}

bool SeenEvents::claim(const RepeatKey& key) {
  std::lock_guard lock(mu_);
  switch (key.space) {
    case RepeatKey::Space::kComment:
      return comments_.insert(key.id);
    case RepeatKey::Space::kDispatch:
      return dispatches_.insert(key.id);
    case RepeatKey::Space::kNone:
      break;
  }
  return true;
}

std::size_t SeenEvents::recall(std::string_view text) {
  std::size_t added = 0;
  // Only up to the last newline: a line without one was cut short.
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.starts_with(kLinePrefix)) continue;
    line.remove_prefix(kLinePrefix.size());
    auto members = objectMembers(line, {key::kEvent, key::kCommentId, key::kDispatchId});
    if (!members) continue;
    // k is tested first because claim returns true for an empty key, which would be counted as
    // new.
    if (RepeatKey k = repeatKey(stringMember(*members, key::kEvent), *members); k && claim(k))
      ++added;
  }
  return added;
}

Result<std::string> readLogTail(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO without a writer; the file type is checked on the
  // descriptor afterwards.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(files::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(files::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t start = size > maxBytes ? size - maxBytes : 0;
  // One byte before the window tells whether its first line is whole.
  std::size_t from = start > 0 ? start - 1 : 0;
  std::string text(size - from, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(files::pathError("read", path, errno));
    if (n == 0) break;  // shrunk meanwhile
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (start > 0) {
    auto nl = text.find('\n');
    // No newline means that the window holds no start of a line, so nothing is kept.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

}  // namespace tolvex::agent
