// comment.

#include "forge/comment.hpp"

#include <istream>
#include <iterator>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "credentials/credentials.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/issue_api.hpp"
#include "forge/repo.hpp"

namespace tolvex::forge {

namespace {

constexpr const char* kCommentLong =
    "Post a comment on a Forgejo issue or PR.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "Body is provided via --body or --stdin (for multiline content).\n"
    "\n"
    "Examples:\n"
    "  tolvex comment 123 --body \"short note\"\n"
    "  tolvex comment brennix/tolvex 123 --body \"short note\"\n"
    "  cat comment.md | tolvex comment 123 --stdin\n"
    "  tolvex comment 123 --stdin <<'EOF'\n"
    "  Multiline body here.\n"
    "  EOF";

}  // namespace

// Empty input is not an error here: the result is then an empty string, and runComment decides
// whether an empty body is acceptable.
Result<std::string> readAllStdin(Env& env) {
  if (!env.in) return fail("reading stdin: no standard input");
  // Stream-buffer iterators do not skip whitespace, so blank lines, indentation and the final
  // newline reach the comment as typed.
  std::string data{std::istreambuf_iterator<char>(*env.in), std::istreambuf_iterator<char>()};
  if (env.in->bad()) return fail("reading stdin: read error");
  return data;
}

// Arguments, body and token are settled in that order before the request, so a failure in one of
// them returns with nothing posted.
Status runComment(const CommentOptions& opts, const cli::Args& args, Env& env) {
  auto issue = TRY(issueRefFromArgs(args, opts.repo, env));

  std::string body = opts.body;
  if (opts.stdinBody) {
    // Must come before the read: a conflicting call then fails without consuming the caller's
    // input.
    if (!opts.body.empty()) return fail("--body and --stdin are mutually exclusive");
    body = TRY(readAllStdin(env));
  }
  // Covers both sources, a missing --body and an empty stdin. Only length zero is refused; a body
  // of one newline passes.
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");

  auto token = TRY(credentials::resolveToken(env, opts.host));
  auto id = TRY(
      postCommentTo(*env.http, baseUrlForHost(opts.host), issue.repo, issue.number, body, token));
  *env.out << id << "\n";
  return {};
}

std::unique_ptr<cli::Command> makeCommentCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("comment [repo] <issue>",
                                            "Post a comment on a Forgejo issue or PR");
  cmd->longHelp = kCommentLong;
  cmd->args = cli::rangeArgs(1, 2);
  // The flags write through raw pointers into this object, and the copy held by the run lambda
  // keeps it alive after this function returns. env is captured by reference and has to outlive
  // the command.
  auto opts = std::make_shared<CommentOptions>();
  auto& f = cmd->flags();
  f.addString(&opts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  f.addString(&opts->repo, "repo", "",
              "repo in owner/name form (default: inferred from git remote)");
  f.addString(&opts->body, "body", "", "comment body text");
  f.addBool(&opts->stdinBody, "stdin", false, "read comment body from stdin");
  cmd->run = [opts, &env](cli::Command&, const cli::Args& args) {
    return runComment(*opts, args, env);
  };
  return cmd;
}

}  // namespace tolvex::forge
