// Session-log lines as /thoughts sees them: escape-sequence removal and the
// per-line summary.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent/thoughts.hpp"
#include "check.hpp"

namespace {

using tolvex::agent::formatThoughtEvent;
using tolvex::agent::stripANSI;

bool isSubsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

void checkStrip(std::string_view in) {
  std::string out = stripANSI(in);
  // Only removes bytes, and removes every ESC and carriage return.
  FUZZ_CHECK(isSubsequence(out, in));
  FUZZ_CHECK(out.find('\x1b') == std::string::npos);
  FUZZ_CHECK(out.find('\r') == std::string::npos);
  FUZZ_CHECK(stripANSI(out) == out);
  // Text without ESC or CR is left alone.
  if (in.find_first_of("\x1b\r") == std::string_view::npos) FUZZ_CHECK(out == in);
}

void checkSummary(std::string_view line) {
  std::string s = formatThoughtEvent(line);
  if (s.empty()) return;
  fuzz::checkWrittenJson(s);
  auto ordered = fuzz::parseOrdered(s);
  FUZZ_CHECK(ordered.is_object());
  std::string previous;
  for (auto& [k, v] : ordered.items()) {  // keys in byte order
    FUZZ_CHECK(previous.empty() || previous < k);
    previous = k;
  }
  static const std::set<std::string> kinds = {"tool_result", "user", "result", "init", "assistant"};
  FUZZ_CHECK(ordered.contains("kind") && ordered["kind"].is_string());
  std::string kind = ordered["kind"];
  FUZZ_CHECK(kinds.contains(kind));

  // The summary carries the line's own values.
  auto in = fuzz::parse(line);
  if (in.is_discarded() || !in.is_object()) return;
  auto out = fuzz::parse(s);
  auto member = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) ? o[k] : nlohmann::json();
  };
  if (kind == "tool_result") {
    FUZZ_CHECK(in["type"] == "tool");
    FUZZ_CHECK(out["content"] == member(in, "content"));
  } else if (kind == "user" || kind == "assistant") {
    FUZZ_CHECK(in["type"] == kind && in["message"].is_object());
    FUZZ_CHECK(out["content"] == member(in["message"], "content"));
  } else if (kind == "result") {
    FUZZ_CHECK(in["type"] == "result");
  } else if (kind == "init") {
    FUZZ_CHECK(in["type"] == "system" && in["subtype"] == "init");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkStrip(in);
  checkSummary(in);
  checkSummary(stripANSI(in));  // the order the stream applies them in
  return 0;
}
