#pragma once
// ci status: wait for one CI run to finish.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

struct CiStatusOptions {
  std::string host;
  std::string repo;
  std::chrono::nanoseconds interval{std::chrono::seconds(15)};
  std::chrono::nanoseconds timeout{std::chrono::hours(1)};
  // Show a one-line progress indicator on env.err while waiting (only when
  // standard error is a terminal).
  bool progress = false;
  cli::JsonFlags json;  // the final run record instead of its status word
};

// Polls the run until it reaches success (ok), failure/cancelled/skipped
// ("run %d: %s"), the deadline ("timed out after ...") or a poll error.
Status runCiStatus(const CiStatusOptions& opts, const std::string& runArg, Env& env);

}  // namespace tolvex::forge
