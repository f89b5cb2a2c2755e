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
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace tolvex::testing {

// Forgejo's page-size cap (MAX_RESPONSE_ITEMS) by default.
inline constexpr std::int64_t kForgejoPageCap = 50;

// The headers Forgejo sends with page `page` of a listing of `total` items,
// `pageSize` to a page: X-Total-Count, and a Link header with the next,
// last, first and prev pages that exist (none on a single page). `url` is
// the listing's URL as the forge names it, its query sorted and without the
// page parameter.
HeaderList forgejoPageHeaders(const std::string& url, std::int64_t page, std::int64_t pageSize,
                              std::int64_t total);
// Answers request r (made to the forge at baseUrl) with its page of `all`,
// as Forgejo does: `limit` to a page (30 when not given) but never more than
// pageCap, with forgejoPageHeaders.
Reply forgejoListPage(const RecordedRequest& r, const std::string& baseUrl,
                      const std::vector<std::string>& allJson,
                      std::int64_t pageCap = kForgejoPageCap);

struct ForgeComment {
  std::int64_t id = 0;
  std::string repo;  // "" for the forge's own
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
  // A comment of another repository on this forge: listed only there, but
  // answered by ID through this repository's path too, as some forge
  // versions do (its issue_url names its own repository).
  std::int64_t addCommentElsewhere(const std::string& repo, std::int64_t issue,
                                   const std::string& user, const std::string& body);
  // Caps listing pages below the limit asked for (MAX_RESPONSE_ITEMS).
  void setPageCap(std::int64_t cap);
  // Makes the next `listings` comment listings endless, as a forge that
  // ignores the page asked for: each answers with the first page and
  // announces another.
  void setEndlessListing(int listings);
  // Comment listings answered so far.
  int listings() const;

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
                     std::chrono::system_clock::time_point at, bool viaApi,
                     const std::string& repo = "");
  std::string commentJson(const ForgeComment& c) const;

  std::string repo_;
  mutable std::mutex mu_;
  std::int64_t nextId_ = 1001;
  std::map<std::int64_t, ForgeComment> comments_;
  std::map<std::int64_t, Issue> issues_;
  std::vector<std::int64_t> posted_;
  std::map<std::int64_t, std::chrono::milliseconds> delays_;
  std::int64_t pageCap_ = kForgejoPageCap;
  int endless_ = 0;
  int listings_ = 0;
  // Last: its handlers use the members above.
  FakeServer server_;
};

}  // namespace tolvex::testing
