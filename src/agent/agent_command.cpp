// The agent group.

#include "agent/commands.hpp"

namespace tolvex::agent {

// Creates the parent node, attaches what each sub-command's maker returns, all built on the
// caller's one env, and hands the finished tree to the caller, who owns it.
std::unique_ptr<cli::Command> makeAgentCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "agent", "Agent session utilities (relay registration, wakeup listener)");
  cmd->add(makeWakeupCommand(env));
  cmd->add(makeRegisterCommand(env));
  cmd->add(makeDeregisterCommand(env));
  cmd->add(makeSlotInfoCommand(env));
  cmd->add(makeDoneCommand(env));
  cmd->add(makeOpenedPrCommand(env));
  return cmd;
}

}  // namespace tolvex::agent
