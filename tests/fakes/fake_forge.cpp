/*
 * Plays a Forgejo API for one repository on top of FakeServer. Tests put comments and issues in
 * through the add and set methods, and the server's threads read them in get() and post(), so both
 * sides take mu_ around the shared maps. Comments from tests and from the API go through store(),
 * which hands out the IDs, and leave through commentJson(). Listings are cut into pages by
 * forgejoListPage(), which also builds the Link header a client follows.
 */
#include "fakes/fake_forge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/rfc3339.hpp"
#include "base/strings.hpp"

namespace tolvex::testing {
namespace {

using Time = std::chrono::system_clock::time_point;

// Stored times and the since parameter are both cut this way. A comment made at 10.7 s is kept as
// 10 s, and since=10.4 s also becomes 10 s, so the comment is still listed; with only one side cut
// it would be missed.
Time wholeSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A positive decimal number, or 0.
std::int64_t number(std::string_view s) {
  std::int64_t n = 0;
  // The whole text has to be digits: "", "12x", "-3" and a value too large for 64 bits all give 0,
  // which callers take as not given or not found.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n > 0 ? n : 0;
}

Reply json(int status, const nlohmann::json& body) { return {status, body.dump()}; }

Reply notFound() { return json(404, {{"message", "The target couldn't be found."}}); }

}  // namespace

HeaderList forgejoPageHeaders(const std::string& url, std::int64_t page, std::int64_t pageSize,
                              std::int64_t total) {
  HeaderList h{{"X-Total-Count", std::to_string(total)}};
  // Rounds up: 101 items at 50 to a page give 150 / 50 = 3 pages. An empty listing still has one
  // page, so page 1 of it gets no links.
  const std::int64_t pages =
      pageSize > 0 ? std::max<std::int64_t>(1, (total + pageSize - 1) / pageSize) : 1;
  const std::string at = url + (url.find('?') == std::string::npos ? "?" : "&") + "page=";
  std::vector<std::string> links;
  auto link = [&](std::int64_t n, const char* rel) {
    links.push_back("<" + at + std::to_string(n) + ">; rel=\"" + rel + "\"");
  };
  // A page past the end still gets links back: page 5 of 3 has last=3, first=1 and prev=4, but no
  // next.
  if (page < pages) link(page + 1, "next");
  if (page != pages) link(pages, "last");
  if (page != 1) link(1, "first");
  if (page > 1) link(page - 1, "prev");
  std::string joined;
  for (const auto& l : links) joined += (joined.empty() ? "" : ",") + l;
  if (!joined.empty()) h.emplace_back("Link", joined);
  return h;
}

Reply forgejoListPage(const RecordedRequest& r, const std::string& baseUrl,
                      const std::vector<std::string>& all, std::int64_t pageCap) {
  // A missing or malformed page number counts as page 1.
  std::int64_t page = std::max<std::int64_t>(number(r.query("page")), 1);
  std::int64_t limit = number(r.query("limit"));
  if (limit == 0) limit = 30;
  limit = std::min(limit, pageCap);
  std::string body = "[";
  // Page 2 with a limit of 50 covers the indexes 50 to 99. A page past the end leaves the loop at
  // once and answers "[]".
  for (std::size_t i = static_cast<std::size_t>((page - 1) * limit);
       i < all.size() && i < static_cast<std::size_t>(page * limit); ++i)
    body += (body.size() > 1 ? "," : "") + all[i];
  // The query as Go encodes it: sorted, the page left for the links.
  std::vector<std::string> params;
  // The limit stays in the links as the client asked for it, even when pageCap lowered it:
  // limit=100 under a cap of 50 is repeated as 100, while the page count uses 50.
  for (const auto& p : text::split(r.rawQuery, "&"))
    if (!p.empty() && !p.starts_with("page=")) params.push_back(p);
  std::sort(params.begin(), params.end());
  return {
      200, body + "]",
      forgejoPageHeaders(baseUrl + r.path + (params.empty() ? "" : "?" + text::join(params, "&")),
                         page, limit, static_cast<std::int64_t>(all.size()))};
}

FakeForge::FakeForge(std::string repo) : repo_(std::move(repo)) {
  // The closing slash keeps a repository whose name merely begins with repo_ from matching. get()
  // and post() cut off this same prefix without checking it, so the three must agree.
  const std::string prefix = "/api/v1/repos/" + repo_ + "/";
  server_.onPrefix("GET", prefix, [this](const RecordedRequest& r) { return get(r); });
  server_.onPrefix("POST", prefix, [this](const RecordedRequest& r) { return post(r); });
}

std::int64_t FakeForge::addComment(std::int64_t issue, const std::string& user,
                                   const std::string& body) {
  return addComment(issue, user, body, std::chrono::system_clock::now());
}

std::int64_t FakeForge::addComment(std::int64_t issue, const std::string& user,
                                   const std::string& body, Time at) {
  return store(issue, user, body, at, false);
}

// Takes mu_ itself, and the mutex is not recursive, so callers must not hold it.
std::int64_t FakeForge::store(std::int64_t issue, const std::string& user, const std::string& body,
                              Time at, bool viaApi, const std::string& repo) {
  std::lock_guard lock(mu_);
  // issues_ knows only this forge's own repository, so a comment from elsewhere creates no issue.
  // An issue or pull request that is already there keeps its title and state.
  if (repo.empty() && !issues_.contains(issue))
    issues_[issue].title = "Issue " + std::to_string(issue);
  // One counter serves all repositories, so an ID is unique across the whole forge.
  std::int64_t id = nextId_++;
  comments_[id] = {id, repo, issue, user, body, wholeSeconds(at), wholeSeconds(at)};
  if (viaApi) posted_.push_back(id);
  return id;
}

std::int64_t FakeForge::addCommentElsewhere(const std::string& repo, std::int64_t issue,
                                            const std::string& user, const std::string& body) {
  return store(issue, user, body, std::chrono::system_clock::now(), false, repo);
}

void FakeForge::setPageCap(std::int64_t cap) {
  std::lock_guard lock(mu_);
  pageCap_ = cap;
}

void FakeForge::setEndlessListing(int listings) {
  std::lock_guard lock(mu_);
  endless_ = listings;
}

int FakeForge::listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

void FakeForge::addPullRequest(std::int64_t number, const std::string& title) {
  std::lock_guard lock(mu_);
  // Replaces whatever was stored under this number; comments made on it before stay, and are from
  // now on written as a pull request's.
  issues_[number] = {title, true, "open", false};
}

void FakeForge::closePullRequest(std::int64_t number, bool merged) {
  std::lock_guard lock(mu_);
  Issue& i = issues_[number];
  i.state = "closed";
  i.merged = merged;
}

void FakeForge::delayComment(std::int64_t id, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // Only the read by ID looks at this; listings are not slowed.
  delays_[id] = delay;
}

std::string FakeForge::title(std::int64_t issue) const {
  std::lock_guard lock(mu_);
  auto it = issues_.find(issue);
  return it == issues_.end() ? "" : it->second.title;
}

std::vector<ForgeComment> FakeForge::posted() const {
  std::lock_guard lock(mu_);
  std::vector<ForgeComment> out;
  // In the order of posting. at() finds each one because comments are never removed.
  for (auto id : posted_) out.push_back(comments_.at(id));
  return out;
}

// Called with mu_ held. As Forgejo writes them: the issue's web address in
// issue_url, or for a pull request's comment in pull_request_url with
// issue_url empty.
std::string FakeForge::commentJson(const ForgeComment& c) const {
  const std::string repo = c.repo.empty() ? repo_ : c.repo;
  auto it = issues_.find(c.issue);
  // A number from another repository may equal one of ours, so the lookup counts only for our own
  // comments. Otherwise a foreign issue 7 would pass for a pull request because ours is one.
  const bool pull = c.repo.empty() && it != issues_.end() && it->second.pull;
  const std::string url =
      server_.url() + "/" + repo + (pull ? "/pulls/" : "/issues/") + std::to_string(c.issue);
  nlohmann::json j = {{"id", c.id},
                      {"body", c.body},
                      {"user", {{"login", c.user}}},
                      {"issue_url", pull ? "" : url},
                      {"pull_request_url", pull ? url : ""},
                      {"created_at", text::formatRFC3339(c.createdAt, true)},
                      {"updated_at", text::formatRFC3339(c.updatedAt, true)}};
  return j.dump();
}

Reply FakeForge::get(const RecordedRequest& r) {
  std::string_view rest = r.path;
  rest.remove_prefix(("/api/v1/repos/" + repo_ + "/").size());
  // Cuts head off rest only when it matches, so the branches below can try one head after another.
  auto part = [&](std::string_view head) {
    if (!rest.starts_with(head)) return false;
    rest.remove_prefix(head.size());
    return true;
  };
  // The comment routes have to be tried before "issues/", which is a prefix of both.
  if (rest == "issues/comments") {
    // Starts at the epoch, so a request without since is not narrowed to recent comments.
    Time since{};
    if (auto s = r.query("since"); !s.empty()) {
      auto t = text::parseRFC3339(s);
      if (!t) return json(422, {{"message", t.error().message()}});
      since = wholeSeconds(*t);
    }
    std::vector<ForgeComment> hits;
    std::vector<std::string> all;
    std::int64_t cap;
    bool endless;
    {
      std::lock_guard lock(mu_);
      // Counted only after since was accepted: a request answered with 422 neither shows in
      // listings() nor uses up an endless listing.
      ++listings_;
      cap = pageCap_;
      endless = endless_ > 0;
      if (endless) --endless_;
      for (const auto& [id, c] : comments_)
        if (c.repo.empty() && c.updatedAt >= since) hits.push_back(c);
      // hits arrives in ID order from the map, and the stable sort keeps that order among comments
      // made in the same second.
      std::stable_sort(hits.begin(), hits.end(), [](const ForgeComment& a, const ForgeComment& b) {
        return a.createdAt < b.createdAt;
      });
      for (const auto& c : hits) all.push_back(commentJson(c));
    }
    RecordedRequest asked = r;
    // Without its page parameter the request is answered with the first page, whatever page was
    // asked for.
    if (endless) asked.rawQuery = "limit=" + r.query("limit");
    Reply reply = forgejoListPage(asked, server_.url(), all, cap);
    if (endless) {
      std::int64_t page = std::max<std::int64_t>(number(r.query("page")), 1);
      // One item to a page and page + 1 items in all make a next page exist every time: asked for
      // page 3, the headers announce 4 items and link to page 4.
      reply.headers = forgejoPageHeaders(server_.url() + r.path, page, 1, page + 1);
    }
    return reply;
  }
  if (part("issues/comments/")) {
    // A malformed ID becomes 0, which no comment has, and so ends in 404.
    std::int64_t id = number(rest);
    std::optional<std::string> c;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      if (auto it = comments_.find(id); it != comments_.end()) c = commentJson(it->second);
      if (auto it = delays_.find(id); it != delays_.end()) delay = it->second;
    }
    if (!c) return notFound();
    // The delay travels with the reply and is waited out by the server after mu_ is released, so a
    // slow comment does not hold up other requests.
    return {200, std::move(*c), {}, delay};
  }
  if (part("issues/")) {
    std::int64_t n = number(rest);
    std::lock_guard lock(mu_);
    auto it = issues_.find(n);
    if (it == issues_.end()) return notFound();
    const Issue& i = it->second;
    nlohmann::json j = {{"number", n}, {"title", i.title}, {"state", i.state}};
    // Present only for a pull request; a plain issue has no such member.
    if (i.pull) j["pull_request"] = {{"merged", i.merged}};
    return json(200, j);
  }
  // Every name asked about gets write permission.
  if (part("collaborators/") && rest.ends_with("/permission"))
    return json(200, {{"permission", "write"}});
  ADD_FAILURE() << "fake forge: no such API: GET " << r.target();
  return notFound();
}

Reply FakeForge::post(const RecordedRequest& r) {
  std::string_view rest = r.path;
  rest.remove_prefix(("/api/v1/repos/" + repo_ + "/").size());
  if (rest.starts_with("issues/") && rest.ends_with("/comments")) {
    rest.remove_prefix(std::string_view("issues/").size());
    rest.remove_suffix(std::string_view("/comments").size());
    std::int64_t n = number(rest);
    // Parsing without exceptions turns bad JSON into a discarded value, which is no object and so
    // falls into the 422 below.
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (n == 0 || !doc.is_object() || !doc.contains("body") || !doc["body"].is_string())
      return json(422, {{"message", "bad comment"}});
    std::int64_t id = store(n, "tolvex-bot", doc["body"].get<std::string>(),
                            std::chrono::system_clock::now(), true);
    // Only now, since store() locks mu_ itself and would deadlock if it were already held.
    std::lock_guard lock(mu_);
    return {201, commentJson(comments_.at(id))};
  }
  ADD_FAILURE() << "fake forge: no such API: POST " << r.target();
  return notFound();
}

}  // namespace tolvex::testing
