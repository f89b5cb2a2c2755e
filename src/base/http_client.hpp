#pragma once
// Outgoing HTTP(S). One interface; the real implementation loads libcurl on
// the first request so that commands that make none start fast. Honours
// SSL_CERT_FILE / SSL_CERT_DIR and the usual proxy variables.

#include <chrono>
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
};

struct HttpResponse {
  int status = 0;
  std::string body;
  HeaderList headers;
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

}  // namespace tolvex
