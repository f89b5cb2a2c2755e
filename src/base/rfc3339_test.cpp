/*
 * Checks RFC 3339 formatting and parsing against fixed instants, and formatLocal in one zone.
 * Where the local zone matters, a ScopedTz holds a POSIX rule, so the expected text does not
 * depend on the machine's own zone. Parsed values are compared first as time points and then as
 * formatted text. Rejected input is matched on the whole error message, since the wording and the
 * quoted remainder are part of what the parser promises.
 */
#include "base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fakes/test_env.hpp"

namespace tolvex::text {
namespace {

using ::tolvex::testing::ScopedTz;

using std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

struct StrCase {
  std::string in;
  std::string want;
};

// The nanoseconds are added even to negative seconds, so at(-1, 500000000) is half a second before
// 1970.
SysTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(unixSeconds) +
                                                               nanoseconds(nanos)));
}

TEST(RFC3339, Formats) {
  constexpr std::int64_t kWinter = 1709622489;  // 2024-03-05T07:08:09Z
  constexpr std::int64_t kSummer = 1719817200;  // 2024-07-01T07:00:00Z
  struct Case {
    // In a POSIX rule the sign counts westward, the reverse of RFC 3339: CET-1 is +01:00 and
    // <-0330>3:30 is -03:30.
    const char* tz;
    SysTime t;
    bool utc;
    std::string nano, plain;
  };
  const Case cases[] = {
      {"UTC0", at(kWinter, 123456789), false, "2024-03-05T07:08:09.123456789Z",
       "2024-03-05T07:08:09Z"},
      // Trailing zeros of the fraction go; a zero fraction goes entirely.
      {"UTC0", at(kWinter, 120000000), false, "2024-03-05T07:08:09.12Z", "2024-03-05T07:08:09Z"},
      {"UTC0", at(kWinter, 1), false, "2024-03-05T07:08:09.000000001Z", "2024-03-05T07:08:09Z"},
      {"UTC0", at(kWinter), false, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      // Local offsets, with daylight saving and with half hours.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(kWinter, 5000), false, "2024-03-05T08:08:09.000005+01:00",
       "2024-03-05T08:08:09+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(kSummer), false, "2024-07-01T09:00:00+02:00",
       "2024-07-01T09:00:00+02:00"},
      {"<-0330>3:30", at(kWinter), false, "2024-03-05T03:38:09-03:30", "2024-03-05T03:38:09-03:30"},
      {"<-0330>3:30", at(kWinter), true, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      // Before 1970 the second is floored, not truncated toward zero.
      {"UTC0", at(-1, 500000000), false, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      // The zero time ignores the local zone.
      {"CET-1CEST,M3.5.0,M10.5.0/3", zeroTime(), false, "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case is formatted under its own zone.
    ScopedTz tz(c.tz);
    EXPECT_EQ(formatRFC3339Nano(c.t, c.utc), c.nano);
    EXPECT_EQ(formatRFC3339(c.t, c.utc), c.plain);
  }
}

TEST(RFC3339, ParsesAndKeepsOffset) {
  struct Case {
    std::string in;
    SysTime want;
    // Seconds east of UTC, so -03:30 is -(3 * 3600 + 30 * 60) = -12600.
    int offset;
  };
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", at(1709622489), 0},
      {"2024-03-05T08:08:09.5+01:00", at(1709622489, 500000000), 3600},
      {"2024-03-05T03:38:09-03:30", at(1709622489), -12600},
      // Digits past the ninth are dropped, not rounded.
      {"2024-03-05T07:08:09.1234567899Z", at(1709622489, 123456789), 0},
      {"2024-02-29T00:00:00Z", at(1709164800), 0},
      {"1969-12-31T23:59:59.5Z", at(-1, 500000000), 0},
      {"0001-01-01T00:00:00Z", zeroTime(), 0},
  };
  for (const auto& c : cases) {
    // No case expects 99, so a Z input passes only if the parser really writes 0.
    int offset = 99;
    auto t = parseRFC3339(c.in, &offset);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
    EXPECT_EQ(offset, c.offset) << c.in;
  }
  // The second pass goes through the overload without an offset and prints in UTC, where the
  // offset the text was written with must no longer show.
  ScopedTz tz("UTC0");
  for (const auto& c : cases)
    EXPECT_EQ(formatRFC3339Nano(*parseRFC3339(c.in), true), formatRFC3339Nano(c.want, true));
}

TEST(RFC3339, Rejects) {
  // The middle part shared by the "cannot parse" messages. Range errors and extra text do not
  // mention the layout.
  const std::string kAs = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // The second quoted string is what was left when parsing stopped: for 2024-3-05 the year and its
  // dash are already consumed, so it begins at 3-05. A bad offset such as +0100 is quoted whole,
  // sign included.
  const StrCase cases[] = {
      {"", R"(parsing time "")" + kAs + R"("" as "2006")"},
      {"2024-3-05T07:08:09Z",
       R"(parsing time "2024-3-05T07:08:09Z")" + kAs + R"("3-05T07:08:09Z" as "01")"},
      {"2024-03-05 07:08:09Z",
       R"(parsing time "2024-03-05 07:08:09Z")" + kAs + R"(" 07:08:09Z" as "T")"},
      {"2024-03-05T07:08:09", R"(parsing time "2024-03-05T07:08:09")" + kAs + R"("" as "Z07:00")"},
      {"2024-03-05T07:08:09+0100",
       R"(parsing time "2024-03-05T07:08:09+0100")" + kAs + R"("+0100" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-03-00T00:00:00Z", R"(parsing time "2024-03-00T00:00:00Z": day out of range)"},
      {"2024-03-05T24:00:00Z", R"(parsing time "2024-03-05T24:00:00Z": hour out of range)"},
      {"2024-03-05T23:59:60Z", R"(parsing time "2024-03-05T23:59:60Z": second out of range)"},
      {"2024-03-05T07:08:09Zjunk",
       R"(parsing time "2024-03-05T07:08:09Zjunk": extra text: "junk")"},
      {"1500-01-01T00:00:00Z", R"(parsing time "1500-01-01T00:00:00Z": year out of range)"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(FormatLocal, UsesLocalZone) {
  // The rule starts summer time on the last Sunday of March, so 5 March is still at +01:00 and
  // 07:08:09Z reads 08:08:09.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatLocal(at(1709622489), "%Y/%m/%d %H:%M:%S "), "2024/03/05 08:08:09 ");
  // strftime returns 0 here at every buffer size, so this also checks that the growing loop ends.
  EXPECT_EQ(formatLocal(at(1709622489), ""), "");
}

}  // namespace
}  // namespace tolvex::text
