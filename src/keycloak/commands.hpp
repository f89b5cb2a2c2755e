#pragma once
// Node maker of the keycloak family.

#include <memory>

#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::keycloak {

// The `keycloak` group with `add-user`.
std::unique_ptr<cli::Command> makeKeycloakCommand(Env& env);

}  // namespace tolvex::keycloak
