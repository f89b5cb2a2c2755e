// The forgejo group.

#include "forge/commands.hpp"

namespace tolvex::forge {

// A pure group: it sets no run handler itself and hands env on to both subcommand factories.
std::unique_ptr<cli::Command> makeForgejoCommand(Env& env) {
  auto cmd =
      std::make_unique<cli::Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  cmd->add(makeMirrorRepoCommand(env));
  cmd->add(makeForgejoProvisionCommand(env));
  return cmd;
}

}  // namespace tolvex::forge
