#include "relay/webhook.hpp"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace tolvex::relay {

std::string hmacSha256Hex(std::string_view secret, std::string_view body) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, secret.size(), reinterpret_cast<const uint8_t*>(secret.data()));
  hmac_sha256_update(&ctx, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Status verifySignature(std::string_view secret, std::string_view body, const HeaderList& headers) {
  if (secret.empty()) return fail("no secret to check the signature with");
  std::string given;
  if (const std::string* v = findHeader(headers, "X-Forgejo-Signature")) {
    given = *v;
  } else if (const std::string* v = findHeader(headers, "X-Gitea-Signature")) {
    given = *v;
  } else if (const std::string* v = findHeader(headers, "X-Hub-Signature-256")) {
    given = *v;
    if (!given.starts_with("sha256=")) return fail("malformed X-Hub-Signature-256");
    given = given.substr(7);
  } else {
    return fail("missing signature");
  }
  std::string want = hmacSha256Hex(secret, body);
  given = text::toLower(text::trimSpace(given));
  // Compared in constant time over the expected length; a wrong length
  // tells nothing about the secret.
  if (given.size() != want.size() ||
      !memeql_sec(given.data(), want.data(), want.size())) {
    return fail("signature mismatch");
  }
  return {};
}

namespace {

using Json = nlohmann::json;

// The value at a path of object keys, or nullptr.
const Json* at(const Json& doc, std::initializer_list<const char*> path) {
  const Json* v = &doc;
  for (const char* k : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

std::string str(const Json& doc, std::initializer_list<const char*> path) {
  const Json* v = at(doc, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::int64_t num(const Json& doc, std::initializer_list<const char*> path) {
  const Json* v = at(doc, path);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

// Keys in the wakeup key table's order; empty strings and a zero issue left out.
std::string encodeEvent(const WakeupEvent& e, const std::string& title, const std::string& user,
                        const std::string& comment, const std::string& status,
                        const std::string& workflow, const std::string& runUrl) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = e.kind;
  j["repo"] = e.repo;
  if (e.issue != 0) j["issue"] = e.issue;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("title", title);
  put("user", user);
  put("comment", comment);
  put("branch", e.branch);
  put("status", status);
  put("workflow", workflow);
  put("run_url", runUrl);
  return toJson(j);
}

}  // namespace

Result<std::optional<WakeupEvent>> mapWebhook(std::string_view event, std::string_view type,
                                              std::string_view body) {
  bool comment = event == "issue_comment" || type == "pull_request_comment";
  bool pullRequest = !comment && event == "pull_request";
  bool run = event == "action_run_success" || event == "action_run_failure" ||
             event == "action_run_recover";
  if (!comment && !pullRequest && !run) return std::nullopt;
  auto doc = parseJson(std::string(body));
  if (!doc) return fail("invalid JSON: " + doc.error().message());
  if (!doc->is_object()) return fail("invalid JSON: not an object");
  const Json& d = *doc;
  WakeupEvent e;
  if (comment) {
    if (str(d, {"action"}) != "created") return std::nullopt;
    e.kind = "issue_comment";
    e.repo = str(d, {"repository", "full_name"});
    e.issue = num(d, {"issue", "number"});
    e.json = encodeEvent(e, str(d, {"issue", "title"}), str(d, {"comment", "user", "login"}),
                         str(d, {"comment", "body"}), "", "", "");
  } else if (pullRequest) {
    if (str(d, {"action"}) != "closed") return std::nullopt;
    e.kind = "pull_request_closed";
    e.repo = str(d, {"repository", "full_name"});
    e.issue = num(d, {"number"});
    if (e.issue == 0) e.issue = num(d, {"pull_request", "number"});
    const Json* merged = at(d, {"pull_request", "merged"});
    bool wasMerged = merged && merged->is_boolean() && merged->get<bool>();
    e.json = encodeEvent(e, str(d, {"pull_request", "title"}), "", "",
                         wasMerged ? "merged" : "closed", "", "");
  } else {
    e.kind = "action_run";
    e.repo = str(d, {"run", "repository", "full_name"});
    e.branch = str(d, {"run", "prettyref"});
    e.json = encodeEvent(e, str(d, {"run", "title"}), "", "", str(d, {"run", "status"}),
                         str(d, {"run", "workflow_id"}), str(d, {"run", "html_url"}));
  }
  if (e.repo.empty()) return fail("the payload names no repository");
  return e;
}

bool matches(const Registration& r, const WakeupEvent& e) {
  if (!text::equalFold(r.repo, e.repo)) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  if (r.issue != 0 && r.issue == e.issue) return true;
  return !r.branch.empty() && r.branch == e.branch;
}

}  // namespace tolvex::relay
