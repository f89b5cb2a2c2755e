#pragma once
// Plain http:// requests without libcurl: calls inside the cluster (relay,
// slots, loopback probes) then never load the TLS stack. Used by the real
// HttpClient for http:// URLs that no proxy applies to.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace tolvex::plain_http {

struct Url {
  std::string host;      // without brackets
  std::string port;      // "80" when absent
  std::string hostPort;  // as written, for the Host header
  std::string target;    // path and query, "/" when absent
};

// nullopt unless an http:// URL this client can serve (no credentials in it).
std::optional<Url> parseUrl(std::string_view url);
// True when url is plain http:// and goes direct: to a loopback host, or no
// proxy variable is set.
bool applies(std::string_view url);
// One request, no redirects followed; errors read like Go's, without the
// method and URL prefix.
Result<HttpResponse> send(const HttpRequest& req, const Url& url);

}  // namespace tolvex::plain_http
