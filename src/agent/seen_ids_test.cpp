/*
 * Checks the bounded ID set, the rules for which events have a key, the store shared by threads,
 * and the reading of a log's tail. Whether a key is known is asked through claim, which also
 * records it, so the order of the claims in a test matters. The log tests use small texts whose
 * byte counts are worked out by hand, to hit the limits exactly.
 */
#include "agent/seen_ids.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/test_env.hpp"

namespace tolvex::agent {
namespace {

using Space = RepeatKey::Space;

TEST(SeenIdsTest, ForgetsTheOldestFirst) {
  SeenIds ids(3);
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(ids.insert(id)) << id;
  EXPECT_FALSE(ids.insert("a"));  // a repeat does not count as the newest
  EXPECT_TRUE(ids.insert("d"));   // full: "a" goes
  EXPECT_FALSE(ids.contains("a"));
  for (const char* id : {"b", "c", "d"}) EXPECT_TRUE(ids.contains(id)) << id;
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.insert("a"));  // forgotten, so new again; "b" goes
  EXPECT_FALSE(ids.contains("b"));
}

TEST(SeenIdsTest, KeepsItsIdsWhenFarBeyondCapacity) {
  // Long IDs live outside the string object; the index must not point at
  // memory freed by the eviction of others.
  SeenIds ids(100);
  // Ten thousand inserts into room for a hundred: 9,900 evictions, each of which frees a string
  // that the index had pointed to.
  for (int i = 0; i < 10000; ++i) ids.insert(std::string(40, 'x') + std::to_string(i));
  EXPECT_EQ(ids.size(), 100u);
  // The last hundred IDs are 9900 to 9999, so these two lines check both sides of the edge.
  EXPECT_TRUE(ids.contains(std::string(40, 'x') + "9900"));
  EXPECT_FALSE(ids.contains(std::string(40, 'x') + "9899"));
}

TEST(RepeatKeyTest, OnlyTheIdOfItsOwnKindCounts) {
  struct Case {
    const char* name;
    std::string body;
    RepeatKey key;
  };
  // Exactly at the limit of 256 bytes. The row for a long ID appends one more d, which makes 257.
  const std::string longId(kMaxDispatchIdBytes, 'd');
  const Case cases[] = {
      {"comment", R"({"event":"issue_comment","comment_id":4242})", {Space::kComment, "4242"}},
      {"comment, largest",
       R"({"event":"issue_comment","comment_id":9223372036854775807})",
       {Space::kComment, "9223372036854775807"}},
      {"comment without ID", R"({"event":"issue_comment"})", {}},
      {"comment ID zero", R"({"event":"issue_comment","comment_id":0})", {}},
      {"comment ID negative", R"({"event":"issue_comment","comment_id":-4})", {}},
      {"comment ID a fraction", R"({"event":"issue_comment","comment_id":4.5})", {}},
      {"comment ID with exponent", R"({"event":"issue_comment","comment_id":1e3})", {}},
      {"comment ID beyond 64 bits",
       R"({"event":"issue_comment","comment_id":9223372036854775808})",
       {}},
      {"comment ID a string", R"({"event":"issue_comment","comment_id":"4242"})", {}},
      {"comment with a dispatch ID", R"({"event":"issue_comment","dispatch_id":"d1"})", {}},
      {"dispatch",
       R"({"event":"dispatch","dispatch_id":"d-1","comment_id":4242})",
       {Space::kDispatch, "d-1"}},
      {"dispatch ID escaped",
       R"({"event":"dispatch","dispatch_id":"d\u002d1"})",
       {Space::kDispatch, "d-1"}},
      {"dispatch with only a comment ID", R"({"event":"dispatch","comment_id":4242})", {}},
      {"dispatch ID empty", R"({"event":"dispatch","dispatch_id":""})", {}},
      {"dispatch ID a number", R"({"event":"dispatch","dispatch_id":7})", {}},
      {"dispatch ID at the limit",
       R"({"event":"dispatch","dispatch_id":")" + longId + "\"}",
       {Space::kDispatch, longId}},
      {"dispatch ID too long", R"({"event":"dispatch","dispatch_id":")" + longId + "d\"}", {}},
      {"other kind", R"({"event":"action_run","comment_id":1,"dispatch_id":"x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = objectMembers(c.body);
    ASSERT_TRUE(members);
    // Used below without a check, so every body in the table needs a string as its event.
    auto kind = decodeJsonString(members->at("event"));
    EXPECT_EQ(repeatKey(*kind, *members), c.key);
  }
}

TEST(SeenEventsTest, CommentAndDispatchIdsAreApart) {
  SeenEvents seen;
  // The same text in both spaces: the second claim succeeds only if the sets are separate, and the
  // repeats fail only if each set kept its own.
  EXPECT_TRUE(seen.claim({Space::kComment, "7"}));
  EXPECT_TRUE(seen.claim({Space::kDispatch, "7"}));
  EXPECT_FALSE(seen.claim({Space::kComment, "7"}));
  EXPECT_FALSE(seen.claim({Space::kDispatch, "7"}));
  EXPECT_TRUE(seen.claim({}));  // no key: never a repeat
  EXPECT_TRUE(seen.claim({}));
}

TEST(SeenEventsTest, OfConcurrentClaimsExactlyOneWins) {
  SeenEvents seen;
  for (int round = 0; round < 50; ++round) {
    // A new key for each round, since the store is shared by all rounds and a used key would have
    // no winner.
    RepeatKey key{Space::kDispatch, "d-" + std::to_string(round)};
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        if (seen.claim(key)) ++won;
      });
    // The threads refer to key and won on this stack frame, so they must end before the round
    // does, and before won is read.
    for (auto& t : threads) t.join();
    // Two or more winners would mean that another thread got in between the check and the record;
    // none would mean a new key was refused.
    EXPECT_EQ(won, 1) << round;
  }
}

TEST(SeenEventsTest, RecallReadsWholeWakeupLinesOnly) {
  const std::string log =
      "WAKEUP {\"event\":\"issue_comment\",\"comment_id\":11}\n"
      "WAKEUP {\"event\":\"dispatch\",\"dispatch_id\":\"d-1\",\"comment_id\":12}\n"
      "WAKEUP plain text\n"
      "logging to /tmp/wakeup-s.log\n"
      "\n"
      "WAKEUP {\"event\":\"issue_comment\",\"comment_id\":13\n"          // not JSON
      "WAKEUP {\"event\":\"issue_comment\",\"comment_id\":14} junk\n"    // more after it
      " WAKEUP {\"event\":\"issue_comment\",\"comment_id\":15}\n"        // not at the start
      "WAKEUP {\"event\":\"action_run\",\"comment_id\":16}\n"            // no key
      "WAKEUP {\"event\":\"issue_comment\",\"comment_id\":11}\n"         // a repeat in the log
      "WAKEUP {\"event\":\"dispatch\",\"dispatch_id\":\"d-2\",\"comme";  // torn by a kill
  SeenEvents seen;
  // Only comment 11 and dispatch d-1 are counted: the second line with 11 is a repeat, and the
  // others have no key or are not whole records.
  EXPECT_EQ(seen.recall(log), 2u);
  struct Case {
    RepeatKey key;
    bool known;
  };
  const Case cases[] = {
      {{Space::kComment, "11"}, true},    {{Space::kDispatch, "d-1"}, true},
      {{Space::kComment, "12"}, false},  // a dispatch's comment ID is not its key
      {{Space::kComment, "13"}, false},   {{Space::kComment, "14"}, false},
      {{Space::kComment, "15"}, false},   {{Space::kComment, "16"}, false},
      {{Space::kDispatch, "d-2"}, false},
  };
  // claim records the key it is asked about, so a key may stand in the table only once; a second
  // row with it would read as known.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.id);
    EXPECT_EQ(!seen.claim(c.key), c.known);
  }
}

TEST(SeenEventsTest, RecallKeepsTheMostRecent) {
  // Room for two in each space: reading 3 pushes out 1.
  SeenEvents seen(2);
  std::string log;
  for (int i = 1; i <= 3; ++i)
    log += "WAKEUP {\"event\":\"issue_comment\",\"comment_id\":" + std::to_string(i) + "}\n";
  // Counts each key that was new when its line was read, so the result can exceed the capacity.
  EXPECT_EQ(seen.recall(log), 3u);
  // Being forgotten, 1 is recorded again and pushes out 2, which leaves 3 for the next check.
  EXPECT_TRUE(seen.claim({Space::kComment, "1"}));  // forgotten
  EXPECT_FALSE(seen.claim({Space::kComment, "3"}));
}

TEST(ReadLogTailTest, StartsAtALineWithinTheLimit) {
  testing::TempDir dir;
  // The lines are 11, 7 and 6 bytes long with their newlines, 24 in all.
  std::string path = dir.write("wakeup.log", "first line\nsecond\nthird\n");
  struct Case {
    std::size_t max;
    std::string tail;
  };
  // A limit of 13 fits the last two lines exactly. With 12 the window begins at the second letter
  // of "second", so that line is dropped whole, and with 3 it holds only the end of "third" and
  // therefore no complete line.
  const Case cases[] = {
      {1000, "first line\nsecond\nthird\n"},
      {24, "first line\nsecond\nthird\n"},  // exactly the file
      {23, "second\nthird\n"},              // the first line cut: left out
      {13, "second\nthird\n"},              // the window starts right after a newline
      {12, "third\n"},
      {3, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto got = readLogTail(path, c.max);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.tail);
  }
}

TEST(ReadLogTailTest, RefusesASymlinkAndReportsAMissingFile) {
  testing::TempDir dir;
  std::string target = dir.write("victim", "WAKEUP {}\n");
  std::string link = dir.path() + "/link.log";
  // The target is an ordinary readable file, so the failure can only come from the link.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto viaLink = readLogTail(link, 100);
  ASSERT_FALSE(viaLink);
  // Just the start is compared, as the rest is the system's own text for the error.
  EXPECT_TRUE(viaLink.error().message().starts_with("open " + link + ": "))
      << viaLink.error().message();
  auto missing = readLogTail(dir.path() + "/none.log", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/none.log: no such file or directory");
}

}  // namespace
}  // namespace tolvex::agent
