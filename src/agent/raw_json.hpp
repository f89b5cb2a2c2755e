#pragma once
// Byte-preserving JSON helpers for event bodies and session-log lines, which
// are passed on as written (key order, number spelling) rather than
// re-encoded.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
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

// Accepts what compactJson accepts but removes only the white space between
// tokens: every other byte is kept, so text already compact comes back
// unchanged.
std::optional<std::string> stripJsonSpace(std::string_view text);

// The offset just past the JSON value that text starts with (after white
// space), whatever follows it; nullopt when text does not start with one.
std::optional<std::size_t> leadingJsonValueEnd(std::string_view text);

// The raw text of the value of the last member named key (compared after
// decoding escapes) of the JSON object text; nullopt when text is not a
// valid JSON object or has no such member.
std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view key);

// Decoded member names to the raw text of their values.
using JsonMembers = std::map<std::string, std::string_view, std::less<>>;

// The top-level members of the JSON object text, read in the one pass that
// also decides, as compactJson does, whether text is valid; a repeated name
// keeps its last value. nullopt when text is not a valid JSON object.
// Reading fields through this rather than a second parser means an event is
// never valid to one reader and unreadable to the other.
std::optional<JsonMembers> objectMembers(std::string_view objectText);
// The same, keeping only the members named in `wanted`: an event read for a
// few fields builds no entry for the rest.
std::optional<JsonMembers> objectMembers(std::string_view objectText,
                                         std::initializer_list<std::string_view> wanted);

// The text of raw, one JSON string token, with its escapes decoded; a lone
// surrogate escape and bytes that are not UTF-8 read as U+FFFD. nullopt when
// raw is anything else.
std::optional<std::string> decodeJsonString(std::string_view raw);

}  // namespace tolvex::agent
