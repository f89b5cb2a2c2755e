/*
 * Drives a registrar against a fake HTTP relay and checks what it sends, which events it reports
 * and what its metrics say. Each test scripts the relay's answers first, calls registerNow once
 * itself, then leaves the later attempts to run on a background thread. The relay's handler and
 * the event callback record into the fixture under mu_, and the tests poll those records, since
 * the attempts happen on other threads.
 */
#include "agent/relay_registrar.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/background_thread.hpp"
#include "fakes/fake_server.hpp"
#include "net/http_client.hpp"

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// A relay answering /register with the scripted statuses in turn (the last
// one from then on), and a registrar with short waits in front of it.
class RelayRegistrarTest : public ::testing::Test {
 protected:
  // The handler keeps its own copy of statuses, so it can go on answering after this call
  // returned.
  void script(std::vector<int> statuses) {
    relay_.on("POST", "/register", [this, statuses](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      posts_.push_back(Steady::now());
      // posts_ already holds this request, so the index starts at 0. With {200, 502, 200} the
      // second post takes min(2, 3) - 1 = 1, the 502, and a fifth takes min(5, 3) - 1 = 2, the
      // last entry. statuses must not be empty, or the subtraction wraps.
      int status = statuses[std::min(posts_.size(), statuses.size()) - 1];
      return Reply{status, status < 300 ? "" : "relay down"};
    });
    relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  }

  // The default of an hour keeps refreshes out of the tests that count posts or time the retries.
  std::shared_ptr<RelayRegistrar> make(std::chrono::milliseconds refresh = 1h) {
    RegistrarSettings s{.endpoint = {relay_.url() + "/register", "tok"},
                        .registration = {.repo = "o/r", .url = "http://h/wakeup"},
                        .refresh = refresh,
                        .firstRetry = 20ms,
                        .maxRetry = 80ms,
                        .metricPrefix = "tolvex_test"};
    // The callback takes mu_, which is not recursive: a test must not hold it across a registrar
    // call that may report an event.
    return std::make_shared<RelayRegistrar>(s, realHttpClient(),
                                            [this](RegistrationEvent e, const Error* err) {
                                              std::lock_guard lock(mu_);
                                              events_.push_back(e);
                                              if (err) errors_.push_back(err->message());
                                            });
  }

  std::size_t posts() {
    std::lock_guard lock(mu_);
    return posts_.size();
  }
  // True means that the relay has received n posts, not that the registrar has dealt with the last
  // reply.
  bool waitForPosts(std::size_t n) {
    for (auto until = Steady::now() + 10s; Steady::now() < until; std::this_thread::sleep_for(5ms))
      if (posts() >= n) return true;
    return false;
  }
  std::vector<RegistrationEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Counted from the server's own record of requests, as the DELETE handler leaves nothing in
  // posts_.
  std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.method == "DELETE";
    return n;
  }

  FakeServer relay_;
  std::mutex mu_;
  std::vector<Steady::time_point> posts_;
  std::vector<RegistrationEvent> events_;
  std::vector<std::string> errors_;
};

using E = RegistrationEvent;

TEST_F(RelayRegistrarTest, ARelayDownAtStartIsTriedAgainWithAGrowingWaitUntilItTakesIt) {
  // The first 503 answers registerNow, the other four answer run; together they make the 5 in the
  // failure counter.
  script({503, 503, 503, 503, 503, 200});
  auto r = make();
  EXPECT_FALSE(r->registerNow());
  BackgroundThread loop;
  loop.start([r](std::stop_token st) { r->run(st); });
  ASSERT_TRUE(waitForPosts(6));
  // The sixth post is recorded before its reply is sent, so registered() may still be false for a
  // moment.
  for (auto until = Steady::now() + 5s; !r->registered() && Steady::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(r->registered());
  // The failures are reported once, as is the end of them; each is counted.
  EXPECT_EQ(events(), (std::vector<E>{E::kFailing, E::kRegistered}));
  EXPECT_EQ(errors_, std::vector<std::string>{"relay returned HTTP 503: relay down"});
  // The newlines at both ends make the match a whole line, so a value such as 50 would not pass
  // for 5.
  EXPECT_NE(r->metrics().find("\ntolvex_test_relay_registration_failures_total 5\n"),
            std::string::npos)
      << r->metrics();
  EXPECT_NE(r->metrics().find("\ntolvex_test_relay_registered 1\n"), std::string::npos);
  // 20, 40, 80 ms, then no longer than the cap's 80.
  {
    std::lock_guard lock(mu_);
    // Entry i is the least gap between posts i and i + 1: six posts give five gaps. These are
    // lower bounds only, because a busy machine can stretch a wait but must not shorten it.
    const std::chrono::milliseconds least[] = {20ms, 40ms, 80ms, 80ms, 80ms};
    for (std::size_t i = 0; i + 1 < posts_.size(); ++i)
      EXPECT_GE(posts_[i + 1] - posts_[i], least[i]) << "wait " << i;
  }
  r->deregister();
  loop.stop(1s);
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(events().back(), E::kDeregistered);
}

// A relay that never took the registration has none to remove; nothing is
// tried once the stop began.
TEST_F(RelayRegistrarTest, NeverRegisteredSendsNoDeregistrationAndStopsTrying) {
  script({500});
  auto r = make();
  EXPECT_FALSE(r->registerNow());
  BackgroundThread loop;
  loop.start([r](std::stop_token st) { r->run(st); });
  ASSERT_TRUE(waitForPosts(3));
  r->deregister();
  // Read after deregister returned. The 200 ms that follow are more than two of the longest waits
  // of 80 ms, so an attempt still going on would show up as a further post.
  const std::size_t atStop = posts();
  std::this_thread::sleep_for(200ms);
  loop.stop(1s);
  EXPECT_EQ(posts(), atStop);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(events(), std::vector<E>{E::kFailing});
  EXPECT_NE(r->metrics().find("\ntolvex_test_relay_registered 0\n"), std::string::npos);
}

// Once taken, a failed refresh is reported each time and waits for the
// next refresh; it is not the start's run of failures.
TEST_F(RelayRegistrarTest, RefreshesAfterRegisteringAndReportsAFailedOne) {
  script({200, 502, 200});
  auto r = make(30ms);
  EXPECT_TRUE(r->registerNow());
  BackgroundThread loop;
  loop.start([r](std::stop_token st) { r->run(st); });
  ASSERT_TRUE(waitForPosts(3));
  loop.stop(1s);
  auto got = events();
  // Further refreshes may succeed before the loop stops, so only the first three events are
  // compared.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<E>(got.begin(), got.begin() + 3),
            (std::vector<E>{E::kRegistered, E::kRefreshFailed, E::kRefreshed}));
  r->deregister();
  EXPECT_EQ(deletes(), 1u);
}

}  // namespace
}  // namespace tolvex::agent
