#pragma once
// Exact text formats that callers of tolvex match byte for byte.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvex::text {

// %q: double-quoted, printable characters kept, \a \b \f \n \r \t \v \\ \"
// escaped, other control bytes \x.., non-printable runes \u.... / \U........,
// invalid UTF-8 bytes \x...
std::string quote(std::string_view s);
// For log lines that carry outside text: ASCII control characters written
// as \n, \r, \t or \x.., everything else unchanged.
std::string escapeControls(std::string_view s);
// Standard base64 with padding (RFC 4648).
std::string base64(std::string_view bytes);

// Durations written as "1h30m", "1.5h", "500ms", "-2s", "0". Units ns us µs ms s m h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// "1h0m0s", "2.5s", "500ms", "1.5µs", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local offset ("Z" for UTC). The zero time (year 1) is 0001-01-01T00:00:00Z.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = false);
// Same without the fraction.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc = false);
// Reads YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm). Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
// 0001-01-01T00:00:00Z gives zeroTime(); other instants outside the years
// 1678-2262 (the range of a nanosecond time_point) are errors.
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);
// Same, also giving the offset the text was written with (seconds east of UTC).
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s, int* offsetSeconds);
// The zero time (0001-01-01T00:00:00Z) as a time_point: a sentinel equal to
// time_point::min(), since year 1 lies outside a nanosecond time_point's
// range. Test for an unset time with `t == zeroTime()`.
std::chrono::system_clock::time_point zeroTime();
// "2006-01-02 15:04:05"-style local time with a strftime pattern.
std::string formatLocal(std::chrono::system_clock::time_point t, const char* strftimePattern);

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

// JSON string literal (with quotes): escapes <, >, &, U+2028, U+2029, control
// characters (\b \f \n \r \t or \u00XX); invalid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view s);
// Shortest round-trip form of a JSON number: 1, 1.5, 1e+21, 1e-7. NaN and
// infinities have no JSON form and are written as null.
std::string jsonNumber(double v);

// URL escaping.
std::string queryEscape(std::string_view s);    // space -> "+"
std::string pathEscape(std::string_view s);     // one path segment; space -> "%20"
std::string queryUnescape(std::string_view s);  // "+" -> space; bad escapes kept verbatim
// key=value&... with keys sorted and each value escaped; repeated keys keep order.
// Empty map: "".
std::string formEncode(const std::multimap<std::string, std::string>& values);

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

}  // namespace tolvex::text
