#pragma once
// relay hook: the forge webhook that sends events to the relay.

#include <string>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::relay {

struct HookOptions {
  std::string host;    // forge host name
  std::string repo;    // owner/name
  std::string url;     // the relay's public /hooks/forgejo URL
  std::string secret;  // or TOLVEX_RELAY_SECRET
};

// Creates the repository webhook, or updates the one with the same URL, and
// prints "created webhook N on REPO: URL" (or "updated ...").
Status runHook(const HookOptions& o, Env& env);

}  // namespace tolvex::relay
