#pragma once
// Integers read from flags, arguments and scanned text.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tolvex::text {

// Strict decimal: optional sign, digits only, fits int64. Errors:
// `strconv.ParseInt: parsing "x": invalid syntax` / `... value out of range`.
Result<std::int64_t> parseInt(std::string_view s);
// A %d scan: leading blanks skipped, optional sign, digits, trailing text ignored.
// Errors: "expected integer" (no digit), "EOF" (nothing but blanks or a sign),
// "unexpected newline" (a newline before the number), or the range error of
// parseInt.
Result<std::int64_t> scanInt(std::string_view s);
// Base prefixes 0x/0o/0b/0 and underscores between digits (flag values).
// Errors as parseInt's.
Result<std::int64_t> parseIntAnyBase(std::string_view s);

}  // namespace tolvex::text
