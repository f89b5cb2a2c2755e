/*
 * Settles the owner/name pair a command works on. repoOrInferred returns a given value as it
 * stands and otherwise asks repoFromGitRemote, which runs git in the working directory and hands
 * its trimmed output to parseRemoteURL. Failures come back as Result errors, each caller putting
 * its own context in front.
 */
#include "forge/repo.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace tolvex::forge {

Result<std::string> parseRemoteURL(std::string_view url) {
  if (text::hasSuffix(url, ".git")) url.remove_suffix(4);
  auto failure = [&] { return fail("cannot parse repo from remote URL " + text::quote(url)); };
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return failure();
  std::string_view name = url.substr(slash + 1);
  std::string_view before = url.substr(0, slash);
  std::string result;
  if (before.find(':') != std::string_view::npos && before.find('/') == std::string_view::npos) {
    // scp-like git@host:owner/name
    result = std::string(before.substr(before.rfind(':') + 1)) + "/" + std::string(name);
  } else {
    auto before2 = before.rfind('/');
    std::string_view owner =
        before2 == std::string_view::npos ? before : before.substr(before2 + 1);
    result = std::string(owner) + "/" + std::string(name);
  }
  if (std::count(result.begin(), result.end(), '/') != 1) return failure();
  return result;
}

Error childFailure(const ProcessResult& result, std::chrono::milliseconds limit) {
  // Tested first, so that a timeout is reported with its limit and not through processFailure.
  if (result.timedOut) return Error("killed after " + text::formatDuration(limit));
  return processFailure(result);
}

Result<std::string> repoFromGitRemote(Env& env) {
  ProcessSpec proc;
  proc.argv = {"git", "remote", "get-url", "origin"};
  proc.cwd = env.cwd;
  auto res = env.processes->run(proc);
  if (!res) return failWrap("git remote get-url origin", res.error());
  if (!res->ok()) return failWrap("git remote get-url origin", childFailure(*res));
  // git ends the URL with a newline, which would hide a .git suffix from parseRemoteURL.
  return parseRemoteURL(text::trimSpace(res->out));
}

Result<std::string> repoOrInferred(Env& env, const std::string& repo) {
  if (!repo.empty()) return repo;
  auto inferred = repoFromGitRemote(env);
  if (!inferred)
    return failWrap("--repo not set and could not infer from git remote", inferred.error());
  return inferred;
}

}  // namespace tolvex::forge
