#pragma once
// Hex digits for the escapes the text formats write and read (\xff,
// \u00ff, %FF).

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

// The value of one hex digit of either case, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tolvex::text
