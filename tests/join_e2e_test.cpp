// A slot that joins by itself: the built dispatcher with --accept-joins and
// no --slot, and a built listener with --join that holds only its slot
// token; a request reaches it, and it leaves when it stops.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::slurp;
using testing::waitFor;
using testing::waitForText;
using Proc = testing::ChildProcess;

// Runs one slot through its whole life in a single test: the dispatcher starts with no slots, a
// listener joins it, an event posted straight to the dispatcher comes out in the listener's wakeup
// log, and the slot leaves on SIGTERM. The relay and the forge are in-process fakes, while the
// dispatcher and the listener are real child processes. Each step waits for a log line or a reply
// from the one before, so the order of the steps matters.
const std::string kServiceToken = "join-e2e-service-token-0123456789";

// A request that gets no response fails the test here but does not stop it: the caller then sees a
// default HttpResponse, and its own check of the status or body runs on that.
HttpResponse send(const std::string& method, const std::string& url, const std::string& bearer,
                  const std::string& body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = {{"Authorization", "Bearer " + bearer}};
  r.timeout = 30s;
  auto resp = realHttpClient().send(r);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : HttpResponse{};
}

TEST(JoinE2E, AListenerJoinsGetsWorkAndLeaves) {
  testing::TempDir dir;
  FakeServer relay, forge;
  // The fake relay only accepts registrations and their removal; it forwards nothing, which is why
  // the event below is posted to the dispatcher directly.
  relay.on("POST", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  relay.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  // Names the same user as the event's author below and grants write permission, for the
  // dispatcher's look at who is asking.
  forge.on("GET", "/api/v1/repos/o/r/collaborators/ann/permission", [](const RecordedRequest&) {
    return Reply{200, R"({"permission":"write"})"};
  });
  forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", [](const RecordedRequest&) {
    return Reply{201, "{}"};
  });
  const std::vector<std::string> env = {
      "HOME=" + dir.path(), "TOLVEX_CREDENTIALS_PATH=" + dir.path() + "/none.json",
      "FORGEJO_TOKEN=", "MATRIX_SYNC_TOKEN=", "MATRIX_BOT_TOKEN="};
  // Starts the binary with the shared environment first and the caller's entries after it. Output
  // goes to files named by tag, and the waits below read the .err ones.
  auto tolvex = [&](std::vector<std::string> args, const std::string& tag,
                    std::vector<std::string> extraEnv) {
    args.insert(args.begin(), testing::tolvexBinary());
    extraEnv.insert(extraEnv.begin(), env.begin(), env.end());
    return std::make_unique<Proc>(args, dir.path() + "/" + tag + ".out",
                                  dir.path() + "/" + tag + ".err", extraEnv);
  };

  // Picked before the start because the dispatcher needs the number in both --port and --url, and
  // the listener needs the same URL to join.
  const int port = testing::freePort();
  const std::string dispatcherUrl = "http://127.0.0.1:" + std::to_string(port);
  auto dispatcher = tolvex(
      {"dispatcher", "run", "--repo", "o/r", "--relay", relay.url(), "--port", std::to_string(port),
       "--url", dispatcherUrl, "--forgejo-url", forge.url(), "--forgejo-token", "forge-token",
       "--state-file", dir.path() + "/state.json", "--resync", "0", "--accept-joins"},
      "dispatcher", {"TOLVEX_SERVICE_TOKEN=" + kServiceToken});
  const std::string dispatcherErr = dir.path() + "/dispatcher.err";
  ASSERT_TRUE(waitForText(dispatcherErr, "dispatcher: listening on :" + std::to_string(port)))
      << slurp(dispatcherErr);

  // The slot holds only its own token.
  testing::RunOptions ro;
  // The token is derived under the same service token the dispatcher runs with; the slot name j-1
  // must match the listener's --slot.
  ro.env = {{"TOLVEX_SERVICE_TOKEN", kServiceToken}};
  auto derived = testing::runTolvex({"service-token", "slot", "j-1"}, ro);
  ASSERT_EQ(derived.exitCode, 0) << derived.err;
  const std::string slotToken = text::trimSpace(derived.out);

  const int slotPort = testing::freePort();
  const std::string wakeupLog = dir.path() + "/wakeup-j-1.log";
  auto listener = tolvex({"agent", "wakeup", "--all", "--relay", relay.url(), "--repo", "o/r",
                          "--url", "http://127.0.0.1:" + std::to_string(slotPort) + "/wakeup",
                          "--port", std::to_string(slotPort), "--slot", "j-1", "--log-file",
                          wakeupLog, "--join", "--dispatcher-url", dispatcherUrl},
                         "listener", {"TOLVEX_SLOT_TOKEN=" + slotToken, "TOLVEX_SERVICE_TOKEN="});
  const std::string listenerErr = dir.path() + "/listener.err";
  // The newline at the end makes the port match in full: without it, a wait for port 4312 would
  // also accept a line ending in 43125.
  ASSERT_TRUE(waitForText(
      listenerErr, "joined the dispatcher at " + dispatcherUrl +
                       " as slot j-1 url=http://127.0.0.1:" + std::to_string(slotPort) + "\n"))
      << slurp(listenerErr) << slurp(dispatcherErr);
  auto table = nlohmann::json::parse(send("GET", dispatcherUrl + "/slots", kServiceToken).body);
  EXPECT_EQ(table["slots"]["j-1"]["joined"], true) << table;

  // A request reaches it.
  const std::string event =
      R"({"event":"issue_comment","repo":"o/r","issue":7,"user":"ann","comment":"/claude fix it"})";
  EXPECT_EQ(send("POST", dispatcherUrl + "/wakeup", kServiceToken, event).status, 200);
  // The fragment spans two neighbouring keys, so it checks both values in one log line: the intent
  // has lost its "/claude " prefix, and the issue is still 7.
  EXPECT_TRUE(waitForText(wakeupLog, R"("intent":"fix it","issue":7)", 10s))
      << slurp(wakeupLog) << slurp(dispatcherErr) << slurp(listenerErr);

  // Free again (as `agent done` reports it), it leaves when stopped.
  EXPECT_EQ(send("POST", dispatcherUrl + "/slot/free", slotToken, R"({"slot":"j-1"})").status, 200);
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(), 0);
  // No wait is needed: the listener has exited, so its log is complete.
  EXPECT_NE(slurp(listenerErr).find("left the dispatcher at " + dispatcherUrl + "\n"),
            std::string::npos)
      << slurp(listenerErr);
  table = nlohmann::json::parse(send("GET", dispatcherUrl + "/slots", kServiceToken).body);
  // Checks that the entry is gone altogether, since a slot that was merely free would still be
  // listed.
  EXPECT_FALSE(table["slots"].contains("j-1")) << table;
  EXPECT_NE(slurp(dispatcherErr).find("dispatcher: slot j-1 left\n"), std::string::npos);

  // Stopped last, because the listener has to reach the dispatcher to leave it.
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(), 0);
}

}  // namespace
}  // namespace tolvex
