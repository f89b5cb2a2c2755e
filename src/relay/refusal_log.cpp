/*
 * Turns a refusal into a log line or a count, from state kept per reason under one lock.
 */
#include "relay/refusal_log.hpp"

namespace tolvex::relay {

std::optional<std::string> RefusalLog::line(const std::string& reason, const std::string& text,
                                            TimePoint now) {
  std::lock_guard lock(mu_);
  auto [it, first] = byReason_.try_emplace(reason);
  Seen& seen = it->second;
  // A fresh entry's time is only a default value, so first decides for it.
  if (!first && now - seen.written < std::chrono::seconds(1)) {
    ++seen.heldBack;
    return std::nullopt;
  }
  std::string out = text;
  if (seen.heldBack > 0)
    out += " (and " + std::to_string(seen.heldBack) + " more since the last such line)";
  seen = {now, 0};
  return out;
}

}  // namespace tolvex::relay
