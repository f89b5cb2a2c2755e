// The loop from the built binary on loopback (a relay, a slot listener and
// a dispatcher against a fake forge): services started before the relay
// serve and register once it comes, and an event as large as the loop
// takes goes from the forge's webhook to the slot's log whole.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/child_process.hpp"
#include "fakes/fake_forge.hpp"
#include "fakes/test_env.hpp"
#include "fakes/tolvex_loop.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::slurp;
using testing::TolvexLoop;
using testing::waitFor;
using testing::waitForText;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class LoopE2E : public ::testing::Test {
 protected:
  LoopE2E() : loop_(dir_.path(), forge_.url(), {"slot-1"}) {}

  void startRelay() {
    relay_ = loop_.startRelay();
    ASSERT_TRUE(waitFor([&] { return loop_.relayUp(); })) << slurp(loop_.relayLog());
  }
  void startServices() {
    listener_ = loop_.startListener("slot-1");
    dispatcher_ = loop_.startDispatcher({"--resync", "0", "--slot-check", "0"});
    ASSERT_TRUE(waitFor([&] { return loop_.listenerUp("slot-1") && loop_.dispatcherUp(); }))
        << logs();
  }

  // The comment made on the forge and delivered by its webhook; the relay's
  // answer.
  int comment(std::int64_t issue, const std::string& body, std::int64_t& id) {
    id = forge_.addComment(issue, "ann", body);
    return loop_.webhook("issue_comment",
                         TolvexLoop::commentPayload(issue, forge_.title(issue), id, "ann", body),
                         "d-" + std::to_string(id));
  }
  // The event of this kind with comment_id id in the slot's WAKEUP log.
  nlohmann::json wakeupOf(std::int64_t id, const std::string& kind) {
    nlohmann::json found;
    waitFor([&] {
      for (const auto& e : loop_.wakeups("slot-1", kind))
        if (e.value("comment_id", std::int64_t{0}) == id) found = e;
      return !found.is_null();
    });
    return found;
  }

  std::string logs() const {
    return "--- dispatcher\n" + slurp(loop_.dispatcherLog()) + "--- relay\n" +
           slurp(loop_.relayLog()) + "--- slot-1\n" + slurp(loop_.listenerLog("slot-1"));
  }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  TolvexLoop loop_;
  std::unique_ptr<ChildProcess> relay_, listener_, dispatcher_;
};

// A relay down when the slots and the dispatcher start (a node restarting,
// say) stops neither: they serve, say so once, keep trying, and are
// registered once it comes.
TEST_F(LoopE2E, ServicesStartedBeforeTheRelayServeAndRegisterOnceItComes) {
  startServices();
  ASSERT_TRUE(waitForText(loop_.listenerLog("slot-1"), "warning: registering with relay failed: "))
      << logs();
  ASSERT_TRUE(waitForText(loop_.dispatcherLog(), "dispatcher: registering with relay failed: "))
      << logs();
  EXPECT_TRUE(waitFor([&] {
    return TolvexLoop::metric(loop_.metrics(loop_.dispatcherUrl()),
                              "tolvex_dispatcher_relay_registration_failures_total") >= 2;
  })) << logs();
  EXPECT_FALSE(listener_->poll());
  EXPECT_FALSE(dispatcher_->poll());

  startRelay();
  ASSERT_TRUE(waitForText(loop_.listenerLog("slot-1"), "registered: relay=", 60s)) << logs();
  ASSERT_TRUE(waitForText(loop_.dispatcherLog(), "dispatcher: registered wildcard with relay", 60s))
      << logs();

  std::int64_t id = 0;
  ASSERT_EQ(comment(3, "/claude fix the build", id), 202) << logs();
  // The listener's own registration brings the comment; the dispatcher's
  // brings the hand-off.
  EXPECT_EQ(wakeupOf(id, "issue_comment").value("comment", ""), "/claude fix the build") << logs();
  EXPECT_EQ(wakeupOf(id, "dispatch").value("intent", ""), "fix the build") << logs();

  // Each says once that it failed, and once that it got through.
  const std::string dlog = slurp(loop_.dispatcherLog()), llog = slurp(loop_.listenerLog("slot-1"));
  EXPECT_EQ(count(dlog, "registering with relay failed"), 1u) << dlog;
  EXPECT_EQ(count(dlog, "registered wildcard with relay"), 1u) << dlog;
  EXPECT_EQ(count(llog, "registering with relay failed"), 1u) << llog;
  EXPECT_EQ(count(llog, "registered: relay="), 1u) << llog;
  EXPECT_EQ(TolvexLoop::metric(loop_.metrics(loop_.dispatcherUrl()),
                               "tolvex_dispatcher_relay_registered"),
            1);
}

// The largest events the loop takes are far above a comment's usual size:
// one of 900 KiB goes through the relay, the dispatcher and the listener
// without losing a byte.
TEST_F(LoopE2E, ANineHundredKibCommentReachesTheSlotWhole) {
  startRelay();
  startServices();
  ASSERT_TRUE(waitForText(loop_.dispatcherLog(), "dispatcher: registered wildcard with relay", 30s))
      << logs();
  std::string text;
  for (int i = 0; text.size() < 900 * 1024; ++i) text += "step " + std::to_string(i) + " of many; ";
  text += "done";  // the intent is trimmed
  std::int64_t id = 0;
  ASSERT_EQ(comment(4, "/claude " + text, id), 202) << logs();
  const auto dispatched = wakeupOf(id, "dispatch");
  ASSERT_FALSE(dispatched.is_null()) << logs().substr(0, 20000);
  EXPECT_EQ(dispatched.value("intent", "").size(), text.size());
  EXPECT_TRUE(dispatched.value("intent", "") == text);
  EXPECT_TRUE(wakeupOf(id, "issue_comment").value("comment", "") == "/claude " + text);
}

}  // namespace
}  // namespace tolvex
