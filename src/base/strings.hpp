#pragma once
// Small string helpers: white space, cutting and padding, prefixes, split and
// join, ASCII case.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::text {

// Trims Unicode white space at both ends.
std::string trimSpace(std::string_view s);
// Splits at runs of Unicode white space.
std::vector<std::string> fields(std::string_view s);

// Cuts s to at most maxBytes bytes: when longer, keeps the first
// maxBytes - len(ellipsis) bytes and appends the ellipsis ("…" or "...").
// The cut is by bytes and may split a UTF-8 sequence; callers rely on the
// exact byte count. When maxBytes is smaller than the ellipsis, the first
// maxBytes bytes are returned without it.
std::string truncateBytes(std::string_view s, std::size_t maxBytes, std::string_view ellipsis);

// Pads on the right to width characters like %-40s: the width counts runes
// (an invalid byte is one), so "…" counts once. Longer text is left as is.
std::string padRight(std::string_view s, std::size_t width);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Like strings.Split: "" gives {""}; an empty sep splits into runes.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// ASCII letters only; other bytes are kept.
std::string toLower(std::string_view s);
// Equal ignoring the case of ASCII letters (header names, tokens).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tolvex::text
