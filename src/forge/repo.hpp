#pragma once
// Which repository a forge command works on when --repo is not given: the one
// named by the git remote "origin" of the working directory.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {
struct Env;
struct ProcessResult;
}  // namespace tolvex

namespace tolvex::forge {

// owner/name from a remote URL: https://host/owner/name(.git),
// ssh://git@host:port/owner/name, git@host:owner/name, or any deeper path
// (only the last two elements count). Fails with
// "cannot parse repo from remote URL %q".
Result<std::string> parseRemoteURL(std::string_view url);

// Runs `git remote get-url origin` in env.cwd and parses its output.
// Fails with "git remote get-url origin: %w" when git fails.
Result<std::string> repoFromGitRemote(Env& env);

// repo unchanged when not empty; otherwise inferred, failing with
// "--repo not set and could not infer from git remote: %w".
Result<std::string> repoOrInferred(Env& env, const std::string& repo);

// The failure of a child process that ran but did not succeed:
// "exit status N", "signal: <name>", or "killed after <limit>" when it ran
// out of its time limit.
Error childFailure(const ProcessResult& result, std::chrono::milliseconds limit = {});

}  // namespace tolvex::forge
