/*
 * Checks the path from log line to event in layers: the two pure text functions by table,
 * serveThoughts against a recorded reply, and ThoughtsSource by following a real file. For the
 * last, a StreamDriver on a second thread plays the server and collects what is sent, while the
 * test thread appends to the log and waits for text to turn up. The long-log test pulls the source
 * directly instead, to see the waits it returns.
 */
#include "agent/thoughts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "fakes/test_env.hpp"
#include "net/http_server.hpp"

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;

// In \x1b[?25lb the marker, the digits and the final l go, leaving b. A sequence cut short, such
// as \x1b[12;3, takes the rest of the text with it, because its final byte is never found.
TEST(StripAnsiTest, RemovesEscapesAndCarriageReturns) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\x1b[31m{\"a\":1}\x1b[0m\r", "{\"a\":1}"},
      {"a\x1b[1;32;40mb", "ab"},
      {"a\x1b[?25lb", "ab"},  // private-mode marker
      {"a\x1b[>1;2cb", "ab"},
      {"a\x1b]0;title\x07"
       "b",
       "a0;title\x07"
       "b"},  // OSC: only ESC and "]" go
      {"a\x1b"
       "Mb",
       "ab"},               // two-byte sequence
      {"a\x1b", "a"},       // lone ESC at the end
      {"a\x1b[12;3", "a"},  // sequence cut off by the end
      {"a\x1b[", "a"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\r\r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripANSI(c.in), c.out);
  }
}

TEST(FormatThoughtEventTest, SummariesByLineType) {
  struct Case {
    std::string line, summary;
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"abc"})",
       R"({"kind":"init","session_id":"abc"})"},
      {R"({"type":"result","subtype":"success","result":"done"})",
       R"({"kind":"result","result":"done","subtype":"success"})"},
      {R"({"type":"tool","tool_use_id":"t1","is_error":true,"content":[ {"b":1, "a":2.50} ]})",
       R"({"content":[{"b":1,"a":2.50}],"is_error":true,"kind":"tool_result","tool_use_id":"t1"})"},
      {R"({"type":"tool","tool_use_id":"t1"})",
       R"({"content":null,"is_error":false,"kind":"tool_result","tool_use_id":"t1"})"},
      {R"({"type":"user","message":{"role":"user","content":"hi <b>"}})",
       R"({"content":"hi \u003cb\u003e","kind":"user"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
       R"({"content":[{"type":"text","text":"x"}],"kind":"assistant"})"},
      {R"({"type":"assistant","message":{}})", R"({"content":null,"kind":"assistant"})"},
      {R"({"type":"result","subtype":null,"result":"r & s"})",
       R"({"kind":"result","result":"r \u0026 s","subtype":""})"},
      // No summary.
      {R"({"type":"assistant"})", ""},
      {R"({"type":"user","message":null})", ""},
      {R"({"type":"system","subtype":"other","session_id":"abc"})", ""},
      {R"({"type":"unknown"})", ""},
      {R"({"type":5})", ""},  // wrong type
      {R"({"type":"result","result":["x"]})", ""},
      {R"({"type":"tool","is_error":"yes"})", ""},
      {R"({"type":"user","message":"text"})", ""},
      {R"({"type":"user","message":{"role":7,"content":"x"}})", ""},
      {R"(["type","user"])", ""},
      {"plain text", ""},
      {"null", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formatThoughtEvent(c.line), c.summary);
  }
}

// Pulls a ThoughtsSource as the server does: each pull's output is "sent",
// then the source's wait is honoured, until the client hangs up.
class StreamDriver {
 public:
  void run(ThoughtsSource& source) {
    std::unique_lock lock(mu_);
    while (!gone_) {
      std::string out;
      // Unlocked during the pull, so the test thread can read or hang up while the file is being
      // read. A hang-up at that moment still has this pull's output recorded, then the wait below
      // returns at once.
      lock.unlock();
      auto wait = source.pull(out, 64 << 10);
      lock.lock();
      sent_ += out;
      cv_.notify_all();
      if (!wait) return;
      cv_.wait_for(lock, *wait, [&] { return gone_; });
    }
  }
  void hangUp() {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  std::string sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until the sent text contains needle.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string sent_;
  // Guarded by mu_ like sent_, and not reset, so a driver serves one stream.
  bool gone_ = false;
};

class TailThoughtsTest : public ::testing::Test {
 protected:
  // With 15 s between keep-alives none is due within the 5 s that waitFor allows, so tests can
  // compare the sent text exactly.
  void start(ThoughtsTiming timing = {20ms, 15000ms, 50ms}) {
    thread_ = std::thread([this, timing] {
      ThoughtsSource source(path_, timing);
      writer_.run(source);
    });
  }
  // Creates the file when missing, even for an empty string. The stream closes on return, so the
  // bytes are in the file before the test goes on.
  void append(const std::string& s) {
    std::ofstream f(path_, std::ios::app | std::ios::binary);
    f << s;
  }
  // Hanging up comes first, or the join would wait for a loop that doesn't end. The joinable test
  // covers tests that joined the thread themselves or didn't start it.
  void TearDown() override {
    writer_.hangUp();
    if (thread_.joinable()) thread_.join();
  }
  testing::TempDir dir_;
  std::string path_ = dir_.path() + "/claude-slot.log";
  StreamDriver writer_;
  std::thread thread_;
};

// What serveThoughts asks of the reply.
struct RecordedReply : ResponseWriter {
  int status = 200;
  std::string body;
  std::shared_ptr<StreamSource> source;
  void setStatus(int s) override { status = s; }
  void setHeader(const std::string&, const std::string&) override {}
  void write(std::string_view data) override { body.append(data); }
  void stream(std::shared_ptr<StreamSource> s) override { source = std::move(s); }
  void afterReply(std::function<void()>) override {}
};

TEST(ServeThoughtsTest, OnlyGetOpensAStream) {
  struct Case {
    const char* method;
    int status;
    bool streams;
  } cases[] = {{"GET", 200, true},
               {"POST", 405, false},
               {"DELETE", 405, false},
               {"HEAD", 405, false},
               {"PUT", 405, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ServerRequest req;
    req.method = c.method;
    RecordedReply w;
    // The path need not exist: the log is opened by the first pull, not here.
    serveThoughts(req, w, "/nonexistent/claude.log");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.source != nullptr, c.streams);
    EXPECT_EQ(w.body, c.streams ? "" : "method not allowed\n");
  }
}

TEST_F(TailThoughtsTest, WaitsForTheFileThenStreamsFromItsFirstLine) {
  start();
  ASSERT_TRUE(writer_.waitFor(": waiting for session\n\n: waiting for session\n\n"));
  EXPECT_EQ(writer_.sent().find(": connected"), std::string::npos);
  append("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"abc\"}\n");
  ASSERT_TRUE(writer_.waitFor("data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n"));
  // The number of waiting comments depends on timing, so the comparison starts at ": connected".
  std::string s = writer_.sent();
  EXPECT_EQ(s.substr(s.find(": connected")),
            ": connected\n\ndata: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n");
}

TEST_F(TailThoughtsTest, SkipsUnrecognisedLinesAndAssemblesPartialOnes) {
  append("plain text\n[1,2]\n{broken\n{\"type\":\"nope\"}\n");
  append("\x1b[32m{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\"}\x1b[0m\r\n");
  start();
  ASSERT_TRUE(writer_.waitFor("\"result\":\"done\""));
  append("{\"type\":\"result\",\"subtype\":\"x\",");
  std::this_thread::sleep_for(100ms);  // several poll ticks see the partial line
  append("\"result\":\"second\"}\n");
  ASSERT_TRUE(writer_.waitFor("\"result\":\"second\""));
  EXPECT_EQ(writer_.sent(),
            ": connected\n\n"
            "data: {\"kind\":\"result\",\"result\":\"done\",\"subtype\":\"success\"}\n\n"
            "data: {\"kind\":\"result\",\"result\":\"second\",\"subtype\":\"x\"}\n\n");
}

// The 20,044-byte line takes five reads of 4096 bytes, joined in the follower until its newline
// arrives.
TEST_F(TailThoughtsTest, LineLongerThanTheReadBufferIsSummarisedOnce) {
  std::string big(20000, 'x');
  append("{\"type\":\"result\",\"subtype\":\"s\",\"result\":\"" + big + "\"}\n");
  start();
  ASSERT_TRUE(writer_.waitFor(big + "\",\"subtype\":\"s\"}\n\n"));
}

TEST_F(TailThoughtsTest, IdleStreamGetsKeepAlives) {
  // An empty file is enough to connect, and leaves the stream nothing but keep-alives to send.
  append("");
  start({20ms, 60ms, 50ms});
  ASSERT_TRUE(writer_.waitFor(": connected\n\n: \n\n: \n\n"));
}

TEST_F(TailThoughtsTest, EndsWhenTheClientGoes) {
  start();
  ASSERT_TRUE(writer_.waitFor(": waiting"));
  writer_.hangUp();
  thread_.join();
  append("");
  StreamDriver other;
  std::thread t([&] {
    ThoughtsSource source(path_, {20ms, 15000ms, 50ms});
    other.run(source);
  });
  ASSERT_TRUE(other.waitFor(": connected"));
  other.hangUp();
  t.join();
}

TEST_F(TailThoughtsTest, DoesNotFollowASymlinkAtTheLogPath) {
  std::string target = dir_.write(
      "secret.json", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n");
  // The target holds a valid init line, so following the link would send a data event.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  start();
  ASSERT_TRUE(writer_.waitFor(": waiting for session\n\n: waiting for session\n\n"));
  EXPECT_EQ(writer_.sent().find("data:"), std::string::npos);
}

TEST_F(TailThoughtsTest, ALongLogIsReplayedABoundedPieceAtATime) {
  const std::string line = "{\"type\":\"result\",\"subtype\":\"s\",\"result\":\"r\"}\n";
  std::string log;
  while (log.size() < (4u << 20)) log += line;
  append(log);
  ThoughtsSource source(path_, {20ms, 15000ms, 50ms});
  std::string out;
  auto wait = source.pull(out, 64 << 10);
  // More is waiting: the next piece is asked for at once, after this one is sent.
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 0ms);
  // 64 KiB holds 1456 of the 45-byte lines, each becoming a 52-byte event, so about 74 KiB comes
  // out.
  EXPECT_LT(out.size(), 256u << 10);
  std::size_t pulls = 1;
  while (wait && *wait == 0ms) {
    out.clear();
    wait = source.pull(out, 64 << 10);
    ++pulls;
  }
  // 4 MiB in pieces of 64 KiB is 64 full pulls; the few bytes left over make a last, short one.
  EXPECT_GE(pulls, (4u << 20) / (64u << 10));
  // The short read means the end was reached, so the wait is the poll interval, well before the
  // next keep-alive.
  EXPECT_EQ(*wait, 20ms);
}

}  // namespace
}  // namespace tolvex::agent
