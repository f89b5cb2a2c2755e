/*
 * Runs the join loop against a local fake server and compares the requests it received and the
 * lines it logged. The loop works on its own thread with waits of milliseconds, so the tests wait
 * for a number of requests or a short time and then call stopAndLeave(). Since that call ends the
 * loop first, requests and log are complete when they are examined.
 */
#include "agent/dispatcher_join.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_server.hpp"
#include "net/http_client.hpp"

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// The lines a join loop logs.
class Lines {
 public:
  // The callback keeps a pointer to this object, which must outlive the loop. The lock is needed
  // because the loop logs from its own thread.
  JoinLog sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DispatcherJoinTest : public ::testing::Test {
 protected:
  JoinSettings settings(std::string dispatcherUrl) {
    return {.dispatcherUrl = std::move(dispatcherUrl),
            .slot = "s1",
            .url = "http://10.0.0.7:19999",
            .token = "slot-token-of-s1",
            .refresh = 50ms,
            .firstRetry = 10ms,
            .timeout = 2s};
  }
  std::vector<RecordedRequest> joins() {
    std::vector<RecordedRequest> out;
    for (const auto& r : dispatcher_.requests())
      if (r.path == "/slots/join") out.push_back(r);
    return out;
  }

  FakeServer dispatcher_;
  Lines log_;
};

TEST_F(DispatcherJoinTest, JoinsRefreshesAndLeavesLast) {
  dispatcher_.on("POST", "/slots/join", [](const RecordedRequest&) { return Reply{200, "{}"}; });
  dispatcher_.expect("POST", "/slots/leave", {200, "{}"});
  DispatcherJoin join(settings(dispatcher_.url()), realHttpClient(), log_.sink());
  join.start();
  // Three requests are the first join and two refreshes. Another refresh may slip in before the
  // stop, hence "at least 4" below, counting the leave.
  ASSERT_TRUE(dispatcher_.waitForRequests(3, 10s));
  join.stopAndLeave();

  auto all = dispatcher_.requests();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.back().path, "/slots/leave");  // nothing joins after the leave
  EXPECT_EQ(all.back().body, R"({"slot":"s1"})");
  for (const auto& r : all) {
    EXPECT_EQ(r.header("Authorization"), "Bearer slot-token-of-s1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(joins().front().body, R"({"slot":"s1","url":"http://10.0.0.7:19999"})");
  // Refreshes that succeed are not logged: several joins, one line.
  EXPECT_EQ(log_.get(), (std::vector<std::string>{"joined the dispatcher at " + dispatcher_.url() +
                                                      " as slot s1 url=http://10.0.0.7:19999",
                                                  "left the dispatcher at " + dispatcher_.url()}));
}

// While the dispatcher refuses, the loop says so once, waits longer each
// time, and says so again once it is back.
TEST_F(DispatcherJoinTest, ATroubledDispatcherIsToldOnceAndTriedWithGrowingWaits) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;  // of each join
  dispatcher_.on("POST", "/slots/join", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    // Join 1 succeeds, joins 2 to 5 get a 503, and from the sixth on they succeed again.
    return at.size() == 1 || at.size() >= 6 ? Reply{200, "{}"} : Reply{503, "down\n"};
  });
  dispatcher_.expect("POST", "/slots/leave", {409, "slot s1 is busy\n"});
  JoinSettings s = settings(dispatcher_.url());
  // Waits are capped at the refresh. With the 50 ms of settings() the fourth retry would wait 50
  // ms instead of 80, and the doubling could not be seen to its end.
  s.refresh = 200ms;
  DispatcherJoin join(s, realHttpClient(), log_.sink());
  join.start();
  ASSERT_TRUE(dispatcher_.waitForRequests(6, 20s));
  join.stopAndLeave();

  // The test goes on as soon as request 6 arrives, perhaps before its answer is logged. The
  // "again" line is there all the same, because the loop finishes that round before the leave is
  // sent.
  EXPECT_EQ(
      log_.get(),
      (std::vector<std::string>{
          "joined the dispatcher at " + dispatcher_.url() + " as slot s1 url=http://10.0.0.7:19999",
          "warning: cannot join the dispatcher at " + dispatcher_.url() +
              ": dispatcher returned HTTP 503: down; retrying",
          "joined the dispatcher at " + dispatcher_.url() + " again",
          "the dispatcher at " + dispatcher_.url() + " keeps the slot: slot s1 is busy"}));
  // After the refresh, the failed joins waited 10, 20 and 40 ms at least.
  std::lock_guard lock(mu);
  ASSERT_GE(at.size(), 6u);
  const std::chrono::milliseconds least[] = {200ms, 10ms, 20ms, 40ms, 80ms};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "join " << i + 1;
}

TEST_F(DispatcherJoinTest, AnUnreachableDispatcherNeitherBlocksNorFloodsTheLog) {
  DispatcherJoin join(settings("http://127.0.0.1:1"), realHttpClient(), log_.sink());
  join.start();
  // Time for several attempts, with waits of 10, 20, 40 and then 50 ms between them; they must
  // give a single warning. The second line comes from the failed leave.
  std::this_thread::sleep_for(100ms);
  join.stopAndLeave();
  auto lines = log_.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("warning: cannot join the dispatcher at http://127.0.0.1:1: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; retrying")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("warning: leaving the dispatcher at http://127.0.0.1:1 failed"))
      << lines[1];
}

TEST(JoinBaseUrlTest, TheWakeupPathIsCut) {
  EXPECT_EQ(*joinBaseUrl("http://10.0.0.7:19999/wakeup"), "http://10.0.0.7:19999");
  // Only the last part is cut; a path in front of it belongs to the base.
  EXPECT_EQ(*joinBaseUrl("https://h/slot-1/wakeup"), "https://h/slot-1");
  EXPECT_FALSE(joinBaseUrl("http://10.0.0.7:19999/hook"));
}

}  // namespace
}  // namespace tolvex::agent
