#pragma once
// Property checks for the fuzz targets: a failed check aborts, which
// libFuzzer reports with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
      std::abort();                                                                    \
    }                                                                                  \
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

// What every JSON text the system writes must hold: one compact value whose
// strings carry <, > and & as \u escapes.
inline void checkWrittenJson(std::string_view s) {
  FUZZ_CHECK(!parse(s).is_discarded());
  FUZZ_CHECK(s.find_first_of("<>&") == std::string_view::npos);
}

}  // namespace fuzz
