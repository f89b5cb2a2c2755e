/*
 * Percent-escapes text for URLs and undoes it for queries. One loop serves both queries and path
 * segments; a per-byte test, given the mode, picks the bytes that stay, so multi-byte UTF-8 is
 * escaped byte by byte. Form bodies are built from the query escaper, pair by pair in map order.
 */
#include "base/url_escape.hpp"

#include "base/hex_digits.hpp"

namespace tolvex::text {

namespace {

enum class EscapeMode { kQuery, kPathSegment };

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A segment escapes just these four of the ten, so & and = stay; a query escapes all ten.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == EscapeMode::kQuery) {
      // A literal plus becomes %2B, so a plus in the output stands for a space.
      out.push_back('+');
    } else {
      appendHexByte(out, "%", c, kUpperHex);
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, EscapeMode::kQuery); }

std::string pathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && text::hexValue(s[i + 1]) >= 0 &&
               text::hexValue(s[i + 2]) >= 0) {
      // %C3 gives 12 * 16 + 3 = 195.
      out.push_back(static_cast<char>(text::hexValue(s[i + 1]) * 16 + text::hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string formEncode(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Each pair adds at least "=", so out is empty only before the first pair, even when its key
    // is empty.
    if (!out.empty()) out.push_back('&');
    out += queryEscape(key);
    out.push_back('=');
    out += queryEscape(value);
  }
  return out;
}

std::string trimBaseUrl(std::string_view baseUrl) {
  while (baseUrl.ends_with('/')) baseUrl.remove_suffix(1);
  return std::string(baseUrl);
}

}  // namespace tolvex::text
