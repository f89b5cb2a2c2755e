#pragma once
// Time stamps of forge replies.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tolvex::forge {

// An RFC 3339 time stamp as the forge wrote it: the text keeps its offset.
struct Stamp {
  std::string text;  // empty when missing
  std::chrono::system_clock::time_point time{};
  bool zero() const;
  // "2024-03-07" / "2024-03-07 09:05" in the stamp's own offset.
  std::string shortDate() const;
  std::string longDate() const;
};

// For --json: the stamp's text, or null when the forge sent none.
void writeStamp(const Stamp& stamp, nlohmann::ordered_json& value);

}  // namespace tolvex::forge
