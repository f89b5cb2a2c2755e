/*
 * Cuts, splits, pads and compares text. White space and width are judged rune by rune: the loops
 * advance by the size decodeRune() returns, so an invalid byte is stepped over as one unit.
 * Cutting, prefixes and letter case work on plain bytes. Results are new strings, so they do not
 * depend on the input's lifetime.
 */
#include "base/strings.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tolvex::text {

std::string trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune d = decodeRune(s, start);
    if (!isSpace(d.r)) break;  // U+FFFD (invalid bytes) is not space
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The rune found must end exactly at end. In "x\xa0" the step back lands on 'x', which is one
    // byte long and ends too early, so the last byte is judged alone as invalid.
    Rune d = decodeRune(s, k);
    if (k + d.size != end) {
      d = {kRuneError, 1};  // a stray continuation byte
      k = end - 1;
    }
    if (!isSpace(d.r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// fieldStart is npos between fields and the first byte's index inside one, so runs of space give
// no empty fields.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, fieldStart = std::string_view::npos;
  while (i < s.size()) {
    Rune d = decodeRune(s, i);
    const bool space = isSpace(d.r);
    if (space && fieldStart != std::string_view::npos) {
      out.emplace_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += d.size;
  }
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

std::string truncateBytes(std::string_view s, std::size_t maxBytes, std::string_view ellipsis) {
  if (s.size() <= maxBytes) return std::string(s);
  // Also keeps the subtraction below from wrapping around.
  if (maxBytes < ellipsis.size()) return std::string(s.substr(0, maxBytes));
  std::string out(s.substr(0, maxBytes - ellipsis.size()));
  out += ellipsis;
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool equalFold(std::string_view a, std::string_view b) {
  // Views of different length are unequal, so a prefix does not match.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Neighbouring separators give empty parts. With an empty sep an empty s gives no parts at all,
// where a real sep gives one.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = decodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest after the last separator is added even when empty, so "a," gives two parts.
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tolvex::text
