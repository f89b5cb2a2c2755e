/*
 * Checks the JSON string and number writers against tables of exact expected text. A row pairs an
 * input with the whole literal it must become, quotes included, and a loop compares the two. The
 * string rows cover escapes, characters passed through and malformed UTF-8; the number rows cover
 * the switch between plain and exponent form.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tolvex::text {
namespace {

struct StrCase {
  // A std::string so that a row can hold NUL bytes, given an explicit length as in the
  // "\x00\x01\x1f" row.
  std::string in;
  std::string want;
};

TEST(JsonString, EscapesLikeEncodingJson) {
  // A genuine U+FFFD in the input passes through as its three raw bytes, while a replaced bad byte
  // is written as the six-character escape.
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

TEST(JsonNumber, ShortestForm) {
  struct Case {
    double v;
    std::string want;
  };
  // Plain digits reach up to 1e20 and down to 1e-6; 1e21 and 1e-7 are the first to take an
  // exponent.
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

}  // namespace
}  // namespace tolvex::text
