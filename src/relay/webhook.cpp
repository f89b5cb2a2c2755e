/*
 * Checks that a webhook body was signed with the shared secret, turns the body into a compact
 * wakeup event, and decides whether a registration wants that event. The mapping picks one of
 * three shapes from the event headers, checks the JSON types of the members that shape reads, then
 * fills the event and encodes its JSON. Matching works on the event's own fields rather than on
 * that JSON. The functions share no state, and the mapping does not check the signature, so a
 * caller has to do that first, on the same raw bytes.
 */
#include "relay/webhook.hpp"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_fields.hpp"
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
    // High nibble first: byte 0x5b becomes "5b", and the 32-byte digest becomes 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Status verifySignature(std::string_view secret, std::string_view body, const HeaderList& headers) {
  // HMAC accepts an empty key, and anyone can compute that result, so a match would prove nothing.
  if (secret.empty()) return fail("no secret to check the signature with");
  std::string given;
  // The first header found decides alone. A wrong value here is not rescued by a good one in a
  // later header.
  if (const std::string* v = findHeader(headers, "X-Forgejo-Signature")) {
    given = *v;
  } else if (const std::string* v = findHeader(headers, "X-Gitea-Signature")) {
    given = *v;
  } else if (const std::string* v = findHeader(headers, "X-Hub-Signature-256")) {
    given = *v;
    if (!given.starts_with("sha256=")) return fail("malformed X-Hub-Signature-256");
    // 7 is the length of "sha256=", leaving the bare hex that the other two headers carry.
    given = given.substr(7);
  } else {
    return fail("missing signature");
  }
  std::string want = hmacSha256Hex(secret, body);
  given = text::toLower(text::trimSpace(given));
  // Compared in constant time over the expected length; a wrong length
  // tells nothing about the secret.
  if (given.size() != want.size() || !memeql_sec(given.data(), want.data(), want.size())) {
    return fail("signature mismatch");
  }
  return {};
}

namespace {

// Keys in the wakeup key table's order, comment_id last (readers that do not
// know it skip it); empty strings and zero numbers left out.
std::string encodeEvent(const WakeupEvent& e, const std::string& title, const std::string& user,
                        const std::string& comment, const std::string& status,
                        const std::string& workflow, const std::string& runUrl) {
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys, so the
  // order of the statements below is the order of the output.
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
  if (e.commentId != 0) j["comment_id"] = e.commentId;
  return toJson(j);
}

// "<kind>:<repo>:<object>", the repository folded as matching folds it.
std::string contentKey(const WakeupEvent& e, const std::string& object) {
  return e.kind + ":" + text::toLower(e.repo) + ":" + object;
}

enum class Kind { kString, kInteger, kBool };
// One member to check: the keys leading to it from the root, and the type it must have. The path
// is a view of a temporary array, so a Field must not outlive the call expression that builds it.
struct Field {
  std::initializer_list<const char*> path;
  Kind kind;
};

// A mapped member present with another type than the forge sends is a
// payload that is not what it claims to be: refused rather than read as
// empty (an issue number read as 0 would reach every repository-wide
// registration).
Status checkTypes(const nlohmann::json& doc, std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    const nlohmann::json* v = &doc;
    std::string name;
    // Walks down one key at a time, collecting the dotted name for the error text. A missing key
    // or a null on the way ends the walk and counts as absent, which is allowed. With {"issue": 5}
    // the path issue, number fails with "issue is not an object"; with {"issue": {"number": "42"}}
    // it fails with "issue.number is not an integer".
    for (const char* key : f.path) {
      if (v->is_null()) {
        v = nullptr;
        break;
      }
      if (!v->is_object()) return fail("invalid payload: " + name + " is not an object");
      auto it = v->find(key);
      if (it == v->end()) {
        v = nullptr;
        break;
      }
      v = &*it;
      name += (name.empty() ? "" : ".") + std::string(key);
    }
    if (!v || v->is_null() || name.empty()) continue;
    bool ok = f.kind == Kind::kString    ? v->is_string()
              : f.kind == Kind::kInteger ? v->is_number_integer()
                                         : v->is_boolean();
    if (!ok)
      return fail("invalid payload: " + name + " is not " +
                  (f.kind == Kind::kString    ? "a string"
                   : f.kind == Kind::kInteger ? "an integer"
                                              : "a boolean"));
  }
  return {};
}

}  // namespace

Result<std::optional<WakeupEvent>> mapWebhook(std::string_view event, std::string_view type,
                                              std::string_view body) {
  // Decided before pullRequest, so a webhook whose type is pull_request_comment is mapped as a
  // comment even if its event is pull_request.
  bool comment = event == "issue_comment" || type == "pull_request_comment";
  bool pullRequest = !comment && event == "pull_request";
  bool run = event == "action_run_success" || event == "action_run_failure" ||
             event == "action_run_recover";
  // Leaves before parsing, so an event of another kind is ignored whatever its body holds.
  if (!comment && !pullRequest && !run) return std::nullopt;
  auto doc = parseJson(std::string(body));
  if (!doc) return fail("invalid JSON: " + doc.error().message());
  if (!doc->is_object()) return fail("invalid JSON: not an object");
  using K = Kind;
  if (comment) {
    // Runs before the action is looked at, so an edited comment with a mistyped member is an error
    // and not an ignored event.
    TRY(checkTypes(*doc, {{{"action"}, K::kString},
                          {{"repository", "full_name"}, K::kString},
                          {{"issue", "number"}, K::kInteger},
                          {{"issue", "title"}, K::kString},
                          {{"comment", "id"}, K::kInteger},
                          {{"comment", "body"}, K::kString},
                          {{"comment", "user", "login"}, K::kString}}));
  } else if (pullRequest) {
    TRY(checkTypes(*doc, {{{"action"}, K::kString},
                          {{"repository", "full_name"}, K::kString},
                          {{"number"}, K::kInteger},
                          {{"pull_request", "number"}, K::kInteger},
                          {{"pull_request", "title"}, K::kString},
                          {{"pull_request", "merged"}, K::kBool}}));
  } else {
    // Runs carry their repository inside "run", unlike the other two shapes.
    TRY(checkTypes(*doc, {{{"run", "repository", "full_name"}, K::kString},
                          {{"run", "prettyref"}, K::kString},
                          {{"run", "status"}, K::kString},
                          {{"run", "id"}, K::kInteger},
                          {{"run", "title"}, K::kString},
                          {{"run", "workflow_id"}, K::kString},
                          {{"run", "html_url"}, K::kString}}));
  }
  // The types are checked; what is missing reads as empty.
  auto d = JsonFields::lenient(*doc);
  WakeupEvent e;
  if (comment) {
    if (d.strAt({"action"}) != "created") return std::nullopt;
    e.kind = "issue_comment";
    e.repo = d.strAt({"repository", "full_name"});
    e.issue = d.i64At({"issue", "number"});
    // A negative ID becomes 0, the value for none, and so reaches neither the content key nor the
    // JSON.
    e.commentId = std::max<std::int64_t>(d.i64At({"comment", "id"}), 0);
    // A comment is created once: another webhook with its ID is a replay.
    if (e.commentId != 0) e.contentKey = contentKey(e, std::to_string(e.commentId));
    // Encoded last, because encodeEvent reads the kind, repository, issue and comment ID from e.
    e.json = encodeEvent(e, d.strAt({"issue", "title"}), d.strAt({"comment", "user", "login"}),
                         d.strAt({"comment", "body"}), "", "", "");
  } else if (pullRequest) {
    if (d.strAt({"action"}) != "closed") return std::nullopt;
    e.kind = "pull_request_closed";
    e.repo = d.strAt({"repository", "full_name"});
    e.issue = d.i64At({"number"});
    // The top-level number is preferred; the nested one serves when that is missing, null or 0.
    if (e.issue == 0) e.issue = d.i64At({"pull_request", "number"});
    bool wasMerged = d.booleanAt({"pull_request", "merged"});
    const char* outcome = wasMerged ? "merged" : "closed";
    // The outcome is part of the key, so pull request 17 closed unmerged and later merged gives
    // two keys, ending in "17:closed" and "17:merged".
    if (e.issue > 0) e.contentKey = contentKey(e, std::to_string(e.issue) + ":" + outcome);
    e.json = encodeEvent(e, d.strAt({"pull_request", "title"}), "", "", outcome, "", "");
  } else {
    // The three run events share this kind and differ by status. The issue stays 0, so a run
    // reaches registrations by wildcard or branch.
    e.kind = "action_run";
    e.repo = d.strAt({"run", "repository", "full_name"});
    e.branch = d.strAt({"run", "prettyref"});
    std::string status = d.strAt({"run", "status"});
    // With the status in the key, run 88 reported as failure and later as success counts as two
    // events.
    if (std::int64_t id = d.i64At({"run", "id"}); id > 0)
      e.contentKey = contentKey(e, std::to_string(id) + ":" + status);
    e.json = encodeEvent(e, d.strAt({"run", "title"}), "", "", status,
                         d.strAt({"run", "workflow_id"}), d.strAt({"run", "html_url"}));
  }
  // Matching starts from the repository, so an event without one could not be routed. Ignored
  // actions have already returned and do not get this error.
  if (e.repo.empty()) return fail("the payload names no repository");
  return e;
}

bool matches(const Registration& r, const WakeupEvent& e) {
  if (!text::equalFold(r.repo, e.repo)) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  // The test for 0 matters: a run has issue 0, and without it a registration for another branch,
  // whose issue is also 0, would match every run in the repository.
  if (r.issue != 0 && r.issue == e.issue) return true;
  // Likewise for the branch: a comment event has an empty one, which must not equal the empty
  // branch of a registration for another issue.
  return !r.branch.empty() && r.branch == e.branch;
}

}  // namespace tolvex::relay
