/*
 * Turns bytes into runes and back. Validation and counting both walk a string by the size the
 * decoder returns, which is at least 1, so bad input cannot stall them. Encoding and the white
 * space test work on a single rune and do not use the decoder.
 */
#include "base/utf8.hpp"

namespace tolvex::text {

Rune decodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  std::size_t need;
  // Bounds for the second byte only, narrowed below for four lead bytes; later bytes use 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // beyond U+10FFFF
  } else {
    // 80 to BF are continuation bytes, C0 and C1 could start only overlong forms, and F5 upwards
    // would pass U+10FFFF.
    return bad;
  }
  // Must come before the loop, which reads as far as s[i + need].
  if (s.size() - i - 1 < need) return bad;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return bad;
    // For E2 82 AC, r goes from 2 to 2 * 64 + 2 = 0x82, then to 0x82 * 64 + 0x2C = 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void appendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the three-byte branch writes it as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    // A U+FFFD written out takes three bytes; only a bad byte decodes to one.
    if (d.r == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace tolvex::text
