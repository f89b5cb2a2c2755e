#pragma once
// Internal to duration.cpp and rfc3339.cpp.

#include <string>
#include <string_view>

namespace tolvex::text {

// Duration and time parsing errors quote their inputs the time package's way:
// every byte of a non-ASCII or control rune as \x...
std::string timeQuote(std::string_view s);

}  // namespace tolvex::text
