#pragma once
// Every forge REST request the system makes, as API paths relative to
// "<base>/api/v1/". Callers prepend the base and "/api/v1/" (the forge
// helpers do) and attach the token header (basic authentication only for
// userTokens).
//
// `repo` is "owner/name". Each "/"-separated part of a repository, user or
// file name is escaped as one path segment, and query values as query
// components, so outside input cannot change which resource is addressed;
// ordinary names come out unchanged.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::forge::api {

inline constexpr std::string_view kApiPrefix = "/api/v1/";

// --- issues and comments (issues and pull requests share one number space)
// POST {"body"} -> reply "id"; GET -> array of comments.
std::string issueComments(std::string_view repo, std::int64_t number);
// GET ...?limit=50
std::string issueCommentsLimited(std::string_view repo, std::int64_t number, int limit);
// GET one comment of the repository by its ID (404 when it is not one of its).
std::string repoComment(std::string_view repo, std::int64_t id);
// GET issues/comments?since=<RFC 3339>&page=<page>&limit=<limit>: the
// repository's comments updated since then, oldest first.
std::string repoCommentsSince(std::string_view repo, std::string_view since, int page, int limit);
// GET one issue.
std::string issue(std::string_view repo, std::int64_t number);
// GET issues?type=issues&state=<state>&limit=<limit>
std::string issuesList(std::string_view repo, std::string_view state, int limit);

// --- Actions (CI runs and tasks); success is a status below 400.
// GET actions/runs?ref=refs/heads/<branch>&limit=<limit>
// page 1 is sent without a page parameter.
std::string runsForBranch(std::string_view repo, std::string_view branch, int limit, int page = 1);
// GET actions/runs?limit=<limit>
std::string runs(std::string_view repo, int limit);
// GET actions/runs?run_number=<n>&limit=1
std::string runByNumber(std::string_view repo, std::int64_t runNumber);
// GET actions/tasks?limit=<limit>&page=<page>
std::string tasks(std::string_view repo, int limit, int page);
// GET .forgejo/workflows directory listing (array of entries).
std::string workflowsDir(std::string_view repo);
// POST {"ref"}
std::string workflowDispatch(std::string_view repo, std::string_view workflowFile);

// --- pull requests
// POST (201) to create; GET with pullsList for listing.
std::string pulls(std::string_view repo);
// GET pulls?state=<state>&limit=<limit>
std::string pullsList(std::string_view repo, std::string_view state, int limit);
// GET one pull request; PATCH {"state":"closed"} (200) closes it.
std::string pull(std::string_view repo, std::int64_t number);
// POST {"Do"} (200 or 204).
std::string pullMerge(std::string_view repo, std::int64_t number);

// --- mirroring: POST (below 300; 409 when the repository exists).
inline constexpr std::string_view kRepoMigrate = "repos/migrate";

// --- administration (account provisioning)
// GET users/<name>: 200 when the account exists, 404 when not.
std::string user(std::string_view name);
// POST (201).
inline constexpr std::string_view kAdminUsers = "admin/users";
// PATCH (200).
std::string adminUser(std::string_view user);
// POST with basic authentication as the account itself (201; reply "sha1").
std::string userTokens(std::string_view user);
// PUT {"permission"} (204, or 422).
std::string collaborator(std::string_view owner, std::string_view name, std::string_view user);

// One path segment: escaped, and "." / ".." made literal so a name cannot
// climb out of its place in the path.
std::string segment(std::string_view s);
// "owner/name" with each part as a segment.
std::string repoPath(std::string_view repo);

}  // namespace tolvex::forge::api
