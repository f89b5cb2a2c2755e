// `dispatcher status` against a fake dispatcher: the tables, --json and --jq,
// driven through the parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"  // TestEnv holds a ProcessRunner
#include "cli/command.hpp"
#include "dispatcher/commands.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::dispatcher {
namespace {

using tolvex::testing::FakeServer;
using tolvex::testing::Reply;
using tolvex::testing::TestEnv;

// A busy slot on a repository with a CJK name (two columns a character), a
// free one that still carries the zero time and is cordoned, a lost one that joined by itself;
// queued, a request whose
// intent holds a tab and a newline, and a chat request with no repository or issue.
const char* kSlots = R"({"queue_length":1,"slots":{
  "a":{"Config":{"Name":"a","URL":"http://a","MatrixRoomID":""},"status":"busy",
       "assigned_issue":7,"assigned_repo":"組織/倉庫","assigned_at":"2023-11-14T22:13:20Z",
       "opened_pr":12},
  "b":{"Config":{"Name":"b","URL":"http://b","MatrixRoomID":""},"status":"free",
       "assigned_at":"0001-01-01T00:00:00Z","cordoned":true},
  "c":{"Config":{"Name":"c","URL":"http://c","MatrixRoomID":""},"status":"free",
       "assigned_at":"0001-01-01T00:00:00Z","lost":true,"joined":true,
       "last_refresh":"2023-11-14T22:10:00Z"}}})";
// The \t and \n are JSON escapes inside a raw string, so the parser turns them into a real tab and
// newline. The second entry has an empty repo and no issue at all; both must show as blank in the
// table and as null in JSON.
const char* kQueue = R"([{"evt":{"event":"issue_comment","repo":"組織/倉庫","issue":9,
  "title":"Issue 9","user":"ann","comment":"/claude fix"},"intent":"fix\tthis\nnow"},
  {"evt":{"event":"matrix_message","repo":"","title":"Matrix message from @m:x","user":"@m:x",
  "comment":"/claude look","matrix_source":true},"intent":"look"}])";

// What one run of the command left behind: its exit code and the whole text of both streams.
struct Outcome {
  int rc;
  std::string out, err;
};

// Runs the full command line `dispatcher status --dispatcher <url>` plus `args`, so that option
// parsing and error printing are tested too. Each call has its own TestEnv, so no output carries
// over from an earlier run.
Outcome runStatusCommand(const std::string& url, const std::vector<std::string>& args) {
  TestEnv e;
  cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
  root.add(makeDispatcherCommand(e.env));
  std::vector<std::string> full = {"dispatcher", "status", "--dispatcher", url};
  full.insert(full.end(), args.begin(), args.end());
  int rc = cli::execute(root, full, e.out, e.err);
  return {rc, e.stdout_(), e.stderr_()};
}

// Scripts one reply for each of the two requests a successful run makes. Cases that must stop
// before the network leave this out.
void scriptStatus(FakeServer& server) {
  server.expect("GET", "/slots", Reply{200, kSlots});
  server.expect("GET", "/queue", Reply{200, kQueue});
}

// Columns line up by terminal width, and a control character in a cell
// shows as a space so that the row stays one line.
TEST(DispatcherStatus, TablesLineUpByDisplayWidth) {
  FakeServer server;
  scriptStatus(server);
  // The added slash checks that the command strips it: the scripted paths are "/slots" and
  // "/queue", not "//slots".
  Outcome r = runStatusCommand(server.url() + "/", {});
  ASSERT_EQ(r.rc, 0) << r.err;
  // 組織/倉庫 is five characters but nine columns (four of two, one of one), so REPO is padded to nine
  // plus the gap of two. Slot b shows no time, since it is not busy, and its line ends at its last
  // text. Slot c has blank cells up to column 73 (6+16+11+7+22+11), where the join time starts.
  EXPECT_EQ(
      r.out,
      "SLOT  STATUS          REPO       ISSUE  ASSIGNED AT           OPENED PR  JOIN REFRESHED\n"
      "a     busy            組織/倉庫  7      2023-11-14T22:13:20Z  12\n"
      "b     free, cordoned\n"
      "c     lost                                                               "
      "2023-11-14T22:10:00Z\n"
      "\n"
      "QUEUE (2 waiting)\n"
      "#  REPO       ISSUE  USER  INTENT\n"
      "1  組織/倉庫  9      ann   fix this now\n"
      "2                    @m:x  look\n");
  EXPECT_EQ(r.err, "");
}

// Runs each case through the parser and compares the output. The JSON keeps the intent's tab and
// newline, which the table turns into spaces, and it shows absent numbers as null. The failing and
// the bare --json cases also prove that the field names are checked before anything is sent.
TEST(DispatcherStatus, Json) {
  // One command line with its expected result. The name is shown when the case fails.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool requests;  // whether /slots and /queue are asked
    // The complete stdout; the list of fields for a bare --json goes here too, not to stderr.
    std::string out;
    std::string err;  // stderr prefix when it fails
  };
  const std::vector<Case> cases = {
      {"one object; left-out members null, numbers as numbers, text unchanged",
       {"--json", "slots,queue"},
       true,
       "{\n"
       "  \"slots\": [\n"
       "    {\n"
       "      \"name\": \"a\",\n"
       "      \"status\": \"busy\",\n"
       "      \"repo\": \"組織/倉庫\",\n"
       "      \"issue\": 7,\n"
       "      \"assignedAt\": \"2023-11-14T22:13:20Z\",\n"
       "      \"openedPr\": 12,\n"
       "      \"cordoned\": false,\n"
       "      \"joined\": false,\n"
       "      \"lastRefresh\": null\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"b\",\n"
       "      \"status\": \"free\",\n"
       "      \"repo\": null,\n"
       "      \"issue\": null,\n"
       "      \"assignedAt\": null,\n"
       "      \"openedPr\": null,\n"
       "      \"cordoned\": true,\n"
       "      \"joined\": false,\n"
       "      \"lastRefresh\": null\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"c\",\n"
       "      \"status\": \"lost\",\n"
       "      \"repo\": null,\n"
       "      \"issue\": null,\n"
       "      \"assignedAt\": null,\n"
       "      \"openedPr\": null,\n"
       "      \"cordoned\": false,\n"
       "      \"joined\": true,\n"
       "      \"lastRefresh\": \"2023-11-14T22:10:00Z\"\n"
       "    }\n"
       "  ],\n"
       "  \"queue\": [\n"
       "    {\n"
       "      \"position\": 1,\n"
       "      \"repo\": \"組織/倉庫\",\n"
       "      \"issue\": 9,\n"
       "      \"user\": \"ann\",\n"
       "      \"intent\": \"fix\\tthis\\nnow\"\n"
       "    },\n"
       "    {\n"
       "      \"position\": 2,\n"
       "      \"repo\": null,\n"
       "      \"issue\": null,\n"
       "      \"user\": \"@m:x\",\n"
       "      \"intent\": \"look\"\n"
       "    }\n"
       "  ]\n"
       "}\n",
       ""},
      {"keys in the order asked",
       {"--json", "queue,slots", "--jq", "keys_unsorted"},
       true,
       "[\"queue\",\"slots\"]\n",
       ""},
      {"jq select, strings bare",
       {"--json", "slots", "-q", ".slots[] | select(.status == \"busy\") | .name"},
       true,
       "a\n",
       ""},
      {"jq number", {"--json", "queue", "-q", ".queue[].issue"}, true, "9\nnull\n", ""},
      {"bare --json",
       {"--json"},
       false,
       "Specify one or more comma-separated fields for `--json`:\n  slots\n  queue\n",
       ""},
      {"unknown field",
       {"--json", "slots,workers"},
       false,
       "",
       "Error: Unknown JSON field: \"workers\"\nAvailable fields:\n  slots\n  queue\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the request count below belongs to this case alone.
    FakeServer server;  // unscripted requests fail the test
    if (c.requests) scriptStatus(server);
    Outcome r = runStatusCommand(server.url(), c.args);
    testing::expectCommandOutcome(r.rc, r.out, r.err, c.out, c.err);
    // Exactly two when the data is needed, even if one field was asked for: the command fetches
    // both replies whatever the selection.
    EXPECT_EQ(server.requests().size(), c.requests ? 2u : 0u);
  }
}

// A refused connection must give exit code 1 and the command's own message, in table and in JSON
// form alike.
TEST(DispatcherStatus, NothingListening) {
  // Declared outside the block so that the address outlives the server. The server picks a port
  // and is destroyed at the end of the block, which leaves an address where nothing listens.
  std::string dead;
  {
    FakeServer gone;
    dead = gone.url();
  }
  // An empty list asks for the tables. Both forms fetch before they print, so both must fail the
  // same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--json", "slots"}}) {
    Outcome r = runStatusCommand(dead, args);
    EXPECT_EQ(r.rc, 1);
    // Nothing may reach stdout on failure, or a script reading the JSON would get part of an
    // answer.
    EXPECT_EQ(r.out, "");
    // Compares the prefix alone, because the cause after it comes from the HTTP client and may
    // differ between systems.
    EXPECT_TRUE(r.err.starts_with("Error: cannot reach the dispatcher: ")) << r.err;
  }
}

}  // namespace
}  // namespace tolvex::dispatcher
