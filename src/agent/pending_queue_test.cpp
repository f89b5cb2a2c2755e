/*
 * Exercises the time window and the size limits of the pending queue. The fixture injects a clock
 * that reads a member variable, so tests advance time by assignment and never sleep. The limits
 * test is table driven and uses the default clock instead, since it drains only after its last
 * arrival.
 */
#include "agent/pending_queue.hpp"

#include <gtest/gtest.h>

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class PendingQueueTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(100h);
  PendingQueue queue_{10min, [this] { return now_; }};
};

TEST_F(PendingQueueTest, FreshQueueKeepsEverythingInOrderAndDrainEmpties) {
  queue_.enqueue("a");
  queue_.enqueue("b");
  queue_.enqueue("c");
  EXPECT_EQ(queue_.drain(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(queue_.drain(), Strings{});
}

TEST_F(PendingQueueTest, DrainOpensAWindowInWhichArrivalsAreDropped) {
  struct Case {
    std::chrono::nanoseconds after;
    bool kept;
  };
  // enqueue compares with <=, so an arrival at exactly 10min is still dropped and one nanosecond
  // more is the first that is kept.
  for (auto [after, kept] : {Case{0ns, false}, Case{5min, false}, Case{10min, false},
                             Case{10min + 1ns, true}, Case{3h, true}}) {
    SCOPED_TRACE(after.count());
    PendingQueue q(10min, [this] { return now_; });
    auto t0 = now_;
    q.drain();  // an empty drain also starts the window
    now_ = t0 + after;
    q.enqueue("x");
    now_ = t0 + 5h;  // a later drain returns what was kept
    EXPECT_EQ(q.drain(), kept ? Strings{"x"} : Strings{});
    now_ = t0;
  }
}

TEST_F(PendingQueueTest, AfterTheWindowEveryArrivalIsKeptUntilTheNextDrain) {
  queue_.drain();
  now_ += 11min;
  queue_.enqueue("1");
  now_ += 30min;
  queue_.enqueue("2");
  EXPECT_EQ(queue_.drain(), (Strings{"1", "2"}));
  // The drain just above opened a new window, so "3" arrives one minute into it and is dropped.
  now_ += 1min;
  queue_.enqueue("3");
  EXPECT_EQ(queue_.drain(), Strings{});
}

TEST_F(PendingQueueTest, ASessionDrainingEveryTenMinutesSeesNothingAfterItsFirstDrain) {
  queue_.enqueue("before");
  EXPECT_EQ(queue_.drain(), Strings{"before"});
  // Each round offers a body 4 minutes after the previous drain, inside the window, and the drain
  // 6 minutes later starts the next window.
  for (int i = 0; i < 6; ++i) {
    now_ += 4min;
    queue_.enqueue("e" + std::to_string(i));
    now_ += 6min;
    EXPECT_EQ(queue_.drain(), Strings{}) << i;
  }
}

TEST_F(PendingQueueTest, BodiesComeBackByteForByte) {
  // The explicit length 3 keeps the leading NUL; built from a plain C string, this body would be
  // empty.
  Strings bodies{"", "not json", std::string("\0\xff\n", 3), "{\"event\" : \"x\"}\n"};
  for (const auto& b : bodies) queue_.enqueue(b);
  EXPECT_EQ(queue_.drain(), bodies);
}

TEST(PendingQueueLimitsTest, FullQueueDropsOldestFirst) {
  struct Case {
    const char* name;
    PendingLimits limits;
    Strings offered;
    Strings kept;
    std::size_t droppedByLast;
  };
  const Case cases[] = {
      {"count", {3, 1000}, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}, 1},
      {"bytes", {100, 6}, {"aa", "bb", "cc", "dddd"}, {"cc", "dddd"}, 2},
      {"body larger than the byte bound is not kept", {100, 4}, {"aa", "12345"}, {"aa"}, 0},
      {"exactly at the bounds", {2, 4}, {"aa", "bb"}, {"aa", "bb"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingQueue q(10min, {}, c.limits);
    std::size_t dropped = 0;
    // Only the last return value survives. In the "bytes" case "dddd" meets 6 kept bytes: dropping
    // "aa" leaves 4 + 4 = 8, still over 6, and dropping "bb" leaves 2 + 4 = 6, which fits.
    for (const auto& b : c.offered) dropped = q.enqueue(b);
    EXPECT_EQ(dropped, c.droppedByLast);
    EXPECT_EQ(q.drain(), c.kept);
  }
}

}  // namespace
}  // namespace tolvex::agent
