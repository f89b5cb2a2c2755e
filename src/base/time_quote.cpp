/*
 * Wraps text in double quotes, keeping ASCII from the space up and putting a backslash before
 * quotes and backslashes.
 */
#include "base/time_quote.hpp"

#include "base/hex_digits.hpp"
#include "base/utf8.hpp"

namespace tolvex::text {

std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    // An invalid byte decodes to U+FFFD with size 1, so its own single byte is written.
    if (d.r >= 0x80 || d.r < ' ') {
      for (std::size_t j = 0; j < d.size; ++j)
        appendHexByte(out, "\\x", static_cast<unsigned char>(s[i + j]));
    } else {
      if (d.r == '"' || d.r == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(d.r));
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvex::text
