/*
 * Pins down the column rules with tables of input and expected result, one table each for
 * measuring, cleaning, padding and cutting. A last test cuts one mixed string at a range of widths
 * and checks properties of the results instead of fixed texts. The checks lean on one another:
 * displayWidth, tested first, also judges the output of sanitizeCell and cutToWidth.
 */
#include "base/display_width.hpp"

#include <gtest/gtest.h>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace tolvex::text {
namespace {

// Family: man, ZWJ, woman, ZWJ, girl.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
// Flags: two regional indicators each.
const std::string kFlagDE = "\U0001F1E9\U0001F1EA";
// A second flag gives a run of four indicators, which shows that they are paired off from the left
// and not treated as one character.
const std::string kFlagFR = "\U0001F1EB\U0001F1F7";

// Relies on decodeRune reporting a bad byte as U+FFFD with size 1. A replacement character really
// present in the text has size 3 and passes, which the sanitizeCell test needs.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    if (d.r == 0xFFFD && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

TEST(DisplayWidth, CountsColumns) {
  struct Case {
    std::string in;
    std::size_t want;
    // Printed on failure in place of the input, which may hold invisible or invalid characters.
    const char* why;
  } cases[] = {
      {"", 0, "empty"},
      {"abc", 3, "ASCII"},
      {"caf\u00E9", 4, "precomposed letter"},
      {"cafe\u0301", 4, "combining acute (Mn)"},
      {"a\u20DD", 1, "enclosing circle (Me)"},
      {"\u65E5\u672C\u8A9E", 6, "CJK ideographs"},
      {"\uD55C\uAE00", 4, "Hangul syllables"},
      {"\uFF21\uFF71", 3, "fullwidth A is 2, halfwidth katakana 1"},
      {"\u304B\u3099", 2, "kana voiced mark: wide block, but a combining mark"},
      {"\U00031350", 2, "ideograph newer than the tables: its plane defaults to wide"},
      {"\U0001F600", 2, "emoji with emoji presentation"},
      {"\u231A", 2, "watch: emoji presentation inside a symbol block"},
      {"\u2764\uFE0F", 1, "text-default heart: the variation selector adds nothing"},
      {kFamily, 6, "ZWJ sequence: the sum of its emoji"},
      {kFlagDE, 2, "flag: one column per regional indicator"},
      {"a\u200Bb\u00ADc", 3, "zero-width space and soft hyphen (Cf)"},
      {"\u2026", 1, "ellipsis"},
      {"\xff", 1, "invalid byte"},
      {"\xe6\x97", 2, "cut three-byte sequence: each byte is one"},
      {"\xc0\xaf", 2, "overlong encoding"},
      {"\xed\xa0\x80", 3, "encoded surrogate"},
      {"a\tb\n", 4, "controls count as the space they are shown as"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.in), c.want) << c.why;
}

TEST(SanitizeCell, ShowsControlsAsSpacesAndRepairsInvalidBytes) {
  // Only the control bytes of an escape sequence are replaced: ESC and BEL become spaces, while
  // "[31m" stays as ordinary text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\tb\nc\r\nd", "a b c  d"},
      {"\x1b[31mred\x07", " [31mred "},  // no terminal escapes get through
      {"del\x7f c1\u0085 ls\u2028ps\u2029", "del  c1  ls ps "},
      {"\xff", "\uFFFD"},
      {"\u65E5\xe6\x97", "\u65E5\uFFFD\uFFFD"},
      // Printable text, marks, joiners and emoji pass unchanged.
      {"cafe\u0301 \u65E5 " + kFamily + " " + kFlagDE,
       "cafe\u0301 \u65E5 " + kFamily + " " + kFlagDE},
  };
  for (const auto& c : cases) {
    std::string got = sanitizeCell(c.in);
    EXPECT_EQ(got, c.want) << quote(c.in);
    EXPECT_TRUE(validUtf8(got)) << quote(got);
    // Holds because a control character and an invalid byte count one column each, just like the
    // space and the U+FFFD that replace them. Without it, a width measured before cleaning would
    // misalign the table.
    EXPECT_EQ(displayWidth(got), displayWidth(c.in)) << "shown as wide as it is counted";
  }
}

TEST(PadWidth, PadsToColumns) {
  // Two ideographs take six bytes but four columns, so a width of 5 adds one space; counting bytes
  // would add none.
  struct Case {
    std::string in;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"ab", 5, "ab   "},
      {"\u65E5\u672C", 5, "\u65E5\u672C "},
      {"cafe\u0301", 6, "cafe\u0301  "},
      {"\U0001F600", 2, "\U0001F600"},
      {"abcdef", 3, "abcdef"},  // wider text is left whole
      {"\xff", 2, "\xff "},
  };
  for (const auto& c : cases) EXPECT_EQ(padWidth(c.in, c.width), c.want) << quote(c.in);
}

TEST(CutToWidth, KeepsWholeCharactersWithinTheWidth) {
  const std::string cjk = "\u65E5\u672C\u8A9E";
  // The cut stops at the first character that does not fit and does not look for a narrower one
  // behind it. With "a", the family and "b" at width 6, the family would bring the total to 1 + 6
  // = 7, so only "a" is kept although "b" would fit.
  struct Case {
    std::string in;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {cjk, 5, "\u65E5\u672C"},  // the third ideograph would need columns 5 and 6
      {cjk, 1, ""},
      {"a" + cjk, 4, "a\u65E5"},
      {"ae\u0301\u0302b", 2, "ae\u0301\u0302"},  // marks stay with their letter
      {"ae\u0301\u0302b", 1, "a"},
      {kFamily, 5, ""},  // a joined sequence is cut whole or not at all
      {kFamily, 6, kFamily},
      {"a" + kFamily + "b", 6, "a"},
      {kFlagDE + kFlagFR, 3, kFlagDE},  // never half a flag
      {kFlagDE + kFlagFR, 1, ""},
      {"\xff\xfe", 1, "\xff"},
      {"\u65E5\xe6\x97x", 3, "\u65E5\xe6"},  // invalid bytes are single characters
  };
  for (const auto& c : cases)
    EXPECT_EQ(cutToWidth(c.in, c.width), c.want) << quote(c.in) << " to " << c.width;
}

// Every width on mixed text: the cut is a prefix, never wider than asked,
// valid UTF-8, and as long as it can be without splitting a character.
TEST(CutToWidth, EveryWidthGivesAValidPrefixNoWiderThanAsked) {
  // Puts narrow, wide, combining, joined, control and flag characters side by side, 17 columns in
  // total: 1 + 2 + 1 + 6 + 1 + 2 + 1 + 2 + 1.
  const std::string mixed = "a\u65E5e\u0301" + kFamily + "\t" + kFlagDE + "\u2026\U0001F600z";
  const std::size_t total = displayWidth(mixed);
  std::size_t previous = 0;
  // Runs one past the total, to cover a width that the whole text does not fill.
  for (std::size_t w = 0; w <= total + 1; ++w) {
    std::string got = cutToWidth(mixed, w);
    SCOPED_TRACE(w);
    EXPECT_TRUE(mixed.starts_with(got)) << quote(got);
    EXPECT_LE(displayWidth(got), w) << quote(got);
    EXPECT_TRUE(validUtf8(got)) << quote(got);
    EXPECT_GE(got.size(), previous) << "a wider cut keeps at least as much";
    // The widest character, the family, has 6 columns. At width 9 the cut stops in front of it at
    // column 4, and 4 + 6 is still at least 9. Adding on the left avoids an unsigned subtraction
    // that could wrap.
    EXPECT_GE(displayWidth(got) + 6, std::min(w, total)) << "no more than one character lost";
    previous = got.size();
  }
  EXPECT_EQ(cutToWidth(mixed, total), mixed);
}

}  // namespace
}  // namespace tolvex::text
