#pragma once
// Terminal columns of UTF-8 text, for tables that must line up whatever the
// titles hold.
//
// Each code point counts on its own: 2 for East Asian Wide and Fullwidth
// characters (CJK, Hangul, fullwidth forms, emoji with emoji presentation),
// 0 for combining marks (Mn, Me) and format characters (Cf: ZWJ, ZWSP, soft
// hyphen, tags), 1 for everything else, control characters and each invalid
// byte included. So a ZWJ sequence counts the sum of its emoji (man, ZWJ,
// woman: 4), which is what terminals that do not join it show and never less
// than those that do; a flag (two regional indicators) counts 2.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::text {

std::size_t displayWidth(std::string_view s);

// A table cell: tab, newline, CR and every other control character (C0, DEL,
// C1, and the line and paragraph separators) shown as one space, so a value
// stays on its row; invalid bytes become U+FFFD, so the row is valid UTF-8.
std::string sanitizeCell(std::string_view s);

// Pads on the right with spaces to width columns, like %-Ns by columns.
// Wider text is left as is.
std::string padWidth(std::string_view s, std::size_t width);

// The longest prefix of s at most width columns wide that ends between
// characters: never inside a UTF-8 sequence, never between a character and
// its combining marks, a ZWJ and the character it joins, or the two halves
// of a flag.
std::string cutToWidth(std::string_view s, std::size_t width);

}  // namespace tolvex::text
