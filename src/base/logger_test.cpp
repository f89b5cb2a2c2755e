/*
 * Checks that the logger stamps its lines, ends them with one newline and hands each to the stream
 * in a single write, even with several threads logging. A clock with a set time makes the stamps
 * predictable, and a stream buffer that stores every write as its own chunk lets the tests count
 * writes as well as compare text.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

using ::tolvex::testing::ScopedTz;

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() override { return t_; }
  std::chrono::steady_clock::time_point monotonic() override { return {}; }
  void sleepFor(std::chrono::nanoseconds) override {}

 private:
  std::chrono::system_clock::time_point t_;
};

// Records every write the stream hands on, to check lines are never split.
class ChunkBuf : public std::streambuf {
 public:
  std::vector<std::string> chunks;

 protected:
  // The vector has no lock of its own; the concurrent test relies on the logger holding its mutex
  // during the write.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    chunks.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  // Single characters arrive here, so a newline sent separately would show up as an extra chunk.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) chunks.emplace_back(1, static_cast<char>(c));
    return c;
  }
};

TEST(Logger, PrefixesLocalTimeAndEndsEachLine) {
  // In early March this zone is still on winter time, one hour ahead of UTC, so 07:08:09Z must be
  // printed as 08:08:09.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-03-05T07:08:09.9Z: the fraction never shows and is not rounded up.
  FixedClock clock(std::chrono::system_clock::from_time_t(1709622489) +
                   std::chrono::milliseconds(900));
  struct Case {
    bool timestamps;
    std::string line, want;
  };
  // A newline inside a line stays as it is and starts no second stamp.
  const Case cases[] = {
      {true, "dispatcher: started", "2024/03/05 08:08:09 dispatcher: started\n"},
      {true, "matrix sync: done\n", "2024/03/05 08:08:09 matrix sync: done\n"},
      {true, "", "2024/03/05 08:08:09 \n"},
      {true, "two\nlines", "2024/03/05 08:08:09 two\nlines\n"},
      {false, "listening on :19999", "listening on :19999\n"},
      {false, "already ended\n", "already ended\n"},
      {false, "", "\n"},
  };
  for (const auto& c : cases) {
    ChunkBuf buf;
    std::ostream out(&buf);
    Logger log(out, clock, c.timestamps);
    log.log(c.line);
    ASSERT_EQ(buf.chunks.size(), 1u) << c.line;
    EXPECT_EQ(buf.chunks[0], c.want);
  }
}

TEST(Logger, ConcurrentLinesStayWhole) {
  FixedClock clock(std::chrono::system_clock::from_time_t(1709622489));
  ChunkBuf buf;
  std::ostream out(&buf);
  // Stamps are off so that a chunk begins with "thread", which the scan below needs.
  Logger log(out, clock, false);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // The chunks may be read only after the join, when no thread can still add to them.
  for (auto& th : threads) th.join();
  ASSERT_EQ(buf.chunks.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& chunk : buf.chunks) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(chunk.c_str(), "thread %d line %d", &t, &i), 2) << chunk;
    // sscanf ignores what follows the second number, so rebuilding the whole line is what catches
    // mixed or trailing text.
    ASSERT_EQ(chunk, "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

}  // namespace
}  // namespace tolvex
