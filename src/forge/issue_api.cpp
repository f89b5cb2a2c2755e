/*
 * Turns issue and comment operations into forge requests and the JSON replies into records. Each
 * request function builds a URL and passes it to send with a decoder; send makes the call, rejects
 * error statuses and runs the decoder on the parsed reply. The decoders read members through
 * Fields, which holds back a failure until status() is asked. The remaining functions check
 * command-line input before a request is made, or write comments back out as JSON.
 */
#include "forge/issue_api.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/json_fields.hpp"
#include "forge/repo.hpp"
#include "net/http_client.hpp"

namespace tolvex::forge {

namespace {

// Sent as the limit parameter of both list requests. No further page is fetched, so entries beyond
// this number do not appear.
constexpr int kPageLimit = 50;

// Sends the request; a reply below 300 is decoded with decode.
template <class F>
auto send(HttpClient& http, std::string_view method, const std::string& url,
          const std::string& token, std::string body, F decode)
    -> decltype(decode(std::declval<const nlohmann::json&>())) {
  auto resp = TRY(sendForgeRequest(http, method, url, token, std::move(body), kSlowRequestTimeout));
  // Redirects count as failures too: 201 and 204 pass, 302 does not. The reply body goes into the
  // error text and is not given to decode.
  if (resp.status >= 300) return fail(forgeError(resp.status, resp.body));
  return decodeParsed(decodeFirstJson(resp.body), decode);
}

// The single reads do not report failure themselves, so status() has to be checked before the
// record is returned; otherwise a reply with a mistyped member would pass as a half-filled issue.
// comments stays empty, since it comes from a separate request.
Result<IssueResponse> decodeIssue(const nlohmann::json& value) {
  Fields f(value, "issueResponse");
  IssueResponse i;
  i.number = f.i64("number");
  i.title = f.str("title");
  i.state = f.str("state");
  i.body = f.str("body");
  i.userLogin = f.strAt({"user", "login"});
  i.createdAt = f.stamp("created_at");
  i.htmlUrl = f.str("html_url");
  TRY(f.status());
  return i;
}

}  // namespace

void writeComments(const std::vector<IssueComment>& comments, nlohmann::ordered_json& v) {
  // Set first so that no comments gives [] and not null.
  v = nlohmann::ordered_json::array();
  for (const auto& c : comments) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["id"] = c.id;
    one["author"] = c.userLogin;
    // Indexing creates the member in place, after author, and writeStamp fills it through the
    // reference. The object keeps insertion order, so the order of these statements is the order
    // of the output.
    writeStamp(c.createdAt, one["createdAt"]);
    one["body"] = c.body;
    v.push_back(std::move(one));
  }
}

Result<IssueComment> decodeComment(const nlohmann::json& value, std::string_view record) {
  Fields f(value, record);
  IssueComment c;
  c.id = f.i64("id");
  c.body = f.str("body");
  c.userLogin = f.strAt({"user", "login"});
  c.createdAt = f.stamp("created_at");
  TRY(f.status());
  return c;
}

namespace {

std::string hostUrl(const std::string& host, const std::string& path) {
  return apiUrl(baseUrlForHost(host), path);
}

}  // namespace

// Text that is not a number and a number below one share one message. "+05" is accepted and gives
// 5, while "0", "-4", "12a" and " 12" are refused and quoted as typed.
Result<std::int64_t> parsePositiveNumber(const std::string& text, const std::string& what) {
  auto n = text::parseInt(text);
  if (!n || *n <= 0) return fail(what + " must be a positive integer, got " + text::quote(text));
  return *n;
}

// Takes a complete base URL, unlike the functions below, which take a host name and build the base
// from it.
Result<std::int64_t> postCommentTo(HttpClient& http, const std::string& baseUrl,
                                   const std::string& repo, std::int64_t number,
                                   const std::string& body, const std::string& token) {
  nlohmann::ordered_json payload;
  payload["body"] = body;
  return send(http, "POST", apiUrl(baseUrl, api::issueComments(repo, number)), token,
              toJson(payload), [](const nlohmann::json& reply) -> Result<std::int64_t> {
                // Only the id is read from the reply; the other members of the created comment are
                // ignored.
                Fields f(reply, "commentResponse");
                auto id = f.i64("id");
                TRY(f.status());
                return id;
              });
}

Result<IssueResponse> getIssue(HttpClient& http, const std::string& host, const std::string& repo,
                               std::int64_t number, const std::string& token) {
  return send(http, "GET", hostUrl(host, api::issue(repo, number)), token, "", &decodeIssue);
}

Result<std::vector<IssueComment>> getIssueComments(HttpClient& http, const std::string& host,
                                                   const std::string& repo, std::int64_t number,
                                                   const std::string& token) {
  return send(http, "GET", hostUrl(host, api::issueCommentsLimited(repo, number, kPageLimit)),
              token, "", [](const nlohmann::json& reply) {
                return decodeList<IssueComment>(reply, "issueComment", [](const nlohmann::json& v) {
                  return decodeComment(v, "issueComment");
                });
              });
}

Result<std::vector<IssueResponse>> listIssues(HttpClient& http, const std::string& host,
                                              const std::string& repo, const std::string& state,
                                              const std::string& token) {
  return send(http, "GET", hostUrl(host, api::issuesList(repo, state, kPageLimit)), token, "",
              [](const nlohmann::json& reply) {
                return decodeList<IssueResponse>(reply, "issueResponse", &decodeIssue);
              });
}

Result<IssueRef> issueRefFromArgs(const std::vector<std::string>& args, const std::string& repoFlag,
                                  Env& env) {
  // With two arguments the first one wins over the flag. An empty result here makes repoOrInferred
  // look at the git remote.
  std::string repo = args.size() == 2 ? args[0] : repoFlag;
  IssueRef ref;
  // The repository is resolved before the number is parsed, so "0" outside a checkout reports the
  // missing repository, not the bad number.
  ref.repo = TRY(repoOrInferred(env, repo));
  // args must not be empty, as back() has no meaning then; the commands ensure it with
  // rangeArgs(1, 2).
  ref.number = TRY(parsePositiveNumber(args.back(), "issue"));
  return ref;
}

// The comparison is exact: "Open" and an empty string are refused as well.
Status checkListState(std::string_view state) {
  if (state == "open" || state == "closed" || state == "all") return {};
  return fail("invalid --state " + text::quote(state) + ": expected open, closed or all");
}

}  // namespace tolvex::forge
