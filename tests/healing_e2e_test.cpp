// The loop healing itself, from the built binary on loopback: a real relay,
// real slot listeners and a real dispatcher against a fake forge that holds
// the truth. A comment no webhook brought, a comment brought three times, a
// slot that dies at work, a pull request closed with no webhook, a
// dispatcher killed between taking a comment in and acting on it, and
// requests that arrive out of order or for a slot that does not answer.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/rfc3339.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_forge.hpp"
#include "fakes/test_env.hpp"
#include "fakes/tolvex_loop.hpp"
#include "net/http_client.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::slurp;
using testing::waitFor;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class HealingE2E : public ::testing::Test {
 protected:
  HealingE2E() : loop_(dir_.path(), forge_.url(), {"slot-1", "slot-2"}) {}

  void SetUp() override {
    relay_ = loop_.startRelay();
    ASSERT_TRUE(waitFor([&] { return loop_.relayUp(); })) << slurp(loop_.relayLog());
    for (const auto& s : loop_.slots()) {
      listeners_[s] = loop_.startListener(s);
      ASSERT_TRUE(waitFor([&] { return loop_.listenerUp(s); })) << slurp(loop_.listenerLog(s));
    }
  }

  // Waits until this start of the dispatcher serves and has registered.
  void startDispatcher(const std::vector<std::string>& flags) {
    const std::size_t before = count(slurp(loop_.dispatcherLog()), "dispatcher: listening on :");
    dispatcher_ = loop_.startDispatcher(flags);
    ASSERT_TRUE(waitFor([&] {
      return count(slurp(loop_.dispatcherLog()), "dispatcher: listening on :") > before;
    })) << slurp(loop_.dispatcherLog());
  }

  // A comment made on the forge and nowhere else.
  std::int64_t commentOnForge(std::int64_t issue, const std::string& body) {
    return forge_.addComment(issue, "ann", body);
  }
  // The webhook the forge sends for a stored comment.
  int deliver(std::int64_t issue, std::int64_t id, const std::string& body,
              const std::string& deliveryId) {
    return loop_.webhook("issue_comment",
                         loop_.commentPayload(issue, forge_.title(issue), id, "ann", body),
                         deliveryId);
  }

  // The slot whose log holds a dispatch of comment id, "" when none does in time.
  std::string holderOf(std::int64_t id, const std::string& except = "") {
    std::string holder;
    waitFor([&] {
      for (const auto& s : loop_.slots())
        for (const auto& d : loop_.wakeups(s))
          if (s != except && d.value("comment_id", std::int64_t{0}) == id) holder = s;
      return !holder.empty();
    });
    return holder;
  }

  // The resync runs after the first start's mark, in a later second than it
  // (forge times have whole seconds).
  void startWithResync(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"--resync", "1s"});
    startDispatcher(flags);
    ASSERT_TRUE(waitFor([&] {
      return slurp(loop_.stateFile()).find("\"resync_mark\"") != std::string::npos;
    })) << slurp(loop_.dispatcherLog());
    std::this_thread::sleep_for(1100ms);
  }

  std::string logs() const {
    std::string out =
        "--- dispatcher\n" + slurp(loop_.dispatcherLog()) + "--- relay\n" + slurp(loop_.relayLog());
    for (const auto& s : loop_.slots())
      out += "--- " + s + "\n" + slurp(loop_.listenerLog(s)) + slurp(loop_.wakeupLog(s));
    return out;
  }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  testing::TolvexLoop loop_;
  std::unique_ptr<ChildProcess> relay_, dispatcher_;
  std::map<std::string, std::unique_ptr<ChildProcess>> listeners_;
};

TEST_F(HealingE2E, TheResyncTakesInACommentNoWebhookBrought) {
  startWithResync({"--slot-check", "0"});
  const auto id = commentOnForge(5, "/claude tidy the docs");
  const std::string holder = holderOf(id);
  ASSERT_FALSE(holder.empty()) << logs();
  EXPECT_NE(slurp(loop_.dispatcherLog())
                .find("dispatcher: resync: comment " + std::to_string(id) +
                      " by \"ann\" on repo=o/r issue=5 came by no webhook — taking it in now"),
            std::string::npos)
      << logs();
  // The dispatch is whole: the intent, its author and the issue's title.
  auto d = loop_.wakeups(holder).back();
  EXPECT_EQ(d["intent"], "tidy the docs");
  EXPECT_EQ(d["user"], "ann");
  EXPECT_EQ(d["title"], "Issue 5");
  EXPECT_EQ(d["issue"], 5);
}

// The forge stamps whole seconds: a comment made just after the first start,
// within the same second, carries a time before the first mark.
TEST_F(HealingE2E, TheResyncTakesInACommentMadeInTheSecondOfTheFirstStart) {
  startDispatcher({"--resync", "1s", "--slot-check", "0"});
  ASSERT_TRUE(waitFor([&] {
    return slurp(loop_.stateFile()).find("\"resync_mark\"") != std::string::npos;
  })) << slurp(loop_.dispatcherLog());
  auto mark = text::parseRFC3339(
      nlohmann::json::parse(slurp(loop_.stateFile()))["resync_mark"].get<std::string>());
  ASSERT_TRUE(mark) << mark.error().message();
  const auto id = forge_.addComment(4, "ann", "/claude rename the flag", *mark);
  EXPECT_FALSE(holderOf(id).empty()) << logs();
}

TEST_F(HealingE2E, ACommentBroughtByTheResyncAndTwoDeliveriesIsDispatchedOnceAlsoAfterARestart) {
  startWithResync({"--slot-check", "0"});
  const std::string body = "/claude bump the version";
  const auto id = commentOnForge(6, body);
  ASSERT_FALSE(holderOf(id).empty()) << logs();

  // The forge delivers it late, then again under another delivery ID: the
  // relay passes the first on and drops the second by its comment ID.
  EXPECT_EQ(deliver(6, id, body, "d-first"), 202);
  EXPECT_EQ(deliver(6, id, body, "d-second"), 200);
  EXPECT_TRUE(testing::waitForText(loop_.dispatcherLog(),
                                   "dispatcher: comment " + std::to_string(id) +
                                       " on repo=o/r issue=6 was acted on already — ignoring "
                                       "the repeat"))
      << logs();

  // A dispatcher killed and started again still knows it acted on it, while
  // its resync lists the comment again.
  dispatcher_->kill(SIGKILL);
  startDispatcher({"--slot-check", "0", "--resync", "1s"});
  EXPECT_TRUE(waitFor([&] {
    return loop_.metric(loop_.metrics(loop_.dispatcherUrl()),
                        "tolvex_dispatcher_resync_runs_total") >= 2;
  })) << loop_.metrics(loop_.dispatcherUrl());

  EXPECT_EQ(loop_.dispatchesOf(id).size(), 1u) << logs();
}

// Taken in, but killed before the action reached the disk while something
// else was saved: the comment must not count as acted on after the restart.
TEST_F(HealingE2E, ACommentTakenInButNotActedOnBeforeAKillIsActedOnAfterTheRestart) {
  startDispatcher({"--resync", "1h", "--slot-check", "0"});
  ASSERT_TRUE(waitFor([&] {
    return slurp(loop_.stateFile()).find("\"resync_mark\"") != std::string::npos;
  })) << slurp(loop_.dispatcherLog());
  std::this_thread::sleep_for(1100ms);
  const std::string body = "/claude retry the upload";
  const auto id = commentOnForge(8, body);
  forge_.delayComment(id, 5s);
  ASSERT_EQ(deliver(8, id, body, "d-8"), 202);
  // While the dispatcher reads the comment from the forge, a slot reports a
  // pull request, which is saved before it is answered.
  const std::string path = "/api/v1/repos/o/r/issues/comments/" + std::to_string(id);
  ASSERT_TRUE(waitFor([&] {
    for (const auto& r : forge_.server().requests())
      if (r.path == path) return true;
    return false;
  }));
  auto saved = realHttpClient().send(
      {.method = "POST",
       .url = loop_.dispatcherUrl() + "/slot/opened-pr",
       .headers = {{"Content-Type", "application/json"}, testing::TolvexLoop::authorization()},
       .body = R"({"slot":"slot-1","pr":99})",
       .timeout = 5s});
  ASSERT_TRUE(saved && saved->status == 200);
  dispatcher_->kill(SIGKILL);
  const std::string atKill = slurp(loop_.stateFile());

  // The relay delivers it again and the resync lists it: one of them must
  // bring it to a slot.
  forge_.delayComment(id, 0ms);
  startDispatcher({"--resync", "1s", "--slot-check", "0"});
  EXPECT_FALSE(holderOf(id).empty()) << "state file at the kill:\n" << atKill << "\n" << logs();
}

// The resync brings comments late and out of order: an older one must not
// take the place of a newer request waiting for the same issue.
TEST_F(HealingE2E, AnOlderCommentBroughtLateDoesNotReplaceANewerQueuedOne) {
  startDispatcher({"--resync", "1h", "--slot-check", "0"});
  ASSERT_TRUE(waitFor([&] {
    return slurp(loop_.stateFile()).find("\"resync_mark\"") != std::string::npos;
  })) << slurp(loop_.dispatcherLog());
  std::this_thread::sleep_for(1100ms);
  std::string busy;  // a slot at work
  for (std::int64_t issue : {1, 2}) {
    const std::string body = "/claude task " + std::to_string(issue);
    const auto id = commentOnForge(issue, body);
    ASSERT_EQ(deliver(issue, id, body, "d-busy-" + std::to_string(issue)), 202);
    busy = holderOf(id);
    ASSERT_FALSE(busy.empty()) << logs();
  }
  const auto older = commentOnForge(3, "/claude first idea");  // its webhook never came
  const auto newer = commentOnForge(3, "/claude better idea");
  ASSERT_EQ(deliver(3, newer, "/claude better idea", "d-newer"), 202);
  ASSERT_TRUE(testing::waitForText(loop_.dispatcherLog(), "dispatcher: queued issue=3 repo=o/r"))
      << logs();

  // A restart's first resync finds the older comment; then a slot frees.
  dispatcher_->signal(SIGTERM);
  ASSERT_EQ(dispatcher_->wait(), 0);
  startDispatcher({"--resync", "1h", "--slot-check", "0"});
  ASSERT_TRUE(testing::waitForText(loop_.dispatcherLog(),
                                   "dispatcher: resync: comment " + std::to_string(older)))
      << logs();
  testing::RunOptions home;
  home.env = {{"HOME", dir_.path()}, {"TOLVEX_SERVICE_TOKEN", testing::TolvexLoop::serviceToken()}};
  auto done = testing::runTolvex(
      {"agent", "done", "--slot", busy, "--dispatcher-url", loop_.dispatcherUrl()}, home);
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_FALSE(holderOf(newer).empty()) << logs();
}

// A follow-up for a busy slot that does not answer is kept for it; the
// slot's agent finishing its earlier work must not drop it.
TEST_F(HealingE2E, AFollowUpKeptForAnUnreachableSlotOutlivesItsDone) {
  startDispatcher({"--resync", "0", "--slot-check", "1s"});
  const auto first = commentOnForge(9, "/claude write the migration");
  ASSERT_EQ(deliver(9, first, "/claude write the migration", "d-9a"), 202);
  const std::string holder = holderOf(first);
  ASSERT_FALSE(holder.empty()) << logs();

  listeners_[holder]->kill(SIGKILL);
  const auto followUp = commentOnForge(9, "/claude and the rollback");
  ASSERT_EQ(deliver(9, followUp, "/claude and the rollback", "d-9b"), 202);
  ASSERT_TRUE(testing::waitForText(
      loop_.dispatcherLog(),
      "dispatcher: follow-up for issue=9 repo=o/r kept for slot " + holder + " until it answers"))
      << logs();

  // The agent, still at work, finishes the first request; its listener
  // comes back.
  testing::RunOptions home;
  home.env = {{"HOME", dir_.path()}, {"TOLVEX_SERVICE_TOKEN", testing::TolvexLoop::serviceToken()}};
  auto done = testing::runTolvex(
      {"agent", "done", "--slot", holder, "--dispatcher-url", loop_.dispatcherUrl()}, home);
  ASSERT_EQ(done.exitCode, 0) << done.err;
  listeners_[holder] = loop_.startListener(holder);
  ASSERT_TRUE(waitFor([&] { return loop_.listenerUp(holder); }));
  EXPECT_FALSE(holderOf(followUp).empty()) << logs();
}

TEST_F(HealingE2E, ASlotKilledAtWorkIsLostAndItsRequestReachesAnotherSlot) {
  startDispatcher({"--resync", "0", "--slot-check", "1s", "--slot-lost-after", "3s"});
  const std::string body = "/claude fix the flaky test";
  const auto id = commentOnForge(7, body);
  ASSERT_EQ(deliver(7, id, body, "d-7"), 202);
  const std::string first = holderOf(id);
  ASSERT_FALSE(first.empty()) << logs();
  const std::string firstDispatch = loop_.wakeups(first).back()["dispatch_id"];
  // Killed once its answer is in: a kill between its log line and its
  // answer is a failed hand-off, which goes on to the next slot at once.
  ASSERT_TRUE(testing::waitForText(loop_.dispatcherLog(),
                                   "dispatcher: assigned issue=7 repo=o/r to slot=" + first))
      << logs();
  listeners_[first]->kill(SIGKILL);
  const std::string second = holderOf(id, first);
  ASSERT_FALSE(second.empty()) << logs();
  auto handedOn = loop_.wakeups(second).back();
  EXPECT_EQ(handedOn["intent"], "fix the flaky test");
  EXPECT_NE(handedOn["dispatch_id"], firstDispatch);

  const std::string log = slurp(loop_.dispatcherLog());
  EXPECT_NE(log.find("dispatcher: slot " + first + " lost: it failed every check for "),
            std::string::npos)
      << log;
  EXPECT_TRUE(waitFor([&] {
    for (const auto& c : forge_.posted())
      if (c.issue == 7 && c.body.starts_with("**" + first + "** stopped answering")) return true;
    return false;
  }));
  auto table = loop_.dispatcherSlots();
  EXPECT_EQ(table["slots"][first]["lost"], true) << table.dump();
  EXPECT_EQ(table["slots"][first]["status"], "free");
  EXPECT_EQ(table["slots"][second]["status"], "busy");
  EXPECT_EQ(table["slots"][second]["assigned_issue"], 7);
}

TEST_F(HealingE2E, APullRequestClosedWithNoWebhookFreesItsSlot) {
  forge_.addPullRequest(12, "Fix the build");
  startWithResync({"--slot-check", "0"});
  const std::string body = "/claude address the review";
  const auto id = commentOnForge(12, body);
  deliver(12, id, body, "d-12");
  const std::string holder = holderOf(id);
  ASSERT_FALSE(holder.empty()) << logs();
  EXPECT_EQ(loop_.dispatcherSlots()["slots"][holder]["status"], "busy");

  forge_.closePullRequest(12, true);
  EXPECT_TRUE(testing::waitForText(loop_.wakeupLog(holder),
                                   R"(WAKEUP {"event":"stop","issue":12,"repo":"o/r"})"))
      << logs();
  EXPECT_TRUE(waitFor([&] { return loop_.dispatcherSlots()["slots"][holder]["status"] == "free"; }))
      << loop_.dispatcherSlots().dump();
  EXPECT_NE(slurp(loop_.dispatcherLog())
                .find("dispatcher: resync: PR#12 merged in repo=o/r with no webhook — stopping "
                      "any assigned slot"),
            std::string::npos);
}

// A forge that caps its pages below the 50 asked for: the resync goes on
// to every page the forge announces.
TEST_F(HealingE2E, TheResyncReadsEveryPageOfAForgeWithASmallPageCap) {
  forge_.setPageCap(10);
  startWithResync({"--slot-check", "0"});
  for (int i = 0; i < 25; ++i) commentOnForge(3, "just talk " + std::to_string(i));
  const auto id = commentOnForge(6, "/claude on the third page");
  const std::string holder = holderOf(id);
  ASSERT_FALSE(holder.empty()) << logs();
  EXPECT_EQ(loop_.wakeups(holder).back()["issue"], 6);
}

// A comment bigger than any forge reply is read: refused when its webhook
// comes, kept as acted on, never handed to a slot, and the dispatcher still
// stops at once.
TEST_F(HealingE2E, ACommentOverTheReplyBoundIsRefusedAndNeverDispatched) {
  startDispatcher({"--slot-check", "0"});
  const auto id = commentOnForge(8, "/claude " + std::string(6 << 20, 'x'));
  ASSERT_EQ(deliver(8, id, "/claude short", "d-big"), 202);
  const std::string line =
      "dispatcher: refusing comment " + std::to_string(id) + " on repo=o/r: GET ";
  ASSERT_TRUE(testing::waitForText(loop_.dispatcherLog(), line)) << logs();
  EXPECT_NE(slurp(loop_.dispatcherLog()).find(": the forge's reply is larger than 4 MiB"),
            std::string::npos);
  EXPECT_TRUE(waitFor([&] {
    return slurp(loop_.stateFile()).find("\"" + std::to_string(id) + "\": ") != std::string::npos;
  })) << slurp(loop_.stateFile());
  for (const auto& s : loop_.slots()) EXPECT_TRUE(loop_.wakeups(s).empty()) << s;
  dispatcher_->signal(SIGTERM);
  EXPECT_EQ(dispatcher_->wait(std::chrono::seconds(10)), 0) << logs();
}

}  // namespace
}  // namespace tolvex
