/*
 * Builds forge API paths as plain strings, with no shared state and no requests of its own. A
 * combined "owner/name" goes through repos() and repoPath(), which hand its parts to segment(),
 * while text values in a query go through text::queryEscape and numbers through num(). Longer
 * paths are put together from shorter ones, as pullMerge from pull and pull from pulls, so a
 * change to one builder also changes those that call it.
 */
#include "forge/api_paths.hpp"

#include "base/url_escape.hpp"

namespace tolvex::forge::api {

std::string segment(std::string_view s) {
  // pathEscape leaves dots as they are, so a segment that is exactly "." or ".." needs its own
  // spelling here. Dots within a longer name stay literal, as in "ci.yml".
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return text::pathEscape(s);
}

std::string repoPath(std::string_view repo) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = repo.find('/', start);
    // With no slash left, npos as the count takes the rest of the string. For "o/r" the first
    // round takes "o" and sets start to 2, and the second takes "r" and leaves the loop. After a
    // trailing slash start equals the size, which substr accepts and answers with an empty part.
    out += segment(repo.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

namespace {

std::string repos(std::string_view repo) { return "repos/" + repoPath(repo); }
std::string num(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string issueComments(std::string_view repo, std::int64_t number) {
  return repos(repo) + "/issues/" + num(number) + "/comments";
}

std::string issueCommentsLimited(std::string_view repo, std::int64_t number, int limit) {
  return issueComments(repo, number) + "?limit=" + num(limit);
}

std::string repoComment(std::string_view repo, std::int64_t id) {
  return repos(repo) + "/issues/comments/" + num(id);
}

std::string repoCommentsSince(std::string_view repo, std::string_view since, int page, int limit) {
  return repos(repo) + "/issues/comments?since=" + text::queryEscape(since) + "&page=" + num(page) +
         "&limit=" + num(limit);
}

std::string issue(std::string_view repo, std::int64_t number) {
  return repos(repo) + "/issues/" + num(number);
}

std::string issuesList(std::string_view repo, std::string_view state, int limit) {
  return repos(repo) + "/issues?type=issues&state=" + text::queryEscape(state) +
         "&limit=" + num(limit);
}

std::string runsForBranch(std::string_view repo, std::string_view branch, int limit, int page) {
  // The "refs/heads/" prefix is escaped together with the branch, since the whole ref is one query
  // value and its slashes must become %2F.
  return repos(repo) +
         "/actions/runs?ref=" + text::queryEscape("refs/heads/" + std::string(branch)) +
         "&limit=" + num(limit) + (page > 1 ? "&page=" + num(page) : "");
}

std::string runs(std::string_view repo, int limit) {
  return repos(repo) + "/actions/runs?limit=" + num(limit);
}

std::string runByNumber(std::string_view repo, std::int64_t runNumber) {
  return repos(repo) + "/actions/runs?run_number=" + num(runNumber) + "&limit=1";
}

std::string tasks(std::string_view repo, int limit, int page) {
  return repos(repo) + "/actions/tasks?limit=" + num(limit) + "&page=" + num(page);
}

std::string workflowsDir(std::string_view repo) {
  return repos(repo) + "/contents/.forgejo/workflows";
}

std::string workflowDispatch(std::string_view repo, std::string_view workflowFile) {
  // The file name is one segment, unlike a repository: a slash in it is escaped and does not split
  // the path.
  return repos(repo) + "/actions/workflows/" + segment(workflowFile) + "/dispatches";
}

std::string pulls(std::string_view repo) { return repos(repo) + "/pulls"; }

std::string pullsList(std::string_view repo, std::string_view state, int limit) {
  return pulls(repo) + "?state=" + text::queryEscape(state) + "&limit=" + num(limit);
}

std::string pull(std::string_view repo, std::int64_t number) {
  return pulls(repo) + "/" + num(number);
}

std::string pullMerge(std::string_view repo, std::int64_t number) {
  return pull(repo, number) + "/merge";
}

std::string user(std::string_view name) { return "users/" + segment(name); }

std::string adminUser(std::string_view user) { return "admin/users/" + segment(user); }

std::string userTokens(std::string_view user) { return "users/" + segment(user) + "/tokens"; }

std::string collaborator(std::string_view owner, std::string_view name, std::string_view user) {
  // Owner and name arrive apart and are escaped apart, so a slash inside either becomes %2F, where
  // repoPath would split there.
  return "repos/" + segment(owner) + "/" + segment(name) + "/collaborators/" + segment(user);
}

}  // namespace tolvex::forge::api
