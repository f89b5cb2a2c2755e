/*
 * Runs runDone and runOpenedPr against a fake HTTP dispatcher and pins the request sent, the line
 * printed and the error text. The fixture leaves options.slot empty, so the slot name has to come
 * from the working directory; the two tests outside it cover a slot that cannot be found and a
 * dispatcher that cannot be reached. Together the tests fix which failures carry the "notifying
 * dispatcher: " prefix.
 */
#include "agent/done_command.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex::agent {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TestEnv;

struct SlotFixture : ::testing::Test {
  TestEnv t;
  FakeServer dispatcher;
  DoneOptions options;
  void SetUp() override {
    // Work inside a slot worktree so the slot name is found from the path.
    t.env.cwd = t.cwd.mkdir("tolvex-slot-3");
    t.env.hostname = "workstation";
    options.dispatcherUrl = dispatcher.url();
  }
};

TEST_F(SlotFixture, DonePostsSlotAndPrintsLine) {
  dispatcher.expect("POST", "/slot/free", Reply{200, ""});
  ASSERT_TRUE(runDone(options, t.env));
  auto reqs = dispatcher.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"slot":"tolvex-slot-3"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(t.out.str(), "slot tolvex-slot-3 marked free\n");
}

TEST_F(SlotFixture, DoneWrapsDispatcherRefusalWithBodyVerbatim) {
  dispatcher.expect("POST", "/slot/free", Reply{404, "unknown slot\n"});
  auto st = runDone(options, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "notifying dispatcher: HTTP 404: unknown slot\n");
  EXPECT_EQ(t.out.str(), "");
}

// The base URL and "/slot/free" are joined as they stand, so a base ending in "/" asks for
// "//slot/free". The 204 shows that success is not tied to 200.
TEST_F(SlotFixture, TrailingSlashIsNotNormalised) {
  dispatcher.expect("POST", "//slot/free", Reply{204, ""});
  options.dispatcherUrl += "/";
  ASSERT_TRUE(runDone(options, t.env));
}

TEST_F(SlotFixture, OpenedPrArgumentForms) {
  struct Case {
    const char* arg;
    const char* body;  // nullptr: rejected
  };
  // The prefix picks the base: "0x10" is 16 and "010" is octal 8. "0" is a number but not a
  // positive one, while "abc" and "" hold no number.
  const Case cases[] = {
      {"180", R"({"pr":180,"slot":"tolvex-slot-3"})"},
      {"180abc", R"({"pr":180,"slot":"tolvex-slot-3"})"},
      {"0x10", R"({"pr":16,"slot":"tolvex-slot-3"})"},
      {"010", R"({"pr":8,"slot":"tolvex-slot-3"})"},
      {" 1_000", R"({"pr":1000,"slot":"tolvex-slot-3"})"},
      {"0", nullptr},
      {"abc", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    t.out.str("");
    if (c.body) dispatcher.expect("POST", "/slot/opened-pr", Reply{200, ""});
    // The fake keeps the requests of earlier cases, so an unchanged count proves that a rejected
    // argument sent nothing.
    auto before = dispatcher.requests().size();
    auto st = runOpenedPr(options, c.arg, t.env);
    if (!c.body) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                std::string("pr must be a positive integer, got \"") + c.arg + "\"");
      EXPECT_EQ(dispatcher.requests().size(), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(dispatcher.requests().back().body, c.body);
    EXPECT_EQ(t.out.str().rfind("slot tolvex-slot-3 recorded opened PR #", 0), 0u);
  }
}

// Unlike runDone, runOpenedPr returns a refusal by status without the prefix.
TEST_F(SlotFixture, OpenedPrRefusalIsNotWrapped) {
  dispatcher.expect("POST", "/slot/opened-pr", Reply{400, "missing slot"});
  auto st = runOpenedPr(options, "7", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 400: missing slot");
}

TEST(DoneCommand, SlotErrorComesBeforeArgumentError) {
  TestEnv t;
  t.env.hostname = "workstation";
  t.env.vars.erase("TOLVEX_SLOT");
  DoneOptions options;
  // Slot and PR argument are both bad here, so the message shows which check runs first.
  auto st = runOpenedPr(options, "abc", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("--slot not set and could not auto-detect from path: "
                                       "not inside a tolvex-slot-N or kube-slot-N worktree",
                                       0),
            0u)
      << st.error().message();
}

TEST(DoneCommand, UnreachableDispatcherIsWrapped) {
  TestEnv t;
  DoneOptions options;
  options.slot = "tolvex-slot-1";
  options.dispatcherUrl = "http://127.0.0.1:1";
  auto st = runDone(options, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(
                "notifying dispatcher: Post \"http://127.0.0.1:1/slot/free\": ", 0),
            0u)
      << st.error().message();
  // A transport error does get the prefix from runOpenedPr, unlike the HTTP 400 above.
  auto st2 = runOpenedPr(options, "5", t.env);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message().rfind("notifying dispatcher: Post ", 0), 0u);
}

}  // namespace
}  // namespace tolvex::agent
