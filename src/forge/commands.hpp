#pragma once
// Node makers of the forge family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

// The `ci` group with `ci logs` attached.
std::unique_ptr<cli::Command> makeCiCommand(Env& env);
// Attached below `ci` by the entry point.
std::unique_ptr<cli::Command> makeCiStatusCommand(Env& env);
// The `ci workflow` group with `list` and `run`.
std::unique_ptr<cli::Command> makeCiWorkflowCommand(Env& env);

std::unique_ptr<cli::Command> makeCommentCommand(Env& env);
// The `issue` group with `view` and `list`.
std::unique_ptr<cli::Command> makeIssueCommand(Env& env);
// The `pr` group with `create`, `list`, `view`, `merge` and `close`.
std::unique_ptr<cli::Command> makePrCommand(Env& env);

// The `forgejo` group with `mirror-repo` and `provision` attached.
std::unique_ptr<cli::Command> makeForgejoCommand(Env& env);
std::unique_ptr<cli::Command> makeMirrorRepoCommand(Env& env);
std::unique_ptr<cli::Command> makeForgejoProvisionCommand(Env& env);

}  // namespace tolvex::forge
