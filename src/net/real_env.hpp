#pragma once
// The Env main() hands to every command and service.

#include "base/env.hpp"

namespace tolvex {

// realLocalEnv() (base/env.hpp) with the real HTTP client set. The returned
// object, the same one, lives for the whole process.
Env& realEnv();

}  // namespace tolvex
