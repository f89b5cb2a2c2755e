// The built binary as a slot runs it: `tolvex agent wakeup` against a fake
// relay, events over HTTP, the WAKEUP log, /pending, /thoughts followed with
// curl -N, SIGTERM, a restart after SIGKILL and a second start on the same port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

using Child = testing::ChildProcess;
using testing::freePort;
using testing::waitForText;

std::string readAll(const std::string& path) { return testing::slurp(path); }

// Each test gets its own directory, fake relay, port and slot name. Members are initialised in the
// order they are declared, so port_ and dir_ are ready when the constructor body builds the slot
// name, the session log path and the environment from them.
class ListenerE2ETest : public ::testing::Test {
 protected:
  ListenerE2ETest() {
    // Process ID and port together keep two test processes running at once from sharing a session
    // log, which lies in /tmp and not in the test's own directory.
    slot_ = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    sessionLog_ = "/tmp/claude-" + slot_ + ".log";
    env_ = {"TOLVEX_CREDENTIALS_PATH=" + dir_.path() + "/none.json", "HOME=" + dir_.path()};
  }
  // The session log is outside dir_, so it is removed by hand. In tests that never wrote one,
  // unlink just fails and the result is ignored.
  ~ListenerE2ETest() override { ::unlink(sessionLog_.c_str()); }

  // The port appears twice, in the URL given to the relay and in --port, and both must agree: the
  // tests post to the same address that gets registered.
  std::vector<std::string> wakeupArgs(const std::string& logFile) {
    return {testing::tolvexBinary(),
            "agent",
            "wakeup",
            "--all",
            "--relay",
            relay_.url(),
            "--repo",
            "o/r",
            "--url",
            "http://127.0.0.1:" + std::to_string(port_) + "/wakeup",
            "--port",
            std::to_string(port_),
            "--slot",
            slot_,
            "--log-file",
            logFile};
  }
  // A request that gets no answer fails the test but still returns an empty response, so the
  // caller's own checks run on it and nothing reads a missing result.
  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = body;
    r.timeout = 10s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }

  testing::TempDir dir_;
  FakeServer relay_;
  int port_ = freePort();
  std::string slot_, sessionLog_;
  std::vector<std::string> env_;
};

TEST_F(ListenerE2ETest, ServesStreamsAndDeregistersOnSigterm) {
  // Compared as text with the DELETE body below, so the order of the keys and the lack of spaces
  // count.
  const std::string record =
      "{\"repo\":\"o/r\",\"url\":\"http://127.0.0.1:" + std::to_string(port_) + "/wakeup\"}";
  relay_.expect("POST", "/register", {200, ""});
  relay_.expect("DELETE", "/register", {200, ""});
  std::string logFile = dir_.path() + "/wakeup.log";
  std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
  Child listener(wakeupArgs(logFile), out, err, env_);
  // The port takes requests only once this line is in the error log; posting sooner could be
  // refused.
  ASSERT_TRUE(waitForText(err, "wakeup listener ready on :" + std::to_string(port_) + "\n"))
      << readAll(err);

  // Calls inside the cluster are plain HTTP: the TLS stack is never loaded.
  EXPECT_EQ(readAll("/proc/" + std::to_string(listener.pid()) + "/maps").find("libcurl"),
            std::string::npos);

  const std::string events[] = {
      R"({"event":"issue_comment","user":"ann","comment":"hi"})",
      R"({"event":"dispatch","intent":"fix the build"})",
  };
  for (const auto& e : events) EXPECT_EQ(send("POST", "/wakeup", e).status, 200);
  // Each send() waits for its answer before the next begins, so the order is fixed. The file is
  // read without any waiting, which requires a line to be written by the time its request is
  // answered.
  EXPECT_EQ(readAll(logFile), "WAKEUP " + events[0] + "\nWAKEUP " + events[1] + "\n");
  EXPECT_EQ(readAll(out), "");  // standard output is the log file
  // Reading /pending also empties it: the first call returns both events in order of arrival, the
  // second an empty array.
  auto pending = send("GET", "/pending");
  EXPECT_EQ(pending.body, "[" + events[0] + "," + events[1] + "]\n");
  EXPECT_EQ(send("GET", "/pending").body, "[]\n");

  // Follow /thoughts with curl while the session appends to its log.
  std::string curlOut = dir_.path() + "/curl.out";
  // With -N curl does not buffer its output, so each event reaches the file as it comes and can be
  // waited for.
  Child curl({"/usr/bin/curl", "-sN", "http://127.0.0.1:" + std::to_string(port_) + "/thoughts"},
             curlOut, dir_.path() + "/curl.err");
  // The stream has to be open before the session log is created below; this shows that a follower
  // may come first.
  ASSERT_TRUE(waitForText(curlOut, ": waiting for session\n\n"));
  {
    std::ofstream f(sessionLog_, std::ios::app);
    f << "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"abc\"}\n" << std::flush;
  }
  ASSERT_TRUE(waitForText(curlOut, "data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n"));
  {
    // This line is wrapped in terminal colour codes and ends in CR LF. The event expected below
    // has neither, so both must be stripped before the JSON is parsed.
    std::ofstream f(sessionLog_, std::ios::app);
    f << "\x1b[1m{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\"}\x1b[0m\r\n"
      << std::flush;
  }
  ASSERT_TRUE(waitForText(
      curlOut, "data: {\"kind\":\"result\",\"result\":\"done\",\"subtype\":\"success\"}\n\n"));
  EXPECT_NE(readAll(curlOut).find(": connected\n\n"), std::string::npos);

  // curl is still following /thoughts here, so the clean exit also shows that an open stream does
  // not hold up the shutdown.
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait(), 0);
  std::string errText = readAll(err);
  // The whole error output is compared, so a line added, reworded or moved anywhere between start
  // and exit fails here.
  EXPECT_EQ(errText, "logging to " + logFile + "\nregistered: relay=" + relay_.url() +
                         " repo=o/r url=http://127.0.0.1:" + std::to_string(port_) +
                         "/wakeup\nwakeup listener ready on :" + std::to_string(port_) +
                         "\nwarning: no service token is set (--service-token or "
                         "TOLVEX_SERVICE_TOKEN or credential service-token): anyone who reaches "
                         "port " +
                         std::to_string(port_) +
                         " may act on this service\nshutting down...\nderegistered\n");
  auto reqs = relay_.requests();
  // One registration and one removal, with no retries or repeats in between.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, record);
  EXPECT_EQ(curl.wait(), 0);  // the stream ends with the server
}

// Every request answered 200 while SIGTERM lands in a burst is in the log,
// once and whole.
TEST_F(ListenerE2ETest, SigtermDuringABurstLosesNoAcceptedRequest) {
  relay_.expect("POST", "/register", {200, ""});
  relay_.expect("DELETE", "/register", {200, ""});
  std::string logFile = dir_.path() + "/wakeup.log";
  std::string err = dir_.path() + "/err";
  Child listener(wakeupArgs(logFile), dir_.path() + "/out", err, env_);
  ASSERT_TRUE(waitForText(err, "wakeup listener ready on :")) << readAll(err);

  constexpr int kClients = 4;
  std::atomic<int> answered{0};
  // Sized before the threads start, with one list per client: each thread appends only to its own,
  // so no lock is needed, and the lists are read only after the joins.
  std::vector<std::vector<std::string>> accepted(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // The count is only an upper bound, so that a listener which never stops cannot keep the
      // test going for ever.
      for (int i = 0; i < 5000; ++i) {
        // Client and request number make every line unique, such as "2-17" for request 17 of
        // client 2, so a line found twice in the log was written twice.
        std::string line = R"({"event":"issue_comment","comment":")" + std::to_string(c) + "-" +
                           std::to_string(i) + "\"}";
        HttpRequest r{.method = "POST",
                      .url = "http://127.0.0.1:" + std::to_string(port_) + "/wakeup",
                      .body = line,
                      .timeout = 10s};
        auto resp = realHttpClient().send(r);
        if (!resp) return;  // the listener has stopped taking connections
        if (resp->status == 200) {
          accepted[c].push_back("WAKEUP " + line);
          ++answered;
        }
      }
    });
  while (answered < 200) std::this_thread::sleep_for(1ms);
  // At least 200 requests have been answered by now, out of the 20000 the four clients could send,
  // so the signal is meant to land while they are still sending.
  listener.signal(SIGTERM);
  for (auto& t : clients) t.join();
  EXPECT_EQ(listener.wait(), 0);

  std::string log = readAll(logFile);
  // A last line without its newline would be one cut off by the shutdown.
  ASSERT_TRUE(log.ends_with("\n"));
  std::set<std::string> logged;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(logged.insert(line).second) << "twice: " << line;
  // Checked in one direction only: a request may be logged although its client never got the
  // answer, but one answered 200 must be there.
  for (const auto& mine : accepted)
    for (const auto& line : mine) EXPECT_TRUE(logged.contains(line)) << "lost: " << line;
}

// A listener killed and started again still writes a redelivered comment or
// hand-off once: it reads its log file back.
TEST_F(ListenerE2ETest, ARedeliveryAfterAKillIsNotWrittenAgain) {
  auto ok = [](const testing::RecordedRequest&) { return testing::Reply{200, ""}; };
  relay_.on("POST", "/register", ok);
  relay_.on("DELETE", "/register", ok);
  std::string logFile = dir_.path() + "/wakeup.log";
  // Dispatches are told apart by dispatch_id and comments by comment_id. All three events carry
  // comment 7, yet each counts as new once, because the kinds are kept apart and d-2 is a new
  // hand-off.
  const std::string dispatch = R"({"event":"dispatch","dispatch_id":"d-1","comment_id":7})";
  const std::string comment = R"({"event":"issue_comment","comment_id":7})";
  const std::string handOffAgain = R"({"event":"dispatch","dispatch_id":"d-2","comment_id":7})";
  {
    std::string err = dir_.path() + "/err1";
    Child first(wakeupArgs(logFile), dir_.path() + "/out", err, env_);
    ASSERT_TRUE(waitForText(err, "wakeup listener ready on :")) << readAll(err);
    for (const auto& e : {dispatch, comment}) EXPECT_EQ(send("POST", "/wakeup", e).status, 200);
    // SIGKILL leaves no chance to save anything on exit, so the second run can know only what was
    // already on disk.
    first.kill(SIGKILL);
  }
  // A separate error file, so that the ready line waited for is the second run's own.
  std::string err = dir_.path() + "/err2";
  Child second(wakeupArgs(logFile), dir_.path() + "/out", err, env_);
  ASSERT_TRUE(waitForText(err, "wakeup listener ready on :")) << readAll(err);
  for (const auto& e : {dispatch, comment, handOffAgain})
    EXPECT_EQ(send("POST", "/wakeup", e).status, 200);
  // Five posts leave three lines: the repeated d-1 and comment 7 are answered 200 like the others
  // but not written, and those are the two duplicates counted in /metrics.
  EXPECT_EQ(readAll(logFile),
            "WAKEUP " + dispatch + "\nWAKEUP " + comment + "\nWAKEUP " + handOffAgain + "\n");
  EXPECT_NE(send("GET", "/metrics").body.find("\ntolvex_listener_duplicates_total 2\n"),
            std::string::npos);
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
  std::string errText = readAll(err);
  EXPECT_NE(
      errText.find("logging to " + logFile + "\nread back 2 event IDs from " + logFile + "\n"),
      std::string::npos)
      << errText;
  EXPECT_NE(errText.find("duplicate dispatch \"d-1\" ignored\nduplicate issue_comment 7 "
                         "ignored\n"),
            std::string::npos)
      << errText;
}

TEST_F(ListenerE2ETest, SecondStartOnTheSamePortExitsZero) {
  relay_.expect("POST", "/register", {200, ""});
  relay_.expect("DELETE", "/register", {200, ""});
  std::string err = dir_.path() + "/err";
  Child first(wakeupArgs(dir_.path() + "/first.log"), dir_.path() + "/out", err, env_);
  ASSERT_TRUE(waitForText(err, "wakeup listener ready on :")) << readAll(err);

  std::string secondLog = dir_.path() + "/second.log";
  testing::RunOptions o;
  o.env = {{"TOLVEX_CREDENTIALS_PATH", dir_.path() + "/none.json"}};
  // Only the port matters for the clash; the URL and the log file differ from the first
  // listener's.
  auto second = testing::runTolvex(
      {"agent", "wakeup", "--all", "--relay", relay_.url(), "--url", "http://127.0.0.1:1/wakeup",
       "--port", std::to_string(port_), "--slot", slot_, "--log-file", secondLog},
      o);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, "logging to " + secondLog + "\nwakeup listener already running on :" +
                            std::to_string(port_) + " — exiting (idempotent)\n");
  // The single request is the first listener's registration, so the second gave up before it
  // reached the relay.
  EXPECT_EQ(relay_.requests().size(), 1u);  // the second did not register

  // SIGINT has to end the listener as cleanly as SIGTERM does.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(ListenerE2ETest, MissingSelectionExitsOne) {
  // None of the three selections is given, so the command must refuse its arguments and not start
  // to serve.
  auto r = testing::runTolvex({"agent", "wakeup", "--port", std::to_string(port_)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("one of --issue, --branch, or --all is required"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tolvex
