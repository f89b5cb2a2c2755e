#pragma once
// `agent done` and `agent opened-pr`: a slot reports its progress to the
// dispatcher over HTTP.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {
struct Env;
class HttpClient;
}  // namespace tolvex

namespace tolvex::agent {

inline constexpr const char* kDefaultDispatcherUrl = "http://127.0.0.1:18081";

struct DoneOptions {
  std::string slot;
  std::string dispatcherUrl = kDefaultDispatcherUrl;
};

// POSTs {"slot":...} to baseUrl + "/slot/free" (no time-out). A status of 300
// or more becomes "HTTP %d: %s" with the reply body; a transport error is
// returned unchanged.
Status notifyDispatcherDone(HttpClient& http, const std::string& baseUrl, const std::string& slot,
                            const std::string& serviceToken = {});

Status runDone(const DoneOptions& options, Env& env);
Status runOpenedPr(const DoneOptions& options, const std::string& prArg, Env& env);

// Reads an integer literal the way a %v scan does: leading blanks, an optional
// sign, decimal digits or a 0x/0o/0b/0 prefix, underscores between digits;
// trailing text is ignored. nullopt when no number can be read.
std::optional<std::int64_t> scanIntLiteral(std::string_view s);

}  // namespace tolvex::agent
