#pragma once
// matrix provision: per-slot Matrix accounts and compatibility tokens, made
// with mas-cli inside the Matrix Authentication Service through kubectl exec.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::matrix {

struct ProvisionOptions {
  std::string kubeNamespace;
  std::string homeserver;
  std::vector<std::string> slots;
  std::string agent;
  std::string op;  // --operator
  bool dispatcher = false;
  std::string format;
  bool save = false;
};

struct ProvisionResult {
  std::string slot;  // or "tolvex-dispatcher"
  std::string username;
  std::string mxid;
  std::string token;
  bool created = false;
};

// The --homeserver value without a leading "https://", then "http://".
std::string serverName(std::string_view homeserver);
// Display name of a slot account: "Claude VHN-1" when an operator is set and
// the slot ends in "-N", else "Claude (tolvex-slot-1)". agent must not be empty.
std::string slotDisplayName(std::string_view agent, std::string_view op, std::string_view slot);
// The leftmost compatibility token (prefix + [A-Za-z0-9_]+) in text.
std::optional<std::string> findCompatToken(std::string_view text);

// Runs the command; results go to env.out, warnings to env.err. On failure
// nothing is written to env.out.
Status runProvision(const ProvisionOptions& options, Env& env);

}  // namespace tolvex::matrix
