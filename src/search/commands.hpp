#pragma once
// Node makers of the search family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::search {

// The `codesearch` group with `repos` and `search`.
std::unique_ptr<cli::Command> makeCodesearchCommand(Env& env);
std::unique_ptr<cli::Command> makeSearchCommand(Env& env);
std::unique_ptr<cli::Command> makeLogsCommand(Env& env);

}  // namespace tolvex::search
