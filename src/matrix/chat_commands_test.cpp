/*
 * Calls the send, read and rooms commands directly, without the argument parser, and checks their
 * output, their errors and the HTTP requests they make. Most tests share a fixture that pairs a
 * fake environment holding a token with a scripted HTTPS server; a test scripts the replies, runs
 * a command, then inspects the captured output and the recorded requests. Transaction IDs come
 * from a counter that lives as long as the process, so a test asks for the upcoming ID just before
 * it scripts a send. Two tests replace the HTTP client instead, to force a transport failure and
 * to see timeouts.
 */
#include "matrix/chat_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"  // TestEnv holds a ProcessRunner
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex::matrix {
namespace {

using ::tolvex::testing::ScopedTz;

using testing::FakeServer;
using testing::Reply;
using testing::TestEnv;

// The product, 1.7e18, fits a signed 64-bit integer, whose limit is about 9.2e18, so IDs can be
// handled as long long.
constexpr long long kClockNs = 1700000000LL * 1000000000LL;  // the fake clock's start

// Gtest builds a new fixture for each test, so output, requests and the fake clock start afresh.
// The last transaction ID does not: it carries over from earlier tests in the same process.
class MatrixChatTest : public ::testing::Test {
 protected:
  MatrixChatTest() : server(FakeServer::Scheme::kHttps) { t.setVar("MATRIX_TOKEN", "syt_tok"); }

  // The fake clock stands still, so the next send uses the ID after this one.
  long long upcomingTxn() { return std::stoll(nextTransactionId(t.env)) + 1; }

  // Expects the room already escaped, so that a test spells out the escaping it wants instead of
  // computing it with the code under test.
  std::string sendPath(const std::string& escapedRoom, long long txn) {
    return "/_matrix/client/v3/rooms/" + escapedRoom + "/send/m.room.message/" +
           std::to_string(txn);
  }

  TestEnv t;
  FakeServer server;
};

// --- matrix-send -----------------------------------------------------------

TEST_F(MatrixChatTest, SendEscapesRoomIdAsOnePathSegment) {
  struct Case {
    std::string room, escaped;
  };
  // A slash left as it is would split the second ID into two path segments and address another
  // endpoint, so it must become %2F; the space becomes %20.
  const std::vector<Case> cases = {
      {"!abc123:example.org", "%21abc123:example.org"},  // colon stays
      {"!a/b c:example.org", "%21a%2Fb%20c:example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    // Asking takes an ID itself: if this call draws N, the send must use N+1. Another call between
    // here and the send would make the scripted path stale.
    long long txn = upcomingTxn();
    server.expect("PUT", sendPath(c.escaped, txn), Reply{200, R"({"event_id":"$ev1"})"});
    // The environment is shared by the cases, so earlier output is cleared to let the exact
    // comparison below see one event ID.
    t.out.str("");
    SendOptions opts{server.url(), "Hello", false};
    auto st = runMatrixSend(opts, c.room, t.env);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(t.stdout_(), "$ev1\n");
    // Compares the path as it was sent, before any decoding, since a decoded path would hide a
    // missing escape.
    EXPECT_EQ(server.requests().back().rawPath, sendPath(c.escaped, txn));
  }
}

// The room endpoints take room IDs only: an alias is looked up first.
TEST_F(MatrixChatTest, AliasesAreResolvedToTheirRoomFirst) {
  // The "#" has to travel as %23; left bare, it would begin the URL's fragment and the alias would
  // never reach the server.
  server.expect("GET", "/_matrix/client/v3/directory/room/%23ops:example.org",
                Reply{200, R"({"room_id":"!r1:example.org","servers":["example.org"]})"});
  // Can be drawn before the command runs because the alias lookup takes no transaction ID; the
  // send that follows it still gets this one.
  long long txn = upcomingTxn();
  server.expect("PUT", sendPath("%21r1:example.org", txn), Reply{200, R"({"event_id":"$ev1"})"});
  ASSERT_TRUE(runMatrixSend(SendOptions{server.url(), "Hi", false}, "#ops:example.org", t.env));
  EXPECT_EQ(server.requests()[0].rawPath, "/_matrix/client/v3/directory/room/%23ops:example.org");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer syt_tok");

  // The lookup is scripted again because the read resolves the alias anew; the answer that the
  // send received is not reused.
  server.expect("GET", "/_matrix/client/v3/directory/room/%23ops:example.org",
                Reply{200, R"({"room_id":"!r1:example.org"})"});
  server.expect("GET", "/_matrix/client/v3/rooms/%21r1:example.org/messages",
                Reply{200, R"({"chunk":[]})"});
  EXPECT_TRUE(runMatrixRead(ReadOptions{server.url(), 5}, "#ops:example.org", t.env));

  server.expect("GET", "/_matrix/client/v3/directory/room/%23nowhere:example.org",
                Reply{404, R"({"errcode":"M_NOT_FOUND","error":"Room alias not found"})"});
  auto st = runMatrixSend(SendOptions{server.url(), "Hi", false}, "#nowhere:example.org", t.env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("resolving room alias #nowhere:example.org: "))
      << st.error().message();
  // Two requests for the send, two for the read, and one for the lookup that failed.
  EXPECT_EQ(server.requests().size(), 5u);  // nothing sent after the failed lookup
}

TEST_F(MatrixChatTest, SendRequestHeadersAndBody) {
  long long txn = upcomingTxn();
  // Not an equality: earlier tests may have pushed the counter past the fake clock, but an ID
  // never falls below the clock's reading.
  EXPECT_GE(txn, kClockNs);
  server.expect("PUT", sendPath("%21r:x.org", txn), Reply{200, R"({"event_id":"$e"})"});
  // A trailing slash on the homeserver changes nothing.
  SendOptions opts{server.url() + "//", "say <hi> & \"bye\"\n", false};
  ASSERT_TRUE(runMatrixSend(opts, "!r:x.org", t.env));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), "Bearer syt_tok");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"msgtype":"m.text","body":"say \u003chi\u003e \u0026 \"bye\"\n"})");
}

TEST_F(MatrixChatTest, QuickSendsCarryDistinctTransactionIds) {
  long long first = upcomingTxn();
  server.expect("PUT", sendPath("%21r:x.org", first), Reply{200, R"({"event_id":"$1"})"});
  // With the clock standing still, the second ID can only come from adding one to the last. A
  // repeated ID would make the homeserver take the second message for a retry of the first and
  // drop it.
  server.expect("PUT", sendPath("%21r:x.org", first + 1), Reply{200, R"({"event_id":"$2"})"});
  SendOptions opts{server.url(), "one", false};
  ASSERT_TRUE(runMatrixSend(opts, "!r:x.org", t.env));
  opts.body = "two";
  ASSERT_TRUE(runMatrixSend(opts, "!r:x.org", t.env));
  EXPECT_EQ(t.stdout_(), "$1\n$2\n");
}

TEST_F(MatrixChatTest, TransactionIdFollowsTheClockInNanoseconds) {
  // IDs never go back, across tests too: move the clock past the latest.
  long long latest = std::stoll(nextTransactionId(t.env));
  // The clock must pass the latest ID, or the counter would decide the result. If latest is
  // kClockNs + 3, the clock moves by one hour and 3 ns, and the next ID must be exactly kClockNs +
  // 3600000000003. Later tests in the same process then start from an ID ahead of their own
  // clocks.
  auto ahead = std::chrono::nanoseconds(latest - kClockNs) + std::chrono::hours(1);
  t.clock.advance(ahead);
  EXPECT_EQ(nextTransactionId(t.env), std::to_string(kClockNs + ahead.count()));
}

TEST_F(MatrixChatTest, SendWithStdinKeepsFinalNewline) {
  long long txn = upcomingTxn();
  server.expect("PUT", sendPath("%21r:x.org", txn), Reply{200, R"({"event_id":"$s"})"});
  t.in.str("line one\nline two\n");
  // The body option stays empty because giving both sources is an error.
  SendOptions opts{server.url(), "", true};
  ASSERT_TRUE(runMatrixSend(opts, "!r:x.org", t.env));
  // Input from stdin goes out untrimmed: the last "\n" is part of the message.
  EXPECT_EQ(server.requests().at(0).body, R"({"msgtype":"m.text","body":"line one\nline two\n"})");
}

TEST_F(MatrixChatTest, SendRejectsBadBodiesBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string body;
    bool stdinFlag;
    std::string stdinData;
    std::string error;
  };
  // Both empty cases give the same message, whichever source was chosen. The last case carries
  // stdin data so that the test can tell whether it was consumed.
  const std::vector<Case> cases = {
      {"empty body", "", false, "", "message body is empty; use --body or --stdin"},
      {"empty stdin", "", true, "", "message body is empty; use --body or --stdin"},
      {"both", "hi", true, "unread", "--body and --stdin are mutually exclusive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv e;  // no token anywhere: the body is checked first
    e.in.str(c.stdinData);
    SendOptions opts{server.url(), c.body, c.stdinFlag};
    auto st = runMatrixSend(opts, "!r:x.org", e.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(e.stdout_(), "");
    if (!c.stdinData.empty()) {
      // A read would have moved the stream position, so zero shows that the conflict was found
      // before stdin was touched.
      EXPECT_EQ(e.in.tellg(), 0) << "stdin was read";
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MatrixChatTest, MissingTokenIsReportedForANonEmptyMessage) {
  // A separate environment is needed because the fixture's own one already holds a token.
  TestEnv e;
  SendOptions opts{server.url(), "hi", false};
  auto st = runMatrixSend(opts, "!r:x.org", e.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'tolvex matrix provision --save', or "
            "set MATRIX_BOT_TOKEN");
}

TEST_F(MatrixChatTest, SendFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string errorPrefix;
  };
  // Whitespace around an error body is trimmed before it joins the message. A 200 is not enough
  // for success: the reply must also be JSON with a string event_id.
  const std::vector<Case> cases = {
      {"forbidden", Reply{403, "  {\"errcode\":\"M_FORBIDDEN\"}\n"},
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN"})"},
      {"redirect counts as failure", Reply{302, "moved"}, "Matrix returned HTTP 302: moved"},
      {"not json", Reply{200, "<html>"}, "parsing response: "},
      {"event_id not a string", Reply{200, R"({"event_id":7})"}, "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long long txn = upcomingTxn();
    server.expect("PUT", sendPath("%21r:x.org", txn), c.reply);
    t.out.str("");
    SendOptions opts{server.url(), "hi", false};
    auto st = runMatrixSend(opts, "!r:x.org", t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.errorPrefix, 0), 0u) << st.error().message();
    // A prefix that ends in a space leaves room for the parser's own wording, which is not pinned.
    // The others are complete messages and must match in full.
    if (c.errorPrefix.back() != ' ') {
      EXPECT_EQ(st.error().message(), c.errorPrefix);
    }
    EXPECT_EQ(t.stdout_(), "");
  }
}

// --- matrix-read -----------------------------------------------------------

TEST_F(MatrixChatTest, ReadPrintsMessagesOldestFirstInLocalTime) {
  // 1700000000 s is 22:13:20 UTC, so adding 5:30 gives 03:43:20 on the next day.
  ScopedTz tz("TST-5:30");  // UTC+05:30, no zone database needed
  // Newest first, as the server sends with dir=b; two membership changes and
  // odd contents among them.
  const char* page = R"({"start":"s1","end":"s0","chunk":[
    {"type":"m.room.message","sender":"@c:x.org","origin_server_ts":1700000060000,
     "content":{"msgtype":"m.text","body":"third"}},
    {"type":"m.room.member","sender":"@d:x.org","origin_server_ts":1700000050000,
     "content":{"membership":"join"}},
    {"type":"m.room.message","sender":"@b:x.org","origin_server_ts":1700000001999,
     "content":{"msgtype":"m.text","body":"second"}},
    {"type":"m.room.member","sender":"@e:x.org","origin_server_ts":1700000000500,
     "content":{"membership":"leave"}},
    {"type":"m.room.message","sender":"@a:x.org","origin_server_ts":1700000000000,
     "content":{"msgtype":"m.text","body":"first"}}]})";
  server.expect("GET", "/_matrix/client/v3/rooms/%21room:x.org/messages", Reply{200, page});
  ReadOptions opts{server.url() + "/", 5};
  auto st = runMatrixRead(opts, "!room:x.org", t.env);
  ASSERT_TRUE(st) << st.error().message();
  // Milliseconds are cut off, not rounded: 1700000001999 prints as second 21, not 22.
  EXPECT_EQ(t.stdout_(),
            "[03:43:20] @a:x.org: first\n"
            "[03:43:21] @b:x.org: second\n"
            "[03:44:20] @c:x.org: third\n");
  auto r = server.requests().at(0);
  // The limit counts events, not printed lines. The five events here include two membership
  // changes, so three lines come out and no second page is fetched to make up the number.
  EXPECT_EQ(r.rawQuery, "dir=b&limit=5");
  EXPECT_EQ(r.header("Authorization"), "Bearer syt_tok");
}

TEST_F(MatrixChatTest, ReadSkipsMessagesOfOtherShapes) {
  ScopedTz tz("UTC0");
  // A body that is not a string, or content that is not an object or is absent, drops the message
  // without an error. The type is compared whole, so "m.room.message.x" does not pass for a
  // message. An image without a body still has valid content and gets its line.
  const char* page = R"({"chunk":[
    {"type":"m.room.message","sender":"@a:x","origin_server_ts":0,"content":{"body":5}},
    {"type":"m.room.message","sender":"@b:x","origin_server_ts":0,"content":"text"},
    {"type":"m.room.message","sender":"@c:x","origin_server_ts":0},
    {"type":"m.room.message","sender":"@d:x","origin_server_ts":0,"content":{"msgtype":"m.image"}},
    {"type":"m.room.message.x","sender":"@e:x","origin_server_ts":0,"content":{"body":"no"}}]})";
  server.expect("GET", "/_matrix/client/v3/rooms/%21r:x/messages", Reply{200, page});
  ASSERT_TRUE(runMatrixRead(ReadOptions{server.url(), 50}, "!r:x", t.env));
  EXPECT_EQ(t.stdout_(), "[00:00:00] @d:x: \n");  // a missing body prints empty
}

TEST_F(MatrixChatTest, ReadFailuresPrintNothing) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // prefix
  };
  // Unlike odd content, which is skipped, a sender of the wrong type fails the whole read, as does
  // a chunk that is not an array.
  const std::vector<Case> cases = {
      {"status", Reply{404, "\t{\"errcode\":\"M_NOT_FOUND\"} \n"},
       R"(Matrix returned HTTP 404: {"errcode":"M_NOT_FOUND"})"},
      {"not json", Reply{200, "nope"}, "parsing response: "},
      {"chunk not an array", Reply{200, R"({"chunk":{}})"}, "parsing response: "},
      {"sender not a string", Reply{200, R"({"chunk":[{"type":"m.room.message","sender":1}]})"},
       "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.expect("GET", "/_matrix/client/v3/rooms/%21r:x/messages", c.reply);
    auto st = runMatrixRead(ReadOptions{server.url(), 50}, "!r:x", t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
  }
  // Output is never cleared in the loop, so this one check covers all the cases.
  EXPECT_EQ(t.stdout_(), "");
}

// --- matrix-rooms ----------------------------------------------------------

TEST_F(MatrixChatTest, RoomsListsEachRoomWithItsNameWhenThereIsOne) {
  // The four rooms cover a name, a refused lookup, an empty name and an unreadable reply. The last
  // three print the bare ID, without the two separating spaces, and the command still succeeds.
  server.expect("GET", "/_matrix/client/v3/joined_rooms",
                Reply{200, R"({"joined_rooms":["!a:x.org","!b:x.org","!c:x.org","!d:x.org"]})"});
  const std::string state = "/state/m.room.name/";
  server.expect("GET", "/_matrix/client/v3/rooms/%21a:x.org" + state,
                Reply{200, R"({"name":"Ops room"})"});
  server.expect("GET", "/_matrix/client/v3/rooms/%21b:x.org" + state,
                Reply{404, R"({"errcode":"M_NOT_FOUND"})"});
  server.expect("GET", "/_matrix/client/v3/rooms/%21c:x.org" + state, Reply{200, R"({"name":""})"});
  server.expect("GET", "/_matrix/client/v3/rooms/%21d:x.org" + state, Reply{200, "garbage"});
  auto st = runMatrixRooms(RoomsOptions{server.url() + "/"}, t.env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(t.stdout_(), "!a:x.org  Ops room\n!b:x.org\n!c:x.org\n!d:x.org\n");
  auto reqs = server.requests();
  // One request for the list and one for each of the four rooms: a failed name lookup does not
  // stop the ones after it.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].rawPath, "/_matrix/client/v3/rooms/%21a:x.org/state/m.room.name/");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer syt_tok");
}

TEST(MatrixRooms, NameLookupTransportFailureOnlyLosesTheName) {
  class Client : public HttpClient {
   public:
    Result<HttpResponse> send(const HttpRequest& r) override {
      // The list request must succeed for a name lookup to happen at all, so the failure is
      // limited to the other URLs.
      if (!r.url.ends_with("/joined_rooms"))
        return fail(Error("Get \"" + r.url + "\": connection refused"));
      HttpResponse resp;
      resp.status = 200;
      resp.body = R"({"joined_rooms":["!a:x"]})";
      return resp;
    }
  } client;
  TestEnv t;
  t.setVar("MATRIX_TOKEN", "tok");
  // The environment holds a plain pointer; client is declared before t and so outlives it.
  t.env.http = &client;
  ASSERT_TRUE(runMatrixRooms(RoomsOptions{"https://hs"}, t.env));
  EXPECT_EQ(t.stdout_(), "!a:x\n");
}

TEST_F(MatrixChatTest, TransportFailureIsReturnedAsItComes) {
  std::string deadUrl;
  {
    // The inner scope destroys the server before the command runs, leaving a well-formed URL with
    // nothing listening behind it. The URL is copied out first.
    FakeServer dead(FakeServer::Scheme::kHttps);
    deadUrl = dead.url();
  }
  auto st = runMatrixRooms(RoomsOptions{deadUrl}, t.env);
  ASSERT_FALSE(st);
  // The message must begin with the client's own text, with nothing put in front by the command.
  // What follows the URL depends on the system, so it is left unchecked.
  EXPECT_EQ(
      st.error().message().rfind("Get \"" + deadUrl + "/_matrix/client/v3/joined_rooms\": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(t.stdout_(), "");
}

TEST_F(MatrixChatTest, RoomsFailsOnListError) {
  // A failure of the list itself is fatal, unlike that of a name lookup, since there are no rooms
  // to print without it.
  server.expect("GET", "/_matrix/client/v3/joined_rooms", Reply{401, " unauthorized "});
  auto st = runMatrixRooms(RoomsOptions{server.url()}, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Matrix returned HTTP 401: unauthorized");
  EXPECT_EQ(t.stdout_(), "");
}

// Every request is bounded: 15 s, and 10 s for a room name.
TEST(MatrixChatTimeouts, EachRequestCarriesItsTimeout) {
  // Keeps copies of the requests, so they can be examined after the commands have returned.
  class Recorder : public HttpClient {
   public:
    Result<HttpResponse> send(const HttpRequest& r) override {
      seen.push_back(r);
      HttpResponse resp;
      resp.status = 200;
      // The last branch serves both the read and the name lookup: its reply carries a chunk and a
      // name, and each caller takes the field it needs.
      if (r.url.ends_with("/joined_rooms"))
        resp.body = R"({"joined_rooms":["!a:x"]})";
      else if (r.method == "PUT")
        resp.body = R"({"event_id":"$e"})";
      else
        resp.body = R"({"chunk":[],"name":"n"})";
      return resp;
    }
    std::vector<HttpRequest> seen;
  } rec;
  TestEnv t;
  t.setVar("MATRIX_TOKEN", "tok");
  t.env.http = &rec;
  ASSERT_TRUE(runMatrixSend(SendOptions{"https://hs", "hi", false}, "!a:x", t.env));
  ASSERT_TRUE(runMatrixRead(ReadOptions{"https://hs", 1}, "!a:x", t.env));
  ASSERT_TRUE(runMatrixRooms(RoomsOptions{"https://hs"}, t.env));
  // The order is send, read, joined list, room name. The room is given by ID, so no alias lookup
  // adds to the four.
  ASSERT_EQ(rec.seen.size(), 4u);
  using std::chrono::milliseconds;
  EXPECT_EQ(rec.seen[0].timeout, milliseconds(15000));
  EXPECT_EQ(rec.seen[1].timeout, milliseconds(15000));
  EXPECT_EQ(rec.seen[2].timeout, milliseconds(15000));
  // Name lookups run once per room and are optional, and they carry the shorter limit.
  EXPECT_EQ(rec.seen[3].timeout, milliseconds(10000));
  EXPECT_EQ(rec.seen[3].url, "https://hs/_matrix/client/v3/rooms/%21a:x/state/m.room.name/");
}

}  // namespace
}  // namespace tolvex::matrix
