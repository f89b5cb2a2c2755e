/*
 * Writes single JSON strings and numbers as text. Strings are copied in one pass: ASCII bytes are
 * handled one at a time, and other bytes are decoded as whole UTF-8 sequences. Numbers are split
 * into shortest digits and a decimal exponent, then laid out again in plain or exponent form.
 */
#include "base/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/hex_digits.hpp"
#include "base/utf8.hpp"

namespace tolvex::text {

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            appendHexByte(out, "\\u00", b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    Rune d = decodeRune(s, i);
    // Bytes below 0x80 were handled above, so a size of 1 here means invalid UTF-8. One byte is
    // replaced and the scan resumes at the next.
    if (d.size == 1) {
      out += "\\ufffd";
    } else if (d.r == 0x2028 || d.r == 0x2029) {
      // Valid JSON, but these end lines in JavaScript.
      out += d.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  // Shortest digits and decimal exponent, then laid out the way encoding/json
  // does: plain decimal in [1e-6, 1e21), exponent form outside.
  char buf[64];
  // The longest such text has 24 characters (sign, 17 digits, point, e-308), so buf cannot
  // overflow and the result code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // Zero is kept out of the small-number test, so it is written as 0; without that it would become
  // 0e+0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int ae = exp10 < 0 ? -exp10 : exp10;
    out += std::to_string(ae);
    return out;
  }
  // Fixed notation: the point goes after exp10 + 1 digits.
  const int point = exp10 + 1;
  const int nd = static_cast<int>(digits.size());
  // For 0.00025 the digits are 25 and exp10 is -4, so point is -3 and three zeros follow "0.".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    // For 100 the digits are just 1 and point is 3, so two zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    // For 3.5 the digits are 35 and point is 1, which puts the dot after the 3.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace tolvex::text
