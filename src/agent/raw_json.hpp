#pragma once
// Byte-preserving JSON helpers for event bodies and session-log lines, which
// are passed on as written (key order, number spelling) rather than
// re-encoded.

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::agent {

// Validates text as exactly one JSON value (white space around it allowed)
// and returns it with the white space between tokens removed, "<", ">", "&",
// U+2028 and U+2029 inside strings written as \u escapes and bytes that are
// not valid UTF-8 replaced by U+FFFD. Everything else keeps its spelling.
// nullopt when text is not valid JSON (nesting deeper than 1000 counts as
// invalid).
std::optional<std::string> compactJson(std::string_view text);

// The raw text of the value of the last member named key (compared after
// decoding escapes) of the JSON object text; nullopt when text is not a
// valid JSON object or has no such member.
std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view key);

}  // namespace tolvex::agent
