// `agent slot-info`, its lines and its --json and --jq, driven through the parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/commands.hpp"
#include "base/env.hpp"
#include "cli/command.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::agent {
namespace {

// Each case builds its own command tree and runs it through cli::execute, so flag parsing, field
// checks, slot lookup and printing are covered together. Ports follow 19998 + N: slot 2 gives
// 20000 and slot 3 gives 20001, which is why `select(.port < 20001)` keeps the first and drops the
// second, printing nothing and reporting no error.
TEST(SlotInfoJson, Output) {
  struct Case {
    const char* name;
    // The slot may be named by a parent directory: /w/tolvex-slot-2/src is still slot 2.
    std::string cwd;
    std::vector<std::string> args;  // after "agent slot-info"
    std::string out;
    std::string err;  // stderr prefix when it fails
  };
  const std::vector<Case> cases = {
      {"one object, port a number",
       "/w/tolvex-slot-2/src",
       {"--json", "slot,port"},
       "{\n  \"slot\": \"tolvex-slot-2\",\n  \"port\": 20000\n}\n",
       ""},
      {"fields in the order asked",
       "/w/tolvex-slot-2",
       {"--json", "port,slot"},
       "{\n  \"port\": 20000,\n  \"slot\": \"tolvex-slot-2\"\n}\n",
       ""},
      {"jq string bare",
       "/w/tolvex-slot-2",
       {"--json", "slot", "--jq", ".slot"},
       "tolvex-slot-2\n",
       ""},
      {"jq number", "/w/tolvex-slot-2", {"--json", "port", "-q", ".port + 1"}, "20001\n", ""},
      {"jq select keeps",
       "/w/tolvex-slot-2",
       {"--json", "slot,port", "-q", "select(.port < 20001)"},
       "{\"slot\":\"tolvex-slot-2\",\"port\":20000}\n",
       ""},
      {"jq select drops",
       "/w/tolvex-slot-3",
       {"--json", "slot,port", "-q", "select(.port < 20001)"},
       "",
       ""},
      {"bare --json",
       "/w/tolvex-slot-2",
       {"--json"},
       "Specify one or more comma-separated fields for `--json`:\n  slot\n  port\n",
       ""},
      // The fields are checked before the slot is looked for.
      {"unknown field outside a slot",
       "/w/elsewhere",
       {"--json", "slot,name"},
       "",
       "Error: Unknown JSON field: \"name\"\nAvailable fields:\n  slot\n  port\n"},
      {"no slot",
       "/w/elsewhere",
       {"--json", "slot"},
       "",
       "Error: not inside a tolvex-slot-N or kube-slot-N worktree (current path: /w/elsewhere)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh streams for each case, so no output carries over to the next.
    testing::TestEnv t;
    t.env.hostname = "workstation";
    t.env.cwd = c.cwd;
    cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
    root.add(makeAgentCommand(t.env));
    std::vector<std::string> args = {"agent", "slot-info"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int rc = cli::execute(root, args, t.out, t.err);
    testing::expectCommandOutcome(rc, t.stdout_(), t.stderr_(), c.out, c.err);
  }
}

TEST(SlotInfoCommand, PrintsTwoLinesOrFails) {
  testing::TestEnv t;
  t.env.hostname = "workstation";
  t.env.cwd = "/w/tolvex-slot-2/src";
  cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
  root.add(makeAgentCommand(t.env));
  // Stray arguments are accepted, since the command takes anyArgs.
  EXPECT_EQ(cli::execute(root, {"agent", "slot-info", "ignored"}, t.out, t.err), 0);
  EXPECT_EQ(t.stdout_(), "slot=tolvex-slot-2\nport=20000\n");
  EXPECT_EQ(t.stderr_(), "");

  // Standard output is emptied because both runs share one TestEnv; standard error was just shown
  // to be empty. The directory can change under the built command because it reads env when run.
  t.out.str("");
  t.env.cwd = "/w/elsewhere";
  EXPECT_EQ(cli::execute(root, {"agent", "slot-info"}, t.out, t.err), 1);
  EXPECT_EQ(t.stdout_(), "");
  const std::string message =
      "not inside a tolvex-slot-N or kube-slot-N worktree (current path: /w/elsewhere)";
  // The message comes twice, before and after the usage text, since this command leaves usage
  // printing on. Only the two ends are compared, so changes to the usage text don't break the
  // test.
  EXPECT_TRUE(t.stderr_().starts_with("Error: " + message + "\nUsage:\n")) << t.stderr_();
  EXPECT_TRUE(t.stderr_().ends_with("\n\n" + message + "\n")) << t.stderr_();
}

}  // namespace
}  // namespace tolvex::agent
