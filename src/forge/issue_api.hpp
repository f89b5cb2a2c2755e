#pragma once
// Issue and comment requests of the comment and issue commands. Each request
// is bounded by kSlowRequestTimeout, succeeds below 300 and otherwise fails
// with the forge error text; an undecodable reply gives "parsing response: %w".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "forge/stamp.hpp"

namespace tolvex {
class HttpClient;
struct Env;
}  // namespace tolvex

namespace tolvex::forge {

struct IssueComment {
  std::int64_t id = 0;
  std::string body;
  std::string userLogin;
  Stamp createdAt;
};

struct IssueResponse {
  std::int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string userLogin;
  Stamp createdAt;
  std::string htmlUrl;
  std::vector<IssueComment> comments;  // filled by a view that asks for them
};

// An issue or pull-request comment of a forge reply; record names it in
// decoding errors.
Result<IssueComment> decodeComment(const nlohmann::json& value, std::string_view record);

// For --json: comments as an array of {id, author, createdAt, body}.
void writeComments(const std::vector<IssueComment>& comments, nlohmann::ordered_json& value);

// The issue or pull request number given on a command line: strict decimal, > 0.
Result<std::int64_t> parsePositiveNumber(const std::string& text, const std::string& what);

// The "[repo] <number>" arguments of comment and issue view: the repository
// named first (else repoFlag, else inferred from the checkout) and the number.
struct IssueRef {
  std::string repo;
  std::int64_t number = 0;
};
Result<IssueRef> issueRefFromArgs(const std::vector<std::string>& args, const std::string& repoFlag,
                                  Env& env);

// The --state of issue and pull-request lists: open, closed or all; anything
// else is refused before a request is made (the forge answers it with 422).
Status checkListState(std::string_view state);

// POST {"body"}; the new comment's id.
Result<std::int64_t> postCommentTo(HttpClient& http, const std::string& baseUrl,
                                   const std::string& repo, std::int64_t number,
                                   const std::string& body, const std::string& token);
Result<IssueResponse> getIssue(HttpClient& http, const std::string& host, const std::string& repo,
                               std::int64_t number, const std::string& token);
// At most 50, in the order received.
Result<std::vector<IssueComment>> getIssueComments(HttpClient& http, const std::string& host,
                                                   const std::string& repo, std::int64_t number,
                                                   const std::string& token);
// At most 50, in the order received. state is sent query-escaped.
Result<std::vector<IssueResponse>> listIssues(HttpClient& http, const std::string& host,
                                              const std::string& repo, const std::string& state,
                                              const std::string& token);

}  // namespace tolvex::forge
