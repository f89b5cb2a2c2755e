/*
 * Runs tables of inputs through the text helpers and compares the results with exact values, bytes
 * and error messages, so a changed letter in a message counts as a failure. Most tests loop over a
 * local case table and stream the input into the assertion, which shows the row that failed. The
 * integer parsers share one checking loop and two message builders, and those builders call
 * quote(), so a fault in quoting also shows up as failures there. Durations and timestamps are
 * also sent through both formatter and parser to show that the two agree. Tests that depend on the
 * local zone set it themselves through ScopedTz, not from the machine's setting.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "fakes/test_env.hpp"

namespace tolvex::text {
namespace {

using ::tolvex::testing::ScopedTz;

using std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

// Used where both sides are plain text. In the Rejects tests, want holds the whole error message
// instead of a converted value.
struct StrCase {
  std::string in;
  std::string want;
};

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The non-ASCII and bracket rows catch a fold that merely ignores bit 0x20. 0x5B and 0x7B differ
  // in just that bit, and so do the second bytes of É and é, 0x89 and 0xA9.
  const Case cases[] = {{"Content-Length", "content-LENGTH", true},
                        {"", "", true},
                        {"X-A", "X-B", false},
                        {"abc", "abcd", false},
                        {"\xc3\x89", "\xc3\xa9", false},  // É and é are not ASCII
                        {"[", "{", false}};               // 0x5B and 0x7B differ by 32
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
  }
}

// The last input needs its explicit length because it holds a zero byte. Its bits regroup into the
// values 63, 48, 3 and 62, giving "/wD+", so it pins the two symbols in which the standard and
// URL-safe alphabets differ.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

// Quotes and backslashes pass through unchanged, so the result can't be reversed: an escaped
// newline looks the same as a backslash and an n already present in the input. Use quote() where
// that difference matters.
TEST(EscapeControls, OnlyControlCharactersChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"repo=o/r \"quoted\" \\ héllo", "repo=o/r \"quoted\" \\ héllo"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << in;
}

TEST(Quote, EscapesLikePercentQ) {
  const StrCase cases[] = {
      {"", R"("")"},
      {"feat/x", R"("feat/x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable runes stay, in any script.
      {"héllo 日本 😀 \u00bf", "\"héllo 日本 😀 \u00bf\""},
      // Latin-1 non-printables: NEL, no-break space, soft hyphen.
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      // Format, separator, private-use and unassigned runes are escaped.
      {"\u200b\u2028\ue000\u0378", R"("\u200b\u2028\ue000\u0378")"},
      {"\U000f0000\U0010ffff", R"("\U000f0000\U0010ffff")"},
      // A valid U+FFFD is a printable rune; invalid bytes are escaped one by one.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// A duration is an optional sign followed by number and unit pairs, which are summed. Units may
// come in any order, as in "10.5s4m", and digits may be absent on one side of the point. Zero is
// the one number accepted here without a unit.
TEST(ParseDuration, Accepts) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  // Nanoseconds per unit, so that the expected values below read as sums.
  constexpr std::int64_t kUs = 1000, kMs = 1000000, kS = 1000000000, kM = 60 * kS, kH = 60 * kM;
  // Two rows guard the arithmetic. 0.3333333333333333333h is 1199999999999.99999988 ns, so cutting
  // off the exact product would give one nanosecond less than the 20 minutes wanted.
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so whole numbers must not pass
  // through floating point.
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
    // A fatal assertion, because the next line dereferences the result. The error text is
    // evaluated only when the check fails, which is when an error exists.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

// A number ends at the first character that can't continue it, and the unit then runs up to the
// next digit or point. So "1.1.1s" reads 1.1 and finds an empty unit, while "3 s" has the unit "
// s" with its blank. Overflow has no message of its own and reports an invalid duration.
TEST(ParseDuration, Rejects) {
  // The quoting in these messages is not that of quote(): bytes outside ASCII are escaped even
  // when they form a printable rune. The micro sign comes out as \xc2\xb5 and a valid U+FFFD as
  // \xef\xbf\xbd, both of which quote() would leave alone.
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
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Below one second a single unit is used, ns, µs or ms, with a fraction. From one second up the
// text runs from the largest nonzero unit down to seconds, and zeros in between are kept, as in
// "1h0m0s". 18367001000000 ns is 18367.001 s, or 5 hours, 6 minutes and 7.001 seconds.
TEST(FormatDuration, Texts) {
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  // The int64 minimum has no positive counterpart in that type, so negating it before formatting
  // would overflow. Its magnitude ends in 808, one more than the maximum's 807.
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
    // The text must parse back to the same count, including at both int64 limits. A change to the
    // units or digits of one function therefore has to be matched in the other.
    auto back = parseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.ns) << c.want;
  }
}

// Builds an instant from Unix seconds plus nanoseconds that count forward even before 1970: at(-1,
// 500000000) is half a second before the epoch. The cast drops what the clock can't hold, so the
// row below with a single nanosecond needs a system_clock that ticks in nanoseconds.
SysTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(unixSeconds) +
                                                               nanoseconds(nanos)));
}

// The zones are POSIX TZ strings, where the sign is the reverse of the one in a timestamp: "CET-1"
// lies one hour ahead of UTC and prints +01:00, and "3:30" lies behind it and prints -03:30. The
// rule after CEST runs summer time from the last Sunday in March to the last one in October.
TEST(RFC3339, Formats) {
  constexpr std::int64_t kWinter = 1709622489;  // 2024-03-05T07:08:09Z
  constexpr std::int64_t kSummer = 1719817200;  // 2024-07-01T07:00:00Z
  struct Case {
    const char* tz;
    SysTime t;
    // True asks for UTC output whatever the local zone is.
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
    // Must come before the two calls, as the rows with utc false take their offset from the zone
    // in force.
    ScopedTz tz(c.tz);
    EXPECT_EQ(formatRFC3339Nano(c.t, c.utc), c.nano);
    EXPECT_EQ(formatRFC3339(c.t, c.utc), c.plain);
  }
}

// The returned instant is independent of the offset, which comes back separately in seconds east
// of UTC. For -03:30 that is -(3 * 3600 + 30 * 60) = -12600.
TEST(RFC3339, ParsesAndKeepsOffset) {
  struct Case {
    std::string in;
    SysTime want;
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
    // No row expects 99, so a parser that forgets to write the offset fails, even for the rows
    // that want 0.
    int offset = 99;
    auto t = parseRFC3339(c.in, &offset);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
    EXPECT_EQ(offset, c.offset) << c.in;
  }
  ScopedTz tz("UTC0");
  // Parses again without the offset pointer, which is optional, and compares the instants as UTC
  // text.
  for (const auto& c : cases)
    EXPECT_EQ(formatRFC3339Nano(*parseRFC3339(c.in), true), formatRFC3339Nano(c.want, true));
}

// There are two kinds of message. A text that doesn't fit the layout reports the unread rest and
// the layout element expected there. A field that reads well but has an impossible value is named
// instead, as with February 29 in 2023 or a leap second.
TEST(RFC3339, Rejects) {
  // The middle part shared by the layout messages. The reference time in it is fixed text, not
  // taken from the input.
  const std::string kAs = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // The year 1500 is well formed yet rejected, since a 64-bit count of nanoseconds from 1970
  // reaches back only to 1677. Year 1 is still accepted in the test above, where it maps to
  // zeroTime().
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
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatLocal(at(1709622489), "%Y/%m/%d %H:%M:%S "), "2024/03/05 08:08:09 ");
  // strftime returns 0 both for empty output and for a buffer that is too small, so code built on
  // it has to treat an empty format with care.
  EXPECT_EQ(formatLocal(at(1709622489), ""), "");
}

// For a row that expects a number, err is not looked at and stays empty.
struct IntCase {
  std::string in;
  std::optional<std::int64_t> want;  // nullopt: error
  std::string err;
};

// Takes a function pointer so that the three integer parsers, which have the same signature, share
// one loop. Fatal assertions need a function returning void, and they leave only this function:
// the remaining rows of the table are skipped.
void checkInts(Result<std::int64_t> (*fn)(std::string_view), const std::vector<IntCase>& cases) {
  for (const auto& c : cases) {
    auto got = fn(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      // Dereferencing here is valid, because the streamed part is evaluated only if the check
      // fails, and then a value is present.
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The input appears in quote() form, so a printable rune such as the Arabic-Indic digit stays
// readable in the expected message.
std::string syntax(const std::string& s) {
  return "strconv.ParseInt: parsing " + quote(s) + ": invalid syntax";
}
std::string range(const std::string& s) {
  return "strconv.ParseInt: parsing " + quote(s) + ": value out of range";
}

TEST(ParseInt, StrictDecimal) {
  // 18446744073709551616 is 2^64 and would wrap to 0 in an unsigned 64-bit sum, so overflow must
  // be noticed before it happens rather than judged from the result. Input is read from left to
  // right, and whichever problem comes first decides the error. Leading zeros don't switch to
  // octal: "007" is 7.
  checkInts(parseInt,
            {
                {"0", 0, ""},
                {"-0", 0, ""},
                {"+17", 17, ""},
                {"007", 7, ""},
                {"9223372036854775807", kMax, ""},
                {"-9223372036854775808", kMin, ""},
                {"", std::nullopt, syntax("")},
                {"+", std::nullopt, syntax("+")},
                {"-", std::nullopt, syntax("-")},
                {" 1", std::nullopt, syntax(" 1")},
                {"1 ", std::nullopt, syntax("1 ")},
                {"1_000", std::nullopt, syntax("1_000")},
                {"0x10", std::nullopt, syntax("0x10")},
                {"--1", std::nullopt, syntax("--1")},
                {"\u0661", std::nullopt, syntax("\u0661")},  // Arabic-Indic one
                {"9223372036854775808", std::nullopt, range("9223372036854775808")},
                {"-9223372036854775809", std::nullopt, range("-9223372036854775809")},
                {"18446744073709551616", std::nullopt, range("18446744073709551616")},
                // Overflow is found before a later bad character.
                {"99999999999999999999x", std::nullopt, range("99999999999999999999x")},
                {"1x99999999999999999999", std::nullopt, syntax("1x99999999999999999999")},
            });
}

// The prefix picks the base, and a bare leading zero means octal, so "017" is 15 and "08" is an
// error. An underscore may stand between digits or between prefix and first digit, but not at
// either end or doubled.
TEST(ParseInt, AnyBase) {
  checkInts(parseIntAnyBase,
            {
                {"0", 0, ""},
                {"42", 42, ""},
                {"0x1F", 31, ""},
                {"0X1f", 31, ""},
                {"0o17", 15, ""},
                {"017", 15, ""},
                {"0b101", 5, ""},
                {"-0x10", -16, ""},
                {"+0b1", 1, ""},
                {"1_000", 1000, ""},
                {"0x_1f", 31, ""},
                {"0_7", 7, ""},
                {"-0x8000000000000000", kMin, ""},
                {"0x7fffffffffffffff", kMax, ""},
                {"", std::nullopt, syntax("")},
                {"08", std::nullopt, syntax("08")},
                {"0x", std::nullopt, syntax("0x")},
                {"0b", std::nullopt, syntax("0b")},
                {"0b2", std::nullopt, syntax("0b2")},
                {"0xg", std::nullopt, syntax("0xg")},
                {"1__0", std::nullopt, syntax("1__0")},
                {"_1", std::nullopt, syntax("_1")},
                {"1_", std::nullopt, syntax("1_")},
                {"0x_", std::nullopt, syntax("0x_")},
                {"abc", std::nullopt, syntax("abc")},
                {"0x8000000000000000", std::nullopt, range("0x8000000000000000")},
                {"0b" + std::string(65, '1'), std::nullopt, range("0b" + std::string(65, '1'))},
            });
}

// Skips leading blanks, reads an optional sign and digits, and ignores what follows, so "0x10"
// gives 0. A newline among the leading blanks is an error. Input that ends before a digit gives
// "EOF", even after a sign, whereas a wrong character gives "expected integer". The range message
// quotes only the part that was read: the trailing z of the last row is missing from it.
TEST(ScanInt, LikeScanfD) {
  checkInts(scanInt, {
                         {"42", 42, ""},
                         {"  42", 42, ""},
                         {"\t-7abc", -7, ""},
                         {"180abc", 180, ""},
                         {"+3", 3, ""},
                         {"12 34", 12, ""},
                         {"0x10", 0, ""},
                         {"\u00a0\u3000"
                          "5",
                          5, ""},  // Unicode blanks are skipped too
                         {"9223372036854775807", kMax, ""},
                         {"", std::nullopt, "EOF"},
                         {"   ", std::nullopt, "EOF"},
                         {"-", std::nullopt, "EOF"},
                         {"abc", std::nullopt, "expected integer"},
                         {"-x", std::nullopt, "expected integer"},
                         {"--1", std::nullopt, "expected integer"},
                         {"\n5", std::nullopt, "unexpected newline"},
                         {" \r\n5", std::nullopt, "unexpected newline"},
                         {"99999999999999999999", std::nullopt, range("99999999999999999999")},
                         {"-9223372036854775809z", std::nullopt, range("-9223372036854775809")},
                     });
}

TEST(JsonString, EscapesLikeEncodingJson) {
  const StrCase cases[] = {
      {"", R"("")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash/slash", R"("back\\slash/slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é日😀\u200b", "\"é日😀\u200b\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Every invalid byte becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

// Prints the fewest digits that still read back as the same double. Plain notation covers
// magnitudes from 1e-6 up to but not including 1e21, and exponents outside it carry a plus sign
// when positive and no padding zero. JSON has no form for NaN or infinity, hence null.
TEST(JsonNumber, ShortestForm) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456789.123, "123456789.123"},
      {9007199254740992.0, "9007199254740992"},
      // Large values are the shortest digits padded with zeros, not the
      // exact binary value 123456789012345667584.
      {1.2345678901234567e20, "123456789012345670000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.23456789e23, "1.23456789e+23"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.v), c.want) << c.want;
}

// A blank becomes + in a query but %20 in a path, because + stands for itself in a path. The path
// form also keeps &, =, $, : and @, yet still escapes the slash, so the result remains a single
// path segment.
TEST(UrlEscaping, QueryAndPath) {
  const std::string in = "a b&c=d/é?~-_.!*'()$+,:;@#%";
  EXPECT_EQ(queryEscape(in), "a+b%26c%3Dd%2F%C3%A9%3F~-_.%21%2A%27%28%29%24%2B%2C%3A%3B%40%23%25");
  EXPECT_EQ(pathEscape(in), "a%20b&c=d%2F%C3%A9%3F~-_.%21%2A%27%28%29$+%2C:%3B@%23%25");
  // A percent sign without two hex digits after it is kept as text rather than reported. "%2B+"
  // shows that the plus must be replaced before or during decoding: done afterwards, the decoded
  // plus would turn into a blank too.
  const StrCase unescapes[] = {
      {"a+b%20c", "a b c"}, {"%C3%A9%c3%a9", "éé"}, {"100%", "100%"},
      {"%zz%4", "%zz%4"},   {"%2B+", "+ "},
  };
  for (const auto& c : unescapes) EXPECT_EQ(queryUnescape(c.in), c.want) << c.in;
  // The second string has an explicit length because of its zero byte. It shows that bytes which
  // are not UTF-8 survive the round trip.
  for (const auto& s : {in, std::string("\xff\x00 +", 4)})
    EXPECT_EQ(queryUnescape(queryEscape(s)), s);
}

// Order comes from the multimap: keys sort by byte value, so "Z" precedes "q", and equal keys keep
// their insertion order, which puts since=2 ahead of since=1. An empty value still gets its equals
// sign.
TEST(UrlEscaping, FormEncodeSortsKeysAndKeepsRepeatOrder) {
  std::multimap<std::string, std::string> v;
  v.emplace("since", "2");
  v.emplace("q", "a b&c");
  v.emplace("since", "1");
  v.emplace("Z", "");
  EXPECT_EQ(formEncode(v), "Z=&q=a+b%26c&since=2&since=1");
  EXPECT_EQ(formEncode({}), "");
}

TEST(WhiteSpace, TrimAndFields) {
  // Trimming has to work on whole runes at both ends. U+00A0 is the bytes C2 A0, so a lone A0
  // stays, and so does E3 80, the start of U+3000, once the blank behind it is gone.
  const StrCase trims[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \r\n", "a b"},
      {"\u00a0\u3000x y\u2003\u0085", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      // A lone 0xA0 byte is not U+00A0.
      {"x\xa0", "x\xa0"},
      {"\xa0x", "\xa0x"},
      {" \xffx\xe3\x80 ", "\xffx\xe3\x80"},
  };
  for (const auto& c : trims) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;

  struct FieldsCase {
    std::string in;
    std::vector<std::string> want;
  };
  // A run of white space counts as one separator and yields no empty fields, in contrast to
  // split().
  const FieldsCase fieldCases[] = {
      {"", {}},
      {" \n ", {}},
      {"abc", {"abc"}},
      {" a  b\tc\u00a0d\u2028e ", {"a", "b", "c", "d", "e"}},
      {"x\xa0y", {"x\xa0y"}},
  };
  for (const auto& c : fieldCases) EXPECT_EQ(fields(c.in), c.want) << c.in;
}

TEST(Cutting, TruncateBytesAndPad) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string ellipsis, want;
  };
  // The limit includes the ellipsis, and "…" takes three bytes. With a limit of 6, "héllo wörld"
  // has three bytes left, one for h and two for é. An ellipsis longer than the limit is left out,
  // so "abcdef" cut to 2 is "ab".
  const Case cases[] = {
      {"hello", 5, "…", "hello"},
      {"hello!", 5, "...", "he..."},
      {"abcdef", 4, "…", "a…"},
      {"héllo wörld", 6, "…", "hé…"},
      // Cut by bytes, even inside a rune.
      {"日本語", 5, "...", "\xe6\x97..."},
      {"abcdef", 2, "...", "ab"},
      {"abcdef", 0, "…", ""},
  };
  for (const auto& c : cases) {
    const std::string got = truncateBytes(c.in, c.max, c.ellipsis);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.max);
  }
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  // The width is a minimum: longer text is returned whole, not cut.
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("é…", 4), "é…  ");     // width counts runes
  EXPECT_EQ(padRight("\xff", 2), "\xff ");  // an invalid byte is one
}

TEST(Split, LikeStringsSplit) {
  struct Case {
    std::string s, sep;
    std::vector<std::string> want;
  };
  // A trailing separator yields a final empty piece, and an empty string gives one empty piece. An
  // empty separator splits into runes instead, with an invalid byte as its own piece, and then an
  // empty string gives none.
  const Case cases[] = {
      {"a,b,", ",", {"a", "b", ""}},      {"", ",", {""}}, {"a::b", "::", {"a", "b"}},
      {"aé\xff", "", {"a", "é", "\xff"}}, {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep), c.want) << c.s;
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  // Only ASCII letters are lowered, in line with equalFold(), so É keeps its case.
  EXPECT_EQ(toLower("MiXeD-É"), "mixed-É");
}

}  // namespace
}  // namespace tolvex::text
