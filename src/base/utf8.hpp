#pragma once
// UTF-8 runes: decoding, encoding, counting, and which runes are white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::text {

// U+FFFD, what an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 sequence decoded at s[i] (i < s.size()). Invalid, overlong,
// surrogate or cut sequences give {U+FFFD, 1}.
struct Rune {
  char32_t r;
  std::size_t size;
};
Rune decodeRune(std::string_view s, std::size_t i);
// Appends r as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void appendRune(std::string& out, char32_t r);
// Number of runes, counting each invalid byte as one.
std::size_t runeCount(std::string_view s);
// s is well-formed UTF-8 (no overlong forms, surrogates or cut sequences).
bool validUtf8(std::string_view s);

// Unicode white space: the runes trimSpace and fields cut at and scanInt skips.
bool isSpace(char32_t r);

}  // namespace tolvex::text
