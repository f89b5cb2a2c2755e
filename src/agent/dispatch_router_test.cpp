/*
 * Checks the hand-off of events against the real system: FIFOs made in a temporary directory and
 * commands run by the shell. The first two tests cover the formatting of text and JSON; the
 * fixture's tests then call route() or the pipe writer and compare what reached the pipe, what the
 * command left in a record file and what was logged. The command runs on a thread of its own, so
 * the tests call waitIdle() before they read the record. The pipe tests set the state of both ends
 * themselves (no reader, a full pipe, a reader that closes) to force each outcome.
 */
#include "agent/dispatch_router.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/test_support.hpp"
#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::SyncStream;

// A file that cannot be opened reads as "", the same as an empty one. A test that must tell the
// two apart, such as one proving that no command ran, checks for the file itself.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(FormatEventTextTest, TextByEventKind) {
  struct Case {
    std::string body, text;
  };
  // Optional fields add a line only when present: the room and the run URL each have a case with
  // and one without. The branch is quoted, so a quote inside it is escaped. An event that is not a
  // string (7) counts as no kind and takes the generic form, which carries the body unchanged.
  const Case cases[] = {
      {R"({"event":"dispatch","intent":"fix the build"})", "[Dispatch] fix the build"},
      {R"({"event":"dispatch","intent":"hi","matrix_room_id":"!r:x"})",
       "[Dispatch] hi\nMatrix room: !r:x"},
      {R"({"event":"action_run","title":"CI","branch":"feat/x","status":"failure","run_url":"https://f/r/1"})",
       "[CI notification] CI on branch \"feat/x\": failure\nhttps://f/r/1"},
      {R"({"event":"action_run","title":"CI","branch":"a\"b","status":"success"})",
       "[CI notification] CI on branch \"a\\\"b\": success"},
      {R"({"event":"issue_comment","user":"ann","comment":"please look"})",
       "[Issue comment from ann]\nplease look"},
      {R"({"event":"matrix_message","user":"@a:x","comment":"hey","matrix_room_id":"!r:x"})",
       "[Matrix message from @a:x]\nhey\nMatrix room: !r:x"},
      {R"({"event":"pull_request_closed","status":"merged","title":"Add X"})", "[PR merged] Add X"},
      {R"({"event":"stop","repo":"o/r"})",
       "[Wakeup event: stop]\n{\"event\":\"stop\",\"repo\":\"o/r\"}"},
      {"not json", "[Wakeup event: ]\nnot json"},
      {R"({"event":7,"intent":"x"})", "[Wakeup event: ]\n{\"event\":7,\"intent\":\"x\"}"},
      {R"({"event":"dispatch","intent":["x"]})", "[Dispatch] "},  // wrong type reads as empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(formatEventText(c.body), c.text);
  }
}

// The message must stay on one line, since the newline at its end is what closes it: a newline
// inside the intent therefore comes out as the two characters \n.
TEST(FormatStreamJsonMessageTest, WrapsTheTextAsAUserMessage) {
  EXPECT_EQ(formatStreamJSONMessage(R"({"event":"dispatch","intent":"a <b> & \"c\"\n"})"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":"
            "\"[Dispatch] a \\u003cb\\u003e \\u0026 \\\"c\\\"\\n\"}}\n");
  // A lone 0xff byte is neither JSON nor valid UTF-8: it takes the generic form, and the byte is
  // replaced by U+FFFD so that the output is still valid JSON.
  EXPECT_EQ(formatStreamJSONMessage("\xff"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":"
            "\"[Wakeup event: ]\\n\\ufffd\"}}\n");
}

// A router with a real /bin/sh on-dispatch script that records its
// environment and standard input, and an optional real FIFO.
class DispatchRouterTest : public ::testing::Test {
 protected:
  DispatchRouterTest() : log_(err_, te_.clock, false) {}

  // The variables are sorted so that the record does not depend on the order of the environment.
  // The echo after cat ends a body that has no newline of its own. The text appends, so several
  // runs share one record, and extra follows the file name, where it can go on with "; ..." as a
  // further command.
  std::string recorder(const std::string& extra = "") {
    return "{ env | grep '^DISPATCH_' | sort; echo '--- stdin'; cat; echo; echo '==='; } >> " +
           record_ + extra;
  }
  std::string makeFifo() {
    std::string p = dir_.path() + "/events.fifo";
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  std::string record() { return readAll(record_); }

  // The order of these members matters: log_ is built from err_ and the clock in te_, and record_
  // from the path of dir_, so each must be declared after what it uses.
  testing::TestEnv te_;
  testing::TempDir dir_;
  SyncStream err_;
  Logger log_;
  std::string record_ = dir_.path() + "/record";
};

// The whole record is compared, not just parts of it, so an additional DISPATCH_ variable or a
// changed byte of the body fails the test too.
TEST_F(DispatchRouterTest, OnDispatchGetsVariablesAndTheBodyOnStdin) {
  struct Case {
    const char* name;
    std::string kind;
    std::string body;
    std::string env;
  };
  // Fields that are missing still give a variable, empty or 0 for the issue, so a script can rely
  // on all seven being set. An intent wins over a comment: the first case has both and expects
  // "fix it". The issue "7" is a string, not an integer, and so gives 0.
  const Case cases[] = {
      {"dispatch from the dispatcher", "dispatch",
       R"({"event":"dispatch","intent":"fix it","user":"ann","repo":"o/r","issue":42,)"
       R"("dispatcher_url":"http://d:18081","matrix_room_id":"!r:x","comment":"ignored"})",
       "DISPATCH_DISPATCHER_URL=http://d:18081\nDISPATCH_INTENT=fix it\nDISPATCH_ISSUE=42\n"
       "DISPATCH_MATRIX_ROOM_ID=!r:x\nDISPATCH_REPO=o/r\nDISPATCH_SENDER=ann\nDISPATCH_SLOT=\n"},
      {"chat message without intent uses comment", "matrix_message",
       R"({"comment":"hello there","event":"matrix_message","matrix_room_id":"!r:x","matrix_source":true,"user":"@b:x"})",
       "DISPATCH_DISPATCHER_URL=\nDISPATCH_INTENT=hello there\nDISPATCH_ISSUE=0\n"
       "DISPATCH_MATRIX_ROOM_ID=!r:x\nDISPATCH_REPO=\nDISPATCH_SENDER=@b:x\nDISPATCH_SLOT=\n"},
      {"slot name and an issue that is not an integer", "dispatch",
       R"({"event":"dispatch","slot_name":"tolvex-slot-3","issue":"7"})",
       "DISPATCH_DISPATCHER_URL=\nDISPATCH_INTENT=\nDISPATCH_ISSUE=0\n"
       "DISPATCH_MATRIX_ROOM_ID=\nDISPATCH_REPO=\nDISPATCH_SENDER=\nDISPATCH_SLOT=tolvex-slot-3\n"},
      {"body that is not JSON", "dispatch", "raw\nbytes",
       "DISPATCH_DISPATCHER_URL=\nDISPATCH_INTENT=\nDISPATCH_ISSUE=0\n"
       "DISPATCH_MATRIX_ROOM_ID=\nDISPATCH_REPO=\nDISPATCH_SENDER=\nDISPATCH_SLOT=\n"},
  };
  // A stale variable of the same name in the listener's environment is replaced.
  te_.setVar("DISPATCH_REPO", "stale");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record_.c_str());
    // With an empty pipe path nothing can be delivered to a session, so route() goes on to the
    // command.
    DispatchRouter router("", recorder(), te_.env, log_);
    router.route(c.kind, c.body);
    ASSERT_TRUE(router.waitIdle(10s));
    EXPECT_EQ(record(), c.env + "--- stdin\n" + c.body + "\n===\n");
  }
}

// The agent session acts on text anyone can write: it gets the slot's own
// token and nothing the listener was given above it.
TEST_F(DispatchRouterTest, OnDispatchGetsTheSlotTokenAndNeverTheServiceToken) {
  te_.setVar("TOLVEX_SERVICE_TOKEN", "service-token-service-token");
  te_.setVar("CREDENTIALS_DIRECTORY", dir_.path());
  te_.setVar("TOLVEX_SLOT_TOKEN", "stale");
  // The empty token checks that the variable is removed, not set to nothing: a line
  // "TOLVEX_SLOT_TOKEN=" would still match the grep and land in the record. The stale value set
  // above must not come through either.
  for (std::string token : {"slot-token-of-this-slot", ""}) {
    SCOPED_TRACE(token);
    ::unlink(record_.c_str());
    DispatchRouter router("", "env | grep -E '^(TOLVEX_|CREDENTIALS_)' | sort > " + record_,
                          te_.env, log_);
    router.setSlotToken(token);
    router.route("dispatch", R"({"event":"dispatch"})");
    ASSERT_TRUE(router.waitIdle(10s));
    EXPECT_EQ(record(), token.empty() ? "" : "TOLVEX_SLOT_TOKEN=" + token + "\n");
  }
}

TEST_F(DispatchRouterTest, OnlyDispatchAndChatMessagesStartTheCommand) {
  DispatchRouter router("", recorder(), te_.env, log_);
  // Waiting after each call keeps the kinds apart. Without it, one could be skipped because an
  // earlier command was still running, and the test would pass for the wrong reason.
  for (std::string kind : {"issue_comment", "action_run", "stop", "", "dispatch"}) {
    router.route(kind, "{\"event\":\"" + kind + "\"}");
    ASSERT_TRUE(router.waitIdle(10s));
  }
  // The kind given to route() decides, not the body: "{}" names no event and still starts the
  // command.
  router.route("matrix_message", "{}");
  ASSERT_TRUE(router.waitIdle(10s));
  std::string r = record();
  EXPECT_NE(r.find("{\"event\":\"dispatch\"}"), std::string::npos);
  EXPECT_NE(r.find("--- stdin\n{}\n"), std::string::npos);
  EXPECT_EQ(r.find("issue_comment"), std::string::npos);
  EXPECT_EQ(r.find("action_run"), std::string::npos);
}

// The command records its input and then loops until the gate file exists, so it is certain to be
// running while the second and third events arrive. The test relies on route() counting the
// command as running by the time it returns.
TEST_F(DispatchRouterTest, SecondDispatchWhileTheCommandRunsIsSkipped) {
  std::string gate = dir_.path() + "/gate";
  DispatchRouter router("", recorder("; while [ ! -e " + gate + " ]; do sleep 0.02; done"), te_.env,
                        log_);
  router.route("dispatch", R"({"event":"dispatch","intent":"one"})");
  router.route("dispatch", R"({"event":"dispatch","intent":"two"})");
  router.route("matrix_message", R"({"event":"matrix_message","comment":"three"})");
  EXPECT_TRUE(err_.waitFor("dispatch received but on-dispatch already running — skipping\n"));
  EXPECT_TRUE(err_.waitFor("matrix_message received but on-dispatch already running — skipping\n"));
  // Lets the first command end. The gate stays in place, so the run for "four" passes its loop at
  // once.
  dir_.write("gate", "");
  ASSERT_TRUE(router.waitIdle(10s));
  std::string r = record();
  EXPECT_NE(r.find("INTENT=one"), std::string::npos);
  EXPECT_EQ(r.find("INTENT=two"), std::string::npos);
  // Once it has finished, the next dispatch runs it again.
  router.route("dispatch", R"({"event":"dispatch","intent":"four"})");
  ASSERT_TRUE(router.waitIdle(10s));
  EXPECT_NE(record().find("INTENT=four"), std::string::npos);
}

TEST_F(DispatchRouterTest, FailingCommandIsReportedAndClearsRunning) {
  struct Case {
    std::string command, message;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "out\nerr\non-dispatch script failed: exit status 3\n"},
      {"kill -TERM $$", "on-dispatch script failed: signal: terminated\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A stream and logger for each case, so that the text compared below holds the output of this
    // command alone.
    SyncStream err;
    Logger log(err, te_.clock, false);
    DispatchRouter router("", c.command, te_.env, log);
    router.route("dispatch", "{}");
    ASSERT_TRUE(router.waitIdle(10s));
    EXPECT_EQ(err.text(), c.message);
    router.route("dispatch", "{}");  // not skipped: running was cleared
    ASSERT_TRUE(router.waitIdle(10s));
    EXPECT_EQ(err.count("already running"), 0u);
  }
}

TEST_F(DispatchRouterTest, FifoWithReaderGetsOneStreamJsonLineAndNoCommand) {
  std::string fifo = makeFifo();
  // O_NONBLOCK lets the read end open before there is a writer. A blocking open would wait for one
  // on this same thread and never return.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  DispatchRouter router(fifo, recorder(), te_.env, log_);
  router.route("dispatch", R"({"event":"dispatch","intent":"fix the build"})");
  char buf[4096];
  // No wait is needed here: route() returns after the write is done, so the line is already in the
  // pipe. Had it not been written, this read would return at once and the assertion fail.
  ssize_t n = ::read(rd, buf, sizeof buf);
  ::close(rd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[Dispatch] fix the "
            "build\"}}\n");
  ASSERT_TRUE(router.waitIdle(10s));
  // The record is created by the command's redirection, so its absence shows that the command
  // never started.
  EXPECT_FALSE(files::exists(record_));
}

TEST_F(DispatchRouterTest, FifoWithoutReaderFallsBackToTheCommand) {
  std::string fifo = makeFifo();
  DispatchRouter router(fifo, recorder(), te_.env, log_);
  auto t0 = std::chrono::steady_clock::now();
  router.route("dispatch", R"({"event":"dispatch","intent":"x"})");
  // The limit lies below the default pipe wait of 500 ms, so a route() that sat out the wait would
  // fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);  // failed open: no wait
  ASSERT_TRUE(router.waitIdle(10s));
  EXPECT_NE(record().find("DISPATCH_INTENT=x"), std::string::npos);
  EXPECT_EQ(err_.text(), "");
}

TEST_F(DispatchRouterTest, FullPipeTimesOutButTheWriteStillArrivesLater) {
  std::string fifo = makeFifo();
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  // Fill the pipe so the next write blocks.
  int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(wr, 0);
  std::string chunk(65536, 'f');
  std::size_t filled = 0;
  // The write end does not block, so the loop ends with an error once the pipe is full. The bytes
  // are counted because the capacity of a pipe differs between systems.
  for (ssize_t n; (n = ::write(wr, chunk.data(), chunk.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  DispatchRouter router(fifo, recorder(), te_.env, log_, 100ms);
  router.route("dispatch", R"({"event":"dispatch","intent":"late"})");
  EXPECT_EQ(err_.text(), "event pipe write timed out — treating as no reader\n");
  // Treated as undelivered: the command ran.
  ASSERT_TRUE(router.waitIdle(10s));
  EXPECT_NE(record().find("DISPATCH_INTENT=late"), std::string::npos);
  // Draining the pipe lets the blocked writer finish.
  ::fcntl(rd, F_SETFL, 0);
  // Reads now block until the late write arrives. They cannot see an end of file first, as wr is
  // still open.
  std::string got;
  char buf[65536];
  while (got.find("late") == std::string::npos) {
    ssize_t n = ::read(rd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Behind the filler there must be exactly one whole message: the time-out neither cut it short
  // nor caused it to be sent twice.
  EXPECT_EQ(got.substr(filled), formatStreamJSONMessage(R"({"event":"dispatch","intent":"late"})"));
  ::close(wr);
  ::close(rd);
}

TEST_F(DispatchRouterTest, ReaderThatGoesAwayMidWriteIsUndeliveredAndHarmless) {
  std::string fifo = makeFifo();
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(wr, 0);
  std::string chunk(65536, 'f');
  while (::write(wr, chunk.data(), chunk.size()) > 0) {
  }
  // -1 until the call returns, then 1 for written and 0 for not written.
  std::atomic<int> result{-1};
  std::thread writer([&] { result = tryWriteEventPipe(fifo, "{}") ? 1 : 0; });
  std::this_thread::sleep_for(100ms);  // the writer is blocked on the full pipe
  ::close(rd);                         // EPIPE, and a SIGPIPE that must not kill us
  // Closing the last read end is what releases the blocked write; if it did not, the test would
  // hang here.
  writer.join();
  EXPECT_EQ(result, 0);
  ::close(wr);
}

TEST_F(DispatchRouterTest, PipePathThatIsNotAFifoIsNotWritten) {
  std::string file = dir_.write("plain", "keep me");
  std::string link = dir_.path() + "/link";
  std::string fifo = makeFifo();
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  // The FIFO has a reader, so the link could be written if it were followed. Its refusal below is
  // thus due to the link itself and not to a missing reader.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  EXPECT_FALSE(tryWriteEventPipe(file, "{}"));
  EXPECT_EQ(readAll(file), "keep me");
  EXPECT_FALSE(tryWriteEventPipe(link, "{}"));
  EXPECT_FALSE(tryWriteEventPipe(dir_.path() + "/missing", "{}"));
  EXPECT_FALSE(tryWriteEventPipe("", "{}"));
  char buf[16];
  // 0 (no writer) or -1 both mean that nothing came through the link.
  EXPECT_LE(::read(rd, buf, sizeof buf), 0);
  ::close(rd);
}

}  // namespace
}  // namespace tolvex::agent
