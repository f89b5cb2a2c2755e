// Slots that join and leave the table: who may, what a join or a leave does
// to the table, expiry on the fake clock, and joined slots across a restart.

#include <thread>

#include "dispatcher/test_support.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// Runs a dispatcher against fake slots and a fake forge, sends it requests, and checks the
// replies, the slot table, the counters, the log and the state file. A test prepares its setup
// with joins(), passes it to start(), and only then sends requests; calling start() again in the
// same test plays a restart. The dispatcher and the test share creds_, built from kServiceToken,
// so the slot tokens that join() and leave() present are the ones the dispatcher derives. Expiry
// is reached by advancing te_.clock rather than by waiting.
const std::string kServiceToken = "0123456789abcdef0123456789abcdef";

std::string joinBody(const std::string& slot, const std::string& url) {
  nlohmann::ordered_json j;
  j["slot"] = slot;
  j["url"] = url;
  return toJson(j);
}

// The name is pasted in unescaped, so it must need no JSON escaping. The cordon, uncordon and free
// calls send this same body, since they too name just a slot.
std::string leaveBody(const std::string& slot) { return R"({"slot":")" + slot + R"("})"; }

class JoinTest : public DispatcherFixture {
 protected:
  JoinTest() {
    // Acknowledgement comments are posted to the forge, and the events in these tests all name
    // o/r, so one prefix answers them with 201.
    forge_.onPrefix("POST", "/api/v1/repos/o/r/issues/", [](const RecordedRequest&) {
      return Reply{201, "{}"};
    });
  }
  // Credentials and acceptJoins are overwritten whatever the caller passed, while a state file or
  // token hook already set is kept. A test that wants joins refused must therefore clear
  // acceptJoins on the returned setup, not on the argument.
  FixtureSetup joins(FixtureSetup s = {}) {
    s.credentials = &creds_;
    s.acceptJoins = true;
    if (s.stateFile.empty()) s.stateFile = "default";
    if (!s.joinedSlotToken)
      s.joinedSlotToken = [](const std::string& slot) {
        // Only j1 has a forge token of its own; any other joining slot gets an empty one.
        return slot == "j1" ? std::string("forge-token-j1") : std::string();
      };
    return s;
  }
  // The bearer is derived from the name alone, so it works for a slot that is not in the table
  // yet.
  HttpResponse join(const std::string& slot, const std::string& url) {
    return call("POST", "/slots/join", joinBody(slot, url), creds_.slotToken(slot));
  }
  HttpResponse leave(const std::string& slot) {
    return call("POST", "/slots/leave", leaveBody(slot), creds_.slotToken(slot));
  }

  Credentials creds_{kServiceToken};
};

TEST_F(JoinTest, WhoMayJoinAndWhatIsRefused) {
  FakeSlot a("a");
  start({a.config()}, joins());
  const std::string ok = joinBody("j1", "http://127.0.0.1:1");
  struct Case {
    const char* name;
    std::string path, body, bearer;
    int status;
    std::string reply;  // a part of it
  };
  // Rows with a bad name, URL or body carry the service token, so the 400 cannot be mistaken for a
  // refused credential. Slot a's token gives 403 and not 401 because it is a genuine token of a
  // slot in the table, just not of j1. The 64-character name is one over the limit of 63.
  const Case cases[] = {
      {"no credential", "/slots/join", ok, "", 401, "a valid token is required"},
      {"a wrong token", "/slots/join", ok, std::string(64, 'f'), 401, "a valid token"},
      {"another slot's token", "/slots/join", ok, creds_.slotToken("a"), 403,
       "the token is not the token of slot \"j1\""},
      {"another slot's token, leaving", "/slots/leave", leaveBody("j1"), creds_.slotToken("a"), 403,
       "not the token of slot \"j1\""},
      {"no name", "/slots/join", joinBody("", "http://h"), kServiceToken, 400, "slot is required"},
      {"a name with a slash", "/slots/join", joinBody("x/y", "http://h"), kServiceToken, 400,
       "may hold only letters, digits"},
      {"a name too long", "/slots/join", joinBody(std::string(64, 'n'), "http://h"), kServiceToken,
       400, "longer than 63"},
      {"not http", "/slots/join", joinBody("j1", "ftp://h"), kServiceToken, 400,
       "is not an http:// or https:// URL with a host"},
      {"no host", "/slots/join", joinBody("j1", "http://"), kServiceToken, 400, "url:"},
      {"a query", "/slots/join", joinBody("j1", "http://h:1/?x=1"), kServiceToken, 400,
       "has a query or fragment"},
      {"not JSON", "/slots/join", "slot=j1", kServiceToken, 400, "invalid JSON"},
      {"a GET", "/slots/join", "", kServiceToken, 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    // An empty body stands for a GET, which is how the last row gets its method.
    auto resp = call(c.body.empty() ? "GET" : "POST", c.path, c.body, c.bearer);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    EXPECT_NE(resp.body.find(c.reply), std::string::npos) << c.name << ": " << resp.body;
  }
  // None of the refused requests changed the table: it still holds just the static slot a.
  EXPECT_EQ(d_->slots().size(), 1u);
  // Its own token, and the service token, may.
  EXPECT_EQ(join("j1", "http://127.0.0.1:1").status, 200);
  EXPECT_EQ(
      call("POST", "/slots/join", joinBody("j2", "http://127.0.0.1:2/"), kServiceToken).status,
      200);
  auto slots = d_->slots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_TRUE(slots.at("j1").joined);
  EXPECT_EQ(slots.at("j2").config.url, "http://127.0.0.1:2");  // no trailing "/"
  EXPECT_EQ(d_->counts().slotsJoined, 2u);
}

TEST_F(JoinTest, WithoutAcceptJoinsBothAreRefused) {
  FakeSlot a("a");
  FixtureSetup s = joins();
  s.acceptJoins = false;
  start({a.config()}, s);
  for (const char* path : {"/slots/join", "/slots/leave"}) {
    // The service token would pass the credential check, so the 403 can come only from
    // acceptJoins. That check runs before the body is parsed, which is why one body serves both
    // paths.
    auto resp = call("POST", path, joinBody("a", a.config().url), kServiceToken);
    EXPECT_EQ(resp.status, 403) << path;
    EXPECT_NE(resp.body.find("joins are not accepted"), std::string::npos) << resp.body;
  }
  EXPECT_FALSE(d_->slots().at("a").joined);
}

// A joined slot is a slot like the others: it gets work, with its own forge
// token for the acknowledgement and in the dispatch.
TEST_F(JoinTest, AJoinedSlotGetsWorkWithItsOwnForgeToken) {
  FakeSlot j1("j1");
  // No static slots, so the request below has nowhere to go but j1.
  start({}, joins());
  ASSERT_EQ(join("j1", j1.config().url).status, 200);
  EXPECT_TRUE(logged("dispatcher: slot j1 joined url=" + j1.config().url));
  wakeup(commentEvent("o/r", 5, "/claude fix it"));
  ASSERT_EQ(j1.wakeups().size(), 1u);
  auto msg = nlohmann::json::parse(j1.wakeups()[0]);
  EXPECT_EQ(msg["forgejo_token"], "forge-token-j1");
  // Two tokens are in play: the dispatcher authenticates to the slot with the derived slot token,
  // while the forge token travels inside the message.
  EXPECT_EQ(j1.wakeupAuthorizations()[0], "Bearer " + creds_.slotToken("j1"));
  auto acks = comments();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header("Authorization"), "token forge-token-j1");
  auto view = nlohmann::json::parse(call("GET", "/slots").body);
  EXPECT_EQ(view["slots"]["j1"]["joined"], true);
  EXPECT_TRUE(view["slots"]["j1"].contains("last_refresh"));
}

TEST_F(JoinTest, AJoinRefreshesOrMovesASlotAndAStaticSlotStaysStatic) {
  FakeSlot a("a");
  start({a.config()}, joins());
  ASSERT_EQ(join("j1", "http://127.0.0.1:1").status, 200);
  const auto first = d_->slots().at("j1").lastRefresh;
  te_.clock.advance(std::chrono::minutes(1));
  ASSERT_EQ(join("j1", "http://127.0.0.1:1").status, 200);
  // Joining again with the same URL only moves lastRefresh, here by the one minute the clock
  // advanced.
  EXPECT_EQ(d_->slots().at("j1").lastRefresh, first + std::chrono::minutes(1));
  ASSERT_EQ(join("j1", "http://127.0.0.1:2").status, 200);
  EXPECT_EQ(d_->slots().at("j1").config.url, "http://127.0.0.1:2");
  EXPECT_TRUE(
      logged("dispatcher: joined slot j1 moved from url=http://127.0.0.1:1 to "
             "url=http://127.0.0.1:2"));
  // The refresh and the move are not counted: slotsJoined rises only when a join adds a slot.
  EXPECT_EQ(d_->counts().slotsJoined, 1u);

  // A static slot may announce a new URL too, but joined stays false, so it neither expires nor
  // can leave.
  ASSERT_EQ(join("a", "http://127.0.0.1:3").status, 200);
  auto s = d_->slots().at("a");
  EXPECT_FALSE(s.joined);
  EXPECT_EQ(s.config.url, "http://127.0.0.1:3");
  EXPECT_TRUE(logged("dispatcher: static slot a moved from url=" + a.config().url +
                     " to url=http://127.0.0.1:3"));
  EXPECT_EQ(d_->slots().size(), 2u);
}

// A leave loses no request: a busy slot, or one being handed one, stays
// until it is free; a static slot always stays.
TEST_F(JoinTest, OnlyAFreeJoinedSlotLeaves) {
  FakeSlot a("a"), busy("busy"), idle("idle");
  start({a.config()}, joins());
  ASSERT_EQ(join("busy", busy.config().url).status, 200);
  ASSERT_EQ(join("idle", idle.config().url).status, 200);
  ASSERT_EQ(d_->slots().at("busy").status, "free");
  // Only `busy` is usable once the others are cordoned.
  call("POST", "/slots/cordon", leaveBody("a"));
  call("POST", "/slots/cordon", leaveBody("idle"));
  wakeup(commentEvent("o/r", 5, "/claude fix it"));
  ASSERT_EQ(d_->slots().at("busy").status, "busy");

  auto resp = leave("busy");
  EXPECT_EQ(resp.status, 409);
  EXPECT_NE(resp.body.find("slot busy is busy with issue o/r#5"), std::string::npos) << resp.body;
  resp = call("POST", "/slots/leave", leaveBody("a"), creds_.slotToken("a"));
  EXPECT_EQ(resp.status, 409);
  EXPECT_NE(resp.body.find("was given with --slot"), std::string::npos) << resp.body;
  EXPECT_EQ(leave("idle").status, 200);
  // The second leave still passes the token check, because the token is derived from the name and
  // not looked up in the table; it then finds no slot, hence 404.
  EXPECT_EQ(leave("idle").status, 404);
  auto slots = d_->slots();
  EXPECT_EQ(slots.size(), 2u);
  EXPECT_FALSE(slots.contains("idle"));
  EXPECT_EQ(d_->counts().slotsLeft, 1u);

  // Freed, it may go.
  call("POST", "/slot/free", leaveBody("busy"));
  EXPECT_EQ(leave("busy").status, 200);
}

// A leave arriving while the slot is being handed a request waits for the
// hand-off and then finds the slot busy.
TEST_F(JoinTest, ALeaveDuringAHandOffWaitsAndKeepsTheSlot) {
  FakeSlot j1("j1");
  // The slow wakeup keeps the hand-off open long enough for the leave to arrive in the middle of
  // it.
  j1.wakeupDelayMs = 500;
  start({}, joins());
  ASSERT_EQ(join("j1", j1.config().url).status, 200);
  // Runs on its own thread because the leave has to be sent while this request is still being
  // handed over.
  std::thread request([&] { wakeup(commentEvent("o/r", 5, "/claude fix it")); });
  while (j1.healthChecks() == 0) std::this_thread::sleep_for(5ms);
  // Blocks on decideMu_ until the hand-off is over, and only then looks at the slot's state.
  auto resp = leave("j1");
  request.join();
  EXPECT_EQ(resp.status, 409) << resp.body;
  EXPECT_EQ(d_->slots().at("j1").status, "busy");
  EXPECT_EQ(j1.wakeups().size(), 1u);
}

TEST_F(JoinTest, JoinedSlotsThatStopRefreshingExpire) {
  FakeSlot a("a"), idle("idle"), busy("busy");
  start({a.config()}, joins({.slotExpire = std::chrono::minutes(10)}));
  ASSERT_EQ(join("idle", idle.config().url).status, 200);
  ASSERT_EQ(join("busy", busy.config().url).status, 200);
  call("POST", "/slots/cordon", leaveBody("a"));
  call("POST", "/slots/cordon", leaveBody("idle"));
  wakeup(commentEvent("o/r", 5, "/claude fix it"));
  ASSERT_EQ(d_->slots().at("busy").status, "busy");
  // Slot a must be usable again before the expiry, or the request taken from the busy slot would
  // have no taker.
  call("POST", "/slots/uncordon", leaveBody("a"));

  // Nine of the ten minutes have passed, so all three slots stay. One more minute makes the age
  // exactly ten, and the comparison is >=, so both joined slots expire then.
  te_.clock.advance(std::chrono::minutes(9));
  d_->checkSlots();
  EXPECT_EQ(d_->slots().size(), 3u);
  te_.clock.advance(std::chrono::minutes(1));
  d_->checkSlots();
  // The request that went back to the queue is handed on by a drain, which must finish before the
  // table and a's wakeups are read.
  d_->waitForDrains();
  auto slots = d_->slots();
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_TRUE(slots.contains("a"));
  // The busy one was lost on the way out, and its request went on.
  EXPECT_TRUE(
      logged("dispatcher: slot busy lost: it has not refreshed its join for 10m0s; "
             "issue=5 repo=o/r goes back to the head of the queue"));
  ASSERT_EQ(a.wakeups().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(a.wakeups()[0])["intent"], "fix it");
  // The busy slot counts twice, once as lost and once as expired; the idle one had no work to hand
  // on and counts only as expired.
  EXPECT_EQ(d_->counts().slotsExpired, 2u);
  EXPECT_EQ(d_->counts().slotsLost, 1u);
  auto metrics = call("GET", "/metrics").body;
  EXPECT_NE(metrics.find("tolvex_dispatcher_slot_expiries_total 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tolvex_dispatcher_slots_joined 0"), std::string::npos) << metrics;
}

// Joined slots are in the state file, and back after a restart with their
// work; without --accept-joins their work goes back to the queue.
TEST_F(JoinTest, ARestartRestoresJoinedSlots) {
  FakeSlot a("a"), j1("j1");
  start({a.config()}, joins());
  // Taken before the join, to show further down that a static slot writes no "joined" member.
  const std::string staticOnly = readState();
  ASSERT_EQ(join("j1", j1.config().url).status, 200);
  // With a cordoned, the request has to land on j1, so that the state file holds a joined slot
  // with work.
  call("POST", "/slots/cordon", leaveBody("a"));
  wakeup(commentEvent("o/r", 5, "/claude fix it"));
  ASSERT_EQ(d_->slots().at("j1").status, "busy");
  const std::string text = readState();
  EXPECT_NE(text.find(R"("joined": true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("url": ")" + j1.config().url + "\""), std::string::npos) << text;
  EXPECT_EQ(staticOnly.find("joined"), std::string::npos) << staticOnly;

  te_.clock.advance(std::chrono::hours(1));
  // The configuration again names only a, so j1 can come back only from the state file.
  start({a.config()}, joins());
  auto s = d_->slots().at("j1");
  EXPECT_TRUE(s.joined);
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 5);
  EXPECT_EQ(s.config.token, "forge-token-j1");
  // A whole expiry time to join again, however long the dispatcher was away.
  EXPECT_EQ(s.lastRefresh, te_.clock.now());
  // A check right after the restart must not expire j1, which it would if the hour away counted.
  d_->checkSlots();
  EXPECT_TRUE(d_->slots().contains("j1"));

  FixtureSetup without = joins();
  without.acceptJoins = false;
  start({a.config()}, without);
  EXPECT_FALSE(d_->slots().contains("j1"));
  ASSERT_EQ(d_->queue().size(), 1u);
  EXPECT_EQ(d_->queue()[0].evt.issue, 5);
}

TEST(JoinStateFileTest, JoinedMembersRoundTripAndAreOptional) {
  dispatcherState st;
  persistedSlot joined;
  joined.url = "http://10.0.0.7:19999";
  joined.joined = true;
  // A whole second, so the comparison after the round trip does not hinge on fractions.
  joined.lastRefresh = std::chrono::system_clock::from_time_t(1700000000);
  // The default-constructed slot covers the optional half: its join members are unset and must
  // come back equal.
  st.slots = {{"j1", joined}, {"a", persistedSlot{}}};
  auto back = decodeState(encodeState(st));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->slots, st.slots);
  // A member that is present with the wrong type, or a time that does not parse, fails the whole
  // decode instead of being skipped.
  EXPECT_FALSE(decodeState(R"({"slots":{"j1":{"joined":"yes"}}})"));
  EXPECT_FALSE(decodeState(R"({"slots":{"j1":{"last_refresh":"soon"}}})"));
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
