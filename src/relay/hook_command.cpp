// relay hook: creates or updates the repository webhook that feeds the relay.

#include "relay/hook_command.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "credentials/credentials.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "net/http_client.hpp"
#include "net/paging.hpp"

namespace tolvex::relay {
namespace {

constexpr int kHookPageSize = 50;
// Bounds the listing against a forge that always announces another page.
constexpr int kMaxHookPages = 100;

const char* const kEvents[] = {"issue_comment",      "pull_request",       "pull_request_comment",
                               "action_run_failure", "action_run_recover", "action_run_success"};

std::string hookBody(const HookOptions& o, const std::string& secret, bool create) {
  nlohmann::ordered_json config = {{"url", o.url}, {"content_type", "json"}};
  if (!secret.empty()) config["secret"] = secret;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (create) j["type"] = "forgejo";
  j["config"] = config;
  j["events"] = kEvents;
  j["active"] = true;
  if (create) j["branch_filter"] = "*";
  return toJson(j);
}

// The id of the hook that posts to url, or 0. The forge pages the list, so
// a hook beyond the first page would otherwise be created a second time.
Result<std::int64_t> findHook(HttpClient& http, const std::string& base, const std::string& hooks,
                              const std::string& token, const std::string& url) {
  std::set<std::int64_t> seen;
  std::size_t read = 0;
  for (int page = 1; page <= kMaxHookPages; ++page) {
    HeaderList headers;
    auto listed = forge::forgejoGet(
        http, base,
        hooks + "?page=" + std::to_string(page) + "&limit=" + std::to_string(kHookPageSize), token,
        &headers);
    if (!listed) return fail(wrap("listing webhooks", listed.error()));
    auto doc = forge::decodeFirstJson(*listed);
    if (!doc || !doc->is_array()) return fail("listing webhooks: the forge sent no list");
    bool fresh = false;
    read += doc->size();
    for (const auto& h : *doc) {
      auto hook = JsonFields::lenient(h);
      std::int64_t id = hook.i64("id");
      if (hook.strAt({"config", "url"}) == url && id != 0) return id;
      fresh |= seen.insert(id).second;
    }
    // The forge may cap pages below the size asked for: only its word ends
    // the list. A page of nothing new means it ignores the page parameter.
    if (!hasNextPage(headers, doc->size(), read) || !fresh) break;
  }
  return std::int64_t{0};
}

}  // namespace

Status runHook(const HookOptions& o, Env& env) {
  if (o.repo.empty()) return fail("--repo is required");
  if (o.url.empty()) return fail("--url is required");
  if (!o.url.starts_with("https://") && !o.url.starts_with("http://"))
    return fail("--url must be an http:// or https:// URL");
  std::string secret = o.secret.empty() ? env.getOr("TOLVEX_RELAY_SECRET") : o.secret;
  if (secret.empty()) return fail("a webhook secret is required: --secret or TOLVEX_RELAY_SECRET");
  auto token = TRY(credentials::resolveToken(env, o.host));
  std::string base = forge::baseUrlForHost(o.host);
  std::string hooks = "repos/" + forge::api::repoPath(o.repo) + "/hooks";

  auto existing = TRY(findHook(*env.http, base, hooks, token, o.url));
  auto reply =
      TRY(existing ? forge::forgejoPatch(*env.http, base, hooks + "/" + std::to_string(existing),
                                         token, hookBody(o, secret, false))
                   : forge::forgejoPost(*env.http, base, hooks, token, hookBody(o, secret, true)));
  if (reply.status >= 300) return fail(forge::forgeError(reply.status, reply.body));
  std::int64_t id = existing;
  if (!existing) {
    auto made = forge::decodeFirstJson(reply.body);
    if (made) id = JsonFields::lenient(*made).i64("id");
  }
  *env.out << (existing ? "updated" : "created") << " webhook " << id << " on " << o.repo << ": "
           << o.url << "\n";
  return {};
}

}  // namespace tolvex::relay
