// Reading requests: parsing, limits on heads and bodies, time-outs and the
// memory of bodies being read.

#include <thread>

#include "net/http_server_test_client.hpp"
#include "net/service.hpp"

namespace tolvex::http_test {
namespace {

using HttpReadingTest = ServerFixture;
using HttpReadingLimitsTest = LimitsFixture;

// A rejected connection is closed and cannot carry another request, so each case opens its own.
// The status alone is not enough: the reply must announce the close and the server must then carry
// it out, or the rest of a broken request could be read as the start of a new one.
TEST_F(HttpReadingTest, MalformedRequestsAreRejectedAndClosed) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The case with a NUL gives its length by hand, since a std::string built from a plain literal
  // stops at the first NUL: 21 bytes of request line, 9 of Host, 10 of X-A and 2 for the blank
  // line make 42. In the 16 KiB case the value alone is 16384 bytes, and the 41 bytes around it
  // put the head over.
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
      // Only chunked alone frames a body: any other coding would need decoding.
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"a coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked before a coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"chunked listed twice in one field",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       400},
      // A folded line is joined to the field above by this parser, but not
      // by every proxy before it.
      {"folded field", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"folded with a tab", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"folded transfer coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded empty continuation", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n \r\n\r\n", 400},
      // A version well formed but not served is 505; a malformed one is 400.
      {"version 2.0", "GET /hello HTTP/2.0\r\n\r\n", 505},
      {"version 0.9", "GET /hello HTTP/0.9\r\n\r\n", 505},
      {"two-digit minor version", "GET /hello HTTP/1.10\r\nHost: t\r\n\r\n", 400},
      {"version without minor", "GET /hello HTTP/1\r\nHost: t\r\n\r\n", 400},
      {"lower-case protocol", "GET /hello http/1.1\r\nHost: t\r\n\r\n", 400},
      {"text after the version", "GET /hello HTTP/1.1 x\r\nHost: t\r\n\r\n", 400},
      {"letters for digits", "GET /hello HTTP/a.b\r\nHost: t\r\n\r\n", 400},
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
         std::string r =
             "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
         // 20000 fields of 8 bytes make 160000 bytes of trailers, and no blank line ends them. The
         // 400 therefore has to come while the message is still incomplete.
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

TEST_F(HttpReadingTest, BodiesByLengthAndByChunks) {
  RawConn conn(server_.port());
  // Sizes are in hex and count data bytes only: E is 14, made of " in" (3), two line ends (4) and
  // "chunks." (7). The line ends inside that chunk are body, not framing, and must come back in
  // the echo. The chunk extension and the trailer must not.
  conn.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "Wikipedia in\r\n\r\nchunks.");
  // Exactly at the limit is fine.
  std::string full(1000, 'b');
  // This goes out on the same connection, so it also shows that the chunked request was consumed
  // to its very end. A trailer or blank line left unread would be taken for the start of this
  // request.
  conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + full);
  r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, full);
}

TEST_F(HttpReadingTest, OverLongBodiesGet413AndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string request;
  };
  // The first two cases are one byte over the limit of 1000. By chunks, 3e8 is 1000 in hex, which
  // still fits, and the one-byte chunk after it tips the sum, so the limit has to be counted
  // across chunks. The last case never sends its body, so its 413 can rest only on the announced
  // length.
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
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "http: request body too large\n");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(HttpReadingTest, ExpectContinueGetsAnInterimReply) {
  RawConn conn(server_.port());
  conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim reply is a status line and a blank line with no fields or body, so it is read line
  // by line. The body is held back until it has come, and the final reply then follows on the same
  // connection.
  EXPECT_EQ(conn.readLine(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(conn.readLine(), "");
  conn.send("hello");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(HttpReadingLimitsTest, SlowAndSilentClientsAreCutAtTheirTimeOut) {
  // The three time-outs differ because the cases below stop at different stages: before or within
  // a head, within a body, and between requests.
  start({.headerTimeout = 300ms, .idleTimeout = 800ms, .bodyTimeout = 400ms});
  struct Case {
    std::string name;
    std::function<void(RawConn&)> act;  // what the client does, then it waits
  };
  // Both dripping clients stay active past their time-out. The head is 30 bytes at 30 ms apart,
  // about 900 ms against 300 ms, and the body gets 20 of its 100 bytes at 50 ms apart, about 1 s
  // against 400 ms.
  const std::vector<Case> cases = {
      {"silent", [](RawConn&) {}},
      {"partial head", [](RawConn& c) { c.send("GET /hello HTTP/1.1\r\nHost: t\r\n"); }},
      {"head dripped a byte at a time",
       [](RawConn& c) {
         for (char ch : std::string("GET /hello HTTP/1.1\r\nHost: t\r\n")) {
           c.send(std::string(1, ch));
           std::this_thread::sleep_for(30ms);
         }
       }},
      {"body dripped",
       [](RawConn& c) {
         c.send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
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
    // The clock starts before the client acts, so the 4 s bound covers the dripping and the normal
    // client's request as well as the wait for the close.
    auto started = std::chrono::steady_clock::now();
    c.act(conn);
    // A normal client is served meanwhile.
    expectServed();
    EXPECT_TRUE(conn.closedByPeer(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

TEST_F(HttpReadingLimitsTest, AnnouncedBodiesAreNotAllocatedBeforeTheyArrive) {
  start({});
  // Keeps the connections open together: 200 MiB are announced in total, yet only one body byte
  // per connection is sent.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConn>(server_->port()));
    held.back()->send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\nx");
  }
  // Still answers at once, and a body that does arrive is whole.
  expectServed();
  // One byte of this body went out with the head, so 1048575 remain.
  held[0]->send(std::string((1 << 20) - 1, 'y'));
  auto r = held[0]->readResponse();
  EXPECT_EQ(r.status, 200);
  // The handler answers "hi " followed by the body, hence the 3 extra bytes.
  EXPECT_EQ(r.body.size(), 3u + (1 << 20));
}

// Bodies sent but for their last byte hold their memory until the body
// time-out; together they stay within one budget, those beyond it are told
// to come back, and the budget is whole again once the clients leave.
TEST_F(HttpReadingLimitsTest, AlmostCompleteBodiesShareOneMemoryBudget) {
  // A connection takes one descriptor at the client's end and one at the server's, both in this
  // process: 2000 for the 1000 clients, with the rest left for everything else.
  if (raiseDescriptorLimit() < 2400) GTEST_SKIP() << "descriptor limit too low";
  constexpr std::size_t kBody = 4096, kBudget = 64 * kBody, kClients = 1000;
  // The budget is 262144 bytes, while 1000 bodies of 4096 would need 4096000. The limit for a
  // single body is twice kBody, so a refusal here comes from the shared budget and not from a 413.
  // The per-address limit is set to 0 because the clients all connect from one address.
  start({.maxBodyBytes = 2 * kBody, .bodyMemoryBytes = kBudget, .maxConnectionsPerAddress = 0});
  const std::string head =
      "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(clients.back()->connected());
    // With one byte missing the request cannot go to its handler, so an accepted body stays in
    // memory.
    clients.back()->send(head + std::string(kBody - 1, 'x'));
  }
  // A client whose body is held hears nothing; the others are answered at
  // once. Wait until no more answers come.
  std::vector<RawConn*> held, answered;
  for (auto& c : clients) held.push_back(c.get());
  for (bool more = true; more;) {
    std::vector<pollfd> fds;
    for (auto* c : held) fds.push_back({c->fd(), POLLIN, 0});
    // The loop ends once a full second passes with no socket becoming readable. Clients with an
    // answer leave the held list each round. Their replies are still unread, so polling them again
    // would return at once and the loop would not end.
    more = poll(fds.data(), fds.size(), 1000) > 0;
    std::vector<RawConn*> still;
    for (std::size_t i = 0; i < fds.size(); ++i)
      (fds[i].revents ? answered : still).push_back(held[i]);
    held = std::move(still);
  }
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(answered.empty());
  EXPECT_LE(metric(server_->port(), "tolvex_http_body_bytes_in_use"), double(kBudget));
  for (auto* c : answered) {
    auto r = c->readResponse();
    // A socket is also readable when the peer merely closes it, so the status is checked to tell a
    // proper refusal from a dropped connection.
    ASSERT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // A held body that is finished is served whole.
  held[0]->send("y");
  auto r = held[0]->readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3 + kBody);

  // Destroys the connections, so the raw pointers in held and answered dangle from here on and
  // must not be used.
  clients.clear();
  double inUse = -1;
  // The server notices the closed connections in its own time, so the gauge is read repeatedly,
  // with 2 s of sleeping at most. Starting inUse at -1 makes sure it is read at least once.
  for (int i = 0; i < 200 && inUse != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    inUse = metric(server_->port(), "tolvex_http_body_bytes_in_use");
  }
  EXPECT_EQ(inUse, 0);
  // The whole budget serves new bodies again.
  std::vector<std::unique_ptr<RawConn>> again;
  // These bodies are all left one byte short before the first is finished, so they are held at the
  // same time. Together they need 131072 bytes, half the budget, and a refusal would mean that
  // memory of the earlier clients is still counted.
  for (int i = 0; i < 32; ++i) {
    again.push_back(std::make_unique<RawConn>(server_->port()));
    again.back()->send(head + std::string(kBody - 1, 'z'));
  }
  for (auto& c : again) {
    c->send("z");
    EXPECT_EQ(c->readResponse().status, 200);
  }
}

// A body announced beyond what is left is refused before it is sent.
TEST_F(HttpReadingLimitsTest, ABodyThatCannotFitIsRefusedBeforeContinue) {
  start({.bodyMemoryBytes = 1000});
  RawConn conn(server_->port());
  // The body is one byte larger than the whole budget and is never sent, so the refusal has to
  // follow from the announced length.
  conn.send(
      "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_EQ(r.body, "http: too many request bodies at once; retry shortly\n");
  // A chunked body is refused where it outgrows the budget.
  RawConn chunked(server_->port());
  // No length is announced here, so the budget can only be checked as chunks come in. 400 in hex
  // is 1024, which is 24 bytes over.
  chunked.send("POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
               std::string(1024, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.readResponse().status, 503);
  RawConn small(server_->port());
  // A small body must still fit after both refusals, which shows that they left nothing charged to
  // the budget that would block it.
  small.send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(small.readResponse().body, "hi ok");
}

}  // namespace
}  // namespace tolvex::http_test
