#pragma once
// Node maker of the relay family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::relay {

// The `relay` group with `run`.
std::unique_ptr<cli::Command> makeRelayCommand(Env& env);

}  // namespace tolvex::relay
