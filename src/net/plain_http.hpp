#pragma once
// Plain http:// requests without libcurl: calls inside the cluster (relay,
// slots, loopback probes) then never load the TLS stack. Used by the real
// HttpClient for http:// URLs that no proxy applies to.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "net/http_client.hpp"

struct sockaddr;

namespace tolvex::plain_http {

struct Url {
  std::string host;      // without brackets
  std::string port;      // "80" when absent
  std::string hostPort;  // as written, for the Host header
  std::string target;    // path and query, "/" when absent
};

// nullopt unless an http:// URL this client can serve (no credentials in it).
std::optional<Url> parseUrl(std::string_view url);
// True when url is plain http:// and goes direct: to a loopback host, no
// proxy variable is set, or the caller wants no proxy.
bool applies(std::string_view url, bool noProxy = false);
// One request, no redirects followed; errors read like Go's, without the
// method and URL prefix. Connections are kept alive and reused per host, as
// browsers and libcurl do: a reused one that turns out closed before any
// reply byte is replaced by a new one once.
Result<HttpResponse> send(const HttpRequest& req, const Url& url);

using Deadline = std::chrono::steady_clock::time_point;
using AddressFilter = std::function<bool(std::string_view address)>;
// A new non-blocking connection to url's host, trying each of its addresses
// (those `allow` accepts, when given) until the deadline. Errors read
// "dial tcp HOST:PORT: connect: REASON".
Result<Fd> connect(const Url& url, Deadline deadline, const AddressFilter& allow = {});
// The reason given for an address the filter refused.
std::string notAllowed(std::string_view address);
// Whether allow accepts the address a (numeric text, as the filter sees it);
// if not, that text is left in *refused.
bool addressAllowed(const AddressFilter& allow, const sockaddr* a, unsigned len,
                    std::string* refused);
// Waits for one poll event on fd; false when the deadline passed first.
bool waitFor(int fd, short events, Deadline deadline);
// A system's error text as Go writes it: "connection refused" rather than
// "Connection refused".
std::string lowerFirst(std::string m);

// The same requests made on one event-loop thread of its own, so that many
// can be in flight without a thread each. Follows no redirects. Kept-alive
// connections are the loop's own.
class Loop {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;
  Loop();
  // Requests still in flight are abandoned: their done is not called.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // done runs on the loop's thread, never inside send().
  void send(const HttpRequest& req, Url url, Done done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::plain_http
