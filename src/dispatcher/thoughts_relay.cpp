// Relayed slot streams: one plain-http GET whose reply body is passed on as
// it arrives. The socket is read without blocking whenever the server pulls,
// so an open relay holds no thread while its slot is quiet.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/quote.hpp"
#include "dispatcher/dashboard.hpp"
#include "net/http_server.hpp"
#include "net/plain_http.hpp"

namespace tolvex::dispatcher {
namespace {

namespace http = boost::beast::http;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 << 10;

using plain_http::waitFor;

class RelaySource final : public StreamSource {
 public:
  RelaySource(Fd fd, std::chrono::milliseconds poll) : fd_(std::move(fd)), poll_(poll) {
    // A stream has no natural size. (Not boost::none: some Boost releases
    // compare a Content-Length against it as if it were zero.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_.eager(true);
  }

  // Sends the request and reads until the head of the reply is in.
  Status begin(const plain_http::Url& url, const std::string& token, Steady::time_point deadline) {
    std::string req = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.hostPort +
                      "\r\nAccept: text/event-stream\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "Connection: close\r\n\r\n";
    std::string_view left = req;
    while (!left.empty()) {
      ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd_.get(), POLLOUT, deadline)) return fail("sending the request: timed out");
      } else if (n < 0 && errno != EINTR) {
        return fail(std::string("sending the request: ") + std::strerror(errno));
      }
    }
    while (!parser_.is_header_done()) {
      if (!waitFor(fd_.get(), POLLIN, deadline)) return fail("no reply: timed out");
      auto got = TRY(receive(kReadChunk));
      if (got == 0) return fail("the connection closed before the reply");
    }
    int status = static_cast<int>(parser_.get().result_int());
    if (status != 200) return fail("answered HTTP " + std::to_string(status));
    return {};
  }

  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override {
    takeBody(out);
    if (ended_ || parser_.is_done()) return std::nullopt;
    while (out.size() < room) {
      auto got = receive(std::min(kReadChunk, room - out.size()));
      if (!got) {
        takeBody(out);
        return std::nullopt;
      }
      if (*got == 0 && ended_) {
        takeBody(out);
        return std::nullopt;
      }
      takeBody(out);
      if (parser_.is_done()) return std::nullopt;
      if (*got == 0) break;  // nothing more for now
    }
    if (out.size() >= room) return std::chrono::milliseconds(0);
    return poll_;
  }

  // The client went: so does the request.
  void finish() override { fd_.reset(); }

 private:
  // Reads what the socket holds, up to max bytes, and parses it. 0 when
  // nothing was waiting or the slot closed (ended_ then set).
  Result<std::size_t> receive(std::size_t max) {
    if (fd_.get() < 0) {
      ended_ = true;
      return std::size_t{0};
    }
    char buf[kReadChunk];
    ssize_t n;
    do {
      n = ::recv(fd_.get(), buf, std::min(sizeof buf, max), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return fail(std::string("reading: ") + std::strerror(errno));
    }
    if (n == 0) {
      boost::system::error_code ec;
      parser_.put_eof(ec);
      ended_ = true;
      return std::size_t{0};
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    while (!pending_.empty() && !parser_.is_done()) {
      boost::system::error_code ec;
      std::size_t used = parser_.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return fail("bad reply: " + ec.message());
      if (used == 0) break;
    }
    return static_cast<std::size_t>(n);
  }

  void takeBody(std::string& out) {
    auto& body = parser_.get().body();
    out += body;
    body.clear();
  }

  Fd fd_;
  std::chrono::milliseconds poll_;
  http::response_parser<http::string_body> parser_;
  std::string pending_;  // received but not yet taken by the parser
  bool ended_ = false;
};

}  // namespace

Result<std::shared_ptr<StreamSource>> openRelay(const std::string& url,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds poll,
                                                const std::string& token) {
  auto parsed = plain_http::parseUrl(url);
  if (!parsed) return fail("cannot relay " + text::quote(url) + ": not a plain http:// URL");
  auto deadline = Steady::now() + timeout;
  auto fd = TRY(plain_http::connect(*parsed, deadline));
  auto source = std::make_shared<RelaySource>(std::move(fd), poll);
  TRY(source->begin(*parsed, token, deadline));
  return std::shared_ptr<StreamSource>(std::move(source));
}

}  // namespace tolvex::dispatcher
