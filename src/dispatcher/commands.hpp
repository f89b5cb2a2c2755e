#pragma once
// Node maker of the dispatcher family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::dispatcher {

// The `dispatcher` group with `run` and `broadcast`.
std::unique_ptr<cli::Command> makeDispatcherCommand(Env& env);

}  // namespace tolvex::dispatcher
