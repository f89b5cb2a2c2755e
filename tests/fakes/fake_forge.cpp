#include "fakes/fake_forge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/rfc3339.hpp"

namespace tolvex::testing {
namespace {

using Time = std::chrono::system_clock::time_point;

Time wholeSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A positive decimal number, or 0.
std::int64_t number(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n > 0 ? n : 0;
}

Reply json(int status, const nlohmann::json& body) { return {status, body.dump()}; }

Reply notFound() { return json(404, {{"message", "The target couldn't be found."}}); }

}  // namespace

FakeForge::FakeForge(std::string repo) : repo_(std::move(repo)) {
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

std::int64_t FakeForge::store(std::int64_t issue, const std::string& user, const std::string& body,
                              Time at, bool viaApi) {
  std::lock_guard lock(mu_);
  if (!issues_.contains(issue)) issues_[issue].title = "Issue " + std::to_string(issue);
  std::int64_t id = nextId_++;
  comments_[id] = {id, issue, user, body, wholeSeconds(at), wholeSeconds(at)};
  if (viaApi) posted_.push_back(id);
  return id;
}

void FakeForge::addPullRequest(std::int64_t number, const std::string& title) {
  std::lock_guard lock(mu_);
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
  for (auto id : posted_) out.push_back(comments_.at(id));
  return out;
}

std::string FakeForge::commentJson(const ForgeComment& c) const {
  const std::string issueUrl =
      server_.url() + "/api/v1/repos/" + repo_ + "/issues/" + std::to_string(c.issue);
  nlohmann::json j = {{"id", c.id},
                      {"body", c.body},
                      {"user", {{"login", c.user}}},
                      {"issue_url", issueUrl},
                      {"created_at", text::formatRFC3339(c.createdAt, true)},
                      {"updated_at", text::formatRFC3339(c.updatedAt, true)}};
  return j.dump();
}

Reply FakeForge::get(const RecordedRequest& r) {
  std::string_view rest = r.path;
  rest.remove_prefix(("/api/v1/repos/" + repo_ + "/").size());
  auto part = [&](std::string_view head) {
    if (!rest.starts_with(head)) return false;
    rest.remove_prefix(head.size());
    return true;
  };
  if (rest == "issues/comments") {
    Time since{};
    if (auto s = r.query("since"); !s.empty()) {
      auto t = text::parseRFC3339(s);
      if (!t) return json(422, {{"message", t.error().message()}});
      since = wholeSeconds(*t);
    }
    std::int64_t page = std::max<std::int64_t>(number(r.query("page")), 1);
    std::int64_t limit = number(r.query("limit"));
    if (limit == 0) limit = 30;
    std::vector<ForgeComment> hits;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, c] : comments_)
        if (c.updatedAt >= since) hits.push_back(c);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const ForgeComment& a, const ForgeComment& b) {
      return a.createdAt < b.createdAt;
    });
    std::string body = "[";
    for (std::size_t i = static_cast<std::size_t>((page - 1) * limit);
         i < hits.size() && i < static_cast<std::size_t>(page * limit); ++i) {
      if (body.size() > 1) body += ",";
      body += commentJson(hits[i]);
    }
    return {200, body + "]"};
  }
  if (part("issues/comments/")) {
    std::int64_t id = number(rest);
    std::optional<ForgeComment> c;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      if (auto it = comments_.find(id); it != comments_.end()) c = it->second;
      if (auto it = delays_.find(id); it != delays_.end()) delay = it->second;
    }
    if (!c) return notFound();
    return {200, commentJson(*c), {}, delay};
  }
  if (part("issues/")) {
    std::int64_t n = number(rest);
    std::lock_guard lock(mu_);
    auto it = issues_.find(n);
    if (it == issues_.end()) return notFound();
    const Issue& i = it->second;
    nlohmann::json j = {{"number", n}, {"title", i.title}, {"state", i.state}};
    if (i.pull) j["pull_request"] = {{"merged", i.merged}};
    return json(200, j);
  }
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
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (n == 0 || !doc.is_object() || !doc.contains("body") || !doc["body"].is_string())
      return json(422, {{"message", "bad comment"}});
    std::int64_t id = store(n, "tolvex-bot", doc["body"].get<std::string>(),
                            std::chrono::system_clock::now(), true);
    std::lock_guard lock(mu_);
    return {201, commentJson(comments_.at(id))};
  }
  ADD_FAILURE() << "fake forge: no such API: POST " << r.target();
  return notFound();
}

}  // namespace tolvex::testing
