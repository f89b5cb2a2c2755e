#include "dispatcher/forge_reader.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json_fields.hpp"
#include "base/rfc3339.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"

namespace tolvex::dispatcher {
namespace {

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
  c.issue = numberFromUrl(f.str("issue_url"));
  if (c.issue == 0) c.issue = numberFromUrl(f.str("pull_request_url"));
  c.createdAt = timeOf(f.str("created_at"));
  c.updatedAt = timeOf(f.str("updated_at"));
  if (c.id == 0) return fail("the forge's comment has no id");
  return c;
}

}  // namespace

std::int64_t numberFromUrl(const std::string& url) {
  std::string_view s = url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view last = s.substr(slash + 1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || end != last.data() + last.size() || n <= 0) return 0;
  return n;
}

HttpForgeReader::HttpForgeReader(std::string baseUrl, std::string token, HttpClient& http)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), http_(&http) {}

Result<ForgeComment> HttpForgeReader::comment(const std::string& repo, std::int64_t id) {
  auto body = TRY(forge::forgejoGet(*http_, baseUrl_, forge::api::repoComment(repo, id), token_));
  auto doc = TRY(forge::decodeFirstJson(body));
  return decodeComment(doc);
}

Result<std::vector<ForgeComment>> HttpForgeReader::commentsSince(
    const std::string& repo, std::chrono::system_clock::time_point since, int page, int limit) {
  auto path = forge::api::repoCommentsSince(repo, text::formatRFC3339(since, true), page, limit);
  auto body = TRY(forge::forgejoGet(*http_, baseUrl_, path, token_));
  auto doc = TRY(forge::decodeFirstJson(body));
  if (!doc.is_array()) return fail("the forge's comment list is not an array");
  std::vector<ForgeComment> out;
  out.reserve(doc.size());
  for (const auto& item : doc) out.push_back(TRY(decodeComment(item)));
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
  i.isPull = pr != doc.end() && pr->is_object();
  i.merged = i.isPull && f.booleanAt({"pull_request", "merged"});
  return i;
}

}  // namespace tolvex::dispatcher
