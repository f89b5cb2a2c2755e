// Slot release and the queue drain: /slot/free, /slot/opened-pr, stops, cordons.

#include "base/rfc3339.hpp"
#include "dispatcher/service.hpp"
#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// Adds nothing to the fixture. GoogleTest builds a new fixture object for each test, so the forge,
// the clock and the dispatcher of one test are not seen by the next.
class DrainTest : public DispatcherFixture {};

// Refusals must come before any change. The checks after the loop hold for all the requests
// together: one save or one log line from a single case would fail them.
TEST_F(DrainTest, SlotFreeAndOpenedPrRejectBadRequests) {
  FakeSlot a("a");
  start({a.config()}, {.stateFile = "default"});
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
  };
  // A missing, empty or non-string slot and a body that is not JSON all get the same 400. Only a
  // well-formed request can reach the 404, and for opened-pr that means a positive integer pr as
  // well: 0, -3 and the string "12" are refused.
  const Case cases[] = {
      {"GET", "/slot/free", "", 405, "method not allowed\n"},
      {"POST", "/slot/free", R"({"slot":""})", 400, "slot is required\n"},
      {"POST", "/slot/free", "not json", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":7})", 400, "slot is required\n"},
      {"POST", "/slot/free", "", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"zz"})", 404, "unknown slot\n"},
      {"GET", "/slot/opened-pr", "", 405, "method not allowed\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"a","pr":0})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"a","pr":-3})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"a","pr":"12"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"a"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"pr":12})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"zz","pr":12})", 404, "unknown slot\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
  EXPECT_FALSE(files::exists(stateFile()));  // nothing changed, nothing saved
  EXPECT_EQ(logs(), "");
}

// The counterpart of a stop: freeing by request keeps the opened PR number and zeroes the
// assignment time, while a stop clears the number and keeps the time, as
// StopOfAnUnreachableSlotFreesItAndDrains checks.
TEST_F(DrainTest, SlotFreeKeepsOpenedPrAndZeroesTheTime) {
  FakeSlot a("a");
  // One reply is enough. It serves the pick-up comment of the assignment; the free finds an empty
  // queue, so no second pick-up follows.
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  auto& d = start({a.config()}, {.stateFile = "default"});
  wakeup(commentEvent("o/r", 7, "/claude go"));
  ASSERT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"a","pr":12})").status, 200);
  // A copy, so these checks look at the slot as it was before the free request below.
  auto busy = d.slots().at("a");
  EXPECT_EQ(busy.status, "busy");  // opened-pr changes nothing else
  EXPECT_EQ(busy.assignedIssue, 7);
  EXPECT_EQ(busy.openedPR, 12);

  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  auto s = d.slots().at("a");
  EXPECT_EQ(s.status, "free");
  EXPECT_EQ(s.openedPR, 12);
  EXPECT_EQ(s.assignedAt, text::zeroTime());
  EXPECT_TRUE(logged("dispatcher: slot a recorded opened PR #12"));
  EXPECT_TRUE(logged("dispatcher: slot a marked free"));
  // The zero time is written out as year 1 and not left out. The searched texts include the space
  // after the colon, so they depend on how the state file is laid out.
  EXPECT_NE(readState().find(R"("assigned_at": "0001-01-01T00:00:00Z",)"), std::string::npos);
  EXPECT_NE(readState().find(R"("opened_pr": 12)"), std::string::npos);
}

TEST_F(DrainTest, OpenedPrStartsNoDrainButFreeDoes) {
  FakeSlot a("a");
  // Issue 1 gets its pick-up comment. Issue 2 gets two: one when it is queued behind the busy
  // slot, and one when the drain assigns it.
  for (int n : {1, 2, 2}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  auto& d = start({a.config()}, {.stateFile = "default"});
  wakeup(commentEvent("o/r", 1, "/claude one"));
  wakeup(commentEvent("o/r", 2, "/claude two"));
  ASSERT_EQ(d.queue().size(), 1u);
  call("POST", "/slot/opened-pr", R"({"slot":"a","pr":5})");
  // Called for its wait, not its text: a drain runs apart from the request that starts it and is
  // over when logs() returns. Without this, a drain wrongly started by opened-pr could still be
  // under way when the queue is checked.
  logs();
  EXPECT_EQ(d.queue().size(), 1u);

  call("POST", "/slot/free", R"({"slot":"a"})");
  logs();
  EXPECT_TRUE(d.queue().empty());
  EXPECT_EQ(d.slots().at("a").assignedIssue, 2);
  // Index 2 is the drain's comment: 0 is the pick-up of "one" and 1 the notice for the queued
  // "two". The text carries the intent without the command word.
  EXPECT_EQ(commentBody(comments().at(2)), "Picked up by **a** — I'll get started on: two");
  EXPECT_TRUE(logged("dispatcher: queue drain: assigned issue=2 repo=o/r to slot=a"));
  EXPECT_NE(readState().find(R"("assigned_issue": 2)"), std::string::npos);
}

// Freeing is not skipped when the slot has nothing to give up. A start alone writes no state file,
// as the first test shows, so the file can only come from this request.
TEST_F(DrainTest, FreeingAnAlreadyFreeSlotSavesAndDrainsAllTheSame) {
  FakeSlot a("a");
  start({a.config()}, {.stateFile = "default"});
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  EXPECT_TRUE(files::exists(stateFile()));
}

// One trigger moves one entry, even with several slots free. The triggers here are the start-up
// drain, a free and a stop, and they take the queue from 3 entries to 2, 1 and 0.
TEST_F(DrainTest, RestartDrainsOneEntryPerTrigger) {
  FakeSlot a("a"), b("b"), c("c");
  // No slot is saved in the file, so the three configured ones begin free while the queue is
  // already filled.
  writeState(R"({"slots":{},"queue":[
    {"evt":{"event":"issue_comment","repo":"o/r","issue":1},"intent":"one"},
    {"evt":{"event":"issue_comment","repo":"o/r","issue":2},"intent":"two"},
    {"evt":{"event":"issue_comment","repo":"o/r","issue":3},"intent":"three"}]})");
  // In order: the pick-up of 1 at start-up, the pick-up of 2 after the free, the answer to the
  // stop on 2, and the pick-up of 3. The entries come from the file, so no queue notices are
  // posted.
  for (int n : {1, 2, 2, 3}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  auto& d = start({a.config(), b.config(), c.config()}, {.stateFile = "default"});
  d.startDrain();  // as at start-up
  logs();
  ASSERT_EQ(d.queue().size(), 2u);
  EXPECT_EQ(d.queue()[0].intent, "two");
  EXPECT_EQ(d.slots().at("a").assignedIssue, 1);  // the first free slot in table order
  EXPECT_EQ(d.slots().at("b").status, "free");

  // b and c are free too, but a is free again and comes first in the table, so issue 2 goes to a.
  call("POST", "/slot/free", R"({"slot":"a"})");
  logs();
  ASSERT_EQ(d.queue().size(), 1u);
  EXPECT_EQ(d.slots().at("a").assignedIssue, 2);

  wakeup(commentEvent("o/r", 2, "/claude stop"));
  logs();
  EXPECT_TRUE(d.queue().empty());
  EXPECT_EQ(d.slots().at("a").assignedIssue, 3);
  EXPECT_EQ(d.slots().at("b").status, "free");
  EXPECT_EQ(d.slots().at("c").status, "free");
}

// A drain can fail at two points, and both must leave the entry at the head of the queue: at the
// health check, before anything is sent, and at the wakeup itself, after the check has passed.
TEST_F(DrainTest, DrainWhoseSlotFailsKeepsTheQueueAsItWas) {
  FakeSlot a("a");
  writeState(R"({"slots":{},"queue":[
    {"evt":{"event":"issue_comment","repo":"o/r","issue":1},"intent":"one"},
    {"evt":{"event":"issue_comment","repo":"o/r","issue":2},"intent":"two"}]})");
  auto& d = start({a.config()}, {.stateFile = "default"});
  // A copy to compare with after each attempt. Comparing whole queues catches a changed order or a
  // changed entry, which a size check would miss.
  auto before = d.queue();
  a.health = FakeSlot::Health::k503;
  d.startDrain();
  EXPECT_TRUE(
      logged("dispatcher: queue drain: slot a identity check failed: healthz returned 503"));
  EXPECT_EQ(d.queue(), before);
  // What matters is the content, not whether there is a file: a failed attempt must not leave a
  // busy slot on disk.
  EXPECT_FALSE(files::exists(stateFile()) && readState().find("busy") != std::string::npos);

  a.health = FakeSlot::Health::kNamed;
  // The health check now passes, so the drain gets as far as the wakeup, and the slot's own reply
  // ends up in the log line.
  a.wakeupStatus = 500;
  d.startDrain();
  EXPECT_TRUE(logged("dispatcher: queue drain: slot a unreachable: slot returned HTTP 500: boom"));
  EXPECT_EQ(d.queue(), before);
  // Both marks must be undone, or later drains would pass the slot over. The second attempt above
  // reached a only because the first one had left it available.
  EXPECT_EQ(d.slots().at("a").status, "free");
  EXPECT_FALSE(d.slots().at("a").claimed);
}

// A stop is answered on the issue even when no slot works on it, so the user is not left without a
// reply.
TEST_F(DrainTest, StopWithoutBusySlotStillAcknowledges) {
  FakeSlot a("a");
  forge_.expect("POST", commentsPath("o/r", 4), {201, "{}"});
  start({a.config()});
  // The extra blanks and the capitals are deliberate: the stop word must be recognised in spite of
  // both.
  wakeup(commentEvent("o/r", 4, "/claude   STOP  "));
  EXPECT_TRUE(logged("dispatcher: no busy slot found for stop: repo=o/r issue=4"));
  EXPECT_EQ(commentBody(comments().at(0)), "Stopping work on this issue.");
  EXPECT_EQ(comments().at(0).header("Authorization"), "token service-token");
}

// The slot must not stay busy because it cannot be reached: the failed stop signal is logged and
// the slot is freed all the same. The drain that follows then meets the same dead slot.
TEST_F(DrainTest, StopOfAnUnreachableSlotFreesItAndDrains) {
  // Held by pointer so that the test can destroy the fake slot halfway and leave its address
  // unreachable.
  auto a = std::make_unique<FakeSlot>("a");
  FakeSlot b("b");
  // With b failing its health check and a busy, issue 2 has to wait in the queue.
  b.health = FakeSlot::Health::k503;
  // The pick-up of 1, the queue notice for 2 and the answer to the stop on 1. There is no second
  // comment for 2, since its drain fails.
  for (int n : {1, 2, 1}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  auto& d = start({a->config(), b.config()}, {.stateFile = "default"});
  wakeup(commentEvent("o/r", 1, "/claude one"));
  wakeup(commentEvent("o/r", 2, "/claude two"));
  ASSERT_EQ(d.queue().size(), 1u);
  // Moves the clock away from the assignment time. Otherwise a stop that wrote the current time
  // would look the same as one that keeps the old time.
  te_.clock.advance(std::chrono::minutes(1));
  auto assignedAt = d.slots().at("a").assignedAt;
  call("POST", "/slot/opened-pr", R"({"slot":"a","pr":8})");
  a.reset();
  // b could take the entry from here on. That the entry is still queued at the end shows that a
  // drain does not go on to another slot after a failure.
  b.health = FakeSlot::Health::kNamed;

  wakeup(commentEvent("o/r", 1, "/claude cancel"));
  std::string log = logs();
  EXPECT_NE(log.find("dispatcher: stop signal to slot a failed: "), std::string::npos);
  EXPECT_NE(log.find("dispatcher: slot a marked free after stop\n"), std::string::npos);
  auto s = d.slots().at("a");
  EXPECT_EQ(s.status, "free");
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_EQ(s.assignedAt, assignedAt);  // a stop keeps the old time
  // The drain takes the first free slot in table order: the dead "a" fails,
  // the entry goes back to the head.
  EXPECT_EQ(d.queue().size(), 1u);
  EXPECT_NE(log.find("dispatcher: queue drain: slot a identity check failed"), std::string::npos);
  // The kept time must be on disk as well, in the nanosecond form used for the search.
  EXPECT_NE(readState().find(text::formatRFC3339Nano(assignedAt)), std::string::npos);
}

TEST_F(DrainTest, StopDeliversTheStopMessageAndDrainsIntoTheFreedSlot) {
  FakeSlot a("a");
  // The pick-up of 1, the queue notice for 2, the answer to the stop on 1, and the pick-up of 2 by
  // the drain.
  for (int n : {1, 2, 1, 2}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  auto& d = start({a.config()});
  wakeup(commentEvent("o/r", 1, "/claude one"));
  wakeup(commentEvent("o/r", 2, "/claude two"));
  wakeup(commentEvent("o/r", 1, "/claude stop"));
  logs();
  // The order is the point: wakeup 0 is "one", 1 is the stop and 2 is "two". The slot must hear of
  // the stop before it is given new work.
  ASSERT_EQ(a.wakeups().size(), 3u);
  EXPECT_EQ(a.wakeups()[1], R"({"event":"stop","issue":1,"repo":"o/r"})");
  EXPECT_NE(a.wakeups()[2].find(R"("intent":"two")"), std::string::npos);
  EXPECT_EQ(d.slots().at("a").assignedIssue, 2);
}

// A slot is matched by repo and number together. The first event has the right number, 12, but
// another repo, and must leave the slot busy.
TEST_F(DrainTest, ClosedPullRequestStopsOnlyTheSlotBusyWithIt) {
  FakeSlot a("a"), b("b");
  forge_.expect("POST", commentsPath("o/r", 11), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 12), {201, "{}"});
  auto& d = start({a.config(), b.config()});
  wakeup(commentEvent("o/r", 11, "/claude fix issue 11"));
  wakeup(commentEvent("o/r", 12, "/claude review PR 12"));
  // Which slot took which request is not part of this test, so it is looked up and not assumed.
  std::string onPr = d.slots().at("a").assignedIssue == 12 ? "a" : "b";
  std::string onIssue = onPr == "a" ? "b" : "a";

  wakeup(R"({"event":"pull_request_closed","repo":"other/repo","issue":12,"status":"merged"})");
  EXPECT_EQ(d.slots().at(onPr).status, "busy");
  wakeup(R"({"event":"pull_request_closed","repo":"o/r","issue":12,"status":"merged"})");
  EXPECT_EQ(d.slots().at(onPr).status, "free");
  EXPECT_EQ(d.slots().at(onIssue).status, "busy");
  EXPECT_TRUE(logged("dispatcher: PR#12 merged in repo=o/r — stopping any assigned slot"));
  EXPECT_EQ(comments().size(), 2u);  // no comment for a closed pull request
}

// A request from chat has no issue to comment on. The single expected reply belongs to issue 1,
// and the count must still be 1 after the drain.
TEST_F(DrainTest, DrainedChatRequestGetsNoComment) {
  FakeSlot a("a");
  forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
  auto& d = start({a.config()});
  wakeup(commentEvent("o/r", 1, "/claude one"));
  // Slot a is busy with issue 1, so this request goes into the queue until the free below.
  d.onChatMessage("!r:hs", "@ann:hs", "!claude chat work");
  call("POST", "/slot/free", R"({"slot":"a"})");
  logs();
  EXPECT_EQ(d.slots().at("a").assignedRepo, "");
  EXPECT_EQ(d.slots().at("a").status, "busy");
  EXPECT_EQ(comments().size(), 1u);
}

}  // namespace
}  // namespace tolvex::dispatcher::testing

namespace tolvex::dispatcher::testing {
namespace {

// A cordoned slot gets no new request, a follow-up for the issue it works
// on still goes to it, the cordon survives a restart, and uncordoning lets
// the queue drain into it.
TEST_F(DrainTest, ACordonedSlotGetsOnlyFollowUpsOfItsIssue) {
  FakeSlot a("a"), b("b");
  // The pick-up of 1, the answer to its follow-up, the queue notice for 2, and the pick-up of 2
  // once b is uncordoned after the restart.
  for (int n : {1, 1, 2, 2}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  start({a.config(), b.config()}, {.stateFile = "default"});
  auto cordon = call("POST", "/slots/cordon", R"({"slot":"b"})");
  EXPECT_EQ(cordon.status, 200);
  // The cordon is a mark of its own beside the status: b is still "free" and is passed over all
  // the same.
  EXPECT_EQ(cordon.body, R"({"slot":"b","status":"free","cordoned":true})"
                         "\n");
  EXPECT_TRUE(logged("dispatcher: slot b cordoned"));
  wakeup(commentEvent("o/r", 1, "/claude one"));
  EXPECT_EQ(a.wakeups().size(), 1u);
  // a busy, b cordoned: the next request waits.
  EXPECT_EQ(call("POST", "/slots/cordon", R"({"slot":"a"})").status, 200);
  wakeup(commentEvent("o/r", 1, "/claude also this"));
  EXPECT_EQ(a.wakeups().size(), 2u);  // the follow-up still goes to a
  wakeup(commentEvent("o/r", 2, "/claude two"));
  logs();
  EXPECT_EQ(d_->queue().size(), 1u);
  EXPECT_TRUE(b.wakeups().empty());
  // This can only be the entry of b, as a is busy and has a real assignment time.
  EXPECT_NE(
      call("GET", "/slots")
          .body.find(R"("status":"free","assigned_at":"0001-01-01T00:00:00Z","cordoned":true)"),
      std::string::npos);

  // The cordons are on disk.
  auto& d = start({a.config(), b.config()}, {.stateFile = "default"});
  // The second start() plays the restart: it reads the same state file, and the cordons have no
  // other way into the new dispatcher.
  EXPECT_TRUE(d.slots().at("a").cordoned);
  EXPECT_TRUE(d.slots().at("b").cordoned);
  // With a busy and b cordoned, the drain finds no slot to use and must leave the entry queued.
  d.startDrain();
  logs();
  EXPECT_EQ(d.queue().size(), 1u);
  // Uncordoning is a drain trigger in itself; no startDrain() call follows, yet the queue empties.
  EXPECT_EQ(call("POST", "/slots/uncordon", R"({"slot":"b"})").status, 200);
  logs();
  EXPECT_TRUE(d.queue().empty());
  EXPECT_EQ(d.slots().at("b").assignedIssue, 2);
  EXPECT_FALSE(d.slots().at("b").cordoned);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int want;
  };
  const Case refused[] = {
      {"GET", "/slots/cordon", "", 405},
      {"POST", "/slots/cordon", R"({"slot":""})", 400},
      {"POST", "/slots/uncordon", R"({"slot":"zed"})", 404},
  };
  for (const auto& c : refused) EXPECT_EQ(call(c.method, c.path, c.body).status, c.want) << c.body;
}

// drain: cordons, waits while the slot is busy, and says when the wait
// is over first; the slot stays cordoned either way.
TEST_F(DrainTest, DrainWaitsUntilTheSlotIsFree) {
  FakeSlot a("a");
  forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
  start({a.config()});
  wakeup(commentEvent("o/r", 1, "/claude one"));
  // The address ends in a slash on purpose, so the command has to cope with one when it builds its
  // request paths.
  CordonOptions o{.dispatcher = "http://127.0.0.1:" + std::to_string(server_->port()) + "/",
                  .slot = "a",
                  .wait = std::chrono::seconds(30),
                  .poll = std::chrono::seconds(10)};
  // An environment apart from te_, so the clock that runs ahead and the captured output belong to
  // the command alone.
  tolvex::testing::TestEnv te;
  // The fake clock moves only when the command sleeps: a few polls, then the wait is over.
  auto st = runDrain(o, te.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "slot a is still busy (o/r#1) after 30s; it stays cordoned");
  EXPECT_TRUE(d_->slots().at("a").cordoned);
  // Once it is free: drained.
  call("POST", "/slot/free", R"({"slot":"a"})");
  ASSERT_TRUE(runDrain(o, te.env));
  // The first run printed only that it cordoned the slot, since its timeout came back as an error.
  // The second run cordons again, which does no harm, and then finds the slot free.
  EXPECT_EQ(te.stdout_(), "slot a cordoned\nslot a cordoned\nslot a is drained\n");
  o.slot = "zed";
  auto unknown = runCordon(o, true, te.env);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "the dispatcher has no such slot");
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
