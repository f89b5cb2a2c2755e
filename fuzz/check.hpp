#pragma once
// Property checks for the fuzz targets: a failed check aborts, which
// libFuzzer reports with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

inline bool validUtf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Strict parse (invalid UTF-8 is an error); discarded on failure.
inline nlohmann::json parse(std::string_view s) { return nlohmann::json::parse(s, nullptr, false); }
inline nlohmann::ordered_json parseOrdered(std::string_view s) {
  return nlohmann::ordered_json::parse(s, nullptr, false);
}

// Length of the JSON number at the start of s, 0 when there is none.
inline std::size_t numberLength(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The text as the strict parser here can take it: JSON by the grammar that
// it refuses is rewritten, a \u escape of a lone UTF-16 surrogate as \ufffd
// and a well-formed number (possibly out of double range) as 0. Such input
// is kept as sent when a body is passed on. Malformed text stays malformed.
inline std::string forStrictParser(std::string_view s) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = s[k];
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                          : 16u;
      if (d == 16) return false;
      v = v * 16 + d;
    }
    return true;
  };
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      std::size_t n = (c == '-' || (c >= '0' && c <= '9')) ? numberLength(s.substr(i)) : 0;
      if (n > 0) {
        out += '0';
        i += n - 1;
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"') inString = false;
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    unsigned v = 0, low = 0;
    if (s[i + 1] != 'u' || !hex4(i + 2, v) || v < 0xD800 || v > 0xDFFF) {
      out.append(s, i, 2);  // any other escape, kept whole
      ++i;
      continue;
    }
    bool paired = v < 0xDC00 && i + 12 <= s.size() && s.substr(i + 6, 2) == "\\u" &&
                  hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF;
    if (paired) {
      out.append(s, i, 12);
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

// What every JSON text the system writes must hold: one JSON value whose
// strings carry <, > and & as \u escapes.
inline void checkWrittenJson(std::string_view s) {
  FUZZ_CHECK(!parse(forStrictParser(s)).is_discarded());
  FUZZ_CHECK(s.find_first_of("<>&") == std::string_view::npos);
}

}  // namespace fuzz
