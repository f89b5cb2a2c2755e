/*
 * Checks the strict, any-base and scanning integer readers with tables that fix both the value and
 * the exact error text. One helper takes the function under test and its rows, so all three are
 * held to the same comparison. Expected messages are built with the shared quoting function, so
 * the tables settle which text is quoted, not how quoting works.
 */
#include "base/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.hpp"

namespace tolvex::text {
namespace {

// With a value in want, err is not looked at and stays empty; with nullopt, err must match the
// whole message.
struct IntCase {
  std::string in;
  std::optional<std::int64_t> want;  // nullopt: error
  std::string err;
};

// A result of the wrong kind ends the helper at that row, because the next check reads the value
// or error that is then absent. A wrong value or message is only recorded, and the remaining rows
// still run.
void checkInts(Result<std::int64_t> (*fn)(std::string_view), const std::vector<IntCase>& cases) {
  for (const auto& c : cases) {
    auto got = fn(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one above that of kMax, so the tables try 9223372036854775808 both with and
// without a minus sign.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Takes the input exactly as the message must quote it, with sign, prefix and blanks.
std::string syntax(const std::string& s) {
  return "strconv.ParseInt: parsing " + quote(s) + ": invalid syntax";
}
std::string range(const std::string& s) {
  return "strconv.ParseInt: parsing " + quote(s) + ": value out of range";
}

TEST(ParseInt, StrictDecimal) {
  // Two different checks give the range error: 9223372036854775808 fits the unsigned core and is
  // refused by the signed limit, while 18446744073709551616 is 2^64 and already overflows in the
  // core.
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

TEST(ParseInt, AnyBase) {
  // A leading 0 means octal here, so "017" is 1*8 + 7 = 15 and "08" is a syntax error, although
  // the strict form reads "007" as decimal. A prefix counts as a digit for the underscore rule,
  // which lets "0x_1f" through. The row of 65 ones needs one bit more than the unsigned core
  // holds.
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

TEST(ScanInt, LikeScanfD) {
  // Text after the digits ends the number instead of spoiling it, so "0x10" gives 0. A lone sign
  // is "EOF" because the text stops where a digit is due, while "-x" has a wrong character there.
  // In the last row the message quotes the number without the z, since only the cut-out part is
  // parsed.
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

}  // namespace
}  // namespace tolvex::text
