#pragma once
// comment: post one comment on an issue or pull request.

#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

struct CommentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool stdinBody = false;  // --stdin
};

// args: [repo] <issue>.
Status runComment(const CommentOptions& opts, const cli::Args& args, Env& env);

// Reads the whole of env.in; "reading stdin: %w" on failure.
Result<std::string> readAllStdin(Env& env);

}  // namespace tolvex::forge
