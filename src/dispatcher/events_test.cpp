// GET /events: the dispatcher's decisions as server-sent events, resumed
// after a reconnect, bounded in what is kept and in how many may listen.

#include <regex>

#include "agent/test_support.hpp"
#include "base/strings.hpp"
#include "dispatcher/dashboard.hpp"
#include "dispatcher/test_support.hpp"
#include "fakes/child_process.hpp"

namespace tolvex::dispatcher::testing {
namespace {

using agent::testsupport::StreamClient;
using tolvex::testing::waitFor;

// One server-sent event. The id stays 0 if the frame carried none.
struct Frame {
  std::uint64_t id = 0;
  std::string event;
  nlohmann::json data;
};

// The events in an event-stream text (comments and retry fields skipped).
std::vector<Frame> frames(const std::string& text) {
  std::vector<Frame> out;
  // The client hands over the raw response, headers included. The event stream begins after the
  // first blank line; a text without headers is taken whole.
  auto body = text.find("\r\n\r\n");
  std::string rest = body == std::string::npos ? text : text.substr(body + 4);
  // Only frames closed by a blank line count, so a frame still arriving at the end of the text is
  // dropped. The next search starts 2 further on, past both newlines.
  for (std::size_t at = 0, end; (end = rest.find("\n\n", at)) != std::string::npos; at = end + 2) {
    Frame f;
    bool any = false;
    for (const auto& line : text::split(rest.substr(at, end - at), "\n")) {
      // The offsets 4, 7 and 6 are the lengths of the prefixes. A "retry:" line or a ":
      // keep-alive" comment matches none of them.
      if (line.starts_with("id: ")) f.id = std::stoull(line.substr(4));
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) {
        f.data = nlohmann::json::parse(line.substr(6));
        any = true;
      }
    }
    // Only a frame with data is an event. This is what leaves out the retry and keep-alive frames.
    if (any) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<Frame>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.event);
  return out;
}

// HTTP/1.0, so that the body arrives without chunk framing.
std::string eventsRequest(const std::string& query = "", const std::string& lastId = "") {
  // With an empty lastId the header is left out altogether. The last line break ends the header
  // block.
  return "GET /events" + query + " HTTP/1.0\r\n" +
         (lastId.empty() ? "" : "Last-Event-ID: " + lastId + "\r\n") + "\r\n";
}

// Joins a Dashboard to the fixture's dispatcher: decisions reach it through onDecision, and its
// routes are added to the same server through alsoServe.
class EventsTest : public DispatcherFixture {
 protected:
  // The dispatcher publishes to the dashboard until its last drain is over.
  ~EventsTest() override {
    // dashboard_ belongs to the derived class and is destroyed before the members of the base,
    // while onDecision still points to it. So requests must end first, then the drains they
    // started.
    if (server_) server_->stop();
    if (d_) d_->waitForDrains();
  }
  Dispatcher& startWith(const std::vector<SlotConfig>& slots, FixtureSetup s = {},
                        DashboardOptions o = {}) {
    // These three are set whatever the caller passed; the other options, such as the replay bound,
    // stay the caller's.
    o.clock = &te_.clock;
    o.forgeUrl = forge_.url();
    o.repo = "o/r";
    // Must exist before start(), since the two callbacks below use it through this.
    dashboard_ = std::make_unique<Dashboard>(o);
    s.onDecision = [this](const Decision& d) { dashboard_->publish(d); };
    s.alsoServe = [this, slots](HttpServer& server) { dashboard_->install(server, slots); };
    return start(slots, std::move(s));
  }
  int port() const { return server_->port(); }
  void acceptComments(std::int64_t upTo) {
    // Standing replies for issues 1 to upTo, unlike expect(), which sets up one at a time: an
    // issue may get several comments, as when it is queued, drained and then stopped.
    for (std::int64_t n = 1; n <= upTo; ++n)
      forge_.on("POST", commentsPath("o/r", n), [](const RecordedRequest&) {
        return Reply{201, "{}"};
      });
  }
  // Everything the stream holds once `needle` has arrived.
  std::vector<Frame> read(StreamClient& c, const std::string& needle) {
    // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(c.waitFor(needle)) << c.received();
    return frames(c.received());
  }

  std::unique_ptr<Dashboard> dashboard_;
};

// Walks one slot through six kinds of decision. Issue 1 takes the slot, issue 2 waits, mallory is
// refused, the free lets issue 2 in, and the stop ends it.
TEST_F(EventsTest, DecisionsInOrderWithTheirFields) {
  FakeSlot a("a");
  acceptComments(2);
  FixtureSetup s;
  s.check = [](const std::string&, const std::string& user) -> Status {
    if (user == "mallory") return fail("\"mallory\" is not a collaborator of o/r");
    return {};
  };
  startWith({a.config()}, std::move(s));
  // No need to wait for the connection: a stream opened without an id first gets all events kept
  // so far, so none of the six can be missed.
  StreamClient live(port(), eventsRequest());

  wakeup(commentEvent("o/r", 1, "/claude fix the build"));
  wakeup(commentEvent("o/r", 2, "/claude then the docs", "bob"));
  wakeup(commentEvent("o/r", 3, "/claude delete everything", "mallory"));
  call("POST", "/slot/free", R"({"slot":"a"})");
  logs();  // the drain is done
  wakeup(commentEvent("o/r", 2, "/claude stop"));

  auto fs = read(live, "event: stopped\n");
  ASSERT_EQ(kinds(fs), (std::vector<std::string>{"assigned", "queued", "refused", "freed",
                                                 "drained", "stopped"}));
  // Ids go up by exactly 1, so a client can tell from them that it missed nothing.
  for (std::size_t i = 1; i < fs.size(); ++i) EXPECT_EQ(fs[i].id, fs[i - 1].id + 1);
  const auto at = "2023-11-14T22:13:20Z";  // the fake clock
  // Parsed values are compared here, so the order of the fields does not matter.
  EXPECT_EQ(fs[0].data, nlohmann::json::parse(R"({"kind":"assigned","time":")" + std::string(at) +
                                              R"(","slot":"a","repo":"o/r","issue":1,)"
                                              R"("user":"ann","intent":"fix the build"})"));
  // Comparing the whole dump also catches a field too many: a queued event names no slot.
  // nlohmann::json sorts its keys, hence "intent" before "issue".
  EXPECT_EQ(fs[1].data.dump(),
            R"({"intent":"then the docs","issue":2,"kind":"queued","repo":"o/r",)"
            R"("time":"2023-11-14T22:13:20Z","user":"bob"})");
  EXPECT_EQ(fs[2].data["reason"], "\"mallory\" is not a collaborator of o/r");
  EXPECT_EQ(fs[2].data["intent"], "delete everything");
  // A freed event names the issue the slot was working on, but no user.
  EXPECT_EQ(fs[3].data.dump(), R"({"issue":1,"kind":"freed","repo":"o/r","slot":"a",)"
                               R"("time":"2023-11-14T22:13:20Z"})");
  // The drained event carries the user of the queued request, bob, not whoever caused the slot to
  // be freed.
  EXPECT_EQ(fs[4].data["slot"], "a");
  EXPECT_EQ(fs[4].data["issue"], 2);
  EXPECT_EQ(fs[4].data["user"], "bob");
  EXPECT_EQ(fs[5].data.dump(), R"({"issue":2,"kind":"stopped","repo":"o/r","slot":"a",)"
                               R"("time":"2023-11-14T22:13:20Z"})");
  // The stream opened with a reconnection delay for the browser.
  EXPECT_NE(live.received().find("\r\n\r\nretry: 2000\n\n"), std::string::npos);
}

TEST_F(EventsTest, ResumesAfterTheLastEventSeen) {
  acceptComments(5);
  // The only slot is down, so nothing is assigned and each request yields exactly one event.
  startWith({downSlot("a")});
  for (std::int64_t n = 1; n <= 4; ++n) wakeup(commentEvent("o/r", n, "/claude go"));
  auto ids = dashboard_->keptIds();
  ASSERT_EQ(ids.size(), 4u);
  const std::string second = std::to_string(ids[1]);

  struct Case {
    const char* name;
    std::string query, lastId;
    std::vector<std::int64_t> issues;
  };
  // An id counts only if this run gave it out. The second id leaves events 3 and 4 and the fourth
  // leaves nothing, but 17 and the fourth plus 100 are both unknown, so the client gets everything
  // again and misses nothing.
  const Case cases[] = {
      {"no id: all that is kept", "", "", {1, 2, 3, 4}},
      {"Last-Event-ID", "", second, {3, 4}},
      {"since", "?since=" + second, "", {3, 4}},
      {"the header wins over the query", "?since=" + std::to_string(ids[0]), second, {3, 4}},
      {"the last id: nothing yet", "", std::to_string(ids[3]), {}},
      // An id of an earlier run lies below this run's: everything kept.
      {"an earlier run", "?since=17", "", {1, 2, 3, 4}},
      {"an id never given out", "?since=" + std::to_string(ids[3] + 100), "", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClient client(port(), eventsRequest(c.query, c.lastId));
    ASSERT_TRUE(client.waitFor("retry: 2000\n\n"));
    // When no event is expected there is nothing more to wait for. The comma closes the number, so
    // that 4 would not match 40.
    if (!c.issues.empty()) client.waitFor("\"issue\":" + std::to_string(c.issues.back()) + ",");
    std::vector<std::int64_t> got;
    for (const auto& f : frames(client.received())) got.push_back(f.data["issue"]);
    EXPECT_EQ(got, c.issues);
  }

  // A resumed stream goes on live from where it was.
  StreamClient client(port(), eventsRequest("", std::to_string(ids[3])));
  // The stream must be open before the next request, or event 5 could arrive as a replay and not
  // live.
  ASSERT_TRUE(client.waitFor("retry: 2000\n\n"));
  wakeup(commentEvent("o/r", 5, "/claude go"));
  auto fs = read(client, "\"issue\":5,");
  // Exactly one frame: the first four are not replayed, and the new one is not sent twice.
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].id, ids[3] + 1);
}

TEST_F(EventsTest, BadResumeIdsAreRefused) {
  startWith({downSlot("a")});
  // Letters, a sign, trailing characters and a number too large for 64 bits are all refused. The
  // message names the source of the id, the query or the header.
  for (const auto& [query, lastId, message] : std::vector<std::array<std::string, 3>>{
           {"?since=abc", "", "invalid since \"abc\": expected the decimal id of an event\n"},
           {"?since=-1", "", "invalid since \"-1\": expected the decimal id of an event\n"},
           {"", "12x", "invalid Last-Event-ID \"12x\": expected the decimal id of an event\n"},
           {"?since=99999999999999999999999", "",
            "invalid since \"99999999999999999999999\": expected the decimal id of an event\n"},
       }) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port()) + "/events" + query;
    if (!lastId.empty()) r.headers = {{"Last-Event-ID", lastId}};
    auto resp = realHttpClient().send(r);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400) << query << lastId;
    EXPECT_EQ(resp->body, message);
  }
  EXPECT_EQ(call("POST", "/events").status, 405);
  // A refused request must not hold on to one of the limited stream places.
  EXPECT_EQ(dashboard_->openStreams(), 0);
}

TEST(DashboardEvents, KeepsOnlyTheReplayBound) {
  tolvex::testing::FakeClock clock;
  Dashboard d({.clock = &clock, .replay = 4});
  for (int i = 1; i <= 10; ++i) d.publish({"queued", "", "o/r", i});
  // With 10 events published and 4 kept, these are the ids of events 7 to 10. The id used below,
  // the first minus 3, is therefore that of event 4.
  auto ids = d.keptIds();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.back() - ids.front(), 3u);

  // Declared after the dashboard, so it is destroyed first, while the dashboard its routes belong
  // to still exists.
  HttpServer server;
  d.install(server, std::vector<SlotConfig>{});
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  // A client that last saw an event no longer kept gets all that is.
  StreamClient client(server.port(), eventsRequest("?since=" + std::to_string(ids[0] - 3)));
  // On the wire the issue is the last field when there is no user or intent, so the closing brace
  // follows the number.
  ASSERT_TRUE(client.waitFor("\"issue\":10}"));
  std::vector<std::int64_t> got;
  for (const auto& f : frames(client.received())) got.push_back(f.data["issue"]);
  EXPECT_EQ(got, (std::vector<std::int64_t>{7, 8, 9, 10}));
}

TEST(DashboardEvents, QuietStreamsGetKeepAlives) {
  tolvex::testing::FakeClock clock;
  Dashboard d({.clock = &clock, .keepAlive = std::chrono::milliseconds(50)});
  HttpServer server;
  d.install(server, std::vector<SlotConfig>{});
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  StreamClient client(server.port(), eventsRequest());
  // Nothing is published, so the stream has only keep-alives to send. Two in a row show that they
  // repeat.
  EXPECT_TRUE(client.waitFor(": keep-alive\n\n: keep-alive\n\n"));
}

TEST(DashboardEvents, StreamsAreCapped) {
  tolvex::testing::FakeClock clock;
  Dashboard d({.clock = &clock, .maxStreams = 2});
  HttpServer server;
  d.install(server, {downSlot("a")});
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  auto get = [&](const std::string& path) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    // A request wrongly let in past the cap would open an endless stream; the timeout turns that
    // into a failure and not a hang.
    r.timeout = 10s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp);
    return resp ? *resp : HttpResponse{};
  };

  // Held by pointer so that the test can close this stream early and give up its place.
  auto first = std::make_unique<StreamClient>(server.port(), eventsRequest());
  StreamClient second(server.port(), eventsRequest());
  // Both streams must have been accepted before the cap is tested, otherwise a place might still
  // be open.
  ASSERT_TRUE(first->waitFor("retry:"));
  ASSERT_TRUE(second.waitFor("retry:"));
  const std::string full =
      "too many open streams: this dispatcher serves at most 2 /events and thoughts streams at "
      "once; close one and try again\n";
  for (const char* path : {"/events", "/slots/a/thoughts"}) {
    auto resp = get(path);
    EXPECT_EQ(resp.status, 503) << path;
    EXPECT_EQ(resp.body, full) << path;
  }
  // A relay that fails gives its place back.
  first.reset();
  // The server notices a closed connection only some time later, so the count is polled.
  ASSERT_TRUE(waitFor([&] { return d.openStreams() == 1; }));
  // One place is open, so this request gets past the cap and fails with 502 because the slot is
  // down. The count must then be back at 1, which leaves room for the third stream.
  EXPECT_EQ(get("/slots/a/thoughts").status, 502);
  EXPECT_EQ(d.openStreams(), 1);
  StreamClient third(server.port(), eventsRequest());
  EXPECT_TRUE(third.waitFor("retry:"));
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
