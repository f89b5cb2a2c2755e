#pragma once
// Node makers of the matrix family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::matrix {

std::unique_ptr<cli::Command> makeMatrixSendCommand(Env& env);
std::unique_ptr<cli::Command> makeMatrixReadCommand(Env& env);
std::unique_ptr<cli::Command> makeMatrixRoomsCommand(Env& env);
// The `matrix` group with `provision`.
std::unique_ptr<cli::Command> makeMatrixCommand(Env& env);

}  // namespace tolvex::matrix
