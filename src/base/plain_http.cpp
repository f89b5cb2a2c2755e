/*
 * Sends one HTTP/1.1 request over a plain TCP connection and returns the whole response. A URL is
 * first split into host, port and target; a separate check tells whether the direct route applies
 * to it, and the send step takes the split form. Sending connects, writes and reads in a chain of
 * callbacks that share one deadline and one failure text, all run on the calling thread before the
 * call returns. The connection serves that single request and is then shut down.
 */
#include "base/plain_http.hpp"

// Beast and Asio stay in this file and http_server.cpp.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/base64.hpp"
#include "base/strings.hpp"

namespace tolvex::plain_http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A variable that is set but empty counts as unset.
bool proxySet() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// Expects the host as parseUrl stores it, without brackets.
bool isLoopbackHost(std::string_view host) {
  return text::equalFold(host, "localhost") || host.starts_with("127.") || host == "::1";
}

// "connect: connection refused" rather than "Connection refused".
std::string reason(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !text::equalFold(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // The fragment goes first: it is not sent to a server, and a '/' inside it must not be taken for
  // the end of the authority.
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // Credentials in the URL are left to the full client.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Url u;
  u.hostPort = std::string(authority);
  std::string_view port;
  // Inside brackets the colons belong to the address, so a port is looked for only after the
  // closing one.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    // An IPv6 address without brackets is refused: "fe80::1" would leave ":1" as the port, which
    // fails the digit check below.
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = port.empty() ? "80" : std::string(port);
  for (char c : u.port)
    if (c < '0' || c > '9') return std::nullopt;
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.starts_with("?")) u.target.insert(0, "/");
  return u;
}

bool applies(std::string_view url) {
  auto u = parseUrl(url);
  return u && (isLoopbackHost(u->host) || !proxySet());
}

Result<HttpResponse> send(const HttpRequest& req, const Url& url) {
  net::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  // One fixed point in time for the whole exchange, so the lookup uses up part of it too. A
  // timeout of zero or less means no limit.
  auto deadline = req.timeout.count() > 0 ? std::chrono::steady_clock::now() + req.timeout
                                          : std::chrono::steady_clock::time_point::max();

  beast::error_code ec;
  tcp::resolver resolver(ioc);
  // Names are resolved synchronously (the resolver's asynchronous form runs
  // a thread of its own); literal addresses need no lookup.
  auto endpoints = resolver.resolve(url.host, url.port, tcp::resolver::numeric_service, ec);
  if (ec) return fail("dial tcp: lookup " + url.host + ": " + reason(ec));

  const std::string& m = req.method;
  // These methods announce a length even for an empty body, so the server sees Content-Length: 0.
  bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  http::request<http::string_body> out;
  out.method_string(m);
  out.target(url.target);
  out.version(11);
  out.set(http::field::host, url.hostPort);
  bool hasAccept = false;
  for (const auto& [name, value] : req.headers) {
    // insert keeps repeated names as separate headers, where set would replace the earlier one.
    out.insert(name, value);
    if (text::equalFold(name, "Accept")) hasAccept = true;
  }
  if (!hasAccept) out.set(http::field::accept, "*/*");
  // Replaces an Authorization header given in req.headers.
  if (req.basicAuth)
    out.set(http::field::authorization,
            "Basic " + text::base64(req.basicAuth->first + ":" + req.basicAuth->second));
  if (sendsBody) {
    out.body() = req.body;
    out.content_length(req.body.size());
  }

  HttpResponse resp;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's own default limit would make larger bodies fail.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD response may state a length but carries no body; without this the parser would wait for
  // bytes that never come.
  if (m == "HEAD") parser.skip(true);
  std::string failure;
  // A timeout reads the same whichever step it hits; other errors name their step.
  auto failWith = [&](std::string what, const beast::error_code& e) {
    if (e == beast::error::timeout) {
      failure = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    } else {
      failure = std::move(what) + reason(e);
    }
  };

  stream.expires_at(deadline);
  // The callbacks hold references to locals of this function, which is sound because run() below
  // returns only once the chain has ended. Each step sets the same deadline again, so none gets a
  // fresh allowance.
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint& ep) {
    if (e) return failWith("dial tcp " + url.hostPort + ": connect: ", e);
    stream.expires_at(deadline);
    http::async_write(stream, out, [&](beast::error_code e, std::size_t) {
      if (e) return failWith("write tcp: ", e);
      stream.expires_at(deadline);
      http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
        // The server closed the connection before the response began or before it was complete.
        if (e == http::error::end_of_stream || e == http::error::partial_message)
          return (void)(failure = "EOF");
        if (e) return failWith("read tcp: ", e);
      });
    });
  });
  // Afterwards either failure is filled or the parser holds a complete message.
  ioc.run();
  if (!failure.empty()) return fail(failure);
  auto& msg = parser.get();
  resp.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg)
    resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body = std::move(msg.body());
  // The response is already complete, so a peer that closed first is no error.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return resp;
}

}  // namespace tolvex::plain_http
