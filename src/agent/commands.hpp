#pragma once
// Node makers of the agent family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::agent {

// The `agent` group with all of its sub-commands attached.
std::unique_ptr<cli::Command> makeAgentCommand(Env& env);

std::unique_ptr<cli::Command> makeWakeupCommand(Env& env);
std::unique_ptr<cli::Command> makeRegisterCommand(Env& env);
std::unique_ptr<cli::Command> makeDeregisterCommand(Env& env);
std::unique_ptr<cli::Command> makeSlotInfoCommand(Env& env);
std::unique_ptr<cli::Command> makeDoneCommand(Env& env);
std::unique_ptr<cli::Command> makeOpenedPrCommand(Env& env);

}  // namespace tolvex::agent
