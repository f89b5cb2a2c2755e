/*
 * Reads comments and issues from the forge's HTTP API and turns its JSON into the dispatcher's own
 * types. Each call builds an API path, sends a GET with the token, decodes the body and checks its
 * shape; a failure at any step is returned to the caller through TRY or fail(). Single comments
 * and pages of comments share one decoder, which works out the repo and issue number from the URL
 * in the comment. The reader keeps no state between calls, so a caller going through pages passes
 * in how many comments it has read so far.
 */
#include "dispatcher/forge_reader.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json_fields.hpp"
#include "base/rfc3339.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "net/paging.hpp"

namespace tolvex::dispatcher {
namespace {

// An empty or unreadable time becomes the clock's epoch and not an error, so a bad date does not
// cost the whole comment.
std::chrono::system_clock::time_point timeOf(const std::string& s) {
  if (s.empty()) return {};
  auto t = text::parseRFC3339(s);
  return t ? *t : std::chrono::system_clock::time_point{};
}

Result<ForgeComment> decodeComment(const nlohmann::json& v) {
  if (!v.is_object()) return fail("the forge's comment is not an object");
  auto f = JsonFields::lenient(v);
  ForgeComment c;
  c.id = f.i64("id");
  c.body = f.str("body");
  c.user = f.strAt({"user", "login"});
  // A pull request's comments name it in pull_request_url and leave
  // issue_url empty.
  std::string url = f.str("issue_url");
  // A URL that cannot be read is no error here: the comment comes back with an empty repo and
  // issue 0.
  auto ref = issueFromUrl(url.empty() ? f.str("pull_request_url") : url);
  c.repo = std::move(ref.repo);
  c.issue = ref.number;
  c.createdAt = timeOf(f.str("created_at"));
  c.updatedAt = timeOf(f.str("updated_at"));
  // The id is the one field a comment cannot do without; 0 stands for a missing one.
  if (c.id == 0) return fail("the forge's comment has no id");
  return c;
}

}  // namespace

// For "host/o/r/issues/7/?x=1" the query goes first, then the trailing slash, and the result is
// repo "o/r" and number 7. Anything that does not fit gives an empty reference.
IssueRef issueFromUrl(std::string_view url) {
  if (auto q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The last four segments: owner, name, "issues" or "pulls", number.
  std::string_view seg[4];
  // Works from the right, so a forge served under a path prefix is no problem. A slash is needed
  // before the owner too: "o/r/issues/7" alone gives nothing.
  for (int i = 3; i >= 0; --i) {
    auto slash = url.rfind('/');
    if (slash == std::string_view::npos) return {};
    seg[i] = url.substr(slash + 1);
    url = url.substr(0, slash);
  }
  if (seg[2] != "issues" && seg[2] != "pulls") return {};
  if (seg[0].empty() || seg[1].empty()) return {};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(seg[3].data(), seg[3].data() + seg[3].size(), n);
  // The whole segment must be a number above 0: "7x" stops before the end, a number too large sets
  // ec, and 0 or -3 fails the last test.
  if (ec != std::errc() || end != seg[3].data() + seg[3].size() || n <= 0) return {};
  return {std::string(seg[0]) + "/" + std::string(seg[1]), n};
}

// The client is kept as a pointer and not owned, so it must outlive the reader.
HttpForgeReader::HttpForgeReader(std::string baseUrl, std::string token, HttpClient& http)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), http_(&http) {}

Result<ForgeComment> HttpForgeReader::comment(const std::string& repo, std::int64_t id) {
  auto resp = TRY(forge::sendForgeRequest(
      *http_, "GET", forge::apiUrl(baseUrl_, forge::api::repoComment(repo, id)), token_, "",
      forge::kHelperTimeout));
  // The forge answers 204 for a comment it has no content for: as unknown
  // as a 404.
  if (resp.status == 204)
    return fail(Error("the forge has no content for the comment").setHttpStatus(404));
  if (resp.status >= 300) return fail(forge::forgeError(resp.status, resp.body));
  auto doc = TRY(forge::decodeFirstJson(resp.body));
  return decodeComment(doc);
}

Result<CommentPage> HttpForgeReader::commentsSince(const std::string& repo,
                                                   std::chrono::system_clock::time_point since,
                                                   int page, int limit, std::size_t readBefore) {
  auto path = forge::api::repoCommentsSince(repo, text::formatRFC3339(since, true), page, limit);
  HeaderList headers;
  auto body = TRY(forge::forgejoGet(*http_, baseUrl_, path, token_, &headers));
  auto doc = TRY(forge::decodeFirstJson(body));
  body = std::string();  // a page may hold megabytes; the text is done with
  if (!doc.is_array()) return fail("the forge's comment list is not an array");
  CommentPage out;
  out.comments.reserve(doc.size());
  // One comment that cannot be decoded fails the whole page, so the caller never gets a page with
  // a silent gap.
  for (const auto& item : doc) out.comments.push_back(TRY(decodeComment(item)));
  // The last argument is the running total: with 50 read before and 50 on this page it is 100.
  out.more = hasNextPage(headers, doc.size(), readBefore + doc.size());
  return out;
}

Result<ForgeIssue> HttpForgeReader::issue(const std::string& repo, std::int64_t number) {
  auto body = TRY(forge::forgejoGet(*http_, baseUrl_, forge::api::issue(repo, number), token_));
  auto doc = TRY(forge::decodeFirstJson(body));
  if (!doc.is_object()) return fail("the forge's issue is not an object");
  auto f = JsonFields::lenient(doc);
  ForgeIssue i;
  i.number = f.i64("number");
  i.title = f.str("title");
  i.state = f.str("state");
  auto pr = doc.find("pull_request");
  // The key alone does not make it a pull request: a null value counts as a plain issue, and
  // merged then stays false.
  i.isPull = pr != doc.end() && pr->is_object();
  i.merged = i.isPull && f.booleanAt({"pull_request", "merged"});
  return i;
}

}  // namespace tolvex::dispatcher
