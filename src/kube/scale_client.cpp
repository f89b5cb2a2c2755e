/*
 * Reads and patches a StatefulSet's scale over HTTP and decodes either reply into a Scale. Both
 * public calls go through send, which builds the request once, adds a freshly read token for each
 * attempt, then checks the reply in order: cut short, status, JSON, fields. Failures carry the
 * method and URL as a prefix.
 */
#include "kube/scale_client.hpp"

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "net/http_client.hpp"

namespace tolvex::kube {
namespace {

// The message of a Status reply, else the body itself (bounded: it ends up
// in a log line).
std::string replyMessage(const std::string& body) {
  // JSON without a usable message falls through to the raw text. A body of 250 bytes becomes its
  // first 200 plus "...".
  if (auto doc = parseFirstJson(body); doc && doc->is_object()) {
    auto f = JsonFields::lenient(*doc);
    if (std::string m = f.str("message"); !m.empty()) return m;
  }
  std::string text = text::trimSpace(body);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text.empty() ? "(no message)" : text;
}

Result<Scale> decodeScale(const nlohmann::json& doc) {
  JsonFields f(doc, "Scale");
  Scale s{f.i64At({"spec", "replicas"}), f.i64At({"status", "replicas"})};
  // Problems met while reading the two fields surface here, so this must come before s is
  // returned.
  TRY(f.status());
  return s;
}

}  // namespace

ScaleClient::ScaleClient(InCluster cluster, HttpClient& http, std::chrono::milliseconds timeout)
    : cluster_(std::move(cluster)), http_(&http), timeout_(timeout) {}

std::string ScaleClient::scaleUrl(const std::string& statefulSet) const {
  return cluster_.apiUrl + "/apis/apps/v1/namespaces/" + text::pathEscape(cluster_.ns) +
         "/statefulsets/" + text::pathEscape(statefulSet) + "/scale";
}

Result<Scale> ScaleClient::getScale(const std::string& statefulSet) {
  return send("GET", statefulSet, "");
}

Result<Scale> ScaleClient::patchReplicas(const std::string& statefulSet, std::int64_t replicas) {
  return send("PATCH", statefulSet, "{\"spec\":{\"replicas\":" + std::to_string(replicas) + "}}");
}

Result<Scale> ScaleClient::send(const std::string& method, const std::string& statefulSet,
                                std::string body) {
  HttpRequest req;
  req.method = method;
  req.url = scaleUrl(statefulSet);
  req.body = std::move(body);
  req.timeout = timeout_;
  req.caFile = cluster_.caFile;
  // A redirect comes back as its 3xx status and is reported as an error below.
  req.followRedirects = false;
  req.maxReplyBytes = kMaxReplyBytes;
  const std::string what = "kubernetes: " + method + " " + req.url;
  HttpResponse resp;
  // A 401 may be a token rotated just after it was read: one more try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = readToken(cluster_.tokenFile);
    if (!token) return failWrap(what, token.error());
    // Assigning the whole list replaces the old token and keeps Content-Type from being added
    // twice on the second attempt.
    req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    if (method == "PATCH") req.headers.emplace_back("Content-Type", "application/merge-patch+json");
    auto sent = http_->send(req);
    if (!sent) return failWrap(what, sent.error());
    resp = std::move(*sent);
    // A second 401 also leaves the loop and is reported by the status check below.
    if (resp.status != 401) break;
  }
  // Checked before the status and the parsing, so a truncated body is neither quoted nor decoded.
  if (resp.cut)
    return fail(
        Error(what + ": the reply is larger than " + std::to_string(kMaxReplyBytes >> 10) + " KiB")
            .setHttpStatus(resp.status));
  if (resp.status < 200 || resp.status >= 300)
    return fail(
        Error(what + ": HTTP " + std::to_string(resp.status) + ": " + replyMessage(resp.body))
            .setHttpStatus(resp.status));
  auto doc = parseJson(resp.body);
  if (!doc) return failWrap(what, doc.error());
  auto scale = decodeScale(*doc);
  if (!scale) return failWrap(what, scale.error());
  return *scale;
}

}  // namespace tolvex::kube
