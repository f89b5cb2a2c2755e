/*
 * Turns text into a form that stays on one line of a message or log. quote() decodes the input
 * rune by rune and escapes what isPrint rejects, while escapeControls() goes byte by byte and
 * passes bytes from 0x80 up, so UTF-8 text comes through unchanged.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <iterator>

#include "base/hex_digits.hpp"
#include "base/utf8.hpp"

namespace tolvex::text {

namespace {

struct PrintRange {
  char32_t lo, hi;
};
// Must be sorted by lo and free of overlaps: isPrint searches by lo and then tests one range, with
// both ends inclusive.
constexpr PrintRange kPrintRanges[] = {
#include "base/text_print_table.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space: the runes
// %q leaves unescaped.
bool isPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    return r >= 0xA1 && r != 0xAD;
  }
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const PrintRange& p) { return v < p.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, "\\x", static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    // Highest digit first: U+200B gives 2, 0, 0, b.
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    // Size 1 tells an invalid byte from a real U+FFFD, which takes three bytes and is kept.
    if (d.size == 1 && d.r == kRuneError) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, d.r);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall among the controls.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      appendHexByte(out, "\\x", c);
    }
  }
  return out;
}

}  // namespace tolvex::text
