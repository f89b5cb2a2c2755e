#pragma once
// Outgoing HTTP(S). One interface; the real implementation loads libcurl on
// the first request so that commands that make none start fast. Honours
// SSL_CERT_FILE / SSL_CERT_DIR and the usual proxy variables.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvex {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header with this name (case-insensitive), nullptr when absent.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order
  std::string body;    // sent when non-empty or when the method is POST/PUT/PATCH
  std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
  std::chrono::milliseconds timeout{0};                          // whole request; 0 = none
  bool followRedirects = true;                                   // false: a 3xx reply is the answer
  // When set, only addresses it accepts (numeric, e.g. "10.0.0.7") are
  // connected to, checked after each name lookup, and no proxy is used: a
  // name that resolved inside the allowed ranges once cannot lead elsewhere
  // later.
  std::function<bool(std::string_view address)> allowAddress;
  // When set, at most this much of the reply body is read: a longer one
  // keeps its status, loses the rest and comes back marked `cut`.
  std::size_t maxReplyBytes = 0;
  // When set, https peers are trusted only when this PEM file's CAs vouch
  // for them (in place of SSL_CERT_FILE, SSL_CERT_DIR and the system's).
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  HeaderList headers;
  // The body was longer than the request's maxReplyBytes: what is here is
  // at most its start (possibly nothing).
  bool cut = false;
  // First header with this name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (refused, time-out, TLS) is an error whose message
  // reads like `Post "URL": <reason>`; any HTTP status is a response.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The process-wide real client (thread-safe; each call is independent).
HttpClient& realHttpClient();

// Whether a failed send certainly never reached the peer: no connection was
// made, or the peer answered (any status). Otherwise (a reset, a time-out
// after connecting) the request may have arrived.
bool certainlyNotTaken(const Error& e);

// An absolute URL as libcurl's URL parser reads it (the library is loaded on
// first use); an error for text it refuses, such as a port that is not a
// number. The host keeps no brackets.
struct UrlParts {
  std::string scheme, user, password, host, port;
};
Result<UrlParts> parseUrlStrict(const std::string& url);

// Requests that return at once and report later, for a service that keeps
// many in flight. Follows no redirects: a 3xx reply is the answer.
class AsyncHttpClient {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;
  // Plain http:// requests share one event-loop thread; the rest (https,
  // proxied) go through `blocking` on up to `threads` threads. Given another
  // client than realHttpClient() (a test's), everything goes through it.
  AsyncHttpClient(HttpClient& blocking, int threads);
  // Waits for the requests on threads; abandons those on the event loop.
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;
  // done runs on one of the client's threads, never inside send().
  void send(HttpRequest req, Done done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex
