// Event intake: /wakeup, the command grammars and who may trigger work.

#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// The command may stand anywhere in a comment, and the match needs no word boundary. In "see
// docs/claude/setup" it is found at offset 8, the seven characters of "/claude" are skipped, and
// "/setup" is left as the intent.
TEST(ParseClaudeCommand, Grammar) {
  struct Case {
    const char* comment;
    bool found;
    bool stop;
    const char* intent;
  };
  // Only a line that is exactly "stop" or "cancel" after trimming, in either case, counts as a
  // stop; "stop now" is an ordinary intent. The text is cut at its first newline and trimmed
  // again, which is what drops the "\r" from "do it\r\nsecond line".
  const Case cases[] = {
      {"/claude fix the flaky test", true, false, "fix the flaky test"},
      {"/CLAUDE Fix It", true, false, "Fix It"},
      {"Please\n\n/claude update the docs\nand the changelog", true, false, "update the docs"},
      {"/claude", true, false, ""},
      {"/claude \t  \n", true, false, ""},
      {"/claude stop", true, true, ""},
      {"/claude CANCEL", true, true, ""},
      {"/claude    stop   ", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claudette hi", true, false, "tte hi"},
      {"see docs/claude/setup", true, false, "/setup"},
      {"/claude do it\r\nsecond line", true, false, "do it"},
      {"/claude first /claude second", true, false, "first /claude second"},
      {"no command here", false, false, ""},
      {"/clau de", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = parseClaudeCommand(c.comment);
    EXPECT_EQ(r.found, c.found) << c.comment;
    EXPECT_EQ(r.stop, c.stop) << c.comment;
    // The stop words are compared on a lower-cased copy, so an intent keeps its own case ("Fix
    // It"). The parser returns before it fills the intent of a stop, hence the empty strings in
    // those rows.
    EXPECT_EQ(r.intent, c.intent) << c.comment;
  }
}

TEST(ParseChatCommand, Grammar) {
  struct Case {
    const char* body;
    std::optional<std::string> intent;
  };
  // Unlike the forge grammar, the command must open the message once it is trimmed, and later
  // lines stay part of the intent. There is no stop word here: "!claude stop" yields the plain
  // intent "stop". A bare command gets the default text, while nullopt means the message was no
  // command at all.
  const Case cases[] = {
      {"  !Claude  deploy it\nthen report  ", "deploy it\nthen report"},
      {"!claude", "(no specific instructions)"},
      {"!CLAUDE   \n ", "(no specific instructions)"},
      {"!claude stop", "stop"},
      {"please !claude do it", std::nullopt},
      {"!clau", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseChatCommand(c.body), c.intent) << c.body;
}

class IntakeTest : public DispatcherFixture {};

TEST_F(IntakeTest, WakeupAnswersAndLogsAsTheEventRequires) {
  FakeSlot a("a");
  start({a.config()});
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* reply;
    const char* log;
  };
  // Events that are understood but lead to nothing still answer 200; 400 is kept for bodies that
  // do not decode, such as an issue given as a string. The two filler sizes, 921600 and 1048576
  // bytes, lie on either side of the server's body limit. /healthz looks at no method, so DELETE
  // succeeds too.
  const Case cases[] = {
      {"GET", "/wakeup", "", 405, "method not allowed\n", nullptr},
      {"POST", "/wakeup", "[]", 400, "invalid JSON\n", nullptr},
      {"POST", "/wakeup", "{", 400, "invalid JSON\n", nullptr},
      {"POST", "/wakeup", R"({"event":"issue_comment","issue":"7"})", 400, "invalid JSON\n",
       nullptr},
      {"POST", "/wakeup", R"({"event":"push"})", 200, "",
       "dispatcher: ignoring event type \"push\""},
      {"POST", "/wakeup", R"({"event":"dispatch","intent":"x"})", 200, "",
       "dispatcher: ignoring event type \"dispatch\""},
      {"POST", "/wakeup",
       R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})", 200, "",
       "dispatcher: action_run event repo=o/r branch=main status=success (no action)"},
      {"POST", "/wakeup", commentEvent("o/r", 3, "/claude hi", "forgejo-actions"), 200, "",
       "dispatcher: ignoring issue_comment from bot user \"forgejo-actions\""},
      {"POST", "/wakeup", commentEvent("o/r", 3, "just a remark"), 200, "", nullptr},
      // An event is taken whole up to the loop's limit, and refused beyond it.
      {"POST", "/wakeup", R"({"event":"push","comment":")" + std::string(900 << 10, 'x') + R"("})",
       200, "", "dispatcher: ignoring event type \"push\""},
      {"POST", "/wakeup", R"({"event":"push","comment":")" + std::string(1 << 20, 'x') + R"("})",
       413, nullptr, nullptr},
      {"DELETE", "/healthz", "", 200, "", nullptr},
      {"GET", "/healthz", "", 200, "", nullptr},
      {"GET", "/nothing", "", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The trace is cut short because two of the bodies run to about a mebibyte.
    SCOPED_TRACE(c.body.substr(0, 80));
    clearLogs();
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // A null reply leaves the body unchecked, for answers that the server words itself.
    if (c.reply) {
      EXPECT_EQ(r.body, c.reply);
    }
    // A null log is stricter than a null reply: it demands that the request logged nothing. That
    // is why the logs are cleared before each call.
    EXPECT_EQ(logs(), c.log ? std::string(c.log) + "\n" : "");
  }
  EXPECT_TRUE(a.wakeups().empty());
}

// Outside text cannot start a log line of its own.
TEST_F(IntakeTest, ControlCharactersInEventFieldsAreEscapedInTheLog) {
  // With no slots configured, the stop in the last case finds nothing to stop, so its complete log
  // output is known in advance.
  start({});
  const std::string forged = "dispatcher: assigned issue=9 repo=o/r to slot=a";
  struct Case {
    std::string body;
    std::string log;
  };
  // The escapes sit in raw strings, so the JSON decoder turns them into real control characters
  // before anything is logged. The log must show them as visible text again. In the second case
  // the escape sequence also makes the repository differ from o/r, so the event is refused before
  // any stop is tried.
  const Case cases[] = {
      {R"({"event":"action_run","repo":"o/r","branch":"main\n)" + forged +
           R"(","status":"success\r"})",
       "dispatcher: action_run event repo=o/r branch=main\\n" + forged +
           " status=success\\r (no action)\n"},
      {R"({"event":"pull_request_closed","repo":"o/r\u001b[2J","issue":4,"status":"merged"})",
       "dispatcher: refusing pull_request_closed on repo=o/r\\x1b[2J: this dispatcher serves "
       "o/r\n"},
      {R"({"event":"pull_request_closed","repo":"o/r","issue":4,"status":"merged\u001b[2J"})",
       "dispatcher: PR#4 merged\\x1b[2J in repo=o/r — stopping any assigned slot\n"
       "dispatcher: no busy slot found for stop: repo=o/r issue=4\n"},
  };
  for (const auto& c : cases) {
    clearLogs();
    EXPECT_EQ(wakeup(c.body).status, 200);
    EXPECT_EQ(logs(), c.log);
  }
}

// The event names no repository, which is allowed for chat messages only, and no sender list is
// set, so anyone may ask.
TEST_F(IntakeTest, MatrixMessageEventWithEmptyCommentGetsTheDefaultIntent) {
  FakeSlot a("a");
  start({a.config()});
  EXPECT_EQ(
      wakeup(
          R"({"event":"matrix_message","user":"@ann:hs","matrix_room_id":"!r:hs","comment":"  "})")
          .status,
      200);
  ASSERT_EQ(a.wakeups().size(), 1u);
  EXPECT_NE(a.wakeups()[0].find(R"x("intent":"(no specific instructions)")x"), std::string::npos);
  EXPECT_TRUE(logged(
      "dispatcher: matrix_message room=!r:hs user=@ann:hs intent=\"(no specific instructions)\""));
}

// The parser reports a bare command as found with an empty intent; the default text is filled in
// only when the request is dispatched, after the stop and permission steps.
TEST_F(IntakeTest, EmptyCommandIsRoutedWithTheDefaultIntent) {
  FakeSlot a("a");
  forge_.expect("POST", commentsPath("o/r", 2), {201, "{}"});
  start({a.config()});
  wakeup(commentEvent("o/r", 2, "/claude"));
  ASSERT_EQ(a.wakeups().size(), 1u);
  EXPECT_NE(a.wakeups()[0].find(R"x("intent":"(no specific instructions)")x"), std::string::npos);
  EXPECT_EQ(commentBody(comments().at(0)),
            "Picked up by **a** — I'll get started on: (no specific instructions)");
}

// Both ways in, the chat callback and /wakeup, meet in handleMatrixMessage, so one list guards
// both. The callback needs the "!claude" prefix, whereas the event's comment is taken as the
// intent as it stands.
TEST_F(IntakeTest, ChatAllowListRefusesUnlistedSenders) {
  FakeSlot a("a");
  auto& d = start({a.config()}, {.senders = {"@boss:hs"}});
  d.onChatMessage("!r:hs", "@mallory:hs", "!claude rm -rf");
  wakeup(
      R"({"event":"matrix_message","user":"@mallory:hs","matrix_room_id":"!r:hs","comment":"x"})");
  EXPECT_TRUE(a.wakeups().empty());
  EXPECT_EQ(
      logs(),
      "dispatcher: refusing matrix_message from unlisted sender \"@mallory:hs\" room=!r:hs\n"
      "dispatcher: refusing matrix_message from unlisted sender \"@mallory:hs\" room=!r:hs\n");
  d.onChatMessage("!r:hs", "@boss:hs", "!claude ship it");
  EXPECT_EQ(a.wakeups().size(), 1u);
}

// The forge's answer to the collaborator permission request.
class PermissionTest : public DispatcherFixture {
 protected:
  static constexpr const char* kPermPath = "/api/v1/repos/o/r/collaborators/ann/permission";
  Dispatcher& startChecked(FakeSlot& a) {
    return start({a.config()},
                 {.check = forgePermissionCheck(forge_.url(), "service-token", realHttpClient())});
  }
};

TEST_F(PermissionTest, OnlyWritersMayTriggerWork) {
  struct Case {
    const char* name;
    Reply reply;
    bool accepted;
    const char* reason;
  };
  // Work starts only on a positive answer: a forge error or a reply without a permission refuses
  // the request just as a missing right does.
  const Case cases[] = {
      {"write", {200, R"({"permission":"write","role_name":"write"})"}, true, nullptr},
      {"admin", {200, R"({"permission":"admin"})"}, true, nullptr},
      {"owner", {200, R"({"permission":"owner"})"}, true, nullptr},
      {"read",
       {200, R"({"permission":"read"})"},
       false,
       "\"ann\" has read permission on o/r; write is required"},
      {"none",
       {200, R"({"permission":"none"})"},
       false,
       "\"ann\" has none permission on o/r; write is required"},
      {"not a collaborator",
       {404, R"({"message":"not found"})"},
       false,
       "\"ann\" is not a collaborator of o/r"},
      {"forge error",
       {500, "  oops \n"},
       false,
       "checking permission: Forgejo returned HTTP 500: oops"},
      {"no permission member",
       {200, "{}"},
       false,
       "checking permission: the forge named no permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot a("a");
    forge_.expect("GET", kPermPath, c.reply);
    if (c.accepted) forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
    // Cleared before the start, so the exact comparison below also requires a silent start-up.
    clearLogs();
    startChecked(a);
    wakeup(commentEvent("o/r", 7, "/claude do it"));
    EXPECT_EQ(a.wakeups().size(), c.accepted ? 1u : 0u);
    if (c.reason) {
      // The forge error row ends without "left for the resync" because that note is added only for
      // events that carry a comment ID.
      EXPECT_EQ(
          logs(),
          std::string("dispatcher: refusing /claude request from \"ann\" on repo=o/r issue=7: ") +
              c.reason + "\n");
    }
    for (const auto& r : forge_.requests())
      if (r.method == "GET") {
        EXPECT_EQ(r.header("Authorization"), "token service-token");
      }
    // The slot goes out of scope with this iteration, so the server using it is stopped first.
    server_->stop();
  }
}

TEST_F(PermissionTest, StopsAreCheckedAndUncheckableRequestsRefused) {
  FakeSlot a("a");
  forge_.expect("GET", kPermPath, {200, R"({"permission":"read"})"});
  startChecked(a);
  wakeup(commentEvent("o/r", 7, "/claude stop"));
  EXPECT_TRUE(
      logged("dispatcher: refusing /claude stop from \"ann\" on repo=o/r issue=7: \"ann\" has "
             "read permission on o/r; write is required"));
  // The permission check comes before the stop branch, so a refused stop does not even post its
  // acknowledgement.
  EXPECT_TRUE(comments().empty());

  // No author, another (malformed) repository, or a forge that cannot be
  // reached.
  clearLogs();
  wakeup(commentEvent("o/r", 7, "/claude go", ""));
  // This one never reaches the permission check: /wakeup compares the repository first.
  wakeup(commentEvent("o/r/x", 7, "/claude go"));
  std::string log = logs();
  EXPECT_NE(log.find("from \"\" on repo=o/r issue=7: the comment has no author\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dispatcher: refusing issue_comment on repo=o/r/x: this dispatcher serves "
                     "o/r\n"),
            std::string::npos)
      << log;

  clearLogs();
  server_->stop();
  start({a.config()}, {.check = forgePermissionCheck("http://127.0.0.1:1", "t", realHttpClient())});
  wakeup(commentEvent("o/r", 7, "/claude go"));
  // Only the prefix is matched, as the rest is the text of the connection error.
  EXPECT_NE(logs().find(": checking permission: "), std::string::npos) << logs();
  EXPECT_TRUE(a.wakeups().empty());
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
