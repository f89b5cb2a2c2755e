// The dispatcher as it runs: the built `tolvex dispatcher run` with two
// built `tolvex agent wakeup` listeners as slots, a fake relay and a fake
// forge on loopback; and `kill -9` in the middle of state changes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "agent/relay.hpp"
#include "base/files.hpp"
#include "dispatcher/dispatcher.hpp"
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

using testing::freePort;
using testing::slurp;
using testing::waitFor;
using testing::waitForText;
using Proc = testing::ChildProcess;

// A tolvex child process with its output in files.
std::unique_ptr<Proc> tolvex(std::vector<std::string> args, const std::string& outPath,
                             const std::string& errPath, const std::vector<std::string>& env) {
  // The caller passes only the arguments; the program path has to come first in the argument
  // vector.
  args.insert(args.begin(), testing::tolvexBinary());
  return std::make_unique<Proc>(args, outPath, errPath, env);
}

// A transport failure is recorded as a test failure but does not stop the test: the caller gets a
// default response, so reading its status or body stays valid.
HttpResponse send(const std::string& method, int port, const std::string& path,
                  const std::string& body = "") {
  HttpRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  r.timeout = 30s;
  auto resp = realHttpClient().send(r);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : HttpResponse{};
}

// Builds the event that the tests post to the dispatcher's /wakeup. The user is fixed to "ann",
// the one commenter whose permission the forge fake answers for in the routing test, and the
// repository has to match the --repo given to the processes.
std::string comment(std::int64_t issue, const std::string& text) {
  nlohmann::ordered_json j;
  j["event"] = "issue_comment";
  j["repo"] = "o/r";
  j["issue"] = issue;
  j["user"] = "ann";
  j["comment"] = text;
  return j.dump();
}

// Holds what outlives a single dispatcher process: the directory with the state file, the relay
// and forge fakes, and the port. A test can thus stop one dispatcher and start another that finds
// the same surroundings.
class DispatcherE2E : public ::testing::Test {
 protected:
  // The home directory and the credentials path point into the temporary directory, and the token
  // variables are overridden, to keep the accounts of whoever runs the tests out of it. The two
  // relay routes are needed in every test because processes register there on their own.
  DispatcherE2E() {
    env_ = {"HOME=" + dir_.path(), "TOLVEX_CREDENTIALS_PATH=" + dir_.path() + "/none.json",
            "FORGEJO_TOKEN=", "MATRIX_SYNC_TOKEN=", "MATRIX_BOT_TOKEN="};
    relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
    relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  }
  // Without a LAN address the dispatcher has none to advertise to the relay, and the routing test
  // could not build the registration it expects, so the tests skip themselves.
  bool haveLan() { return agent::lanIP().has_value(); }

  // Returns once the dispatcher reports that it listens, so requests can be sent right away. The
  // tag gives each start its own output files; with a shared file the wait could be satisfied by
  // the line of an earlier run. The extra arguments go after the common ones.
  std::unique_ptr<Proc> startDispatcher(const std::string& tag,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "dispatcher",    "run",        "--repo",          "o/r",
        "--relay",       relay_.url(), "--port",          std::to_string(port_),
        "--forgejo-url", forge_.url(), "--forgejo-token", "service-token",
        "--state-file",  stateFile(),  "--resync",        "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    errPath_ = dir_.path() + "/dispatcher-" + tag + ".err";
    auto p = tolvex(args, dir_.path() + "/dispatcher-" + tag + ".out", errPath_, env_);
    // A non-fatal check, since GoogleTest's fatal ones work only in functions returning void. If
    // the line does not appear, the process is still handed back and the test goes on with a
    // recorded failure.
    EXPECT_TRUE(waitForText(errPath_, "dispatcher: listening on :" + std::to_string(port_) + "\n"))
        << slurp(errPath_);
    return p;
  }
  // The same path for each start within a test, which is what lets a second dispatcher restore
  // what the first one saved.
  std::string stateFile() const { return dir_.path() + "/state.json"; }

  testing::TempDir dir_;
  FakeServer relay_, forge_;
  // Chosen once per test, so a restarted dispatcher is reached at the same address.
  int port_ = freePort();
  std::vector<std::string> env_;
  // Standard error of the latest start; startDispatcher moves it on, so an earlier run's output
  // must be read before the next start.
  std::string errPath_;
};

TEST_F(DispatcherE2E, RoutesFollowsUpDrainsStopsAndRestores) {
  if (!haveLan()) GTEST_SKIP() << "no LAN address to advertise";
  // Atomic because the fake's handlers increment it while the test thread reads it.
  std::atomic<int> commentsPosted{0};
  // Commands from "ann" are honoured on the strength of this answer. The other test passes
  // --allow-any-commenter and scripts no such route.
  forge_.on("GET", "/api/v1/repos/o/r/collaborators/ann/permission", [](const RecordedRequest&) {
    return Reply{200, R"({"permission":"write"})"};
  });
  // Only these three issues are scripted; a comment posted to another one would be an unscripted
  // request, which the fake reports as a failure.
  for (int n : {7, 8, 9}) {
    forge_.on("POST", "/api/v1/repos/o/r/issues/" + std::to_string(n) + "/comments",
              [&](const RecordedRequest&) {
                commentsPosted++;
                return Reply{201, "{}"};
              });
  }

  // Two slot listeners, as a workstation runs them.
  struct Slot {
    std::string name;
    int port;
    std::string log;
    std::unique_ptr<Proc> proc;
  };
  std::vector<Slot> slots;
  for (const char* name : {"slot-1", "slot-2"}) {
    Slot s{name, freePort(), dir_.path() + "/wakeup-" + name + ".log", nullptr};
    std::string err = dir_.path() + "/" + name + ".err";
    s.proc = tolvex(
        std::vector<std::string>{"agent", "wakeup", "--all", "--relay", relay_.url(), "--repo",
                                 "o/r", "--url",
                                 "http://127.0.0.1:" + std::to_string(s.port) + "/wakeup", "--port",
                                 std::to_string(s.port), "--slot", name, "--log-file", s.log},
        dir_.path() + "/" + name + ".out", err, env_);
    // Each listener must be up before the dispatcher starts handing out work, or the first request
    // could meet a closed port.
    ASSERT_TRUE(waitForText(err, "wakeup listener ready on :" + std::to_string(s.port) + "\n"))
        << slurp(err);
    slots.push_back(std::move(s));
  }
  std::vector<std::string> slotFlags;
  for (const auto& s : slots) {
    slotFlags.push_back("--slot");
    // The dispatcher is given the base address only, while the listener itself was started with
    // the full address ending in /wakeup.
    slotFlags.push_back(s.name + "=http://127.0.0.1:" + std::to_string(s.port));
  }
  auto dispatcher = startDispatcher("first", slotFlags);

  // The slot whose WAKEUP log holds needle.
  auto holder = [&](const std::string& needle) -> Slot* {
    // Stays null if neither log shows the text before waitFor gives up. The returned pointer
    // refers into slots, which must not grow from here on.
    Slot* found = nullptr;
    waitFor([&] {
      for (auto& s : slots)
        if (slurp(s.log).find(needle) != std::string::npos) found = &s;
      return found != nullptr;
    });
    return found;
  };

  // A request goes to one slot; its WAKEUP line names the dispatch.
  EXPECT_EQ(send("POST", port_, "/wakeup", comment(7, "/claude fix the build")).status, 200);
  // Either slot may be picked, so the test learns from the logs which one it was and names the
  // other one second. The pointer check has to precede its use below.
  Slot* first = holder(R"("intent":"fix the build","issue":7)");
  ASSERT_NE(first, nullptr);
  Slot* second = first == &slots[0] ? &slots[1] : &slots[0];
  EXPECT_NE(slurp(first->log).find("\"dispatcher_url\":\"http://"), std::string::npos);

  // A follow-up goes to the same slot.
  send("POST", port_, "/wakeup", comment(7, "/claude and the tests"));
  EXPECT_EQ(holder(R"("intent":"and the tests","issue":7)"), first);

  // The other slot takes issue 8; issue 9 waits.
  send("POST", port_, "/wakeup", comment(8, "/claude docs"));
  EXPECT_EQ(holder(R"("intent":"docs","issue":8)"), second);
  send("POST", port_, "/wakeup", comment(9, "/claude later"));
  // The queue is read once without polling, so this relies on the request being queued by the time
  // the POST has been answered.
  EXPECT_NE(send("GET", port_, "/queue").body.find(R"("intent":"later")"), std::string::npos);

  // `agent done` frees the first slot and the queued request is drained into it.
  testing::RunOptions ro;
  ro.env = {{"HOME", dir_.path()}};
  auto done = testing::runTolvex({"agent", "done", "--slot", first->name, "--dispatcher-url",
                                  "http://127.0.0.1:" + std::to_string(port_)},
                                 ro);
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + first->name + " marked free\n");
  EXPECT_EQ(holder(R"("intent":"later","issue":9)"), first);
  // Polled, because the wakeup can show in the slot's log before the dispatcher has taken the
  // entry off its queue.
  EXPECT_TRUE(waitFor([&] { return send("GET", port_, "/queue").body == "[]\n"; }));

  // "/claude stop" on issue 8 stops the second slot.
  send("POST", port_, "/wakeup", comment(8, "/claude stop"));
  EXPECT_TRUE(waitForText(second->log, R"(WAKEUP {"event":"stop","issue":8,"repo":"o/r"})"));
  auto table = nlohmann::json::parse(send("GET", port_, "/slots").body);
  EXPECT_EQ(table["slots"][second->name]["status"], "free");
  EXPECT_EQ(table["slots"][first->name]["assigned_issue"], 9);
  // The steps so far send five comments and drain one queued request. The total is polled since a
  // post to the forge may arrive after the triggering request was answered.
  EXPECT_TRUE(waitFor([&] { return commentsPosted.load() == 6; })) << commentsPosted.load();

  // SIGTERM deregisters; a restart restores the busy slot from the state file.
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(), 0);
  EXPECT_NE(slurp(errPath_).find(" dispatcher: shutting down...\n"), std::string::npos);
  // The dispatcher's own registration: a wildcard for the repository.
  std::vector<std::string> mine;
  // The slot listeners register at the same relay, so the requests are filtered by the
  // dispatcher's port. This has to happen before the restart below, which uses the same port and
  // would add a registration of its own. Comparing the whole list also shows that each request was
  // made once, and in this order.
  for (const auto& r : relay_.requests()) {
    if (r.body.find(":" + std::to_string(port_) + "/wakeup") != std::string::npos)
      mine.push_back(r.method + " " + r.body);
  }
  const std::string record = R"({"repo":"o/r","url":"http://)" + *agent::lanIP() + ":" +
                             std::to_string(port_) + R"(/wakeup"})";
  EXPECT_EQ(mine, (std::vector<std::string>{"POST " + record, "DELETE " + record}));

  // The first slot was working on issue 9 at shutdown and the second had been freed by the stop,
  // so only the first should come back busy.
  dispatcher = startDispatcher("second", slotFlags);
  EXPECT_NE(slurp(errPath_).find(" dispatcher: load: restored slot " + first->name +
                                 " busy (issue=9 repo=o/r)\n"),
            std::string::npos)
      << slurp(errPath_);
  table = nlohmann::json::parse(send("GET", port_, "/slots").body);
  EXPECT_EQ(table["slots"][first->name]["status"], "busy");
  EXPECT_EQ(table["slots"][first->name]["assigned_issue"], 9);
  EXPECT_EQ(table["slots"][second->name]["status"], "free");
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(), 0);

  for (auto& s : slots) {
    s.proc->signal(SIGTERM);
    EXPECT_EQ(s.proc->wait(), 0);
  }
}

TEST_F(DispatcherE2E, KillNineDuringStateChangesNeverLeavesAnUnloadableFile) {
  if (!haveLan()) GTEST_SKIP() << "no LAN address to advertise";
  // Slots that never answer: every request is queued, every report saves.
  forge_.on("POST", "/api/v1/repos/o/r/issues/1/comments", [](const RecordedRequest&) {
    return Reply{201, "{}"};
  });
  // Together with issue 1 above this scripts issues 1 to 40, exactly the range the writers draw
  // from.
  for (int n = 2; n <= 40; ++n) {
    forge_.on("POST", "/api/v1/repos/o/r/issues/" + std::to_string(n) + "/comments",
              [](const RecordedRequest&) {
                return Reply{201, "{}"};
              });
  }
  std::vector<std::string> flags = {"--slot", "a=http://127.0.0.1:1", "--slot",
                                    "b=http://127.0.0.1:1", "--allow-any-commenter"};
  // A fixed seed gives the same sequence of delays on each run, though the moment of each kill
  // still depends on scheduling.
  std::mt19937 rng(12345);
  // The rounds share one state file, so from the second round on the start itself is a check: it
  // has to load whatever the previous kill left behind.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto d = startDispatcher("kill-" + std::to_string(round), flags);
    std::string err = slurp(errPath_);
    EXPECT_EQ(err.find("load: unmarshal failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("load: read failed"), std::string::npos) << err;

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      // The writer's number is copied because the loop variable changes and goes away while the
      // thread runs; everything else is shared by reference.
      writers.emplace_back([&, w] {
        HttpRequest r;
        r.method = "POST";
        // Short, so that a request caught by the kill does not hold up the join for long.
        r.timeout = 2s;
        for (int i = 0; !stop; ++i) {
          // Writers alternate between reporting a pull request and asking for work, to mix
          // different kinds of state change. Writers 0 and 2 report for slot b, writer 1 for slot
          // a.
          if (i % 2 == 0) {
            r.url = "http://127.0.0.1:" + std::to_string(port_) + "/slot/opened-pr";
            r.body = R"({"slot":")" + std::string(w % 2 ? "a" : "b") + R"(","pr":)" +
                     std::to_string(i + 1) + "}";
          } else {
            r.url = "http://127.0.0.1:" + std::to_string(port_) + "/wakeup";
            // The remainder keeps the issue within 1 to 40: writer 1 at i = 39 gives 1 + 40 % 40 =
            // 1.
            r.body = comment(1 + (i + w) % 40, "/claude change " + std::to_string(i));
          }
          (void)realHttpClient().send(r);  // fails once the process is gone
        }
      });
    }
    // Killed mid-changes, once at least one has reached the file (the first
    // fsync can take a while on a loaded machine).
    EXPECT_TRUE(waitFor([&] { return files::exists(stateFile()); }, 10s));
    // A delay of 100 to 399 milliseconds, so the kills land at different points of the saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    // SIGKILL cannot be caught, so the dispatcher gets no chance to save or tidy up on its way
    // out.
    d->signal(SIGKILL);
    d->wait();
    // Set only after the process is gone, so that changes are still pouring in when the kill
    // lands. The threads must be joined before the fatal checks below, because returning with a
    // joinable thread would terminate the whole test program.
    stop = true;
    for (auto& t : writers) t.join();

    ASSERT_TRUE(files::exists(stateFile()));
    // Decoded with the dispatcher's own function, so the file passes only if a restart could read
    // it. Both slots named by the flags have to be in it.
    auto state = dispatcher::decodeState(slurp(stateFile()));
    ASSERT_TRUE(state) << state.error().message() << "\n" << slurp(stateFile());
    EXPECT_EQ(state->slots.size(), 2u);
  }
}

}  // namespace
}  // namespace tolvex
