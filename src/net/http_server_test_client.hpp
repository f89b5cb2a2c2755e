#pragma once
// What the HTTP server's tests share: a raw client that shows the bytes on
// the wire, a server with a few routes, and a stream source to watch.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_server.hpp"

namespace tolvex::http_test {

using namespace std::chrono_literals;

// A raw client socket, so tests see the bytes on the wire.
class RawConn {
 public:
  // `from`: the loopback address to connect from, for per-address limits.
  explicit RawConn(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  ~RawConn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view data) {
    EXPECT_TRUE(connected_);
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `want` bytes are buffered in total, or the peer closes, or
  // the time-out passes. Returns false at end of stream.
  bool fill(std::size_t want, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string readLine() {
    while (buf_.find("\r\n") == std::string::npos)
      if (!fill(buf_.size() + 1)) break;
    auto nl = buf_.find("\r\n");
    if (nl == std::string::npos) return std::exchange(buf_, "");
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 2);
    return line;
  }
  std::string readN(std::size_t n) {
    fill(n);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return out;
  }
  // Everything until the peer closes.
  std::string readAll(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(buf_.size() + 1, 100ms);
    return std::exchange(buf_, "");
  }
  bool closedByPeer(std::chrono::milliseconds timeout = 5000ms) {
    readAll(timeout);
    return eof_;
  }

  struct Response {
    int status = 0;
    HeaderList headers;
    std::string body;
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return "";
    }
  };
  // One response; the body by Content-Length, chunks, or up to the close.
  Response readResponse(bool head = false) {
    Response r;
    std::string status = readLine();
    if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
      auto colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (head) return r;
    if (r.header("Transfer-Encoding") == "chunked") {
      while (true) {
        std::size_t n = std::stoul(readLine(), nullptr, 16);
        if (n == 0) {
          readLine();
          break;
        }
        r.body += readN(n);
        readLine();
      }
    } else if (!r.header("Content-Length").empty()) {
      r.body = readN(std::stoul(r.header("Content-Length")));
    } else {
      r.body = readAll();
    }
    return r;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool connected_ = false;
};

// A server with a few routes, for tests that need no options of their own.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.handle("/hello", [this](const ServerRequest& r, ResponseWriter& w) {
      ++calls_;
      w.setHeader("X-Method", r.method);
      w.write("hi ");
      w.write(r.method);
    });
    server_.handle("/echo", [this](const ServerRequest& r, ResponseWriter& w) {
      ++calls_;
      w.setHeader("X-Path", r.path);
      w.setHeader("X-Query", r.rawQuery);
      w.setHeader("X-Remote-Ok", r.remoteAddr.starts_with("127.0.0.1:") ? "yes" : r.remoteAddr);
      replyJson(w, 201, r.body);
    });
    server_.handle("/throws", [](const ServerRequest&, ResponseWriter&) {
      throw std::runtime_error("handler bug");
    });
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
    ASSERT_GT(server_.port(), 0);
    server_.start();
  }

  HttpServer server_{HttpServerOptions{.maxBodyBytes = 1000}};
  std::atomic<int> calls_{0};
};

// A server started with the options a test gives, serving /hello (which
// echoes the body) and whatever routes the test adds.
class LimitsFixture : public ::testing::Test {
 protected:
  void start(HttpServerOptions options, const std::function<void(HttpServer&)>& routes = {}) {
    server_ = std::make_unique<HttpServer>(std::move(options));
    server_->handle("/hello", [](const ServerRequest& r, ResponseWriter& w) {
      w.write("hi ");
      w.write(r.body);
    });
    if (routes) routes(*server_);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  // A normal request on a new connection, answered.
  void expectServed(const char* from = nullptr) {
    RawConn conn(server_->port(), from);
    conn.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conn.readResponse().body, "hi ");
  }
  std::unique_ptr<HttpServer> server_;
};

// A stream like /thoughts: one event, then a tick until the client goes.
struct StreamProbe {
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> produced{0};
  std::promise<void> endedPromise;
};

class TickSource : public StreamSource {
 public:
  TickSource(StreamProbe& probe, std::string tick, std::chrono::milliseconds every)
      : probe_(probe), tick_(std::move(tick)), every_(every) {}
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override {
    if (first_) {
      out += ": connected\n\n";
      first_ = false;
      return every_;
    }
    // A flood source fills whatever room it is given.
    do out += tick_;
    while (every_.count() == 0 && out.size() < room);
    probe_.produced += out.size();
    return every_;
  }
  void finish() override {
    probe_.ended = true;
    probe_.endedPromise.set_value();
  }

 private:
  StreamProbe& probe_;
  std::string tick_;
  std::chrono::milliseconds every_;
  bool first_ = true;
};

inline void installStream(HttpServer& server, StreamProbe& probe,
                          std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  server.handle("/stream", [&probe, every](const ServerRequest&, ResponseWriter& w) {
    w.setHeader("Content-Type", "text/event-stream");
    w.stream(std::make_shared<TickSource>(probe, "data: tick\n\n", every));
  });
}

// The value of an unlabelled sample (or of `name{labels}`) in /metrics; -1
// when it is missing.
inline double metric(int port, const std::string& sample, const char* from = nullptr) {
  RawConn conn(port, from);
  conn.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string body = conn.readResponse().body;
  auto at = body.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + sample.size() + 2));
}

}  // namespace tolvex::http_test
