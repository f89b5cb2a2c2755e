#pragma once
// Instants as RFC 3339 text, the zero time, and local wall-clock text.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex::text {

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

}  // namespace tolvex::text
