#pragma once
// JSON strings and numbers written byte for byte as other JSON tools expect.

#include <string>
#include <string_view>

namespace tolvex::text {

// JSON string literal (with quotes): escapes <, >, &, U+2028, U+2029, control
// characters (\b \f \n \r \t or \u00XX); invalid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view s);
// Shortest round-trip form of a JSON number: 1, 1.5, 1e+21, 1e-7. NaN and
// infinities have no JSON form and are written as null.
std::string jsonNumber(double v);

}  // namespace tolvex::text
