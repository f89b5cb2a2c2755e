// The built binary waiting on a CI run of an HTTPS fake forge with the real
// clock: the run changes status between polls.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Each test sets a handler for the runs list on the fake forge, runs the binary as a child through
// the fixture's status(), and judges it by exit code, stdout and stderr alone. The handler decides
// what each poll sees, so it controls when, or whether, the run ends.
constexpr const char* kRuns = "/api/v1/repos/brennix/tolvex/actions/runs";

Reply runReply(const std::string& status) {
  nlohmann::json run = {{"id", 1}, {"index_in_repo", 5}, {"status", status}};
  return Reply{200, nlohmann::json{{"workflow_runs", {run}}}.dump(), {}};
}

class CiStatusBinary : public ::testing::Test {
 protected:
  testing::RunResult status(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"ci", "status", "5", "--host", forge.url().substr(8)};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::RunOptions o;
    o.env = {
        {"FORGEJO_TOKEN", "tok"}, {"HOME", home.path()}, {"SSL_CERT_FILE", FakeServer::caFile()}};
    o.unset = {"TOLVEX_SLOT"};
    o.timeout = std::chrono::seconds(30);
    return testing::runTolvex(args, o);
  }

  FakeServer forge{FakeServer::Scheme::kHttps};
  testing::TempDir home;
  // Atomic because the handler counts while the server answers, and the test body reads the total.
  std::atomic<int> polls{0};
};

TEST_F(CiStatusBinary, ReportsTheRunOnceItFinishes) {
  forge.on("GET", kRuns, [this](const RecordedRequest& r) {
    EXPECT_EQ(r.rawQuery, "run_number=5&limit=1");
    // The count goes up before the comparison: polls 1 and 2 see "running", poll 3 sees "success".
    return runReply(++polls < 3 ? "running" : "success");
  });
  auto r = status({"--interval", "20ms", "--timeout", "20s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "success\n");
  EXPECT_EQ(r.err, "");  // not a terminal: no progress line
  EXPECT_EQ(polls, 3);
}

TEST_F(CiStatusBinary, GivesUpAtTheDeadlineWithoutUsage) {
  forge.on("GET", kRuns, [](const RecordedRequest&) { return runReply("running"); });
  auto r = status({"--interval", "10ms", "--timeout", "1.5s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string msg = "timed out after 1.5s waiting for run 5 (last status: running)";
  // Compared whole, so any usage text after the two copies of the message would fail it.
  EXPECT_EQ(r.err, "Error: " + msg + "\n" + msg + "\n");
}

}  // namespace
}  // namespace tolvex
