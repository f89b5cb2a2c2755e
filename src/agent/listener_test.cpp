/*
 * Drives a Listener through a real HttpServer on a loopback port and checks what each event leaves
 * behind: the reply, the WAKEUP line, the diagnostics, the /pending queue, the metrics and the
 * on-dispatch command's output. Each start() builds a fresh listener and server, while the
 * captured output streams live for the whole test, so tests that restart compare from a remembered
 * offset. Commands run in the background, and their files are read after waitIdle or by polling.
 * The chat tests add a fake homeserver and run the sync loop on a thread of their own.
 */
#include "agent/listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/dispatch_router.hpp"
#include "agent/test_support.hpp"
#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::StreamClient;
using testsupport::SyncStream;

// A listener serving on a real loopback port.
class ListenerTest : public ::testing::Test {
 protected:
  // May be called repeatedly in one test, which the table tests do once per case: the previous
  // server and listener go first, so queue and seen IDs start empty. Routes are installed before
  // the server listens, and port 0 lets the system choose a free port, which port() then reports.
  void start(ListenerSettings s) {
    shutdown();
    server_ = std::make_unique<HttpServer>();
    if (s.sessionLogPath.empty()) s.sessionLogPath = dir_.path() + "/claude-slot.log";
    log_ = std::make_shared<Logger>(err_, te_.clock, false);
    listener_ = std::make_unique<Listener>(std::move(s), te_.env, log_,
                                           [this](const std::string& line) { out_ << line; });
    listener_->install(*server_);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0));
    server_->start();
  }
  // The server stops before the router is waited for, so that no request hands it new work
  // meanwhile. The null checks let this run before the first start() and again from TearDown. The
  // installed handlers share the listener's core, so resetting listener_ first does not pull it
  // from under them.
  void shutdown() {
    if (server_) server_->stop();
    if (listener_) listener_->router().waitIdle(10s);
    listener_.reset();
    server_.reset();
  }
  void TearDown() override { shutdown(); }
  int port() const { return server_->port(); }
  HttpResponse request(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port()) + path;
    r.body = body;
    r.timeout = 10s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    // A transport failure is recorded by the EXPECT above and yields an empty response, so the
    // caller carries on to its own checks instead of dereferencing an error.
    return resp ? *resp : HttpResponse{};
  }
  HttpResponse post(const std::string& body) { return request("POST", "/wakeup", body); }
  // Reading drains the queue, so a second call does not return the same events. It also opens the
  // pendingTtl window in which new events are not kept; a test that needs them kept after a read
  // sets the TTL to 0.
  nlohmann::json pending() {
    auto r = request("GET", "/pending");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n');
    return nlohmann::json::parse(r.body);
  }

  testing::TestEnv te_;
  testing::TempDir dir_;
  // Server and sync threads write these while the test thread reads: out_ gets the WAKEUP lines,
  // err_ the log. start() clears neither.
  SyncStream out_, err_;
  std::shared_ptr<Logger> log_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, MetricsShowKeptEvents) {
  start({});
  EXPECT_EQ(post(R"({"event":"a"})").status, 200);
  EXPECT_EQ(post(R"({"event":"b"})").status, 200);
  auto m = request("GET", "/metrics", "");
  EXPECT_EQ(m.status, 200);
  // The leading newline ties the match to the sample line itself, as the metric's name can also
  // occur in comment lines of the exposition.
  EXPECT_NE(m.body.find("\ntolvex_listener_pending_events 2\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("tolvex_http_requests_total{route=\"/wakeup\",status=\"200\"} 2\n"),
            std::string::npos);
}

TEST_F(ListenerTest, EndpointsAndMethods) {
  start({.slot = "tolvex-slot-2"});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // /healthz does not look at the method, whereas /wakeup and /pending each accept one. Paths
  // match exactly, so "/wakeup/" is a 404 and not another spelling of /wakeup.
  const Case cases[] = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"PUT", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"},
      {"GET", "/healthz", 200, "{\"slot\":\"tolvex-slot-2\",\"status\":\"ok\"}\n"},
      {"POST", "/healthz", 200, "{\"slot\":\"tolvex-slot-2\",\"status\":\"ok\"}\n"},
      {"DELETE", "/healthz", 200, "{\"slot\":\"tolvex-slot-2\",\"status\":\"ok\"}\n"},
      {"GET", "/wakeup/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"POST", "/wakeup", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = request(c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(request("GET", "/healthz").header("Content-Type"), "application/json");
}

TEST_F(ListenerTest, HealthzWithoutSlotNameIsAnEmpty200) {
  start({});
  auto r = request("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(ListenerTest, FiltersDecideTheWakeupLineButEveryBodyIsQueued) {
  struct Case {
    const char* name;
    std::string events, workflows, body;
    bool line;
  };
  // A line is written when both filters pass. A missing workflow passes the workflow filter, but a
  // missing or non-string event reads as "" and fails a non-empty event filter. " , " parses to an
  // empty set, which filters nothing.
  const Case cases[] = {
      {"no filters", "", "", R"({"event":"action_run","workflow":"x.yml"})", true},
      {"event filtered out", "dispatch", "", R"({"event":"action_run"})", false},
      {"event in filter", "dispatch, action_run", "", R"({"event":"action_run"})", true},
      {"other workflow", "", "ci.yml", R"({"event":"action_run","workflow":"deploy.yml"})", false},
      {"listed workflow", "", "ci.yml", R"({"event":"action_run","workflow":"ci.yml"})", true},
      {"no workflow key", "", "ci.yml", R"({"event":"action_run"})", true},
      {"workflow filter applies to any kind", "", "ci.yml",
       R"({"event":"dispatch","workflow":"other.yml"})", false},
      {"only commas", " , ", " ,", R"({"event":"anything"})", true},
      {"not JSON, no filter", "", "", "plain text", true},
      {"not JSON, event filter", "dispatch", "", "plain text", false},
      {"event not a string", "dispatch", "", R"({"event":["dispatch"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = out_.text().size();
    start({.slot = "s",
           .eventFilter = parseFilter(c.events),
           .workflowFilter = parseFilter(c.workflows)});
    EXPECT_EQ(post(c.body).status, 200);
    EXPECT_EQ(out_.text().substr(before), c.line ? "WAKEUP " + c.body + "\n" : "");
    // The listener is new for each case, so anything but the empty array must be this case's body,
    // kept even where no line was written.
    auto kept = request("GET", "/pending").body;
    EXPECT_NE(kept, "[]\n");
  }
}

TEST_F(ListenerTest, PendingIsAlwaysValidJson) {
  start({.slot = "s"});
  const std::string bodies[] = {
      "{ \"event\" : \"dispatch\", \"n\" : 1.50, \"html\" : \"<b>&</b>\" }\n",
      "plain text",
      "[1, 2]",
  };
  for (const auto& b : bodies) post(b);
  auto r = request("GET", "/pending");
  // White space between tokens goes and <, > and & are escaped, but 1.50 keeps its final zero
  // because numbers are copied as written, not parsed and printed again. The body that is not JSON
  // becomes a string.
  EXPECT_EQ(
      r.body,
      "[{\"event\":\"dispatch\",\"n\":1.50,\"html\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"},"
      "\"plain text\",[1,2]]\n");
  EXPECT_NO_THROW(nlohmann::json::parse(r.body));
  EXPECT_EQ(pending(), nlohmann::json::array());  // drained; within the window nothing is kept
  post("{}");
  EXPECT_EQ(pending(), nlohmann::json::array());
}

TEST_F(ListenerTest, ARepeatedCommentOrHandOffIsWrittenOnce) {
  struct Case {
    const char* name;
    std::string first, second;
    bool repeat;
    std::string events = "";
  };
  const Case cases[] = {
      {"same dispatch ID", R"({"event":"dispatch","dispatch_id":"d-1","intent":"x"})",
       R"({"event":"dispatch","dispatch_id":"d-1","intent":"x"})", true},
      {"same dispatch ID, other spelling", R"({"event":"dispatch","dispatch_id":"d-1"})",
       "{ \"event\": \"dispatch\",\n \"dispatch_id\": \"d\\u002d1\" }", true},
      {"other dispatch ID", R"({"event":"dispatch","dispatch_id":"d-1"})",
       R"({"event":"dispatch","dispatch_id":"d-2"})", false},
      {"same comment ID", R"({"event":"issue_comment","comment_id":7,"comment":"hi"})",
       R"({"event":"issue_comment","comment_id":7,"comment":"hi"})", true},
      {"other comment ID", R"({"event":"issue_comment","comment_id":7})",
       R"({"event":"issue_comment","comment_id":8})", false},
      {"a new hand-off of the same comment",
       R"({"event":"dispatch","dispatch_id":"d-1","comment_id":7})",
       R"({"event":"dispatch","dispatch_id":"d-2","comment_id":7})", false},
      {"a comment and its dispatch", R"({"event":"issue_comment","comment_id":7})",
       R"({"event":"dispatch","dispatch_id":"d-1","comment_id":7})", false},
      {"a comment and a dispatch sharing a number", R"({"event":"issue_comment","comment_id":7})",
       R"({"event":"dispatch","dispatch_id":"7"})", false},
      {"comment without ID", R"({"event":"issue_comment","comment":"hi"})",
       R"({"event":"issue_comment","comment":"hi"})", false},
      {"dispatch without ID", R"({"event":"dispatch","comment_id":7})",
       R"({"event":"dispatch","comment_id":7})", false},
      {"other kind with IDs", R"({"event":"action_run","comment_id":7,"dispatch_id":"d-1"})",
       R"({"event":"action_run","comment_id":7,"dispatch_id":"d-1"})", false},
      {"not written, so not known", R"({"event":"issue_comment","comment_id":7})",
       R"({"event":"issue_comment","comment_id":7})", false, "dispatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.slot = "s", .eventFilter = parseFilter(c.events)});
    std::size_t outBefore = out_.text().size(), errBefore = err_.text().size();
    EXPECT_EQ(post(c.first).status, 200);
    auto second = post(c.second);
    EXPECT_EQ(second.status, 200);
    // A sender learns the event arrived before.
    EXPECT_EQ(second.body, c.repeat ? "{\"repeat\":true}\n" : "");
    std::string written = out_.text().substr(outBefore);
    std::size_t lines = std::count(written.begin(), written.end(), '\n');
    // The one case with a filter has both events filtered out and so writes nothing. Elsewhere a
    // repeat leaves one line and two distinct events leave two.
    EXPECT_EQ(lines, c.events.empty() ? (c.repeat ? 1u : 2u) : 0u) << written;
    // A repeat is not kept either, but filtered events are. As a filtered event does not claim its
    // ID, the last case keeps both copies.
    EXPECT_EQ(pending().size(), c.repeat ? 1u : 2u);
    EXPECT_EQ(err_.text().substr(errBefore).find("duplicate") != std::string::npos, c.repeat)
        << err_.text();
  }
}

TEST_F(ListenerTest, ARepeatIsNotRoutedButSaidAndCounted) {
  std::string record = dir_.path() + "/record";
  // The command appends and ends each run with a newline, so a second run would show up as a
  // second record instead of overwriting the first.
  start({.slot = "s", .onDispatch = "{ cat; echo; } >> " + record});
  // The decoded ID holds a line feed and a quote. The diagnostic has to show it quoted, or the
  // line feed would split the message over two lines; a comment ID is shown bare.
  const std::string dispatch = R"({"event":"dispatch","dispatch_id":"d\n1\"x","intent":"go"})";
  const std::string comment = R"({"event":"issue_comment","comment_id":4242})";
  for (const auto& body : {dispatch, dispatch, comment, comment, dispatch})
    EXPECT_EQ(post(body).status, 200);
  ASSERT_TRUE(listener_->router().waitIdle(10s));
  EXPECT_EQ(out_.text(), "WAKEUP " + dispatch + "\nWAKEUP " + comment + "\n");
  EXPECT_EQ(files::readFile(record).value_or("missing"), dispatch + "\n");
  EXPECT_EQ(err_.text(),
            "duplicate dispatch \"d\\n1\\\"x\" ignored\n"
            "duplicate issue_comment 4242 ignored\n"
            "duplicate dispatch \"d\\n1\\\"x\" ignored\n");
  // Three dispatches and two comments were posted and the first of each was accepted, which leaves
  // 2 + 1 = 3 duplicates.
  auto m = request("GET", "/metrics");
  EXPECT_NE(m.body.find("# TYPE tolvex_listener_duplicates_total counter\n"
                        "tolvex_listener_duplicates_total 3\n"),
            std::string::npos)
      << m.body;
}

// The copies race on purpose: looking up an ID and recording it must be one atomic step, or two
// handlers could both find it new and both write it. Each round uses a new ID, so 20 rounds leave
// 20 kept events.
TEST_F(ListenerTest, OfCopiesArrivingTogetherOneIsWritten) {
  start({.slot = "s"});
  constexpr int kRounds = 20, kCopies = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::string body = R"({"event":"dispatch","dispatch_id":"d-)" + std::to_string(round) + "\"}";
    std::vector<std::thread> copies;
    for (int c = 0; c < kCopies; ++c)
      copies.emplace_back([&] { EXPECT_EQ(post(body).status, 200); });
    for (auto& t : copies) t.join();
    EXPECT_EQ(out_.count("WAKEUP " + body + "\n"), 1u) << round;
  }
  EXPECT_EQ(pending().size(), static_cast<std::size_t>(kRounds));
}

// A listener started over the log of an earlier one knows what it wrote.
TEST_F(ListenerTest, RecallFromTheLogDropsRepeatsAfterARestart) {
  start({.slot = "s"});
  const std::string dispatch = R"({"event":"dispatch","dispatch_id":"d-1"})";
  const std::string comment = R"({"event":"issue_comment","comment_id":7})";
  post(dispatch);
  post(comment);
  // The last line lacks its end, as when a process dies in the middle of a write. Recall must skip
  // it, which is why 2 events are learnt below and not 3.
  std::string log = out_.text() + "WAKEUP {\"event\":\"dispatch\",\"dispatch_id\":\"d-2";

  start({.slot = "s"});
  // The server already runs here, but nothing has been posted to it yet, so the recall still comes
  // before the first event.
  EXPECT_EQ(listener_->recall(log), 2u);
  std::size_t before = out_.text().size();
  for (const auto& body : {dispatch, comment}) EXPECT_EQ(post(body).status, 200);
  const std::string torn = R"({"event":"dispatch","dispatch_id":"d-2"})";
  EXPECT_EQ(post(torn).status, 200);  // cut short, so never written whole
  EXPECT_EQ(out_.text().substr(before), "WAKEUP " + torn + "\n");
  // The two recalled events were answered 200 without being kept, so the queue holds just the one
  // that was new.
  EXPECT_EQ(pending(), nlohmann::json::array({nlohmann::json::parse(torn)}));
}

// The order of the checks decides which error a body gets: UTF-8 first, then valid JSON is
// accepted, then empty, data after an object or array, line breaks and last other control
// characters. So "\r\n \n" counts as empty and not as several lines, and "1\n{...}" fails for its
// line break, since a bare scalar skips the check for trailing data.
TEST(WakeupLineTest, IsAlwaysOneLine) {
  struct Case {
    const char* name;
    std::string body;
    Result<std::string> line;
  };
  const auto afterValue = fail("invalid wakeup event: unexpected data after the JSON value");
  const auto manyLines = fail("invalid wakeup event: not JSON and more than one line");
  const auto emptyBody = fail("invalid wakeup event: empty body");
  const auto rawControl = fail("invalid wakeup event: raw control character");
  const auto notUtf8 = fail("invalid wakeup event: not valid UTF-8");
  // Bodies with a raw NUL are built with an explicit length, because a plain literal would end at
  // the NUL and test a shorter text.
  const Case cases[] = {
      {"compact JSON as posted",
       "{\"html\":\"<b>&</b>\",\"ls\":\"\xe2\x80\xa8\",\"r\":\"\xef\xbf\xbd\"}",
       "WAKEUP {\"html\":\"<b>&</b>\",\"ls\":\"\xe2\x80\xa8\",\"r\":\"\xef\xbf\xbd\"}\n"},
      {"invalid UTF-8 in a JSON string", "{\"bad\":\"\xff\"}", notUtf8},
      {"invalid UTF-8 in plain text", "caf\xe9", notUtf8},
      {"an overlong form", "{\"a\":\"\xc0\xaf\"}", notUtf8},
      {"a surrogate", "{\"a\":\"\xed\xa0\x80\"}", notUtf8},
      {"a cut sequence", "plain \xe2\x80", notUtf8},
      {"pretty JSON", "{\n  \"event\": \"dispatch\",\r\n  \"intent\": \"a  b\\n\"\n}\n",
       "WAKEUP {\"event\":\"dispatch\",\"intent\":\"a  b\\n\"}\n"},
      {"a second event", "{\"a\":1}\n{\"event\":\"dispatch\"}", afterValue},
      {"text after an object", "{\"event\":\"x\"} trailing", afterValue},
      {"text after an array", " [1]x", afterValue},
      {"plain text", "plain text", "WAKEUP plain text\n"},
      {"plain text starting with a number", "200 OK", "WAKEUP 200 OK\n"},
      {"escaped NUL in JSON", R"({"a":"x\u0000y"})",
       R"(WAKEUP {"a":"x\u0000y"})"
       "\n"},
      {"empty", "", emptyBody},
      {"white space only", " \t ", emptyBody},
      {"white space over lines", "\r\n \n", emptyBody},
      {"raw NUL in a JSON string", std::string("{\"a\":\"x\0y\"}", 11), rawControl},
      {"raw tab in a JSON string", "{\"a\":\"x\ty\"}", rawControl},
      {"raw escape in a JSON member name", "{\"\x1b[31m\":1}", rawControl},
      {"raw NUL in plain text", std::string("plain\0text", 10), rawControl},
      {"not JSON, several lines", "hello\nWAKEUP {\"event\":\"dispatch\"}", manyLines},
      {"not JSON, carriage return", "hello\rWAKEUP {}", manyLines},
      {"broken JSON over lines", "{\"a\":\n1,}", manyLines},
      {"a scalar then a second line", "1\n{\"event\":\"dispatch\"}", manyLines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = wakeupLine(c.body);
    // Both sides must agree on success before either is opened: reading the value of an error, or
    // the error of a value, is not allowed.
    ASSERT_EQ(got.has_value(), c.line.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.line);
    } else {
      EXPECT_EQ(got.error().message(), c.line.error().message());
    }
  }
  // No control character at all reaches the log raw.
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    // Just the failure is checked, as the message differs: LF and CR are refused as more than one
    // line, the others as raw control characters.
    EXPECT_FALSE(
        wakeupLine("{\"event\":\"dispatch\",\"intent\":\"a" + std::string(1, char(c)) + "b\"}"));
  }
}

// One body takes three forms. The log line is compact with <it> untouched, the command reads the
// posted bytes with their white space, and /pending is compact with < and > escaped.
TEST_F(ListenerTest, PrettyJsonIsOneCompactLineAndKeptAsPosted) {
  std::string record = dir_.path() + "/record";
  start({.slot = "s", .eventFilter = {"dispatch"}, .onDispatch = "cat > " + record});
  const std::string body = "{\n  \"event\": \"dispatch\",\n  \"intent\": \"ship <it>\"\n}\n";
  EXPECT_EQ(post(body).status, 200);
  EXPECT_EQ(out_.text(), "WAKEUP {\"event\":\"dispatch\",\"intent\":\"ship <it>\"}\n");
  ASSERT_TRUE(listener_->router().waitIdle(10s));
  EXPECT_EQ(files::readFile(record).value_or("missing"), body);
  EXPECT_EQ(request("GET", "/pending").body,
            "[{\"event\":\"dispatch\",\"intent\":\"ship \\u003cit\\u003e\"}]\n");
}

TEST_F(ListenerTest, ARefusedEventLeavesNoTrace) {
  std::string record = dir_.path() + "/record";
  start({.slot = "s", .onDispatch = "cat > " + record});
  // The body with a NUL needs its length of 35. Cut at the NUL it would be an unfinished object on
  // one line, which is accepted as plain text and answered 200.
  const std::string bodies[] = {
      "{\"event\":\"dispatch\",\"intent\":\"x\"}\n{\"event\":\"dispatch\",\"intent\":\"y\"}",
      "say hi\nWAKEUP {\"event\":\"dispatch\",\"intent\":\"y\"}",
      "",
      " \r\n",
      std::string("{\"event\":\"dispatch\",\"intent\":\"a\0b\"}", 35),
      "{\"event\":\"dispatch\",\"intent\":\"caf\xe9\"}",
      "\xff\xfe",
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    auto r = post(b);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("invalid wakeup event: ")) << r.body;
  }
  ASSERT_TRUE(listener_->router().waitIdle(10s));
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(pending(), nlohmann::json::array());
  // The shell creates the file as soon as the command starts, so its absence shows that no command
  // ran at all.
  EXPECT_FALSE(files::exists(record));
}

// Both readers of an event, the filter and the router, read its fields
// whenever the WAKEUP line takes it as JSON, including values that a
// stricter decoder refuses.
TEST_F(ListenerTest, TheKindIsReadWheneverTheBodyIsJson) {
  // With this filter a WAKEUP line appears only if the kind was read as "dispatch", so the line
  // doubles as proof that the fields could be decoded.
  start({.slot = "s", .eventFilter = {"dispatch"}});
  struct Case {
    const char* name;
    std::string value;
    bool json;
  };
  // The value sits inside the event object, which adds one level: 999 brackets make 1000 levels
  // and are still read, 1000 brackets make 1001 and are not.
  const Case cases[] = {
      {"lone surrogate", R"("\ud800")", true},
      {"number beyond a double", "1e999", true},
      {"negative zero", "-0", true},
      {"integer beyond 64 bits", "123456789012345678901234567890", true},
      {"integer beyond a double", "1" + std::string(400, '0'), true},
      {"deep nesting", std::string(999, '[') + std::string(999, ']'), true},
      {"nesting too deep", std::string(1000, '[') + std::string(1000, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lone surrogate in the intent is in each body, so the text form must show U+FFFD for it
    // in every case that counts as JSON.
    std::string body = R"({"event":"dispatch","intent":"go \ud83d","x":)" + c.value + "}";
    std::size_t before = out_.text().size();
    EXPECT_EQ(post(body).status, 200);
    // The body nested too deep is still one line of plain text: it is answered 200, but its kind
    // reads as "" and fails the filter.
    EXPECT_EQ(out_.text().substr(before), c.json ? "WAKEUP " + body + "\n" : "");
    EXPECT_EQ(formatEventText(body),
              c.json ? "[Dispatch] go \xef\xbf\xbd" : "[Wakeup event: ]\n" + body);
  }
}

TEST_F(ListenerTest, AFullPendingQueueWarnsOncePerOverflow) {
  // A TTL of 0 makes events be kept again right after a read. With the default TTL the second
  // burst would not reach the queue, and no second overflow could happen.
  start(
      {.slot = "s", .pendingTtl = std::chrono::nanoseconds(0), .pendingLimits = {.maxEvents = 2}});
  auto warnings = [&] {
    std::string text = err_.text();
    int n = 0;
    for (auto at = text.find("pending queue full"); at != std::string::npos;
         at = text.find("pending queue full", at + 1))
      ++n;
    return n;
  };
  // With room for 2, the third, fourth and fifth events each push one out, but only the first of
  // these warns.
  for (int i = 0; i < 5; ++i) post("{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(pending(), nlohmann::json::parse(R"([{"n":3},{"n":4}])"));  // the latest are kept
  // The queue is empty again after the read, so the first two posts fit and the third overflows.
  for (int i = 0; i < 3; ++i) post("{}");
  EXPECT_EQ(warnings(), 2);  // the drain re-armed it
}

TEST_F(ListenerTest, ConcurrentWakeupLinesNeverInterleave) {
  start({.slot = "s"});
  std::vector<std::thread> threads;
  // Each thread fills its lines with a letter of its own, so a mixed line shows as a wrong length
  // or a foreign letter. The events carry no ID and are therefore not dropped as repeats.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i)
        post("{\"event\":\"x\",\"pad\":\"" + std::string(3000, static_cast<char>('a' + t)) + "\"}");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out_.text());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    // "WAKEUP " + {"event":"x","pad":" + 3000 letters + "}
    ASSERT_EQ(line.size(), 7u + 20u + 3000u + 2u) << n;
    char c = line[7 + 20];
    // From the first letter on, the first different character must be the closing quote, 3000
    // places later.
    EXPECT_EQ(line.find_first_not_of(c, 7 + 20), 7u + 20u + 3000u) << n;
  }
  EXPECT_EQ(n, 160);
}

TEST_F(ListenerTest, DispatchOverHttpRunsTheOnDispatchCommand) {
  std::string record = dir_.path() + "/record";
  start({.slot = "s", .onDispatch = "{ echo \"$DISPATCH_INTENT\"; cat; } > " + record});
  EXPECT_EQ(post(R"({"event":"dispatch","intent":"ship it"})").status, 200);
  ASSERT_TRUE(listener_->router().waitIdle(10s));
  std::ifstream f(record);
  std::stringstream ss;
  ss << f.rdbuf();
  // The intent arrives in an environment variable and the event on standard input. The missing
  // newline at the end shows that the event is passed on with nothing added.
  EXPECT_EQ(ss.str(), "ship it\n{\"event\":\"dispatch\",\"intent\":\"ship it\"}");
}

TEST_F(ListenerTest, ThoughtsStreamsOverARealSocket) {
  std::string log = dir_.path() + "/claude-s.log";
  start({.slot = "s", .sessionLogPath = log, .thoughts = {20ms, 15000ms, 50ms}});
  StreamClient client(port(), "GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  // The log file does not exist yet. Waiting for this comment line first makes sure the stream was
  // open before the file appeared, so the event below is found by following and not at the start.
  ASSERT_TRUE(client.waitFor(": waiting for session\n\n"));
  { std::ofstream(log) << "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"abc\"}\n"; }
  ASSERT_TRUE(client.waitFor("data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n"));
  const std::string& head = client.received();
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  // Asks a reverse proxy not to buffer the reply, which would hold back events of an open stream.
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  // /wakeup keeps answering while a stream is open.
  EXPECT_EQ(post("{}").status, 200);
}

// A homeserver that delivers one scripted batch after the initial sync.
class ChatListenerTest : public ListenerTest {
 protected:
  // A request without a token is the initial sync and gets "b0". A scripted token gets its batch,
  // whose next_batch moves the client on, so a batch is not sent twice. For any other token the
  // same one comes back after 20ms, so the client keeps asking from there until batch() fills it
  // in.
  void SetUp() override {
    hs_.on("GET", "/_matrix/client/v3/sync", [this](const testing::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      std::string since = r.query("since");
      if (since.empty())
        return testing::Reply{200, R"({"next_batch":"b0","rooms":{"join":{"!home:x":{}}}})"};
      if (auto it = batches_.find(since); it != batches_.end())
        return testing::Reply{200, it->second};
      return testing::Reply{200, "{\"next_batch\":\"" + since + "\"}", {}, 20ms};
    });
  }
  void batch(const std::string& since, const std::string& next, const std::string& room,
             const std::string& sender, const std::string& text) {
    nlohmann::json b = {{"next_batch", next}};
    b["rooms"]["join"][room]["timeline"]["events"] = {
        {{"type", "m.room.message"},
         {"sender", sender},
         {"content", {{"msgtype", "m.text"}, {"body", text}}}}};
    // The fake server may be reading the map at this moment, as the sync loop is normally already
    // polling when a test adds a batch.
    std::lock_guard lock(mu_);
    batches_[since] = b.dump();
  }
  // Giving the mxid spares the sync loop the whoami request; the failure test clears it to force
  // that request. The slash after the URL checks that it is not doubled in the paths.
  MatrixSyncSettings chat() {
    return {.homeserver = hs_.url() + "/", .token = "tok", .mxid = "@claude:x", .retryDelay = 50ms};
  }
  testing::FakeServer hs_;
  std::mutex mu_;
  std::map<std::string, std::string> batches_;
};

TEST_F(ChatListenerTest, ChatMessagesBecomeMatrixMessageEvents) {
  std::string record = dir_.path() + "/record";
  start({.slot = "s",
         .eventFilter = {"dispatch"},
         .onDispatch = "{ env | grep '^DISPATCH_' | sort; cat; } > " + record});
  // Destroying the jthread requests a stop and joins, and that happens at the end of the test
  // body, before TearDown takes the listener and server away.
  std::jthread sync(listener_->matrixSync(chat(), realHttpClient()));
  ASSERT_TRUE(err_.waitFor("matrix sync: initial sync complete, entering loop\n"));
  batch("b0", "b1", "!home:x", "@ann:x", "please <fix> it");
  const std::string event =
      "{\"comment\":\"please \\u003cfix\\u003e it\",\"event\":\"matrix_message\","
      "\"matrix_room_id\":\"!home:x\",\"matrix_source\":true,\"user\":\"@ann:x\"}";
  // The event filter does not apply to chat messages.
  ASSERT_TRUE(out_.waitFor("WAKEUP " + event + "\n"));
  std::string got;
  // waitIdle would not do here: the WAKEUP line is written before the event is handed to the
  // router, so the router could still look idle. The file also fills step by step, so the loop
  // waits up to 5 seconds for the end of the event, which is written last.
  for (int i = 0; i < 500 && got.find("\"user\":\"@ann:x\"}") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream f(record);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
  }
  EXPECT_EQ(
      got,
      "DISPATCH_DISPATCHER_URL=\nDISPATCH_INTENT=please <fix> it\nDISPATCH_ISSUE=0\n"
      "DISPATCH_MATRIX_ROOM_ID=!home:x\nDISPATCH_REPO=\nDISPATCH_SENDER=@ann:x\nDISPATCH_SLOT=\n" +
          event);
  EXPECT_EQ(pending(), nlohmann::json::array({nlohmann::json::parse(event)}));
  EXPECT_TRUE(err_.text().starts_with("matrix sync started as @claude:x\n") ||
              err_.text().find("matrix sync started as @claude:x\n") != std::string::npos);
  auto reqs = hs_.requests();
  EXPECT_EQ(reqs.front().path, "/_matrix/client/v3/sync");  // own ID known, trailing "/" dropped
}

TEST_F(ChatListenerTest, WakeupWithARoomMakesTheSyncWatchIt) {
  start({.slot = "s", .eventFilter = {"dispatch"}});
  // matrixSync itself runs on this thread and only the loop it returns runs on the new one, so the
  // listener already knows its syncer when the event is posted below.
  std::jthread sync(listener_->matrixSync(chat(), realHttpClient()));
  ASSERT_TRUE(err_.waitFor("entering loop"));
  // Filtered out, yet its room is watched from now on.
  post(R"({"event":"action_run","matrix_room_id":"!ops:x"})");
  // This has to follow the post. The initial sync named only !home:x, and a batch fetched before
  // !ops:x was watched would move the token to "b1" without its message becoming an event.
  batch("b0", "b1", "!ops:x", "@ann:x", "hello ops");
  ASSERT_TRUE(out_.waitFor("\"comment\":\"hello ops\""));
  EXPECT_EQ(out_.text().find("action_run"), std::string::npos);
}

TEST_F(ChatListenerTest, SyncFailureIsReportedAndServingGoesOn) {
  hs_.expect("GET", "/_matrix/client/v3/account/whoami",
             {401, "{\"errcode\":\"M_UNKNOWN_TOKEN\"}"});
  start({.slot = "s"});
  auto settings = chat();
  // Without an mxid the loop must first ask the homeserver who it is. The scripted 401 ends it
  // there, and the error reaches the log with the failing request and the reply body.
  settings.mxid = "";
  std::jthread sync(listener_->matrixSync(settings, realHttpClient()));
  ASSERT_TRUE(
      err_.waitFor("matrix sync exited: whoami: Matrix GET /_matrix/client/v3/account/whoami: "
                   "HTTP 401: {\"errcode\":\"M_UNKNOWN_TOKEN\"}\n"));
  EXPECT_EQ(post("{}").status, 200);
}

}  // namespace
}  // namespace tolvex::agent
