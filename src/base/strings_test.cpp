/*
 * Pins down how the string helpers treat bytes that are not plain ASCII, mostly with tables of
 * input and expected result. Invalid UTF-8 runs through the cases, because trimming, splitting and
 * padding must keep such bytes and count each as one character.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::text {
namespace {

struct StrCase {
  std::string in;
  std::string want;
};

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last two rows guard the lowering step: adding 32 to any byte would make '[' equal '{', and
  // folding beyond ASCII would match the accented pair.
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

TEST(WhiteSpace, TrimAndFields) {
  // The lone 0xA0 rows fail if trimming looks at bytes instead of decoded runes.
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
  // "…" takes three bytes, so "héllo wörld" cut to 6 keeps three bytes, 'h' and the two of 'é'. A
  // limit equal to the ellipsis length would still show the ellipsis; the last two rows lie below
  // it.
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
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("é…", 4), "é…  ");     // width counts runes
  EXPECT_EQ(padRight("\xff", 2), "\xff ");  // an invalid byte is one
}

TEST(Split, LikeStringsSplit) {
  struct Case {
    std::string s, sep;
    std::vector<std::string> want;
  };
  // A trailing separator gives a final empty part, and an empty sep keeps an invalid byte as a
  // part of its own.
  const Case cases[] = {
      {"a,b,", ",", {"a", "b", ""}},      {"", ",", {""}}, {"a::b", "::", {"a", "b"}},
      {"aé\xff", "", {"a", "é", "\xff"}}, {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep), c.want) << c.s;
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(toLower("MiXeD-É"), "mixed-É");
}

}  // namespace
}  // namespace tolvex::text
