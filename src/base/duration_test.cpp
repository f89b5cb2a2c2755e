/*
 * Tests parsing and formatting of durations against tables of texts and nanosecond counts.
 * Accepted inputs are compared by exact count, rejected ones by their complete error message. The
 * formatting test also parses each expected text again, so the two directions are held to each
 * other, up to both ends of the 64-bit range.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolvex::text {
namespace {

using std::chrono::nanoseconds;

// Input and the full error message expected for it.
struct StrCase {
  std::string in;
  std::string want;
};

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  // Counts of nanoseconds, so that an expected value can be written as a sum of its parts.
  constexpr std::int64_t kUs = 1000, kMs = 1000000, kS = 1000000000, kM = 60 * kS, kH = 60 * kM;
  // In "0.100000000000000000000h" the first 19 digits give f = 10^18 and scale = 10^19. The
  // remaining two would overflow f and are skipped, which leaves exactly a tenth of an hour, 6
  // minutes. The plain count 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows
  // that whole numbers do not pass through floating point.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"15m", 15 * kM},
      {"1.5h", 90 * kM},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      // Fractions of hours must be nanosecond exact.
      {"0.3333333333333333333h", 20 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827},
      {"9007199254740993ns", 9007199254740993},
      // The int64 limits, also through fractions and several units.
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<std::int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<std::int64_t>::min()},
      // More fraction digits than int64 holds are ignored, not an error.
      {"0.100000000000000000000h", 6 * kM},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    // ASSERT leaves the test here, because the next line reads the value and there is none after
    // an error.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(ParseDuration, Rejects) {
  // The message tells the failures apart. "1.1.1s" lacks a unit because its first number, 1.1, is
  // followed directly by a point, while "2562048h" has a good unit but exceeds the largest whole
  // number of hours, 2562047. The literal with \xff is split because a hex escape would otherwise
  // take in the "ff" that follows.
  const StrCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036s854ms775us808ns", R"(time: invalid duration "9223372036s854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    // A value here would make the call to error() below invalid, so the test stops at once.
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(FormatDuration, Texts) {
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  // Values on both sides of a change of form: 999999999 is the last one below a second and is
  // still shown in ms, and 60000000000 is the first with minutes. In 480000000001 the zeros
  // between the point and the final 1 must survive, since only trailing zeros are dropped.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {1100, "1.1\u00b5s"},
      {2200000, "2.2ms"},
      {999999999, "999.999999ms"},
      {3300000000, "3.3s"},
      {60000000000, "1m0s"},
      {245000000000, "4m5s"},
      {245001000000, "4m5.001s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {3600000000000, "1h0m0s"},
      {-5400000000000, "-1h30m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want);
    // Reading the text back must give the same count, which shows that formatting lost no
    // nanosecond, at the limits as well.
    auto back = parseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.ns) << c.want;
  }
}

}  // namespace
}  // namespace tolvex::text
