// The whole loop on loopback with nothing outside tolvex: a real relay, a
// real dispatcher and two real slot listeners registered the normal way;
// signed forge webhooks in, dispatches and stops out; and a relay killed
// with SIGKILL while a target is down.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "relay/store.hpp"
#include "relay/webhook.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeServer;
using testing::freePort;
using testing::RecordedRequest;
using testing::Reply;
using testing::slurp;
using testing::waitFor;

// Waits for the text instead of reading once, since the logs are written by other processes at
// their own pace.
bool logged(const std::string& path, const std::string& needle) {
  return testing::waitForText(path, needle);
}

// A tolvex child process; its standard output and error go to one file.
std::unique_ptr<testing::ChildProcess> tolvex(std::vector<std::string> args,
                                              const std::string& logPath,
                                              const std::vector<std::string>& env) {
  // The arguments are taken by value, so putting the binary's path in front changes only this
  // copy.
  args.insert(args.begin(), testing::tolvexBinary());
  return std::make_unique<testing::ChildProcess>(args, logPath, logPath, env);
}

// Shared by both ends: the relay gets it through its environment and webhook() signs with it, so a
// change here keeps them in step.
const char* kSecret = "e2e-secret-e2e-secret";

// Holds what must outlive a single process: the relay's port, database and log stay the same when
// a test kills the relay and starts it again, so registered URLs and waiting deliveries still fit.
class RelayE2E : public ::testing::Test {
 protected:
  RelayE2E() {
    env_ = {"HOME=" + dir_.path(), "TOLVEX_CREDENTIALS_PATH=" + dir_.path() + "/none.json",
            "FORGEJO_TOKEN=",      "MATRIX_SYNC_TOKEN=",
            "MATRIX_BOT_TOKEN=",   "TOLVEX_RELAY_SECRET=" + std::string(kSecret)};
  }
  std::string relayUrl() const { return "http://127.0.0.1:" + std::to_string(relayPort_); }
  // Every start uses the same port and state file, which makes a second call a restart and not a
  // fresh relay. A caller must see the previous process dead first. Extra flags go after the fixed
  // ones.
  std::unique_ptr<ChildProcess> startRelay(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"relay",   "run",
                                  "--bind",  "127.0.0.1",
                                  "--port",  std::to_string(relayPort_),
                                  "--state", dir_.path() + "/relay.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = tolvex(args, relayLog_, env_);
    // The log is appended to across restarts: ask the relay itself.
    EXPECT_TRUE(waitFor([&] {
      // The short timeout lets a relay that accepts but does not answer be asked again within the
      // wait.
      auto r = realHttpClient().send({.url = relayUrl() + "/healthz", .timeout = 1s});
      return r && r->status == 200;
    })) << slurp(relayLog_);
    // A failed health check marks the test as failed but the process is still returned, since
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    return p;
  }
  std::unique_ptr<ChildProcess> startSlot(const std::string& name, int port) {
    // The counter goes up with every start of any slot, so a restarted slot gets a new file and
    // the wait below cannot be met by the ready line of its earlier run.
    std::string err = dir_.path() + "/" + name + "-" + std::to_string(++starts_) + ".err";
    auto p = tolvex(
        std::vector<std::string>{"agent", "wakeup", "--all", "--relay", relayUrl(), "--repo", "o/r",
                                 "--url", "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
                                 "--port", std::to_string(port), "--slot", name, "--log-file",
                                 wakeupLog(name)},
        err, env_);
    EXPECT_TRUE(logged(err, "wakeup listener ready on :" + std::to_string(port))) << slurp(err);
    return p;
  }
  // Named by slot alone, unlike the error file, so a restarted slot goes on with the log of its
  // earlier run.
  std::string wakeupLog(const std::string& name) const {
    return dir_.path() + "/wakeup-" + name + ".log";
  }
  int registrations() {
    auto r = realHttpClient().send({.url = relayUrl() + "/registrations", .timeout = 5s});
    // -1 can never equal an expected count, so a caller polling this simply tries again while the
    // relay does not answer.
    if (!r || r->status != 200) return -1;
    return static_cast<int>(nlohmann::json::parse(r->body).size());
  }
  int webhook(const std::string& event, const nlohmann::json& payload, const std::string& id) {
    // Serialised once, because the signature covers exact bytes: the same string is signed and
    // sent.
    std::string body = payload.dump();
    auto r = realHttpClient().send(
        {.method = "POST",
         .url = relayUrl() + "/hooks/forgejo",
         .headers = {{"Content-Type", "application/json"},
                     {"X-Forgejo-Event", event},
                     {"X-Forgejo-Delivery", id},
                     {"X-Forgejo-Signature", relay::hmacSha256Hex(kSecret, body)}},
         .body = body,
         .timeout = 10s});
    // The status alone tells the outcomes apart: the tests expect 202 for a new event and 200 for
    // a delivery ID already accepted. -1 means there was no answer.
    return r ? r->status : -1;
  }

  testing::TempDir dir_;
  FakeServer forge_;
  std::vector<std::string> env_;
  // Chosen once per test and not per start, so relayUrl() stays valid across a restart.
  int relayPort_ = freePort();
  int starts_ = 0;
  std::string relayLog_ = dir_.path() + "/relay.log";
};

TEST_F(RelayE2E, SignedWebhooksDriveTheDispatcherAndSurviveAKilledRelay) {
  forge_.on("POST", "/api/v1/repos/o/r/issues/7/comments", [](const RecordedRequest&) {
    return Reply{201, "{}"};
  });
  // The relay comes first, so that the slots and the dispatcher find it when they register.
  auto relayProc = startRelay();
  int port1 = freePort(), port2 = freePort(), dispatcherPort = freePort();
  auto slot1 = startSlot("slot-1", port1);
  auto slot2 = startSlot("slot-2", port2);
  std::string dispatcherLog = dir_.path() + "/dispatcher.log";
  // The names and ports given with --slot must match those of the two listeners above, since the
  // test later looks for the slot's name in the dispatcher's log.
  auto dispatcher = tolvex({"dispatcher",
                            "run",
                            "--repo",
                            "o/r",
                            "--relay",
                            relayUrl(),
                            "--port",
                            std::to_string(dispatcherPort),
                            "--url",
                            "http://127.0.0.1:" + std::to_string(dispatcherPort),
                            "--forgejo-url",
                            forge_.url(),
                            "--forgejo-token",
                            "t",
                            "--state-file",
                            dir_.path() + "/state.json",
                            "--resync",
                            "0",
                            "--allow-any-commenter",
                            "--slot",
                            "slot-1=http://127.0.0.1:" + std::to_string(port1),
                            "--slot",
                            "slot-2=http://127.0.0.1:" + std::to_string(port2)},
                           dispatcherLog, env_);
  ASSERT_TRUE(logged(dispatcherLog, "dispatcher: listening on :")) << slurp(dispatcherLog);
  // Two slots and the dispatcher. A webhook sent before all three are registered would miss
  // whichever was late.
  ASSERT_TRUE(waitFor([&] { return registrations() == 3; })) << registrations();

  // A signed "/claude" comment ends as a dispatch in one slot's WAKEUP log.
  nlohmann::json comment = {
      {"action", "created"},
      {"issue", {{"number", 7}, {"title", "Build is red"}}},
      {"comment", {{"body", "/claude fix the build"}, {"user", {{"login", "ann"}}}}},
      {"repository", {{"full_name", "o/r"}}}};
  // 202 only says that the relay has taken the event; delivery comes later, which is why each
  // result below is waited for.
  EXPECT_EQ(webhook("issue_comment", comment, "d-1"), 202);
  // Either slot may be chosen, so both logs are searched and the name is kept for the stop. The
  // intent looked for is the comment without its "/claude" prefix.
  std::string holder;
  ASSERT_TRUE(waitFor([&] {
    for (const char* name : {"slot-1", "slot-2"})
      if (slurp(wakeupLog(name)).find(R"("intent":"fix the build","issue":7)") != std::string::npos)
        holder = name;
    return !holder.empty();
  }));

  // Closing the pull request stops that slot and frees it.
  nlohmann::json closed = {{"action", "closed"},
                           {"number", 7},
                           {"pull_request", {{"title", "Fix"}, {"merged", true}}},
                           {"repository", {{"full_name", "o/r"}}}};
  // The pull request has the same number as the issue, 7, which is how the stop finds the slot
  // working on it.
  EXPECT_EQ(webhook("pull_request", closed, "d-2"), 202);
  EXPECT_TRUE(logged(wakeupLog(holder), R"({"event":"stop","issue":7,"repo":"o/r"})"));
  EXPECT_TRUE(logged(dispatcherLog, "dispatcher: slot " + holder + " marked free after stop"));

  // slot-2 dies without deregistering; an event for it waits in the relay,
  // which is then killed and restarted: the delivery still arrives.
  slot2->kill(SIGKILL);
  // Here the repository sits inside "run" and not at the top level as in the two payloads above.
  nlohmann::json run = {{"action", "failure"},
                        {"run",
                         {{"title", "CI"},
                          {"status", "failure"},
                          {"workflow_id", "ci.yml"},
                          {"prettyref", "main"},
                          {"html_url", "http://127.0.0.1/run/1"},
                          {"repository", {{"full_name", "o/r"}}}}}};
  EXPECT_EQ(webhook("action_run_failure", run, "d-3"), 202);
  // slot-1 gets the event while slot-2 is down, so one dead target must not hold back the others.
  EXPECT_TRUE(logged(wakeupLog("slot-1"), R"("event":"action_run")"));
  // Waiting for the failed attempt before the kill makes sure that the delivery was tried and is
  // still owed when the relay dies.
  EXPECT_TRUE(logged(relayLog_, "relay: delivery to http://127.0.0.1:" + std::to_string(port2) +
                                    "/wakeup failed"));
  // The old process has to be gone before startRelay() runs, because the new one takes the same
  // port and database, and the assignment drops the old object only afterwards.
  relayProc->kill(SIGKILL);
  relayProc = startRelay();
  // The same port again, because the waiting delivery is addressed to the URL registered before
  // the crash.
  slot2 = startSlot("slot-2", port2);
  // slot-2 was dead when this event was sent, so its log can contain it only through the delivery
  // kept by the first relay.
  EXPECT_TRUE(logged(wakeupLog("slot-2"), R"("event":"action_run")"))
      << slurp(relayLog_) << slurp(dir_.path() + "/slot-2-4.err");
  // The redelivery of an accepted webhook is not sent again after the restart.
  EXPECT_EQ(webhook("action_run_failure", run, "d-3"), 200);
}

// A start on a database the relay cannot use ends at once with exit 1 and
// one line naming the file and why, never with a signal.
TEST_F(RelayE2E, ADatabaseItCannotUseEndsTheStartWithOneLine) {
  // A relay that wrongly accepted the file would go on running; the limit keeps that from hanging
  // the test.
  testing::RunOptions run{.timeout = 20s};
  // Splits at the first '=' only, so "HOME=/tmp/x" gives HOME and /tmp/x, and a value with a '='
  // of its own stays whole.
  for (const auto& v : env_) run.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
  auto relayOn = [&](const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"relay",  "run", "--bind",  "127.0.0.1",
                                  "--port", "0",   "--state", path};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runTolvex(args, run);
  };
  std::string truncated = dir_.path() + "/truncated.db";
  {
    // A real store with a row in it, closed at the end of this block so that its contents are in
    // the file before the file is cut.
    auto s = relay::Store::open(truncated);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->addRegistration({"o/r", 0, "", "http://127.0.0.1:1/w"},
                                      std::chrono::system_clock::now()));
  }
  // The start of the file survives, so it still passes as SQLite and has to be recognised by its
  // length, unlike the two files that are not databases.
  std::filesystem::resize_file(truncated, 8192);
  std::string locked = dir_.path() + "/locked.db";
  // Creates the file and closes it again within this statement, so that the plain SQLite
  // connection below is the only one holding it.
  ASSERT_TRUE(relay::Store::open(locked));
  sqlite3* other = nullptr;  // this test's process holds it
  ASSERT_EQ(sqlite3_open(locked.c_str(), &other), SQLITE_OK);
  // The transaction stays open through all the cases; ending it sooner would let the relay open
  // the file.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string random(4096, '\0');
  // The same bytes on every run: 0, 138, 25 and so on, none above 250. They do not begin with
  // SQLite's header.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 % 251);
  const struct {
    // Each reason is matched as the beginning of the message, so the truncated case can leave out
    // the full size, which depends on the schema.
    std::string path, why;
  } cases[] = {
      {dir_.path() + "/random.db", "not a relay database (not SQLite)"},
      {dir_.path() + "/text.db", "not a relay database (not SQLite)"},
      {truncated, "the database is truncated (8192 of "},
      {locked, "the database is locked by another process"},
  };
  std::ofstream(cases[0].path, std::ios::binary) << random;
  std::ofstream(cases[1].path) << "registrations:\n  o/r -> http://127.0.0.1:1/w\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = relayOn(c.path);
    EXPECT_EQ(r.exitCode, 1);
    // The leading newline requires the message to start a line of its own.
    EXPECT_NE(r.err.find("\nopening " + c.path + ": " + c.why), std::string::npos) << r.err;
    // A sanitizer's report can also end a process with exit code 1, so the code alone would not
    // tell a crash from an orderly refusal.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
  // Releases the lock only after the last case has run.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// One relay per database: a second on the same file ends at once, --check
// says who holds it, and the first goes on accepting and delivering.
TEST_F(RelayE2E, ASecondRelayOnTheSameDatabaseIsRefusedAndTheFirstGoesOn) {
  FakeServer target;
  target.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, ""}; });
  auto first = startRelay();
  // Registered by a direct call and not by a listener, so that the fake server can count what it
  // receives.
  auto r = realHttpClient().send(
      {.method = "POST",
       .url = relayUrl() + "/register",
       .body = nlohmann::json{{"repo", "o/r"}, {"url", target.url() + "/wakeup"}}.dump(),
       .timeout = 5s});
  ASSERT_TRUE(r && r->status == 200);

  testing::RunOptions run{.timeout = 20s};
  for (const auto& v : env_) run.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
  const std::string db = dir_.path() + "/relay.db";
  // Names the process that holds the file, so the expected text needs the ID of the relay started
  // above.
  const std::string held =
      "opening " + db + ": in use by another relay (process " + std::to_string(first->pid()) + ")";
  for (const char* check : {"", "--check"}) {
    SCOPED_TRACE(check);
    // Port 0 avoids a clash with the first relay's port, so only the shared database can stop this
    // start.
    std::vector<std::string> args{"relay",  "run", "--bind",  "127.0.0.1",
                                  "--port", "0",   "--state", db};
    // The empty string stands for a plain start and adds no argument.
    if (*check) args.push_back(check);
    auto second = testing::runTolvex(args, run);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find(held + "\n"), std::string::npos) << second.err;
  }
  nlohmann::json comment = {{"action", "created"},
                            {"issue", {{"number", 7}, {"title", "T"}}},
                            {"comment", {{"id", 3}, {"body", "hi"}, {"user", {{"login", "a"}}}}},
                            {"repository", {{"full_name", "o/r"}}}};
  EXPECT_EQ(webhook("issue_comment", comment, "d-1"), 202);
  // Proves that the two refused starts left the first relay's registration and its delivery
  // working.
  EXPECT_TRUE(waitFor([&] { return target.requests().size() == 1; })) << slurp(relayLog_);
}

// Kilobytes of a process's /proc status line ("VmRSS", "VmHWM"); -1 when unread.
long procKiB(int pid, const std::string& key) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(key + ":");
  // For "VmRSS:   51200 kB" the key and its colon are skipped, then stol passes over the blanks
  // and stops at the unit, giving 51200.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 1));
}

// An event for many registrations is kept once, on disk and in memory,
// while every one of its deliveries waits for a target that is down.
TEST_F(RelayE2E, AnEventForTwoHundredRegistrationsIsKeptOnce) {
  // All 200 registrations come from the same address, so the limit per source has to admit them.
  auto relayProc = startRelay({"--max-registrations-per-source", "200"});
  // Nothing listens on this port, so every delivery fails and stays waiting while the sizes are
  // measured.
  const int down = freePort();
  for (int i = 0; i < 200; ++i) {
    // The path differs for each one, /w0 to /w199, which makes them 200 separate registrations and
    // lets the log show which was tried.
    nlohmann::json reg = {
        {"repo", "o/r"},
        {"url", "http://127.0.0.1:" + std::to_string(down) + "/w" + std::to_string(i)}};
    auto r = realHttpClient().send({.method = "POST",
                                    .url = relayUrl() + "/register",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = reg.dump(),
                                    .timeout = 5s});
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  nlohmann::json comment = {
      {"action", "created"},
      {"issue", {{"number", 7}, {"title", "T"}}},
      {"comment", {{"id", 1}, {"body", std::string(1000 * 1024, 'x')}, {"user", {{"login", "a"}}}}},
      {"repository", {{"full_name", "o/r"}}}};
  ASSERT_EQ(webhook("issue_comment", comment, "d-big"), 202);
  // Every target has been tried (and failed) at least once.
  ASSERT_TRUE(
      waitFor([&] { return slurp(relayLog_).find("/w199 failed") != std::string::npos; }, 20s))
      << slurp(relayLog_);
  // VmRSS is what the process holds now and VmHWM the most it ever held, so a brief copy per
  // delivery would show in the second even if it was freed again.
  const long rss = procKiB(relayProc->pid(), "VmRSS"), peak = procKiB(relayProc->pid(), "VmHWM");
  // SQLite may still have recent writes in the -wal file, so the main file alone could look small
  // while the data sits beside it.
  const auto db = std::filesystem::file_size(dir_.path() + "/relay.db") +
                  std::filesystem::file_size(dir_.path() + "/relay.db-wal");
  std::cout << "[ measure  ] 200 registrations, one 1000 KiB comment: database " << db / 1024
            << " KiB, RSS " << rss << " KiB, peak " << peak << " KiB\n";
  // The comment alone is nearly 1 MiB, so 4 MiB leaves room for one copy with its overhead and the
  // 200 delivery rows, but not for a copy per registration.
  EXPECT_LT(db, 4u << 20);  // 200 copies would be 200 MiB
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps what was freed: memory is measured on a
  // plain build only (there a copy per registration took 428 MiB).
  std::cout << "[ measure  ] (memory bounds checked on plain builds only)\n";
#else
  // The figures from /proc are in KiB, so the bounds are 96 MiB for the peak and 64 MiB for what
  // is still held.
  EXPECT_LT(peak, 96 * 1024);
  EXPECT_LT(rss, 64 * 1024);
#endif
}

}  // namespace
}  // namespace tolvex
