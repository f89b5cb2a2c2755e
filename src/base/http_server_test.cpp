/*
 * Tests the HTTP server from the outside: raw loopback sockets send hand-written request bytes,
 * and the replies are parsed just far enough to check status, headers, framing and closing. A test
 * typically registers its routes, listens on port 0 so the system picks a free port, starts the
 * server and then connects to the port it reports. Handlers run on server threads, so what they
 * share with the test body goes through atomics, promises or a mutex. Further groups cover handler
 * threads, work after the reply, streaming, stopping, metrics, the access log, and time-outs and
 * connection caps.
 */
#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/service.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// A raw client socket, so tests see the bytes on the wire.
class RawConn {
 public:
  // Connects to the loopback address at once. A failure is only recorded in connected_, not
  // asserted, because one test expects the connection to be refused after stop().
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  ~RawConn() { close(); }
  // Resetting fd_ lets a test close early and the destructor run later without closing the same
  // number twice, which by then could belong to another socket.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed
  // peer into an error instead of a SIGPIPE that would end the test process. Such an error just
  // returns, since the server may well reject a request and close before all of it is sent.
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
    // The deadline is fixed once, so bytes that trickle in do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A time-out returns true as well, so callers that need an exact amount must look at the
      // size of the buffer. False means that the stream has ended.
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        // A receive error, such as a reset by the peer, counts as end of stream too. The flag is
        // never cleared.
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Returns one line without its CRLF. Asking for one byte more than is buffered makes fill()
  // return as soon as anything new arrives. At end of stream the unterminated rest is handed out
  // and the buffer emptied, so the next call gives "" and loops that read up to a blank line stop.
  std::string readLine() {
    while (buf_.find("\r\n") == std::string::npos)
      if (!fill(buf_.size() + 1)) break;
    auto nl = buf_.find("\r\n");
    if (nl == std::string::npos) return std::exchange(buf_, "");
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 2);
    return line;
  }
  // Returns fewer than n bytes if the stream ends or the time-out passes first. Bytes beyond n
  // stay buffered for the next read, which is what lets pipelined replies be read one by one.
  std::string readN(std::size_t n) {
    fill(n);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return out;
  }
  // Everything until the peer closes.
  std::string readAll(std::chrono::milliseconds timeout = 5000ms) {
    // Waiting in slices of at most 100 ms lets the loop check the overall deadline again between
    // them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(buf_.size() + 1, 100ms);
    return std::exchange(buf_, "");
  }
  // Reads and discards whatever still arrives, because the end of the stream is seen only after
  // the data before it. Call it after the reply has been read. An end already met by an earlier
  // read counts as well.
  bool closedByPeer(std::chrono::milliseconds timeout = 5000ms) {
    readAll(timeout);
    return eof_;
  }

  struct Response {
    int status = 0;
    HeaderList headers;
    std::string body;
    // First match, ignoring case. An absent header gives "", so comparing with "" is how the tests
    // check that a header was not sent.
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return "";
    }
  };
  // One response; the body by Content-Length, chunks, or up to the close.
  Response readResponse(bool head = false) {
    // Leaves the buffer just behind this response, so it can be called again on the same
    // connection for the next one.
    Response r;
    std::string status = readLine();
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and the shortest line that holds one has
    // 12 characters. With anything shorter, such as an empty line after a close, status stays 0
    // and the caller's check fails.
    if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
      auto colon = line.find(':');
      // Expects "Name: value" with exactly one space after the colon, hence the offset of 2.
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // A reply to HEAD may announce a length yet carries no body, so reading on would take bytes of
    // the next response.
    if (head) return r;
    if (r.header("Transfer-Encoding") == "chunked") {
      while (true) {
        // Chunk sizes are hexadecimal: "d" means 13 bytes.
        std::size_t n = std::stoul(readLine(), nullptr, 16);
        if (n == 0) {
          // After the zero chunk only the closing blank line is read, so trailers in a reply are
          // not supported here.
          readLine();
          break;
        }
        r.body += readN(n);
        // Takes the CRLF that follows the chunk data and is not part of its size.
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

// Gives each test its own running server with three routes and a body limit of 1000 bytes, small
// enough to hit exactly. The /hello and /echo handlers count their calls, so a test can prove that
// a request never reached them.
class HttpServerTest : public ::testing::Test {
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
      // Sends the real address back instead of "yes" on a mismatch, so a failing test shows what
      // it was.
      w.setHeader("X-Remote-Ok", r.remoteAddr.starts_with("127.0.0.1:") ? "yes" : r.remoteAddr);
      replyJson(w, 201, r.body);
    });
    server_.handle("/throws", [](const ServerRequest&, ResponseWriter&) {
      throw std::runtime_error("handler bug");
    });
    // Port 0 lets the system choose, so tests can run side by side. A failed ASSERT here skips the
    // test body.
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
    ASSERT_GT(server_.port(), 0);
    server_.start();
  }

  HttpServer server_{HttpServerOptions{.maxBodyBytes = 1000}};
  std::atomic<int> calls_{0};
};

TEST_F(HttpServerTest, RoutesExactPathsAndAnswersOthersWith404) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string contentType;
  };
  // Covers near misses, such as a trailing slash or other letter case, next to paths that must
  // match once decoded: "%65" is "e". The method does not choose the route, so DELETE reaches the
  // same handler as GET.
  const std::vector<Case> cases = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hi GET", "text/plain; charset=utf-8"},
      {"DELETE /hello?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200, "hi DELETE",
       "text/plain; charset=utf-8"},
      // The route matches the decoded path.
      {"GET /h%65llo HTTP/1.1\r\nHost: t\r\n\r\n", 200, "hi GET", "text/plain; charset=utf-8"},
      {"GET /hello/ HTTP/1.1\r\nHost: t\r\n\r\n", 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET /HELLO HTTP/1.1\r\nHost: t\r\n\r\n", 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 201, "{\"a\":1}",
       "application/json"},
      // Absolute form, as sent to a proxy.
      {"GET http://example.test/hello HTTP/1.1\r\nHost: t\r\n\r\n", 200, "hi GET",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(server_.port());
    conn.send(c.request);
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    // The two writes of /hello must arrive as one reply with a single length: "hi " and "GET" give
    // 6.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  }
}

// The first half checks what a handler receives over the wire, with the query still undecoded. The
// second half fills a ServerRequest by hand to check its lookup methods without a server.
TEST_F(HttpServerTest, RequestPartsReachTheHandler) {
  RawConn conn(server_.port());
  conn.send(
      "POST /echo?a=1&b=x+y%21&empty=&flag HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.header("X-Path"), "/echo");
  EXPECT_EQ(r.header("X-Query"), "a=1&b=x+y%21&empty=&flag");
  EXPECT_EQ(r.header("X-Remote-Ok"), "yes");

  ServerRequest req;
  // The parameter "a" appears twice and the first value wins. In "b" the plus becomes a space and
  // %21 an exclamation mark.
  req.rawQuery = "a=1&b=x+y%21&empty=&flag&a=2";
  req.headers = {{"X-Token", "t"}};
  EXPECT_EQ(req.query("a"), "1");
  EXPECT_EQ(req.query("b"), "x y!");
  EXPECT_EQ(req.query("missing"), "");
  EXPECT_TRUE(req.hasQuery("empty"));
  // "flag" has no "=" and still counts as present. query() gives "" for it and for a missing name
  // alike, so only hasQuery() tells them apart.
  EXPECT_TRUE(req.hasQuery("flag"));
  EXPECT_FALSE(req.hasQuery("missing"));
  EXPECT_EQ(req.header("x-token"), "t");
  EXPECT_EQ(req.header("X-Other"), "");
}

TEST_F(HttpServerTest, HeadGetsHeadersOnly) {
  RawConn conn(server_.port());
  // Both requests go out in one write, so a stray body after the HEAD reply would be read as the
  // start of the GET reply and break its status.
  conn.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = conn.readResponse(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("X-Method"), "HEAD");
  // The next response follows at once: no body bytes were sent for HEAD.
  auto get = conn.readResponse();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hi GET");
}

TEST_F(HttpServerTest, MalformedRequestsAreRejectedAndClosed) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Each request has one defect and is otherwise well formed where that matters, so the status
  // points at that defect. The case with a NUL passes its length of 42 bytes, since a string built
  // from the bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"no version", "GET /hello\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"relative target", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400},
      {"space in header name", "GET /hello HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n", 400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400},
      {"conflicting lengths",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"version", "GET /hello HTTP/2.0\r\n\r\n", 505},
      {"huge head",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"head just over 16 KiB",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(16 << 10, 'a') + "\r\n\r\n", 431},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"nul in a value", std::string("GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n", 42),
       400},
      {"bare cr in a value", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\rb\r\n\r\n", 400},
      {"endless chunk extension",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(300000, 'e'),
       400},
      {"endless trailers",
       [] {
         // A valid one-byte chunk and the zero chunk come first, so only the trailers can cause
         // the rejection.
         std::string r =
             "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
         // Each line is a correct 8-byte trailer, but together they make 160,000 bytes and no
         // blank line ends them.
         for (int i = 0; i < 20000; ++i) r += "X-T: y\r\n";
         return r;
       }(),
       400},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_.port());
    conn.send(c.request);
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, c.status);
    // The close matters as much as the status: after a request that cannot be parsed, nobody can
    // tell where the next one would begin.
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  // No handler saw any of them.
  EXPECT_EQ(calls_, 0);
  // The server still serves.
  RawConn ok(server_.port());
  ok.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(ok.readResponse().status, 200);
}

TEST_F(HttpServerTest, BodiesByLengthAndByChunks) {
  RawConn conn(server_.port());
  // The third chunk is E, or 14 bytes: " in" is 3, two CRLFs are 4 and "chunks." is 7. Line breaks
  // inside the data must therefore be taken by count, not as delimiters. The extension and the
  // trailer do not show up in the body.
  conn.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "Wikipedia in\r\n\r\nchunks.");
  // Exactly at the limit is fine.
  std::string full(1000, 'b');
  // Reuses the connection, which works only if the server consumed the trailer and final blank
  // line of the chunked request.
  conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + full);
  r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, full);
}

TEST_F(HttpServerTest, OverLongBodiesGet413AndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string request;
  };
  // The limit is 1000, so 1001 announced bytes are one too many. In the chunked case 3e8 is 1000,
  // which still fits, and the next one-byte chunk goes over. The limit thus applies to the sum,
  // not to single chunks.
  const std::vector<Case> cases = {
      {"by length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x')},
      {"by chunks", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                        std::string(1000, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n"},
      // Refused before the body is sent.
      {"with expect",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_.port());
    conn.send(c.request);
    // For the request with Expect, the first status line must already be 413, with no "100
    // Continue" before it.
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "http: request body too large\n");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimReply) {
  RawConn conn(server_.port());
  conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim reply is a status line and a blank line with no headers. The body is sent only
  // after both are read, so the server has to answer from the head alone.
  EXPECT_EQ(conn.readLine(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(conn.readLine(), "");
  conn.send("hello");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
}

// HTTP/1.1 connections stay open unless a side asks for a close, while HTTP/1.0 ones close unless
// the client asks for keep-alive and the server confirms it.
TEST_F(HttpServerTest, KeepAliveAndClose) {
  {
    // Two requests in one write, answered in order on the same connection.
    RawConn conn(server_.port());
    conn.send(
        "GET /hello HTTP/1.1\r\nHost: t\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: "
        "2\r\n\r\nok");
    EXPECT_EQ(conn.readResponse().body, "hi GET");
    auto second = conn.readResponse();
    EXPECT_EQ(second.body, "ok");
    // An open 1.1 connection is the default, so no Connection header is expected.
    EXPECT_EQ(second.header("Connection"), "");
    conn.send("GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto last = conn.readResponse();
    EXPECT_EQ(last.status, 404);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    RawConn conn(server_.port());
    conn.send("GET /hello HTTP/1.0\r\n\r\n");
    auto r = conn.readResponse();
    EXPECT_EQ(r.body, "hi GET");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    RawConn conn(server_.port());
    conn.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(conn.readResponse().header("Connection"), "keep-alive");
    // An answer to this second request proves that the connection really stayed open, beyond what
    // the header claimed.
    conn.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(conn.readResponse().body, "hi GET");
  }
}

TEST_F(HttpServerTest, AThrowingHandlerLosesOnlyItsConnection) {
  RawConn conn(server_.port());
  conn.send("GET /throws HTTP/1.1\r\nHost: t\r\n\r\n");
  // Only the close is checked; any bytes sent before it are dropped by closedByPeer().
  EXPECT_TRUE(conn.closedByPeer());
  RawConn next(server_.port());
  next.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(next.readResponse().status, 200);
}

// Where each mode runs its handler, told apart by the thread it ran on
// (one I/O thread, one worker).
TEST(HttpServerModeTest, HandlersRunOnTheThreadTheirModeAndBodyChoose) {
  // With one thread of each kind, a thread's identity is enough to tell where a handler ran.
  HttpServer server(HttpServerOptions{.ioThreads = 1, .workerThreads = 1, .inlineBodyBytes = 8});
  auto threadOf = [](const ServerRequest&, ResponseWriter& w) {
    w.write(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  };
  server.handle("/io", threadOf, HandlerMode::NonBlocking);
  server.handle("/pool", threadOf, HandlerMode::Blocking);
  server.handle("/small", threadOf, HandlerMode::NonBlockingWhenSmall);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  auto post = [&](const std::string& path, const std::string& body) {
    RawConn conn(server.port());
    conn.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    return conn.readResponse().body;
  };
  std::string io = post("/io", ""), pool = post("/pool", "");
  // An empty body would mean that the request was not answered, and the comparisons below would
  // then say nothing.
  ASSERT_FALSE(io.empty());
  EXPECT_NE(io, pool);
  // The limit of 8 bytes is inclusive: bodies of 0 and 8 bytes run on the I/O thread, one of 9
  // goes to the worker.
  struct Case {
    std::string body, want;
  } cases[] = {{"", io}, {"12345678", io}, {"123456789", pool}};
  for (const auto& c : cases) EXPECT_EQ(post("/small", c.body), c.want) << c.body.size();
}

// Work left for after the reply runs once however the reply ends.
TEST(HttpServerModeTest, AfterReplyRunsOnceTheReplyIsSentOrAbandoned) {
  HttpServer server;
  std::atomic<int> ran{0};
  std::promise<void> clientGone;
  // The slow handler waits on this until the client has closed its socket, which fixes the order:
  // client gone first, reply written after.
  auto gone = clientGone.get_future().share();
  server.handle("/ok", [&](const ServerRequest&, ResponseWriter& w) {
    w.afterReply([&] { ++ran; });
    w.write("ok");
  });
  server.handle("/throws", [&](const ServerRequest&, ResponseWriter& w) {
    w.afterReply([&] { ++ran; });
    throw std::runtime_error("handler bug");
  });
  server.handle("/slow", [&](const ServerRequest&, ResponseWriter& w) {
    w.afterReply([&] { ++ran; });
    gone.wait();
    w.write("too late");
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  // Polls for up to 500 times 10 ms, about 5 s, because the client can have its reply before the
  // deferred work has run. The final comparison is for equality, so running too often fails as
  // well. The count carries on through the three blocks: 1, 2, 3.
  auto ranReaches = [&](int n) {
    for (int i = 0; i < 500 && ran < n; ++i) std::this_thread::sleep_for(10ms);
    return ran.load() == n;
  };
  {
    RawConn conn(server.port());
    conn.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conn.readResponse().body, "ok");
    EXPECT_TRUE(ranReaches(1));
  }
  {
    RawConn conn(server.port());
    conn.send("GET /throws HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_TRUE(ranReaches(2));
  }
  {
    RawConn conn(server.port());
    conn.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    // Gives the handler time to start, so the client leaves during the handler and not before it.
    std::this_thread::sleep_for(50ms);
    conn.close();
    clientGone.set_value();
    EXPECT_TRUE(ranReaches(3));
  }
  // Leaves time for a wrong second run to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 3);
}

// The first server only listens and never serves, so the failure must come from binding the port.
// The whole message is compared, including address and port.
TEST(HttpServerListenTest, TakenPortFails) {
  HttpServer first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0));
  HttpServer second;
  auto st = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                      ": bind: address already in use");
}

TEST(HttpServerListenTest, EmptyHostListensOnAllAddresses) {
  HttpServer server;
  server.handle("/healthz", [](const ServerRequest&, ResponseWriter& w) { w.write("ok"); });
  ASSERT_TRUE(server.listen("", 0));
  server.start();
  RawConn conn(server.port());
  conn.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.readResponse().body, "ok");
}

// A stream like /thoughts: one event, then a tick until the client goes.
struct StreamProbe {
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> produced{0};
  // May be set only once, as a second set_value() throws. One probe therefore serves one stream,
  // and a repeated finish() would not go unnoticed.
  std::promise<void> endedPromise;
};

// Keeps only a reference to the probe, so the probe must outlive the source. Both paths of pull()
// return the interval and never an empty optional; the tests end the stream from outside, by a
// client that leaves, a write time-out or stop().
class TickSource : public StreamSource {
 public:
  TickSource(StreamProbe& probe, std::string tick, std::chrono::milliseconds every)
      : probe_(probe), tick_(std::move(tick)), every_(every) {}
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override {
    // The opening event goes out alone and is not added to produced.
    if (first_) {
      out += ": connected\n\n";
      first_ = false;
      return every_;
    }
    // A flood source fills whatever room it is given.
    do out += tick_;
    while (every_.count() == 0 && out.size() < room);
    // With an interval of 0 the loop above stops once room is reached, so the output can exceed it
    // by less than one tick. Any other interval adds a single tick.
    probe_.produced += out.size();
    return every_;
  }
  void finish() override {
    // Set before the promise, so whoever wakes from the future also sees ended as true.
    probe_.ended = true;
    probe_.endedPromise.set_value();
  }

 private:
  StreamProbe& probe_;
  std::string tick_;
  std::chrono::milliseconds every_;
  bool first_ = true;
};

void installStream(HttpServer& server, StreamProbe& probe,
                   std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  server.handle("/stream", [&probe, every](const ServerRequest&, ResponseWriter& w) {
    w.setHeader("Content-Type", "text/event-stream");
    // Every request gets its own source, but all of them share the probe.
    w.stream(std::make_shared<TickSource>(probe, "data: tick\n\n", every));
  });
}

TEST(HttpServerStreamTest, StreamsChunksAndEndsWhenTheClientGoes) {
  HttpServer server;
  StreamProbe probe;
  installStream(server, probe);
  server.handle("/hello", [](const ServerRequest&, ResponseWriter& w) { w.write("hi"); });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();

  // Held by pointer so that the test can drop the client halfway through.
  auto conn = std::make_unique<RawConn>(server.port());
  conn->send("GET /stream HTTP/1.1\r\nHost: t\r\nX-Request-Id: abc-1\r\n\r\n");
  EXPECT_EQ(conn->readLine(), "HTTP/1.1 200 OK");
  HeaderList headers;
  for (std::string line = conn->readLine(); !line.empty(); line = conn->readLine())
    headers.emplace_back(line.substr(0, line.find(':')), line.substr(line.find(':') + 2));
  // The whole list is compared, so an extra header such as Content-Length would fail the test.
  EXPECT_EQ(headers, (HeaderList{{"Content-Type", "text/event-stream"},
                                 {"X-Request-Id", "abc-1"},
                                 {"Transfer-Encoding", "chunked"}}));
  // Chunk sizes in hexadecimal: the opening event has 13 bytes, "d", and each tick has 12, "c".
  // Each event must arrive as a chunk of its own.
  EXPECT_EQ(conn->readLine(), "d");
  EXPECT_EQ(conn->readN(13), ": connected\n\n");
  EXPECT_EQ(conn->readLine(), "");
  EXPECT_EQ(conn->readLine(), "c");
  EXPECT_EQ(conn->readN(12), "data: tick\n\n");

  // A long stream does not hold up other clients.
  RawConn other(server.port());
  other.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(other.readResponse().body, "hi");

  conn.reset();  // the client goes away
  ASSERT_EQ(probe.endedPromise.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HttpServerStreamTest, AClientThatNeverReadsIsDroppedWithBoundedMemory) {
  // The short write time-out keeps the test quick. The client socket stays open throughout, so the
  // stream cannot end through a disconnect.
  HttpServer server(HttpServerOptions{.writeTimeout = 300ms, .streamChunkBytes = 16 << 10});
  StreamProbe probe;
  installStream(server, probe, 0ms);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  RawConn conn(server.port());
  conn.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // Never read: the socket buffers fill, the write times out, the stream ends.
  ASSERT_EQ(probe.endedPromise.get_future().wait_for(10s), std::future_status::ready);
  // What was produced is what the socket buffers held, not an ever-growing queue.
  EXPECT_LT(probe.produced.load(), 64u << 20);
}

TEST(HttpServerStreamTest, StopEndsOpenStreamsAndIdleConnections) {
  auto server = std::make_unique<HttpServer>();
  StreamProbe probe;
  installStream(*server, probe);
  server->handle("/hello", [](const ServerRequest&, ResponseWriter& w) { w.write("hi"); });
  ASSERT_TRUE(server->listen("127.0.0.1", 0));
  server->start();
  // Kept in a variable because it is needed again after stop().
  int port = server->port();

  RawConn stream(port);
  stream.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // Reading the status line makes sure the stream is open before stop() is called. The other
  // connection is likewise known to be idle, since its reply has been read in full.
  EXPECT_EQ(stream.readLine(), "HTTP/1.1 200 OK");
  RawConn idle(port);
  idle.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.readResponse().body, "hi");

  auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Read without waiting: finish() must have run by the time stop() returns.
  EXPECT_TRUE(probe.ended);
  // The stream ends properly: its last chunk, then the close.
  std::string rest = stream.readAll();
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
  EXPECT_TRUE(idle.closedByPeer());
  // No new connections are served.
  RawConn late(port);
  EXPECT_FALSE(late.connected());
  server.reset();  // a second stop is harmless
}

TEST(HttpServerStreamTest, ServeOnTheCallingThreadReturnsAfterStop) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::thread serving([&] { server.serve(); });
  // Gives serve() time to enter its loop. The join then returns only if stop() made serve()
  // return.
  std::this_thread::sleep_for(50ms);
  server.stop();
  serving.join();
}

// stop() waits for running handlers, so a call from inside one must not wait for itself. The
// promise shows that it came back within the handler, and the reply written before it must still
// reach the client, marked as the last on its connection.
TEST(HttpServerStreamTest, AHandlerMayStopTheServer) {
  HttpServer server;
  std::promise<void> stopped;
  server.handle("/quit", [&](const ServerRequest&, ResponseWriter& w) {
    w.write("bye");
    server.stop();
    stopped.set_value();
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  RawConn conn(server.port());
  conn.send("GET /quit HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  auto r = conn.readResponse();
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST_F(HttpServerTest, RequestIdsAndMetrics) {
  struct Case {
    std::string sent;  // X-Request-Id given by the client
    bool kept;
  };
  // An ID from the client is kept if its form is acceptable. A missing one, one with a space and
  // one of 65 characters are each replaced by 16 lowercase hex digits.
  const std::vector<Case> cases = {
      {"", false}, {"abc-123_x.y", true}, {"has space", false}, {std::string(65, 'a'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    RawConn conn(server_.port());
    conn.send("GET /hello HTTP/1.1\r\nHost: t\r\n" +
              (c.sent.empty() ? "" : "X-Request-Id: " + c.sent + "\r\n") + "\r\n");
    auto id = conn.readResponse().header("X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_EQ(id.size(), 16u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  RawConn miss(server_.port());
  miss.send("GET /nope/1 HTTP/1.1\r\nHost: t\r\n\r\nGET /nope/2 HTTP/1.1\r\nHost: t\r\n\r\n");
  // Both replies are read before the metrics are fetched, because the test expects exact totals.
  miss.readResponse();
  miss.readResponse();

  RawConn conn(server_.port());
  conn.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The loop above sent one request to /hello per case, which makes 4. The gauge below is 1
  // because the metrics request itself is in flight.
  EXPECT_NE(r.body.find("tolvex_http_requests_total{route=\"/hello\",status=\"200\"} 4\n"),
            std::string::npos)
      << r.body;
  // Unknown paths share one label, so a scan cannot grow the metrics.
  EXPECT_NE(r.body.find("tolvex_http_requests_total{route=\"other\",status=\"404\"} 2\n"),
            std::string::npos);
  EXPECT_NE(r.body.find(
                "# TYPE tolvex_http_requests_in_flight gauge\ntolvex_http_requests_in_flight 1\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("tolvex_uptime_seconds "), std::string::npos);
}

// One access line per request, carrying its ID; a decoded newline in the
// path stays escaped, so no line can be forged.
TEST(HttpServerAccessLogTest, OneQuotedLinePerRequest) {
  // The log callback runs on server threads, hence the lock. The mutex and the lines are declared
  // before the server, so they outlive it and its callback.
  std::mutex mu;
  std::vector<std::string> lines;
  HttpServer server({.log =
                         [&](const std::string& line) {
                           std::lock_guard lock(mu);
                           lines.push_back(line);
                         },
                     .accessLog = true});
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  RawConn conn(server.port());
  conn.send("GET /a%0Ahttp:%20forged HTTP/1.1\r\nHost: t\r\nX-Request-Id: r1\r\n\r\n");
  EXPECT_EQ(conn.readResponse().status, 404);
  // Comes before the lines are read: once the server has stopped, the line is written and no other
  // thread adds to the vector, so no lock is needed.
  server.stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("http: r1 127.0.0.1:")) << lines[0];
  // The path holds %0A, a newline once decoded, and must appear in the log as a backslash and an
  // "n". The %20 shows up as a plain space inside the quotes.
  EXPECT_NE(lines[0].find(" GET \"/a\\nhttp: forged\" 404 "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms"));
}

// Reads the thread count of this process from Linux's /proc. "Threads:" is 8 characters long, and
// stoi skips the blanks after it. Gives -1 if the line is not found.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Each test starts the server with its own limits, so start() has to come before expectServed() or
// any use of the port.
class HttpServerLimitsTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options) {
    server_ = std::make_unique<HttpServer>(std::move(options));
    server_->handle("/hello", [](const ServerRequest& r, ResponseWriter& w) {
      w.write("hi ");
      w.write(r.body);
    });
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  // A normal request on a new connection, answered.
  void expectServed() {
    RawConn conn(server_->port());
    conn.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conn.readResponse().body, "hi ");
  }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerLimitsTest, SlowAndSilentClientsAreCutAtTheirTimeOut) {
  // Three separate limits, each well under the 4 s that a case may take.
  start({.headerTimeout = 300ms, .idleTimeout = 800ms, .bodyTimeout = 400ms});
  struct Case {
    std::string name;
    std::function<void(RawConn&)> act;  // what the client does, then it waits
  };
  const std::vector<Case> cases = {
      {"silent", [](RawConn&) {}},
      {"partial head", [](RawConn& c) { c.send("GET /hello HTTP/1.1\r\nHost: t\r\n"); }},
      {"head dripped a byte at a time",
       [](RawConn& c) {
         // The 30 bytes at 30 ms each take about 900 ms, three times the header limit, although no
         // single gap comes near it. The blank line that would end the head is never sent.
         for (char ch : std::string("GET /hello HTTP/1.1\r\nHost: t\r\n")) {
           c.send(std::string(1, ch));
           std::this_thread::sleep_for(30ms);
         }
       }},
      {"body dripped",
       [](RawConn& c) {
         c.send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
         // Sends 20 of the 100 announced bytes over about a second, past the body limit of 400 ms.
         // Writes after the server has closed just return.
         for (int i = 0; i < 20; ++i) {
           c.send("x");
           std::this_thread::sleep_for(50ms);
         }
       }},
      {"idle after a request",
       [](RawConn& c) {
         c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
         EXPECT_EQ(c.readResponse().status, 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    auto started = std::chrono::steady_clock::now();
    c.act(conn);
    // A normal client is served meanwhile.
    expectServed();
    EXPECT_TRUE(conn.closedByPeer(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

TEST_F(HttpServerLimitsTest, ConnectionsBeyondTheCapAreClosedWhileOthersAreServed) {
  start({.maxConnections = 4});
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(server_->port()));
    // The unfinished head keeps the connection occupied without an answer, so all four places stay
    // taken.
    held.back()->send("GET /hello HTTP/1.1\r\n");  // accepted, head incomplete
  }
  // connect() can succeed before the server has accepted the connection, so this gives it time to
  // count all four. The extra client may connect for the same reason, and the sign of refusal is
  // the close that follows.
  std::this_thread::sleep_for(200ms);
  RawConn extra(server_->port());
  EXPECT_TRUE(extra.closedByPeer(2s));
  // The held ones are still served.
  held[0]->send("Host: t\r\n\r\n");
  EXPECT_EQ(held[0]->readResponse().body, "hi ");
  // Room again once one leaves.
  held.pop_back();
  // The server needs a moment to notice the close and free the place.
  std::this_thread::sleep_for(200ms);
  expectServed();
}

TEST_F(HttpServerLimitsTest, ThousandsOfIdleConnectionsCostNoThreads) {
  // Both ends of the 2000 connections live in this process, which takes 4000 descriptors, plus
  // some to spare.
  if (raiseDescriptorLimit() < 4400) GTEST_SKIP() << "descriptor limit too low";
  start({});
  // One request is served before the threads are counted, so the baseline is taken from a server
  // already at work.
  expectServed();
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
    // Half of the clients stay silent and the others stop in the middle of the head, so both kinds
    // of waiting are covered.
    if (i % 2) idle.back()->send("POST /hello HTTP/1.1\r\n");
  }
  expectServed();
  EXPECT_EQ(threadCount(), before);
  // They are held, not dropped.
  idle[1]->send("Host: t\r\nContent-Length: 2\r\n\r\nok");
  // Connection 1 is one of the odd ones that already sent its request line, so the rest of the
  // head and the body complete that request.
  EXPECT_EQ(idle[1]->readResponse().body, "hi ok");
}

TEST_F(HttpServerLimitsTest, AnnouncedBodiesAreNotAllocatedBeforeTheyArrive) {
  start({});
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConn>(server_->port()));
    // Each client announces 1 MiB, the default body limit, but sends a single byte, so 200 MiB are
    // promised in total and almost nothing arrives.
    held.back()->send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\nx");
  }
  // Still answers at once, and a body that does arrive is whole.
  expectServed();
  // One byte was sent earlier, so this completes the announced 1,048,576. The reply is 3 bytes
  // longer because of "hi ".
  held[0]->send(std::string((1 << 20) - 1, 'y'));
  auto r = held[0]->readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3u + (1 << 20));
}

}  // namespace
}  // namespace tolvex
