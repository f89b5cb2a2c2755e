#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex::text {

// Durations written as "1h30m", "1.5h", "500ms", "-2s", "0". Units ns us µs ms s m h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// "1h0m0s", "2.5s", "500ms", "1.5µs", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tolvex::text
