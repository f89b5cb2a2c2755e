/*
 * Pins the exact strings the path builders return, without any network. Both tests walk a table of
 * finished path and expected text: one for everyday arguments, one for names that contain path or
 * query syntax.
 */
#include "forge/api_paths.hpp"

#include <gtest/gtest.h>

namespace tolvex::forge::api {
namespace {

TEST(ApiPaths, OrdinaryNamesComeOutUnchanged) {
  struct Case {
    std::string got, want;
  };
  // The branch row shows query escaping, where a slash becomes %2F and a space becomes "+".
  const Case cases[] = {
      {issueComments("o/r", 12), "repos/o/r/issues/12/comments"},
      {issueCommentsLimited("o/r", 3, 50), "repos/o/r/issues/3/comments?limit=50"},
      {issuesList("o/r", "open", 50), "repos/o/r/issues?type=issues&state=open&limit=50"},
      {runsForBranch("o/r", "feat/a b", 20),
       "repos/o/r/actions/runs?ref=refs%2Fheads%2Ffeat%2Fa+b&limit=20"},
      {runByNumber("o/r", 7), "repos/o/r/actions/runs?run_number=7&limit=1"},
      {tasks("o/r", 50, 2), "repos/o/r/actions/tasks?limit=50&page=2"},
      {workflowsDir("o/r"), "repos/o/r/contents/.forgejo/workflows"},
      {workflowDispatch("o/r", "ci.yml"), "repos/o/r/actions/workflows/ci.yml/dispatches"},
      {pullsList("o/r", "all", 20), "repos/o/r/pulls?state=all&limit=20"},
      {pullMerge("o/r", 9), "repos/o/r/pulls/9/merge"},
      {user("claude-vhn-1"), "users/claude-vhn-1"},
      {userTokens("claude-vhn-1"), "users/claude-vhn-1/tokens"},
      {collaborator("o", "r", "claude-vhn-1"), "repos/o/r/collaborators/claude-vhn-1"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each differing row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Names come from arguments and remotes: none may reach another resource.
TEST(ApiPaths, NamesCannotLeaveTheirSegment) {
  struct Case {
    std::string got, want;
  };
  // A repository is split at its slashes, so its ".." parts turn into %2E%2E one by one. A
  // workflow file is a single segment: its slashes are escaped instead, and the dots may stay
  // because the segment as a whole is not "..".
  const Case cases[] = {
      {issue("o/../../admin/users", 1), "repos/o/%2E%2E/%2E%2E/admin/users/issues/1"},
      {pull("o/r?x=1#f", 2), "repos/o/r%3Fx=1%23f/pulls/2"},
      {workflowDispatch("o/r", "../../../admin"),
       "repos/o/r/actions/workflows/..%2F..%2F..%2Fadmin/dispatches"},
      {adminUser(".."), "admin/users/%2E%2E"},
      {user("a?limit=1"), "users/a%3Flimit=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tolvex::forge::api
