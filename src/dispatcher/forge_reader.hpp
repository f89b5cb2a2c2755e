#pragma once
// What the dispatcher reads from the forge to act on the truth rather than on
// an event as written: one comment, the repository's comments since a time
// (the resync), and one issue or pull request.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
class HttpClient;
}

namespace tolvex::dispatcher {

struct ForgeComment {
  std::int64_t id = 0;
  std::int64_t issue = 0;  // from issue_url (or pull_request_url); 0 when neither names one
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

class ForgeReader {
 public:
  virtual ~ForgeReader() = default;
  // One comment of repo; an error carrying HTTP 404 when the forge does not
  // know it there.
  virtual Result<ForgeComment> comment(const std::string& repo, std::int64_t id) = 0;
  // One page (from 1) of repo's comments updated at or after `since`.
  virtual Result<std::vector<ForgeComment>> commentsSince(
      const std::string& repo, std::chrono::system_clock::time_point since, int page,
      int limit) = 0;
  virtual Result<ForgeIssue> issue(const std::string& repo, std::int64_t number) = 0;
};

// The REST reader: GET <base>/api/v1/repos/... with the token.
class HttpForgeReader : public ForgeReader {
 public:
  HttpForgeReader(std::string baseUrl, std::string token, HttpClient& http);
  Result<ForgeComment> comment(const std::string& repo, std::int64_t id) override;
  Result<std::vector<ForgeComment>> commentsSince(const std::string& repo,
                                                  std::chrono::system_clock::time_point since,
                                                  int page, int limit) override;
  Result<ForgeIssue> issue(const std::string& repo, std::int64_t number) override;

 private:
  std::string baseUrl_;
  std::string token_;
  HttpClient* http_;
};

// The issue or pull request number a comment's issue_url / pull_request_url
// ends with; 0 when it ends with none.
std::int64_t numberFromUrl(const std::string& url);

}  // namespace tolvex::dispatcher
