#pragma once
// Node maker of the service-token family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::credentials {

// The `service-token` group with `slot`.
std::unique_ptr<cli::Command> makeServiceTokenCommand(Env& env);

}  // namespace tolvex::credentials
