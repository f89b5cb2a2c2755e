// `logs --json`: one compact object per line, driven through the parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"  // TestEnv holds a ProcessRunner
#include "cli/command.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "search/commands.hpp"

namespace tolvex::search {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::ScopedTz;
using testing::TestEnv;

const std::string kPath = "/loki/api/v1/query_range";

// Two streams whose lines interleave in time; the second has no pod or
// container label, so its lines carry no prefix.
const std::string kStreams = R"({"status":"success","data":{"resultType":"streams","result":[
  {"stream":{"pod":"kube-slot-1-0","container":"agent"},
   "values":[["1700000000123456789","error: disk\n"],["1700000002000000000","ok"]]},
  {"stream":{"app":"x"},"values":[["1700000001000000000","bare error"]]}]}})";

// Each case runs the real command through cli::execute against its own fake server, so flag
// parsing, the request, the merge, the filter and the printing are covered together.
TEST(LogsJson, Output) {
  // Times are UTC whatever the local zone.
  ScopedTz tz("TST-5:30");
  // The reply also encodes an expectation: a null one says that the command must stop before it
  // contacts Loki.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "logs -n agents --loki-url URL"
    const char* reply;              // nullptr: no request may be made
    std::string out;
    std::string err;  // stderr prefix when it fails
  };
  // Both streams of kStreams are merged first, so "bare error" at second 21 lands between the two
  // agent lines at 20 and 22. A time printed in the local zone would read 03:43:20 on the next day
  // instead of 22:13:20Z. In the case with ^\[kube the pattern can match only the prefix, yet the
  // printed line field lacks it, which shows that the filter sees the text form.
  const std::vector<Case> cases = {
      {"all fields, one object per line, line without its prefix",
       {"--json", "time,pod,container,line"},
       kStreams.c_str(),
       R"({"time":"2023-11-14T22:13:20.123456789Z","pod":"kube-slot-1-0","container":"agent","line":"error: disk"})"
       "\n"
       R"({"time":"2023-11-14T22:13:21Z","pod":"","container":"","line":"bare error"})"
       "\n"
       R"({"time":"2023-11-14T22:13:22Z","pod":"kube-slot-1-0","container":"agent","line":"ok"})"
       "\n",
       ""},
      {"fields in the order asked",
       {"--json", "line,pod"},
       kStreams.c_str(),
       R"({"line":"error: disk","pod":"kube-slot-1-0"})"
       "\n"
       R"({"line":"bare error","pod":""})"
       "\n"
       R"({"line":"ok","pod":"kube-slot-1-0"})"
       "\n",
       ""},
      {"grep still applies",
       {"--grep", "error", "--json", "line"},
       kStreams.c_str(),
       R"({"line":"error: disk"})"
       "\n"
       R"({"line":"bare error"})"
       "\n",
       ""},
      {"grep tests the prefixed line",
       {"--grep", "^\\[kube", "--json", "line"},
       kStreams.c_str(),
       R"({"line":"error: disk"})"
       "\n"
       R"({"line":"ok"})"
       "\n",
       ""},
      {"jq on each line, strings bare",
       {"--json", "line", "--jq", ".line"},
       kStreams.c_str(),
       "error: disk\nbare error\nok\n",
       ""},
      {"jq select drops lines",
       {"--json", "time,pod", "-q", "select(.pod == \"\") | .time"},
       kStreams.c_str(),
       "2023-11-14T22:13:21Z\n",
       ""},
      {"no lines print nothing",
       {"--json", "line"},
       R"({"status":"success","data":{"resultType":"streams","result":[]}})",
       "",
       ""},
      {"bare --json",
       {"--json"},
       nullptr,
       "Specify one or more comma-separated fields for `--json`:\n"
       "  time\n  pod\n  container\n  line\n",
       ""},
      {"unknown field",
       {"--json", "time,message"},
       nullptr,
       "",
       "Error: Unknown JSON field: \"message\"\nAvailable fields:\n  time\n"},
      {"bad jq",
       {"--json", "line", "--jq", "select("},
       nullptr,
       "",
       "Error: jq: error: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that the request count at the end covers this case alone.
    FakeServer server;  // unscripted requests fail the test
    if (c.reply) server.expect("GET", kPath, Reply{200, c.reply});
    TestEnv e;
    // A root command is needed because the arguments start with the subcommand name, logs.
    cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
    root.add(makeLogsCommand(e.env));
    std::vector<std::string> args = {"logs", "-n", "agents", "--loki-url", server.url()};
    // The case's own flags follow the shared ones, so the namespace label is set in each case and
    // a failure can't come from a missing label.
    args.insert(args.end(), c.args.begin(), c.args.end());
    int rc = cli::execute(root, args, e.out, e.err);
    testing::expectCommandOutcome(rc, e.stdout_(), e.stderr_(), c.out, c.err);
    // Field names and the jq program must be checked before the query: the bare --json, unknown
    // field and bad jq cases expect zero requests.
    EXPECT_EQ(server.requests().size(), c.reply ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tolvex::search
