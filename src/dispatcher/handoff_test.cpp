// Hand-offs that may have reached a slot without an answer: they go again to
// that slot with the same ID, never to another one while it answers.

#include <nlohmann/json.hpp>

#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

std::string dispatchIdOf(const std::string& body) {
  return nlohmann::json::parse(body).value("dispatch_id", "");
}

using HandOffTest = DispatcherFixture;

// The slot reads the dispatch and dies before it answers (a time-out here):
// the request stays with it, and the next passed check sends it again.
TEST_F(HandOffTest, AnUnansweredHandOffStaysWithItsSlot) {
  FakeSlot writesAndDies("slot-1"), other("slot-2");
  other.health = FakeSlot::Health::k503;  // only slot-1 is chosen first
  writesAndDies.wakeupDelayMs = static_cast<int>(kTestSlotTimeout.count() * 2);
  forge_.on("POST", commentsPath("o/r", 5), [](const RecordedRequest&) {
    return Reply{201, "{}"};
  });
  auto& d = start({writesAndDies.config(), other.config()},
                  {.stateFile = "default", .slotTimeout = kTestSlotTimeout});
  wakeup(commentEvent("o/r", 5, "/claude go"));
  d.waitForDrains();
  ASSERT_EQ(writesAndDies.wakeups().size(), 1u);
  auto s = d.slots().at("slot-1");
  EXPECT_EQ(s.status, "busy");
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_TRUE(s.pending[0].sent);
  EXPECT_NE(readState().find(R"("sent": true)"), std::string::npos) << readState();
  EXPECT_NE(logs().find("dispatcher: hand-off d-1 to slot slot-1 went unanswered (Post \"" +
                        writesAndDies.config().url + "/wakeup\": "),
            std::string::npos)
      << logs();
  EXPECT_TRUE(logs().find("it is sent again to this slot until it answers or is lost\n")) << logs();

  // The other slot becomes usable: the request still does not go there.
  other.health = FakeSlot::Health::kNamed;
  writesAndDies.wakeupDelayMs = 0;
  te_.clock.advance(std::chrono::minutes(1));
  d.checkSlots();
  d.waitForDrains();
  EXPECT_TRUE(other.wakeups().empty());
  ASSERT_EQ(writesAndDies.wakeups().size(), 2u);
  EXPECT_EQ(dispatchIdOf(writesAndDies.wakeups()[1]), "d-1");
  s = d.slots().at("slot-1");
  EXPECT_EQ(s.status, "busy");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(readState().find("handoffs"), std::string::npos) << readState();
}

// A slot that reports itself free while a hand-off that may have reached it
// is unanswered (a restart lost the answer) is asked again with the same
// ID: its listener says whether it had it.
TEST_F(HandOffTest, AFreeWithAnUnansweredHandOffAsksTheSlotAgain) {
  struct Case {
    const char* name;
    bool listenerHadIt;
    std::vector<std::string> sent;  // to slot-1, by dispatch ID
    const char* status;             // of slot-1 afterwards
  };
  const Case cases[] = {
      {"it had it: only the kept follow-up is new", true, {"d-sent", "d-kept"}, "busy"},
      {"it takes both now", false, {"d-sent", "d-kept"}, "busy"},
      {"it had it and nothing else waits", true, {"d-sent"}, "free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot one("slot-1"), two("slot-2");
    if (c.listenerHadIt) one.had("d-sent");
    const std::string kept = c.sent.size() == 2 ? R"(,
                    {"dispatch_id":"d-kept","evt":{"event":"issue_comment","repo":"o/r",
                     "issue":5,"comment_id":57},"intent":"more"})"
                                                : "";
    writeState(R"({"slots":{"slot-1":{"status":"busy","assigned_issue":5,"assigned_repo":"o/r",
        "request":{"evt":{"event":"issue_comment","repo":"o/r","issue":5,"comment_id":56},
                   "intent":"go"},
        "handoffs":[{"dispatch_id":"d-sent","evt":{"event":"issue_comment","repo":"o/r",
                     "issue":5,"comment_id":56},"intent":"go","sent":true})" +
               kept + R"(]}},
      "acted_comments":{"56":1700000000,"57":1700000000},"queue":null})");
    // Not answering at load, so nothing is sent again then.
    one.health = FakeSlot::Health::k503;
    forge_.on("POST", commentsPath("o/r", 5), [](const RecordedRequest&) {
      return Reply{201, "{}"};
    });
    auto& d = start({one.config(), two.config()}, {.stateFile = "default"});
    ASSERT_TRUE(one.wakeups().empty());
    one.health = FakeSlot::Health::kNamed;
    EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
    d.waitForDrains();

    std::vector<std::string> sent;
    for (const auto& w : one.wakeups()) sent.push_back(dispatchIdOf(w));
    EXPECT_EQ(sent, c.sent) << logs();
    EXPECT_EQ(d.slots().at("slot-1").status, c.status);
    EXPECT_TRUE(d.slots().at("slot-1").pending.empty());
    EXPECT_TRUE(two.wakeups().empty());
    EXPECT_TRUE(d.queue().empty());
    server_->stop();
  }
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
