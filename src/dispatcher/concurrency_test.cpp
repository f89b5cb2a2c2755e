// Concurrent requests never hand two pieces of work to one slot: routing,
// drains and releases racing each other over real HTTP.

#include <thread>

#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// A slot that notices a second assignment before its previous one was
// released: each dispatch must find as many releases started as dispatches
// before it.
class CountingSlot {
 public:
  explicit CountingSlot(std::string name) : name_(std::move(name)) {
    server_.on("GET", "/healthz", [this](const RecordedRequest&) -> Reply {
      return {200, R"({"slot":")" + name_ + R"("})"};
    });
    server_.on("POST", "/wakeup", [this](const RecordedRequest&) -> Reply {
      int k = dispatches_.fetch_add(1);
      if (releases_.load() < k) overlaps_++;
      return {200, ""};
    });
  }
  SlotConfig config() const { return {name_, server_.url(), "", ""}; }
  const std::string& name() const { return name_; }
  int dispatches() const { return dispatches_.load(); }
  int overlaps() const { return overlaps_.load(); }
  // Marks one more release as started; call before POSTing /slot/free.
  void releasing() { releases_++; }
  int releases() const { return releases_.load(); }

 private:
  std::string name_;
  std::atomic<int> dispatches_{0}, releases_{0}, overlaps_{0};
  FakeServer server_;
};

class ConcurrencyTest : public DispatcherFixture {
 protected:
  void acceptComments(int from, int to) {
    for (int n = from; n < to; ++n)
      forge_.on("POST", commentsPath("o/r", n), [](const RecordedRequest&) {
        return Reply{201, "{}"};
      });
  }
  // Log lines of failed slot requests.
  std::string failures() {
    std::string out, log = logs();
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("failed") != std::string::npos || line.find("unreachable") != std::string::npos)
        out += line + "\n";
    return out;
  }
  void burst(int from, int to) {
    std::vector<std::thread> threads;
    for (int n = from; n < to; ++n) {
      threads.emplace_back([this, n] {
        EXPECT_EQ(wakeup(commentEvent("o/r", n, "/claude task " + std::to_string(n))).status, 200);
      });
    }
    for (auto& t : threads) t.join();
  }
};

TEST_F(ConcurrencyTest, FiftyConcurrentRequestsNeverShareAFreeSlot) {
  CountingSlot a("a"), b("b"), c("c");
  acceptComments(1, 51);
  auto& d = start({a.config(), b.config(), c.config()}, {.stateFile = "default"});
  burst(1, 51);
  for (CountingSlot* s : {&a, &b, &c}) EXPECT_EQ(s->dispatches(), 1) << s->name();
  EXPECT_EQ(d.queue().size(), 47u);
  std::set<std::int64_t> assigned;
  for (const auto& [name, s] : d.slots()) {
    EXPECT_EQ(s.status, "busy");
    assigned.insert(s.assignedIssue);
  }
  EXPECT_EQ(assigned.size(), 3u);
  // Every request is either assigned or queued exactly once.
  for (const auto& q : d.queue()) assigned.insert(q.evt.issue);
  EXPECT_EQ(assigned.size(), 50u);
  auto state = decodeState(readState());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->queue.size(), 47u);
}

TEST_F(ConcurrencyTest, DrainsAndRoutingRacingForReleasedSlotsNeverDoubleAssign) {
  CountingSlot a("a"), b("b"), c("c");
  std::vector<CountingSlot*> slots{&a, &b, &c};
  acceptComments(1, 101);
  // A drain whose slot misses its time-out gives up until the next release;
  // the real limit keeps a loaded machine from stalling the queue.
  auto& d = start({a.config(), b.config(), c.config()},
                  {.stateFile = "default", .slotTimeout = kSlotTimeout});
  burst(1, 26);

  std::atomic<bool> done{false};
  std::vector<std::thread> releasers;
  for (CountingSlot* s : slots) {
    releasers.emplace_back([&, s] {
      auto deadline = std::chrono::steady_clock::now() + 90s;
      while (!done && std::chrono::steady_clock::now() < deadline) {
        // An agent reports done only after its assignment was recorded.
        if (s->dispatches() > s->releases() && d.slots().at(s->name()).status == kStatusBusy) {
          s->releasing();
          EXPECT_EQ(call("POST", "/slot/free", R"({"slot":")" + s->name() + R"("})").status, 200);
        } else {
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  // More requests arrive while slots are being released and drained.
  burst(26, 101);
  auto deadline = std::chrono::steady_clock::now() + 90s;
  auto total = [&] { return a.dispatches() + b.dispatches() + c.dispatches(); };
  while (total() < 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  done = true;
  for (auto& t : releasers) t.join();
  d.waitForDrains();

  EXPECT_EQ(total(), 100) << failures();
  for (CountingSlot* s : slots) EXPECT_EQ(s->overlaps(), 0) << s->name();
  EXPECT_TRUE(d.queue().empty());
  for (const auto& [name, s] : d.slots()) EXPECT_FALSE(s.claimed) << name;
}

// A comment on an issue whose queued entry is being handed to a slot that
// answers slowly follows it there, and never takes the other free slot.
TEST_F(ConcurrencyTest, RequestDuringADrainFollowsItsIssue) {
  FakeSlot one("slot-1"), two("slot-2");
  // Long enough that the checks below run while it travels, even on a loaded
  // machine; within the slot time-out (5 s).
  one.wakeupDelayMs = 3500;
  forge_.on("POST", commentsPath("o/r", 3), [](const RecordedRequest&) {
    return Reply{201, "{}"};
  });
  writeState(R"({"slots":{
    "slot-1":{"status":"busy","assigned_issue":1,"assigned_repo":"o/r"},
    "slot-2":{"status":"busy","assigned_issue":2,"assigned_repo":"o/r"}},
    "queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":3},"intent":"three"}]})");
  auto& d = start({one.config(), two.config()}, {.stateFile = "default"});
  // slot-2 answers at once, so freeing it first can only drain into it; free
  // slot-1 alone so that the drain picks it and stalls in its delivery.
  call("POST", "/slot/free", R"({"slot":"slot-1"})");
  for (int i = 0; i < 200 && one.wakeups().empty(); ++i) {
    auto slots = d.slots();
    if (slots.at("slot-1").claimed) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(d.slots().at("slot-1").claimed);
  call("POST", "/slot/free", R"({"slot":"slot-2"})");
  // Readers answer while the hand-off waits on the slot.
  EXPECT_EQ(call("GET", "/slots").status, 200);
  // The entry waits as the slot's hand-off while it travels.
  EXPECT_TRUE(d.queue().empty());
  EXPECT_EQ(d.slots().at("slot-1").pending.size(), 1u);
  wakeup(commentEvent("o/r", 3, "/claude also this"));
  d.waitForDrains();

  auto slots = d.slots();
  EXPECT_EQ(slots.at("slot-1").status, "busy");
  EXPECT_EQ(slots.at("slot-1").assignedIssue, 3);
  EXPECT_EQ(slots.at("slot-2").status, "free");
  EXPECT_TRUE(two.wakeups().empty());
  ASSERT_EQ(one.wakeups().size(), 2u);  // the drained entry, then the follow-up
  EXPECT_NE(one.wakeups()[1].find(R"("intent":"also this")"), std::string::npos);
  EXPECT_TRUE(d.queue().empty());
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
