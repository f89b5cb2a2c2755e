/*
 * Feeds one table of refusals, in time order, to a single log and compares what each returns; the
 * times are made up, so nothing waits.
 */
#include "relay/refusal_log.hpp"

#include <gtest/gtest.h>

namespace tolvex::relay {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLineASecondPerReasonCountingThoseHeldBack) {
  RefusalLog log;
  const RefusalLog::TimePoint t0{};
  struct Step {
    std::chrono::milliseconds at;
    const char* reason;
    std::optional<std::string> want;
  };
  // At 1000ms a full second has passed since 0ms, so a line is due and counts the two held back at
  // 10ms and 999ms; 1500ms is then measured from 1000ms.
  const Step steps[] = {
      {0ms, "mismatch", "r1"},
      {10ms, "mismatch", std::nullopt},
      {20ms, "missing", "r3"},  // another reason has its own second
      {999ms, "mismatch", std::nullopt},
      {1000ms, "mismatch", "r5 (and 2 more since the last such line)"},
      {1500ms, "mismatch", std::nullopt},
      {60s, "mismatch", "r7 (and 1 more since the last such line)"},
      {62s, "mismatch", "r8"},  // nothing held back since the last
  };
  int n = 0;
  for (const auto& s : steps) {
    std::string text = "r" + std::to_string(++n);
    SCOPED_TRACE(text);
    EXPECT_EQ(log.line(s.reason, text, t0 + s.at), s.want);
  }
}

}  // namespace
}  // namespace tolvex::relay
