#pragma once
// Hex digits for the escapes the text formats write (\xff, \u00ff, %FF).
// Internal to the text .cpp files.

#include <string>
#include <string_view>

namespace tolvex::text {

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// Appends prefix and b as two hex digits taken from digits.
inline void appendHexByte(std::string& out, std::string_view prefix, unsigned char b,
                          const char* digits = kLowerHex) {
  out += prefix;
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

}  // namespace tolvex::text
