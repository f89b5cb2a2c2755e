#include "forge/issue_api.hpp"

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/json_fields.hpp"

namespace tolvex::forge {

namespace {

constexpr int kPageLimit = 50;

Result<nlohmann::json> send(HttpClient& http, const std::string& method, const std::string& url,
                            const std::string& token, std::string body) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = forgeHeaders(token, method != "GET");
  req.body = std::move(body);
  req.timeout = kSlowRequestTimeout;
  auto resp = TRY(http.send(req));
  if (resp.status >= 300) return fail(forgeError(resp.status, resp.body));
  auto value = decodeFirstJson(resp.body);
  if (!value) return failWrap("parsing response", value.error());
  return value;
}

Result<IssueResponse> decodeIssue(const nlohmann::json& value) {
  Fields f(value, "issueResponse");
  IssueResponse i;
  i.number = f.i64("number");
  i.title = f.str("title");
  i.state = f.str("state");
  i.body = f.str("body");
  i.userLogin = f.nestedStr("user", "login");
  i.createdAt = f.stamp("created_at");
  i.htmlUrl = f.str("html_url");
  TRY(f.status());
  return i;
}

}  // namespace

void writeComments(const std::vector<IssueComment>& comments, nlohmann::ordered_json& v) {
  v = nlohmann::ordered_json::array();
  for (const auto& c : comments) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["id"] = c.id;
    one["author"] = c.userLogin;
    writeStamp(c.createdAt, one["createdAt"]);
    one["body"] = c.body;
    v.push_back(std::move(one));
  }
}

namespace {

Result<IssueComment> decodeComment(const nlohmann::json& value) {
  Fields f(value, "issueComment");
  IssueComment c;
  c.id = f.i64("id");
  c.body = f.str("body");
  c.userLogin = f.nestedStr("user", "login");
  c.createdAt = f.stamp("created_at");
  TRY(f.status());
  return c;
}

std::string hostUrl(const std::string& host, const std::string& path) {
  return apiUrl(baseUrlForHost(host), path);
}

}  // namespace

Result<std::int64_t> parsePositiveNumber(const std::string& text, const std::string& what) {
  auto n = text::parseInt(text);
  if (!n || *n <= 0) return fail(what + " must be a positive integer, got " + text::quote(text));
  return *n;
}

Result<std::int64_t> postCommentTo(HttpClient& http, const std::string& baseUrl,
                                   const std::string& repo, std::int64_t number,
                                   const std::string& body, const std::string& token) {
  nlohmann::ordered_json payload;
  payload["body"] = body;
  auto reply = TRY(send(http, "POST", apiUrl(baseUrl, api::issueComments(repo, number)), token,
                        toJson(payload)));
  Fields f(reply, "commentResponse");
  auto id = f.i64("id");
  if (auto st = f.status(); !st) return failWrap("parsing response", st.error());
  return id;
}

Result<IssueResponse> getIssue(HttpClient& http, const std::string& host, const std::string& repo,
                               std::int64_t number, const std::string& token) {
  auto reply = TRY(send(http, "GET", hostUrl(host, api::issue(repo, number)), token, ""));
  auto issue = decodeIssue(reply);
  if (!issue) return failWrap("parsing response", issue.error());
  return issue;
}

Result<std::vector<IssueComment>> getIssueComments(HttpClient& http, const std::string& host,
                                                   const std::string& repo, std::int64_t number,
                                                   const std::string& token) {
  auto reply = TRY(send(
      http, "GET", hostUrl(host, api::issueCommentsLimited(repo, number, kPageLimit)), token, ""));
  auto comments = decodeList<IssueComment>(reply, "issueComment", &decodeComment);
  if (!comments) return failWrap("parsing response", comments.error());
  return comments;
}

Result<std::vector<IssueResponse>> listIssues(HttpClient& http, const std::string& host,
                                              const std::string& repo, const std::string& state,
                                              const std::string& token) {
  auto reply =
      TRY(send(http, "GET", hostUrl(host, api::issuesList(repo, state, kPageLimit)), token, ""));
  auto issues = decodeList<IssueResponse>(reply, "issueResponse", &decodeIssue);
  if (!issues) return failWrap("parsing response", issues.error());
  return issues;
}

Status checkListState(std::string_view state) {
  if (state == "open" || state == "closed" || state == "all") return {};
  return fail("invalid --state " + text::quote(state) + ": expected open, closed or all");
}

}  // namespace tolvex::forge
