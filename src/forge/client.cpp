/*
 * Builds requests for the forge's REST API, sends them and turns the replies into values or
 * errors. The free helpers and ForgejoClient share one path: sendForgeRequest has the URL checked
 * and the headers set, then sendToForge sends the request and enforces the reply limit. Judging
 * the status is left to the layer above: forgejoGet fails from 300, ForgejoClient fails from 400,
 * and the POST and PATCH helpers hand back whatever status arrived. Transport failures pass up
 * through TRY without being reworded.
 */
#include "forge/client.hpp"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"

namespace tolvex::forge {

std::string apiUrl(std::string_view baseUrl, std::string_view apiPath) {
  if (!apiPath.empty() && apiPath.front() == '/') apiPath.remove_prefix(1);
  return text::trimBaseUrl(baseUrl) + "/api/v1/" + std::string(apiPath);
}

std::string baseUrlForHost(std::string_view host) {
  // A host given with its scheme keeps it (a forge on plain http, a port).
  if (host.starts_with("https://") || host.starts_with("http://")) return text::trimBaseUrl(host);
  return text::trimBaseUrl("https://" + std::string(host));
}

// The status is stored beside the text so that callers can branch on httpStatus() without parsing
// the message.
Error forgeError(int status, std::string_view body) {
  Error e("Forgejo returned HTTP " + std::to_string(status) + ": " + text::trimSpace(body));
  e.setHttpStatus(status);
  return e;
}

HeaderList forgeHeaders(const std::string& token, bool withBody) {
  HeaderList h{{"Authorization", "token " + token}};
  if (withBody) h.emplace_back("Content-Type", "application/json");
  h.emplace_back("Accept", "application/json");
  return h;
}

namespace {

// The URL must at least name a scheme and a host; anything finer is the
// transport's to judge.
Status checkUrl(const std::string& url) {
  // A position of 0 means text such as "://host", where the separator is present but the scheme is
  // empty.
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0)
    return fail("parse " + text::quote(url) + ": missing protocol scheme");
  if (sep + 3 >= url.size() || url[sep + 3] == '/')
    return fail("parse " + text::quote(url) + ": missing host");
  // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
  // 0x20 and be refused as control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("parse " + text::quote(url) + ": invalid control character in URL");
  return {};
}

Result<ForgeReply> sendWithBody(HttpClient& http, const std::string& method,
                                std::string_view baseUrl, std::string_view apiPath,
                                const std::string& token, std::string body) {
  auto resp = TRY(sendForgeRequest(http, method, apiUrl(baseUrl, apiPath), token, std::move(body),
                                   kHelperTimeout));
  return ForgeReply{std::move(resp.body), resp.status};
}

}  // namespace

Result<HttpRequest> newForgeRequest(std::string_view method, const std::string& url,
                                    const std::string& token, std::string body) {
  TRY(checkUrl(url));
  HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  // Content-Type depends on the method, not on the body: a POST with an empty body still carries
  // it.
  req.headers = forgeHeaders(token, method != "GET");
  req.body = std::move(body);
  return req;
}

Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                   std::string body) {
  return newForgeRequest("POST", url, token, std::move(body));
}

Result<HttpResponse> sendToForge(HttpClient& http, HttpRequest req) {
  // Overwrites whatever limit the caller put in the request, so the bound holds for each request
  // sent this way. The time-out is left as the caller set it.
  req.maxReplyBytes = kMaxReplyBytes;
  auto resp = TRY(http.send(req));
  // A client that reads past the bound is held to it all the same.
  if (resp.cut || resp.body.size() > kMaxReplyBytes) {
    // The comparison above is strict, so a body of exactly 4194304 bytes passes. Shifting the
    // limit right by 20 turns it back into the 4 of the message.
    return fail(Error(req.method + " " + req.url + ": the forge's reply is larger than " +
                      std::to_string(kMaxReplyBytes >> 20) + " MiB")
                    .setHttpStatus(resp.status));
  }
  return resp;
}

Result<HttpResponse> sendForgeRequest(HttpClient& http, std::string_view method,
                                      const std::string& url, const std::string& token,
                                      std::string body, std::chrono::milliseconds timeout) {
  auto req = TRY(newForgeRequest(method, url, token, std::move(body)));
  // Set here because newForgeRequest leaves the time-out alone; code that builds a request itself
  // and calls sendToForge must choose its own.
  req.timeout = timeout;
  return sendToForge(http, std::move(req));
}

Result<std::string> forgejoGet(HttpClient& http, std::string_view baseUrl, std::string_view apiPath,
                               const std::string& token, HeaderList* headers) {
  auto resp =
      TRY(sendForgeRequest(http, "GET", apiUrl(baseUrl, apiPath), token, "", kHelperTimeout));
  // Redirect statuses count as failures here, unlike in ForgejoClient. On this path *headers stays
  // untouched.
  if (resp.status >= 300) return fail(forgeError(resp.status, resp.body));
  if (headers) *headers = std::move(resp.headers);
  return std::move(resp.body);
}

Result<ForgeReply> forgejoPost(HttpClient& http, std::string_view baseUrl, std::string_view apiPath,
                               const std::string& token, std::string body) {
  return sendWithBody(http, "POST", baseUrl, apiPath, token, std::move(body));
}

Result<ForgeReply> forgejoPatch(HttpClient& http, std::string_view baseUrl,
                                std::string_view apiPath, const std::string& token,
                                std::string body) {
  return sendWithBody(http, "PATCH", baseUrl, apiPath, token, std::move(body));
}

// For `{"a":1} trailing junk` the strict parse fails, the stream read stops after the closing
// brace and {"a":1} is returned. For "not json" both attempts fail and the first error is
// reported.
Result<nlohmann::json> decodeFirstJson(const std::string& body) {
  auto whole = parseJson(body);
  if (whole) return whole;
  // Only the first value counts: retry without the strict end-of-input check,
  // keeping the whole-text error for replies that hold no value at all.
  nlohmann::json first;
  std::istringstream in(body);
  try {
    in >> first;
    return first;
  } catch (const nlohmann::json::exception&) {
    return whole;
  }
}

// Only the address of http is kept, so the HTTP client must outlive this object.
ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token,
                             HttpClient& http, std::chrono::milliseconds timeout)
    : host_(std::move(host)),
      repo_(std::move(repo)),
      token_(std::move(token)),
      http_(&http),
      timeout_(timeout) {}

Result<HttpResponse> ForgejoClient::send(std::string_view method, std::string_view apiPath,
                                         std::string body) const {
  auto resp = TRY(sendForgeRequest(*http_, method, apiUrl(baseUrlForHost(host_), apiPath), token_,
                                   std::move(body), timeout_));
  if (resp.status >= 400) {
    // The body is not trimmed, unlike in forgeError, so a newline at its end shows up in the
    // message.
    Error e("HTTP " + std::to_string(resp.status) + ": " + resp.body);
    e.setHttpStatus(resp.status);
    return fail(std::move(e));
  }
  return resp;
}

Status ForgejoClient::get(std::string_view apiPath, nlohmann::json* dest,
                          HeaderList* headers) const {
  // *dest and *headers are assigned after the send and the decode have succeeded; on failure both
  // keep their earlier contents.
  auto resp = TRY(send("GET", apiPath, ""));
  *dest = TRY(decodeFirstJson(resp.body));
  if (headers) *headers = std::move(resp.headers);
  return {};
}

// The reply's body is discarded without decoding, so an empty 204 reply is a success.
Status ForgejoClient::post(std::string_view apiPath, std::string body) const {
  TRY(send("POST", apiPath, std::move(body)));
  return {};
}

}  // namespace tolvex::forge
