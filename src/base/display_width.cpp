/*
 * Measures, cleans, pads and cuts UTF-8 text by terminal columns. The public functions walk the
 * text with decodeRune, moving on by the size it reports, and take widths from runeWidth, which
 * looks code points up in two range tables. Padding and cutting thus agree with displayWidth on
 * how wide a text is.
 */
#include "base/display_width.hpp"

#include <algorithm>
#include <iterator>

#include "base/utf8.hpp"

namespace tolvex::text {

namespace {

struct WidthRange {
  char32_t lo, hi;
};
#include "base/display_width_table.inc"

template <std::size_t N>
bool inRanges(const WidthRange (&ranges)[N], char32_t r) {
  // Finds the first range that starts after r, so only the one before it can hold r. The tables
  // must be sorted by lo and must not overlap.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const WidthRange& p) { return v < p.lo; });
  return it != std::begin(ranges) && r <= std::prev(it)->hi;
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// C0, DEL and C1, plus the two separators that some terminals break lines at.
bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

// An invalid byte decodes as U+FFFD, which is one column as well.
std::size_t runeWidth(char32_t r) {
  // Below U+0300 only the soft hyphen is not one column.
  if (r < 0x300) return r == 0xAD ? 0 : 1;
  // Checked before the wide table because a mark such as U+3099 sits in a wide block and must
  // still count 0.
  if (inRanges(kZeroWidthRanges, r)) return 0;
  return inRanges(kWideRanges, r) ? 2 : 1;
}

// A genuine U+FFFD takes three bytes in UTF-8, so size 1 marks a byte that failed to decode.
bool isInvalid(const Rune& d) { return d.r == 0xFFFD && d.size == 1; }

}  // namespace

std::size_t displayWidth(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    w += runeWidth(d.r);
    i += d.size;
  }
  return w;
}

std::string sanitizeCell(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    if (isInvalid(d))
      appendRune(out, 0xFFFD);
    else if (isControl(d.r))
      out += ' ';
    else
      out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string padWidth(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t w = displayWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

// Takes in one whole character per round, and end moves only once that character is known to fit.
// Marks of width 0 are gathered with their base, so they are kept even when the width is already
// used up.
std::string cutToWidth(std::string_view s, std::size_t width) {
  std::size_t end = 0, used = 0;
  while (end < s.size()) {
    // One character with everything that belongs to it.
    std::size_t j = end;
    Rune d = decodeRune(s, j);
    std::size_t w = runeWidth(d.r);
    j += d.size;
    char32_t last = d.r;
    // At most two indicators are paired here, so a run of four is cut as two flags.
    if (isRegionalIndicator(d.r) && j < s.size()) {
      Rune e = decodeRune(s, j);
      if (isRegionalIndicator(e.r)) {
        w += runeWidth(e.r);
        j += e.size;
        last = e.r;
      }
    }
    while (j < s.size()) {
      Rune e = decodeRune(s, j);
      std::size_t ew = runeWidth(e.r);
      // A rune that has a width belongs to this character only straight after a joiner, so man,
      // ZWJ, woman is one unit of 4 columns.
      if (ew != 0 && last != kZeroWidthJoiner) break;
      w += ew;
      j += e.size;
      last = e.r;
    }
    if (used + w > width) break;
    used += w;
    end = j;
  }
  return std::string(s.substr(0, end));
}

}  // namespace tolvex::text
