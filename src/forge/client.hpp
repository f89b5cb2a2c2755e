#pragma once
// Access to the Forgejo REST API (v1): the shared request helpers of the forge
// commands and the CI client. Every request carries "Authorization: token
// <token>" and "Accept: application/json" (plus "Content-Type:
// application/json" when it has a body).

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tolvex::forge {

// Whole-request time-out of forgejoGet, forgejoPost and forgejoPatch.
inline constexpr std::chrono::seconds kHelperTimeout{15};
// Bound for the requests that otherwise set none (the CI client, comments and
// issues): generous, but a hung forge cannot hold an agent for ever.
inline constexpr std::chrono::seconds kSlowRequestTimeout{120};

// The most of a reply read from the forge. A longer one is an error, never
// a cut body: a forge (or whatever answers in its place) cannot make a
// client hold more.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

// "<base>/api/v1/<path>": trailing "/" of the base removed, one leading "/"
// of the path removed (a second one stays).
std::string apiUrl(std::string_view baseUrl, std::string_view apiPath);
// "https://<host>"; a host given as "http(s)://..." keeps its scheme. Trailing
// "/" characters are dropped.
std::string baseUrlForHost(std::string_view host);

// The forge error text: "Forgejo returned HTTP %d: %s" with the body trimmed.
// Carries the status (Error::httpStatus()).
Error forgeError(int status, std::string_view body);

// Headers of every forge request; withBody adds Content-Type.
HeaderList forgeHeaders(const std::string& token, bool withBody);

// A request of method to url with the headers; sends nothing. Fails when the
// URL is not an absolute http(s) URL.
Result<HttpRequest> newForgeRequest(std::string_view method, const std::string& url,
                                    const std::string& token, std::string body);
Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                   std::string body);
// Sends a request to the forge, its reply read up to kMaxReplyBytes; a
// longer reply fails with "<METHOD> <url>: the forge's reply is larger than
// 4 MiB", carrying the reply's status. Every forge request goes
// through here.
Result<HttpResponse> sendToForge(HttpClient& http, HttpRequest req);
// Builds the request and sends it with sendToForge, bounded by timeout; any
// status comes back.
Result<HttpResponse> sendForgeRequest(HttpClient& http, std::string_view method,
                                      const std::string& url, const std::string& token,
                                      std::string body, std::chrono::milliseconds timeout);

// Reply of forgejoPost / forgejoPatch: any status; the caller judges it.
struct ForgeReply {
  std::string body;
  int status = 0;
};

// GET <base>/api/v1/<path>, 15 s. Below 300: the body (and the reply's
// headers in *headers when given, for paging); otherwise forgeError.
Result<std::string> forgejoGet(HttpClient& http, std::string_view baseUrl, std::string_view apiPath,
                               const std::string& token, HeaderList* headers = nullptr);
// POST / PATCH with a JSON body, 15 s. Fails only on building or transport.
Result<ForgeReply> forgejoPost(HttpClient& http, std::string_view baseUrl, std::string_view apiPath,
                               const std::string& token, std::string body);
Result<ForgeReply> forgejoPatch(HttpClient& http, std::string_view baseUrl,
                                std::string_view apiPath, const std::string& token,
                                std::string body);

// Decodes the first JSON value of text; anything after it is ignored. The
// error is the decoder's.
Result<nlohmann::json> decodeFirstJson(const std::string& text);

// The client of the CI commands, bound to one host, repository and token.
class ForgejoClient {
 public:
  ForgejoClient(std::string host, std::string repo, std::string token, HttpClient& http,
                std::chrono::milliseconds timeout = kSlowRequestTimeout);

  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }
  const std::string& token() const { return token_; }
  HttpClient& http() const { return *http_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // GET https://<host>/api/v1/<path>. Below 400 the first JSON value of the
  // reply lands in *dest (the decoder's error otherwise); from 400 on fails
  // with "HTTP %d: %s" and the body exactly as received. The reply's
  // headers land in *headers when given (for paging).
  Status get(std::string_view apiPath, nlohmann::json* dest, HeaderList* headers = nullptr) const;
  // POST of a JSON body; fails from 400 on as get does.
  Status post(std::string_view apiPath, std::string body) const;

 private:
  Result<HttpResponse> send(std::string_view method, std::string_view apiPath,
                            std::string body) const;
  std::string host_;
  std::string repo_;
  std::string token_;
  HttpClient* http_;
  std::chrono::milliseconds timeout_;
};

using forgejoClient = ForgejoClient;

}  // namespace tolvex::forge
