#pragma once
// URL escaping of query values and path segments, form bodies, and base URLs.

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

// A base URL from a flag or the environment without its trailing "/"
// characters, so that base + "/path" has one slash between them. Every base
// URL is trimmed through this one function where it is read.
std::string trimBaseUrl(std::string_view baseUrl);

}  // namespace tolvex::text
