#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tolvex::text {
namespace {

struct StrCase {
  std::string in;
  std::string want;
};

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

}  // namespace
}  // namespace tolvex::text
