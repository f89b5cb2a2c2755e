// Replies: routes, handler modes, the reply head, keep-alive, streams,
// request IDs, metrics and the access log.

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "net/http_server_test_client.hpp"

namespace tolvex::http_test {
namespace {

using HttpReplyTest = ServerFixture;

// Requests are written out as raw bytes, so each case controls its exact target, headers and
// length. A fresh connection per case keeps bytes left over by one failed case from being read as
// the reply to the next.
TEST_F(HttpReplyTest, RoutesExactPathsAndAnswersOthersWith404) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string contentType;
  };
  // The query is not part of the match, while a trailing slash and letter case are: "/hello/" and
  // "/HELLO" both miss the "/hello" route. A Content-Length written here must equal the bytes that
  // follow, as with the 7 bytes of {"a":1}; a larger one would leave the server waiting for the
  // rest.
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
    // The length is checked against the expected body, so "404 page not found\n" must announce 19.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  }
}

// A "{}" stands for one path segment; an exact route of the same shape wins.
TEST(HttpServerRouteTest, ASegmentRouteTakesOneSegmentAndYieldsToAnExactOne) {
  HttpServer server;
  // Builds a handler whose reply names the route that ran and the segment it was given, so one
  // string checks both. The label is captured by value because the parameter is gone by the time a
  // request arrives.
  auto says = [](std::string what) {
    return [what](const ServerRequest& r, ResponseWriter& w) {
      w.setStatus(200);
      w.write(what + ":" + r.pathSegment);
    };
  };
  // ServerCore::findRoute looks up the whole path before it tries any "{}" key, so the fixed path
  // reaches its own handler and its segment stays empty.
  server.handle("/slots/{}/thoughts", says("any"));
  server.handle("/slots/fixed/thoughts", says("exact"));
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  // The pattern splits into "/slots/" (7 characters) and "/thoughts" (9), and a path must be
  // longer than the 16 of both together. "/slots//thoughts" is exactly 16, so an empty segment
  // does not match. "/slots/a/b/thoughts" fits both ends but leaves "a/b", which is refused for
  // its slash, and the last path has the wrong ending.
  const std::pair<std::string, std::string> cases[] = {
      {"/slots/kube-slot-7/thoughts", "200 any:kube-slot-7"},
      {"/slots/fixed/thoughts", "200 exact:"},
      {"/slots/a/b/thoughts", "404"},
      {"/slots//thoughts", "404"},
      {"/slots/x/thoughts/more", "404"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    RawConn conn(server.port());
    conn.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = conn.readResponse();
    std::string got = std::to_string(r.status);
    // The body is added for a 200 only, so the 404 rows need no more than the status.
    if (r.status == 200) got += " " + r.body;
    EXPECT_EQ(got, want);
  }
}

TEST_F(HttpReplyTest, RequestPartsReachTheHandler) {
  RawConn conn(server_.port());
  conn.send(
      "POST /echo?a=1&b=x+y%21&empty=&flag HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "abc");
  // The path arrives without its query, and the query arrives undecoded: "+" and "%21" are still
  // as sent. Decoding happens in query(), checked below.
  EXPECT_EQ(r.header("X-Path"), "/echo");
  EXPECT_EQ(r.header("X-Query"), "a=1&b=x+y%21&empty=&flag");
  EXPECT_EQ(r.header("X-Remote-Ok"), "yes");

  // A request filled in by hand tests the accessors without a server. The repeated "a" shows that
  // the first value wins, giving "1" and not "2".
  ServerRequest req;
  req.rawQuery = "a=1&b=x+y%21&empty=&flag&a=2";
  req.headers = {{"X-Token", "t"}};
  EXPECT_EQ(req.query("a"), "1");
  EXPECT_EQ(req.query("b"), "x y!");
  // A missing parameter reads as an empty string, so query() alone can't tell it from "empty=".
  // hasQuery() can, and it also counts a bare "flag" as present.
  EXPECT_EQ(req.query("missing"), "");
  EXPECT_TRUE(req.hasQuery("empty"));
  EXPECT_TRUE(req.hasQuery("flag"));
  EXPECT_FALSE(req.hasQuery("missing"));
  EXPECT_EQ(req.header("x-token"), "t");
  EXPECT_EQ(req.header("X-Other"), "");
}

TEST_F(HttpReplyTest, HeadGetsHeadersOnly) {
  RawConn conn(server_.port());
  conn.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  // A HEAD reply may announce a length with no body behind it, so the reader has to be told not to
  // wait for one.
  auto head = conn.readResponse(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("X-Method"), "HEAD");
  // The next response follows at once: no body bytes were sent for HEAD.
  auto get = conn.readResponse();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hi GET");
}

TEST_F(HttpReplyTest, KeepAliveAndClose) {
  {
    // Two requests in one write, answered in order on the same connection.
    RawConn conn(server_.port());
    conn.send(
        "GET /hello HTTP/1.1\r\nHost: t\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: "
        "2\r\n\r\nok");
    EXPECT_EQ(conn.readResponse().body, "hi GET");
    auto second = conn.readResponse();
    EXPECT_EQ(second.body, "ok");
    // HTTP/1.1 connections persist by default, so a reply that keeps one open carries no
    // Connection header.
    EXPECT_EQ(second.header("Connection"), "");
    // A third request on the same connection shows it was still open, and that a 404 honours the
    // client's wish to close just as a 200 would.
    conn.send("GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto last = conn.readResponse();
    EXPECT_EQ(last.status, 404);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    RawConn conn(server_.port());
    // HTTP/1.0 has the opposite default: without a keep-alive header the server closes after the
    // reply.
    conn.send("GET /hello HTTP/1.0\r\n\r\n");
    auto r = conn.readResponse();
    EXPECT_EQ(r.body, "hi GET");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    RawConn conn(server_.port());
    conn.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(conn.readResponse().header("Connection"), "keep-alive");
    // Getting an answer here proves that the connection was really kept, not just announced as
    // kept.
    conn.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(conn.readResponse().body, "hi GET");
  }
}

TEST_F(HttpReplyTest, AThrowingHandlerLosesOnlyItsConnection) {
  RawConn conn(server_.port());
  conn.send("GET /throws HTTP/1.1\r\nHost: t\r\n\r\n");
  // The client gets a close and no error reply. The second connection then shows that the server
  // outlived the exception.
  EXPECT_TRUE(conn.closedByPeer());
  RawConn next(server_.port());
  next.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(next.readResponse().status, 200);
}

// Where each mode runs its handler, told apart by the thread it ran on
// (one I/O thread, one worker).
TEST(HttpServerModeTest, HandlersRunOnTheThreadTheirModeAndBodyChoose) {
  // With a single thread of each kind, equal thread IDs mean the same kind of thread. More I/O
  // threads would break the comparison, since each post opens a new connection that could land on
  // another lane.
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
  // An empty reply would make the comparisons below meaningless.
  ASSERT_FALSE(io.empty());
  EXPECT_NE(io, pool);
  struct Case {
    // The limit is inclusive: with inlineBodyBytes at 8, a body of 8 bytes stays on the I/O thread
    // and one of 9 goes to the pool.
    std::string body, want;
  } cases[] = {{"", io}, {"12345678", io}, {"123456789", pool}};
  for (const auto& c : cases) EXPECT_EQ(post("/small", c.body), c.want) << c.body.size();
}

// Work left for after the reply runs once however the reply ends.
TEST(HttpServerModeTest, AfterReplyRunsOnceTheReplyIsSentOrAbandoned) {
  HttpServer server;
  std::atomic<int> ran{0};
  std::promise<void> clientGone;
  // Holds the /slow handler until the test has closed its client, so that its reply has nobody
  // left to receive it.
  auto gone = clientGone.get_future().share();
  server.handle("/ok", [&](const ServerRequest&, ResponseWriter& w) {
    w.afterReply([&] { ++ran; });
    w.write("ok");
  });
  server.handle("/throws", [&](const ServerRequest&, ResponseWriter& w) {
    // Registered before the throw. The callback runs from the Reply's destructor, so it needs no
    // successful write, only that the reply is let go.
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
  // The callback runs on the server's side and may come after the client has read the reply, so
  // the count is polled, for about 5 seconds at most (500 waits of 10 ms). The final test is for
  // equality, so a count that has overshot fails too.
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
    // Gives the request time to reach its handler before the client closes; otherwise the callback
    // might never be registered.
    std::this_thread::sleep_for(50ms);
    conn.close();
    clientGone.set_value();
    EXPECT_TRUE(ranReaches(3));
  }
  // ranReaches returns as soon as the count is met, so this pause gives a wrongly repeated
  // callback time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 3);
}

TEST(HttpServerStreamTest, StreamsChunksAndEndsWhenTheClientGoes) {
  HttpServer server;
  StreamProbe probe;
  installStream(server, probe);
  server.handle("/hello", [](const ServerRequest&, ResponseWriter& w) { w.write("hi"); });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();

  // Held by pointer so that the connection can be dropped in the middle of the test.
  auto conn = std::make_unique<RawConn>(server.port());
  conn->send("GET /stream HTTP/1.1\r\nHost: t\r\nX-Request-Id: abc-1\r\n\r\n");
  EXPECT_EQ(conn->readLine(), "HTTP/1.1 200 OK");
  HeaderList headers;
  // The head is read line by line because the stream has no end to wait for. The offset of 2 skips
  // the colon and the space after it.
  for (std::string line = conn->readLine(); !line.empty(); line = conn->readLine())
    headers.emplace_back(line.substr(0, line.find(':')), line.substr(line.find(':') + 2));
  // The whole list is compared, order included, so an added Content-Length or Connection header
  // would fail here.
  EXPECT_EQ(headers, (HeaderList{{"Content-Type", "text/event-stream"},
                                 {"X-Request-Id", "abc-1"},
                                 {"Transfer-Encoding", "chunked"}}));
  // Chunk sizes are hexadecimal: "d" is the 13 bytes of ": connected\n\n" and the later "c" the 12
  // of "data: tick\n\n". The empty line read between them is the line break that closes a chunk.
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
  HttpServer server(HttpServerOptions{.writeTimeout = 300ms, .streamChunkBytes = 16 << 10});
  StreamProbe probe;
  installStream(server, probe, 0ms);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  // Stays open to the end of the test, so the stream has to end by the write time-out and not
  // because the peer closed. Deadlines are compared on the lane's tick, so the end may come later
  // than 300 ms; the wait below allows for that.
  RawConn conn(server.port());
  conn.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // Never read: the socket buffers fill, the write times out, the stream ends.
  ASSERT_EQ(probe.endedPromise.get_future().wait_for(10s), std::future_status::ready);
  // What was produced is what the socket buffers held, not an ever-growing queue.
  EXPECT_LT(probe.produced.load(), 64u << 20);
}

TEST_F(HttpReplyTest, RequestIdsAndMetrics) {
  struct Case {
    std::string sent;  // X-Request-Id given by the client
    bool kept;
  };
  // An empty entry sends no header at all. An ID with a space or of 65 characters is replaced, not
  // cut short or cleaned.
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
      // The server's own IDs are 16 lowercase hexadecimal digits.
      EXPECT_EQ(id.size(), 16u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  RawConn miss(server_.port());
  miss.send("GET /nope/1 HTTP/1.1\r\nHost: t\r\n\r\nGET /nope/2 HTTP/1.1\r\nHost: t\r\n\r\n");
  // Both replies are read so that both requests have been answered before the metrics are asked
  // for.
  miss.readResponse();
  miss.readResponse();

  RawConn conn(server_.port());
  conn.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The 4 is one request per entry in the cases table, so adding a case there changes this number.
  EXPECT_NE(r.body.find("tolvex_http_requests_total{route=\"/hello\",status=\"200\"} 4\n"),
            std::string::npos)
      << r.body;
  // Unknown paths share one label, so a scan cannot grow the metrics.
  EXPECT_NE(r.body.find("tolvex_http_requests_total{route=\"other\",status=\"404\"} 2\n"),
            std::string::npos);
  // The one request in flight is the /metrics request itself, still being served while the text is
  // built.
  EXPECT_NE(r.body.find(
                "# TYPE tolvex_http_requests_in_flight gauge\ntolvex_http_requests_in_flight 1\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("tolvex_uptime_seconds "), std::string::npos);
}

// One access line per request, carrying its ID; a decoded newline in the
// path stays escaped, so no line can be forged.
TEST(HttpServerAccessLogTest, OneQuotedLinePerRequest) {
  // The log callback runs on the server's threads, hence the lock. Both objects are declared
  // before the server so that they outlive it.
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
  // "%0A" decodes to a newline and "%20" to a space, so the decoded path would start a second line
  // reading "http: forged" if it were logged as it is.
  conn.send("GET /a%0Ahttp:%20forged HTTP/1.1\r\nHost: t\r\nX-Request-Id: r1\r\n\r\n");
  EXPECT_EQ(conn.readResponse().status, 404);
  // The reply can reach the client before its line is logged, so the server is stopped before the
  // lines are counted.
  server.stop();
  ASSERT_EQ(lines.size(), 1u);
  // The client's port follows the colon and differs from run to run, so only the start is
  // compared.
  EXPECT_TRUE(lines[0].starts_with("http: r1 127.0.0.1:")) << lines[0];
  // The escaped form is two characters, a backslash and an n, inside the quotes.
  EXPECT_NE(lines[0].find(" GET \"/a\\nhttp: forged\" 404 "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms"));
}

}  // namespace
}  // namespace tolvex::http_test
