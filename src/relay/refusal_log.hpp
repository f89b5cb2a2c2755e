#pragma once
// Lines about refused requests, at most one a second per reason: a sender
// repeating a bad webhook must not fill the log. The refusals held back are
// counted on the next line written for their reason.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tolvex::relay {

class RefusalLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The line to write for a refusal for reason at now: text, followed by
  // " (and N more since the last such line)" when N were held back; or
  // nothing when a line for reason was written less than a second ago.
  // reason is one of a fixed set (each is remembered).
  std::optional<std::string> line(const std::string& reason, const std::string& text,
                                  TimePoint now);

 private:
  struct Seen {
    TimePoint written;
    std::size_t heldBack = 0;
  };
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> byReason_;
};

}  // namespace tolvex::relay
