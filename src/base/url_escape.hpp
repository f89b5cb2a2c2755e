#pragma once
// URL escaping of query values and path segments, and form bodies.

#include <map>
#include <string>
#include <string_view>

namespace tolvex::text {

std::string queryEscape(std::string_view s);    // space -> "+"
std::string pathEscape(std::string_view s);     // one path segment; space -> "%20"
std::string queryUnescape(std::string_view s);  // "+" -> space; bad escapes kept verbatim
// key=value&... with keys sorted and each value escaped; repeated keys keep order.
// Empty map: "".
std::string formEncode(const std::multimap<std::string, std::string>& values);

}  // namespace tolvex::text
