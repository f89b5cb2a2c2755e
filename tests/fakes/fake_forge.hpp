#pragma once
// A forge on loopback that keeps the comments and issues it was told of and
// answers what the dispatcher asks a forge: one comment by ID, the
// repository's comments updated since a time (oldest first, in pages), one
// issue or pull request, a collaborator's permission, and comments posted on
// an issue (kept like any other). Times have whole seconds, as the forge's.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace tolvex::testing {

struct ForgeComment {
  std::int64_t id = 0;
  std::int64_t issue = 0;
  std::string user;
  std::string body;
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point updatedAt;
};

class FakeForge {
 public:
  explicit FakeForge(std::string repo = "o/r");

  std::string url() const { return server_.url(); }
  FakeServer& server() { return server_; }

  // Stores a comment on issue (which comes into being if it is new) made at
  // `at` (now by default); its ID.
  std::int64_t addComment(std::int64_t issue, const std::string& user, const std::string& body);
  std::int64_t addComment(std::int64_t issue, const std::string& user, const std::string& body,
                          std::chrono::system_clock::time_point at);
  // An open pull request (issues are made by their first comment).
  void addPullRequest(std::int64_t number, const std::string& title);
  // Closes a pull request, merged or not, as the forge's own button does.
  void closePullRequest(std::int64_t number, bool merged);
  // Slows down reads of one comment by ID.
  void delayComment(std::int64_t id, std::chrono::milliseconds delay);

  // An issue's title, "" for one the forge does not know.
  std::string title(std::int64_t issue) const;
  // Comments posted through the API (the dispatcher's acknowledgements).
  std::vector<ForgeComment> posted() const;

 private:
  struct Issue {
    std::string title;
    bool pull = false;
    std::string state = "open";
    bool merged = false;
  };
  Reply get(const RecordedRequest& r);
  Reply post(const RecordedRequest& r);
  std::int64_t store(std::int64_t issue, const std::string& user, const std::string& body,
                     std::chrono::system_clock::time_point at, bool viaApi);
  std::string commentJson(const ForgeComment& c) const;

  std::string repo_;
  mutable std::mutex mu_;
  std::int64_t nextId_ = 1001;
  std::map<std::int64_t, ForgeComment> comments_;
  std::map<std::int64_t, Issue> issues_;
  std::vector<std::int64_t> posted_;
  std::map<std::int64_t, std::chrono::milliseconds> delays_;
  // Last: its handlers use the members above.
  FakeServer server_;
};

}  // namespace tolvex::testing
