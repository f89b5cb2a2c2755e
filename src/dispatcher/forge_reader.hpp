#pragma once
// What the dispatcher reads from the forge to act on the truth rather than on
// an event as written: one comment, the repository's comments since a time
// (the resync), and one issue or pull request.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
class HttpClient;
}

namespace tolvex::dispatcher {

struct ForgeComment {
  std::int64_t id = 0;
  // The repository ("owner/name") and the issue or pull request the forge
  // says the comment is on, from issue_url (pull_request_url for a pull
  // request's); "" and 0 when neither names one.
  std::string repo;
  std::int64_t issue = 0;
  std::string user;
  std::string body;
  std::chrono::system_clock::time_point createdAt{};
  std::chrono::system_clock::time_point updatedAt{};
};

struct ForgeIssue {
  std::int64_t number = 0;
  std::string title;
  std::string state;  // "open" or "closed"
  bool isPull = false;
  bool merged = false;
};

// One page of a comment listing, and whether the forge says more follow.
struct CommentPage {
  std::vector<ForgeComment> comments;
  bool more = false;
};

class ForgeReader {
 public:
  virtual ~ForgeReader() = default;
  // One comment of repo; an error carrying HTTP 404 when the forge does not
  // know it there (it answered 404, or 204 with no content).
  virtual Result<ForgeComment> comment(const std::string& repo, std::int64_t id) = 0;
  // One page (from 1) of repo's comments updated at or after `since`, asked
  // for `limit` to a page (the forge may send fewer); `readBefore` comments
  // came on the pages before it.
  virtual Result<CommentPage> commentsSince(const std::string& repo,
                                            std::chrono::system_clock::time_point since, int page,
                                            int limit, std::size_t readBefore) = 0;
  virtual Result<ForgeIssue> issue(const std::string& repo, std::int64_t number) = 0;
};

// The REST reader: GET <base>/api/v1/repos/... with the token.
class HttpForgeReader : public ForgeReader {
 public:
  HttpForgeReader(std::string baseUrl, std::string token, HttpClient& http);
  Result<ForgeComment> comment(const std::string& repo, std::int64_t id) override;
  Result<CommentPage> commentsSince(const std::string& repo,
                                    std::chrono::system_clock::time_point since, int page,
                                    int limit, std::size_t readBefore) override;
  Result<ForgeIssue> issue(const std::string& repo, std::int64_t number) override;

 private:
  std::string baseUrl_;
  std::string token_;
  HttpClient* http_;
};

// The repository and number an issue or pull request URL names, as the
// forge writes them: ".../<owner>/<name>/issues/<n>" (or "/pulls/<n>"),
// with or without "api/v1/repos/" before the owner. Empty and 0 for a URL
// of another shape.
struct IssueRef {
  std::string repo;
  std::int64_t number = 0;
};
IssueRef issueFromUrl(std::string_view url);

}  // namespace tolvex::dispatcher
