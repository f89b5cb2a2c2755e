// Operator endpoints and `dispatcher broadcast`.

#include "base/rfc3339.hpp"
#include "dispatcher/service.hpp"
#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// These tests drive the dispatcher's HTTP endpoints for slots, queue and broadcasts, along with
// the status and broadcast commands, against fake slots and a fake forge. The order matters: the
// forge posts a test will cause are expected first, then the dispatcher is started, then comment
// events are fed in to make slots busy or fill the queue. Many replies are compared as whole
// strings, so key order, omitted fields and the final newline are part of what is checked.
class OperatorTest : public DispatcherFixture {};

TEST_F(OperatorTest, SlotsShowsTheTableWithoutTokens) {
  FakeSlot a("a"), b("b");
  // Free slots are tried in random order, so b is made to fail its health check. Whichever is
  // tried first, a ends up with the issue and b stays free, which keeps the expected table fixed.
  b.health = FakeSlot::Health::k503;
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  start({a.config("secret-token", "!room:hs"), b.config()});
  wakeup(commentEvent("o/r", 7, "/claude go"));
  auto r = call("GET", "/slots");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // A slot without work leaves out its issue and repo but still shows the zero time. The Config
  // object carries name, URL and room, with no token field.
  EXPECT_EQ(
      r.body,
      R"({"queue_length":0,"slots":{"a":{"Config":{"Name":"a","URL":")" + a.config().url +
          R"(","MatrixRoomID":"!room:hs"},"status":"busy","assigned_issue":7,"assigned_repo":"o/r",)"
          R"("assigned_at":")" +
          text::formatRFC3339Nano(te_.clock.now()) + R"("},"b":{"Config":{"Name":"b","URL":")" +
          b.config().url +
          R"(","MatrixRoomID":""},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})"
          "\n");
  EXPECT_EQ(r.body.find("secret-token"), std::string::npos);
}

TEST_F(OperatorTest, QueueListsWaitingRequests) {
  FakeSlot a("a");
  forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 2), {201, "{}"});
  start({a.config()});
  // An empty queue must read as an empty array, not as null.
  EXPECT_EQ(call("GET", "/queue").body, "[]\n");
  wakeup(commentEvent("o/r", 1, "/claude one"));
  // The single slot is busy with issue 1 by now, so this request has to wait.
  wakeup(commentEvent("o/r", 2, "/claude two"));
  EXPECT_EQ(
      call("GET", "/queue").body,
      R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":2,"title":"Issue 2","user":"ann",)"
      R"("comment":"/claude two"},"intent":"two"}])"
      "\n");
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(call("GET", "/slots").body.rfind(R"({"queue_length":1,)", 0), 0u);
}

TEST_F(OperatorTest, StatusShowsSlotsAndQueueAsTables) {
  FakeSlot a("a"), bee("bee");
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 8), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 9), {201, "{}"});
  start({a.config(), bee.config()});
  wakeup(commentEvent("o/r", 7, "/claude one"));
  wakeup(commentEvent("o/r", 8, "/claude two"));
  // Both slots are taken, so this one queues. The tab must come out as one space, and the padding
  // must count characters: zoë is 3 characters but 4 bytes, and gets 3 spaces to fill the 4-wide
  // USER column plus its gap.
  wakeup(commentEvent("o/r", 9, "/claude grüße\tand more", "zoë"));
  tolvex::testing::TestEnv te;
  // The trailing slash is deliberate: the command has to cope with it when it builds its request
  // URLs.
  StatusOptions o{"http://127.0.0.1:" + std::to_string(server_->port()) + "/"};
  ASSERT_TRUE(runStatus(o, te.env));
  std::string at = text::formatRFC3339Nano(te_.clock.now());
  auto slots = d_->slots();
  // Either slot may have drawn issue 7, so the expected rows are built from the table itself.
  std::string busyA = slots.at("a").assignedIssue == 7 ? "7" : "8";
  std::string busyB = busyA == "7" ? "8" : "7";
  // ASSIGNED AT is 11 characters, and its column grows to the timestamp's width: a 20-character
  // time adds 9 spaces to the header. The empty last column must leave no trailing blanks in the
  // rows.
  EXPECT_EQ(te.stdout_(), "SLOT  STATUS  REPO  ISSUE  ASSIGNED AT" +
                              std::string(at.size() - 11, ' ') +
                              "  OPENED PR\n"
                              "a     busy    o/r   " +
                              busyA + "      " + at +
                              "\n"
                              "bee   busy    o/r   " +
                              busyB + "      " + at +
                              "\n"
                              "\nQUEUE (1 waiting)\n"
                              "#  REPO  ISSUE  USER  INTENT\n"
                              "1  o/r   9      zoë   grüße and more\n");

  server_->stop();
  auto st = runStatus(o, te.env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot reach the dispatcher: "))
      << st.error().message();
}

TEST_F(OperatorTest, WrongMethodsAndBadBroadcasts) {
  FakeSlot a("a");
  start({a.config()});
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
  };
  // Valid JSON that is not an object gets the same 400 as text that does not parse.
  const Case cases[] = {
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"POST", "/queue", "", 405, "method not allowed\n"},
      {"GET", "/broadcast", "", 405, "method not allowed\n"},
      {"POST", "/broadcast", "null", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "[]", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "\"hi\"", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "7", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "hello", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_TRUE(a.wakeups().empty());
}

TEST_F(OperatorTest, BroadcastReachesEverySlotBusyOrFree) {
  FakeSlot a("a"), b("b");
  forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
  start({a.config(), b.config()});
  // This occupies one of the two slots, so the broadcasts below meet one busy and one free slot.
  wakeup(commentEvent("o/r", 1, "/claude busy"));
  auto r = call("POST", "/broadcast", R"({"message":"hi"})");
  EXPECT_EQ(r.body, R"({"failed":0,"sent":2})"
                    "\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The message is decoded and encoded again on its way: keys come out sorted at both levels, 2.50
  // becomes 2.5, and the large integer is rounded to double precision. An event given by the
  // sender is kept, whereas the first broadcast had none and got "broadcast".
  call("POST", "/broadcast",
       R"({"x":1,"event":"restart","big":12345678901234567890,"n":{"b":2.50,"a":true}})");
  // Counting from the end skips the dispatch that the busy slot received before the two
  // broadcasts.
  for (FakeSlot* s : {&a, &b}) {
    auto w = s->wakeups();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2], R"({"event":"broadcast","message":"hi"})");
    EXPECT_EQ(w.back(),
              R"({"big":12345678901234567000,"event":"restart","n":{"a":true,"b":2.5},"x":1})");
  }
  EXPECT_TRUE(logged("dispatcher: broadcast sent=2 failed=0"));
}

TEST_F(OperatorTest, BroadcastCountsSlotsThatDoNotAnswer) {
  FakeSlot a("a"), slow("slow");
  // A plain 200 counts as sent too, so the unreachable slot is the one failure among three.
  slow.wakeupStatus = 200;
  start({a.config(), downSlot("down"), slow.config()});
  auto r = call("POST", "/broadcast", "{}");
  EXPECT_EQ(r.body, R"({"failed":1,"sent":2})"
                    "\n");
  EXPECT_NE(logs().find("dispatcher: broadcast to slot down failed: "), std::string::npos);
}

TEST_F(OperatorTest, BroadcastCommandPostsAndPrintsTheReply) {
  FakeSlot a("a"), b("b");
  start({a.config(), b.config()});
  struct Case {
    BroadcastOptions opts;
    std::string delivered;
  };
  const Case cases[] = {
      {{server_->port(), "", "broadcast"}, R"({"event":"broadcast","message":""})"},
      {{server_->port(), "restart <now>", ""},
       R"({"event":"","message":"restart \u003cnow\u003e"})"},
  };
  for (const auto& c : cases) {
    tolvex::testing::TestEnv te;
    auto st = runBroadcast(c.opts, te.env);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(te.stdout_(), R"({"failed":0,"sent":2})"
                            "\n");
    EXPECT_EQ(a.wakeups().back(), c.delivered);
  }
}

TEST(BroadcastCommand, ReportsTransportAndStatusFailures) {
  tolvex::testing::TestEnv te;
  // Nothing is expected to listen on port 1, so this fails before any HTTP status exists.
  auto st = runBroadcast({1, "", "broadcast"}, te.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("posting to dispatcher: ", 0), 0u) << st.error().message();

  FakeServer d;
  // The blank in front and the newline behind must be trimmed from the reported message.
  d.expect("POST", "/broadcast", {400, " invalid JSON\n"});
  st = runBroadcast({d.port(), "m", "e"}, te.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dispatcher returned HTTP 400: invalid JSON");
  EXPECT_EQ(d.requests().at(0).body, R"({"event":"e","message":"m"})");
  EXPECT_EQ(d.requests().at(0).header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
