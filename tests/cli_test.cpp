// The built binary: exit status, the standard-error layout of failures, help,
// aliases, slot identity and shell completion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/test_env.hpp"
#include "fakes/tolvex_loop.hpp"

namespace tolvex {
namespace {

using testing::RunOptions;
using testing::runTolvex;

// Lists TOLVEX_SLOT as a variable to unset, so a slot name set in the shell that runs the tests
// does not leak into the child. A case that needs the variable has to clear this list first, as
// SlotInfo does.
RunOptions plain() {
  RunOptions o;
  o.unset = {"TOLVEX_SLOT"};
  return o;
}

TEST(Cli, VersionFromBothSpellings) {
  auto a = runTolvex({"version"}, plain());
  auto b = runTolvex({"--version"}, plain());
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(b.exitCode, 0);
  // The whole output is compared, so the line checks below need to look at one spelling only.
  EXPECT_EQ(a.out, b.out);
  auto lines = text::split(a.out, "\n");
  ASSERT_EQ(lines.size(), 5u) << a.out;  // four lines and the final newline
  EXPECT_TRUE(lines[0].starts_with("tolvex ")) << a.out;
  // "tolvex " is 7 characters long, so a greater size means that some version text follows the
  // prefix.
  EXPECT_GT(lines[0].size(), 7u);
  EXPECT_TRUE(lines[1].starts_with("commit: "));
  EXPECT_TRUE(lines[2].starts_with("built: 20"));
  EXPECT_TRUE(lines[3].starts_with("compiler: "));
  EXPECT_EQ(runTolvex({"version", "extra"}, plain()).exitCode, 1);
}

// What an operator gives a slot: its token, derived from the service token
// found as the services find it, one line; nothing without a service token.
TEST(Cli, ServiceTokenSlotPrintsTheSlotsToken) {
  const std::string service = testing::TolvexLoop::serviceToken();
  const std::string want = testing::TolvexLoop::slotToken("kube-slot-0") + "\n";
  // 64 characters of token and the newline. Stopping here keeps a helper that yields a token of
  // another length from turning up as a mismatch in the cases below.
  ASSERT_EQ(want.size(), 65u);
  RunOptions byEnv = plain();
  byEnv.env["TOLVEX_SERVICE_TOKEN"] = service;
  // Both places in the environment that could supply a service token are removed: the variable
  // itself and the directory in which systemd hands credentials to a service.
  RunOptions none = plain();
  none.unset.push_back("TOLVEX_SERVICE_TOKEN");
  none.unset.push_back("CREDENTIALS_DIRECTORY");
  struct Case {
    std::vector<std::string> args;
    RunOptions options;
    int exit;
    std::string out, err;
  };
  // The second row pairs the flag with an environment that has no token, which shows the flag is
  // enough alone. The last row does have a service token, so its failure can come only from the
  // empty slot name.
  const Case cases[] = {
      {{"service-token", "slot", "kube-slot-0"}, byEnv, 0, want, ""},
      {{"service-token", "slot", "kube-slot-0", "--service-token", service}, none, 0, want, ""},
      {{"service-token", "slot", "kube-slot-0"}, none, 1, "",
       "no service token is set (--service-token or TOLVEX_SERVICE_TOKEN or credential "
       "service-token)"},
      {{"service-token", "slot", ""}, byEnv, 1, "", "the slot name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.args, " "));
    auto r = runTolvex(c.args, c.options);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The error is matched as a substring. For the rows that expect success the needle is empty
    // and is found at position 0, so those rows do not check standard error at all.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(Cli, NoArgumentsPrintsRootHelpSorted) {
  auto r = runTolvex({}, plain());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(
      r.out.starts_with("HVLT tolvex monorepo toolkit\n\nUsage:\n  tolvex [command]\n\n"
                        "Available Commands:\n"))
      << r.out;
  // The heading and its newline are 20 characters, so start lands on the first command row. The
  // list runs up to the next blank line.
  auto start = r.out.find("Available Commands:\n") + 20;
  auto end = r.out.find("\n\n", start);
  std::vector<std::string> names;
  // Only the first word of each row is kept, which leaves the descriptions free to change. A row
  // without words would make at(0) throw.
  for (const auto& line : text::split(r.out.substr(start, end - start), "\n"))
    names.push_back(text::fields(line).at(0));
  // Compared in order and in full: a new top-level command has to be added here at its sorted
  // place, or the test fails.
  const std::vector<std::string> want = {
      "agent",       "ci",    "codesearch", "comment", "completion", "dispatcher",  "forgejo",
      "help",        "issue", "keycloak",   "logs",    "matrix",     "matrix-read", "matrix-rooms",
      "matrix-send", "pr",    "relay",      "search",  "service-token", "version"};
  EXPECT_EQ(names, want);
  EXPECT_TRUE(
      r.out.ends_with("\nUse \"tolvex [command] --help\" for more information about a command.\n"));
}

// A failed command: "Error: " + message, the usage text and a blank line, then
// the message alone.
TEST(Cli, FailuresPrintErrorUsageAndMessage) {
  // An empty useLine means that only the "Usage:" heading is checked and not the line below it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string useLine;
  };
  // Commands that take no arguments, such as matrix-rooms, report a surplus word as an unknown
  // command, while the others report the count they accept. The "--bogus" row leaves useLine empty
  // because the usage line of agent, a group, ends in "[command]" and not in "[flags]".
  const Case cases[] = {
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0", "tolvex agent opened-pr <pr>"},
      {{"comment", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3",
       "tolvex comment [repo] <issue>"},
      {{"issue", "view"},
       "accepts between 1 and 2 arg(s), received 0",
       "tolvex issue view [repo] <issue>"},
      {{"matrix-rooms", "extra"},
       "unknown command \"extra\" for \"tolvex matrix-rooms\"",
       "tolvex matrix-rooms"},
      {{"codesearch", "repos", "x"},
       "unknown command \"x\" for \"tolvex codesearch repos\"",
       "tolvex codesearch repos"},
      {{"codesearch", "search"},
       "accepts 1 arg(s), received 0",
       "tolvex codesearch search <query>"},
      {{"search", "a", "b"}, "accepts 1 arg(s), received 2", "tolvex search <query>"},
      {{"ci", "workflow", "run"},
       "accepts 1 arg(s), received 0",
       "tolvex ci workflow run <workflow-file>"},
      {{"forgejo", "mirror-repo"},
       "accepts 1 arg(s), received 0",
       "tolvex forgejo mirror-repo <remote-url>"},
      {{"matrix-send"}, "accepts 1 arg(s), received 0", "tolvex matrix-send <room-id>"},
      {{"matrix-read", "a", "b"}, "accepts 1 arg(s), received 2", "tolvex matrix-read <room-id>"},
      {{"pr", "view"}, "accepts 1 arg(s), received 0", "tolvex pr view <number>"},
      {{"pr", "merge", "1", "2"}, "accepts 1 arg(s), received 2", "tolvex pr merge <number>"},
      {{"pr", "close"}, "accepts 1 arg(s), received 0", "tolvex pr close <number>"},
      {{"pr", "create"}, "required flag(s) \"title\" not set", "tolvex pr create"},
      {{"agent", "--bogus"}, "unknown flag: --bogus", ""},
      {{"agent", "slot-info", "-z"}, "unknown shorthand flag: 'z' in -z", "tolvex agent slot-info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.args, " "));
    auto r = runTolvex(c.args, plain());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // For "pr close" this builds "Error: accepts 1 arg(s), received 0", then "Usage:", then "
    // tolvex pr close <number> [flags]", each on its own line. Only the start and the end of
    // standard error are matched, so the flag list between them may change freely.
    std::string head = "Error: " + c.message + "\nUsage:\n";
    if (!c.useLine.empty()) head += "  " + c.useLine + " [flags]\n";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
  }
}

// Unlike the commands in the table above, ci status leaves out the usage text, so standard error
// is just the message with and without its prefix and can be compared whole.
TEST(Cli, CiStatusFailsWithoutUsage) {
  // The first element spells out its type because the nested braces after it give the compiler
  // nothing to deduce the list's element type from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ci", "status", "1", "2"}, {"ci", "status"}}) {
    auto r = runTolvex(args, plain());
    // The two command words are not arguments: four words give "received 2", and two words give
    // "received 0".
    std::string message = "accepts 1 arg(s), received " + std::to_string(args.size() - 2);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: " + message + "\n" + message + "\n");
  }
}

TEST(Cli, UnknownFirstLevelWord) {
  struct Case {
    std::string word;
    std::string suggestions;
  };
  // The rows cover swapped letters, a prefix shared by four commands, a difference in case only,
  // and a word close to nothing, which gets no suggestion block.
  const Case cases[] = {
      {"agnet", "\n\nDid you mean this?\n\tagent\n"},
      {"matri", "\n\nDid you mean this?\n\tmatrix\n\tmatrix-read\n\tmatrix-rooms\n\tmatrix-send\n"},
      {"Agent", "\n\nDid you mean this?\n\tagent\n"},
      {"frobnicate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto r = runTolvex({c.word}, plain());
    // The suggestions belong to the message itself, so they appear in both copies of it on
    // standard error. The hint to run --help stands between the copies, where other failures print
    // the usage text.
    std::string message = "unknown command \"" + c.word + "\" for \"tolvex\"" + c.suggestions;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + message + "\nRun 'tolvex --help' for usage.\n" + message + "\n");
  }
}

TEST(Cli, GroupsPrintTheirHelp) {
  // This output is the reference for the three other ways of asking below, hence the fatal check
  // on its status.
  auto help = runTolvex({"agent", "--help"}, plain());
  ASSERT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n"
      "  tolvex agent [command]\n"))
      << help.out;
  // An unknown verb inside a group prints the group's help and exits with 0, whereas an unknown
  // first-level word exits with 1. A script therefore cannot detect a mistyped verb of agent by
  // the exit status.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agent"}, {"agent", "no-such-verb"}, {"help", "agent"}}) {
    SCOPED_TRACE(text::join(args, " "));
    auto r = runTolvex(args, plain());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, help.out);
  }
}

TEST(Cli, ListAliases) {
  for (const std::string group : {"issue", "pr"}) {
    SCOPED_TRACE(group);
    auto byName = runTolvex({group, "list", "--help"}, plain());
    auto byAlias = runTolvex({group, "ls", "--help"}, plain());
    EXPECT_EQ(byName.exitCode, 0);
    EXPECT_EQ(byAlias.out, byName.out);
    // The alias line is looked for in the help reached by the full name. Since both outputs were
    // just compared, it holds for the alias as well.
    EXPECT_NE(byName.out.find("\nAliases:\n  list, ls\n"), std::string::npos) << byName.out;
  }
}

TEST(Cli, CiChildrenAttachUnderCi) {
  auto r = runTolvex({"ci", "--help"}, plain());
  EXPECT_EQ(r.exitCode, 0);
  // The newline, the two-space indent and the trailing space tie each match to a command row, so
  // the same word inside a description does not count.
  for (const char* line : {"\n  logs ", "\n  status ", "\n  workflow "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // The root must not list the children of ci. "logs" is left out of these checks because the root
  // has a command of that name too.
  auto root = runTolvex({"--help"}, plain());
  EXPECT_EQ(root.out.find("\n  status "), std::string::npos);
  EXPECT_EQ(root.out.find("\n  workflow "), std::string::npos);
}

TEST(Cli, SlotInfo) {
  testing::TempDir dir;
  // The run starts in a subdirectory of the slot's worktree, so the name has to be found in a
  // parent part of the path and not in its last component.
  std::string slot = dir.mkdir("tolvex-slot-2/src");
  std::string elsewhere = dir.mkdir("plain");

  RunOptions inSlot = plain();
  inSlot.cwd = slot;
  // An extra positional argument is accepted and ignored.
  auto r = runTolvex({"agent", "slot-info", "extra"}, inSlot);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot=tolvex-slot-2\nport=20000\n");

  // The working directory is still inside tolvex-slot-2, so the result shows that TOLVEX_SLOT
  // takes precedence over the path, for the port as well as for the name.
  RunOptions named = inSlot;
  // plain() lists TOLVEX_SLOT for removal. Without clearing that list the same variable would be
  // both unset and set for one run.
  named.unset.clear();
  named.env["TOLVEX_SLOT"] = "tolvex-slot-4";
  r = runTolvex({"agent", "slot-info"}, named);
  EXPECT_EQ(r.out, "slot=tolvex-slot-4\nport=19999\n");

  RunOptions outside = plain();
  outside.cwd = elsewhere;
  r = runTolvex({"agent", "slot-info"}, outside);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The temp directory may be reached through a symbolic link; match the message loosely.
  EXPECT_TRUE(
      r.err.starts_with("Error: not inside a tolvex-slot-N or kube-slot-N worktree "
                        "(current path: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("/plain)\n")) << r.err;

  auto help = runTolvex({"agent", "slot-info", "--help"}, plain());
  EXPECT_TRUE(help.out.starts_with(
      "Derives the slot name and wakeup listener port from the current working\n"))
      << help.out;
  // The last example line and the usage are matched as one string, which fixes their order and the
  // blank line between them.
  EXPECT_NE(help.out.find("  tolvex agent wakeup --all &\n\nUsage:\n"
                          "  tolvex agent slot-info [flags]\n"),
            std::string::npos)
      << help.out;
}

// The bash script, sourced into a real bash, completes command words.
TEST(Cli, BashCompletionCompletes) {
  // The script comes from the binary under test, so the completion words checked here are the ones
  // this build offers.
  auto script = runTolvex({"completion", "bash"}, plain());
  ASSERT_EQ(script.exitCode, 0);
  testing::TempDir dir;
  std::string file = dir.write("tolvex.bash", script.out);
  std::string bin = testing::tolvexBinary();
  struct Case {
    std::string words;  // COMP_WORDS after the program
    std::string want;   // COMPREPLY, one per line
  };
  // The words are pasted into a bash array literal and follow shell quoting: '' stands for an
  // empty last word, which brings up every choice at that position.
  const Case cases[] = {
      {"ag", "agent\n"},
      {"agent s", "slot-info\n"},
      {"matrix-r", "matrix-read\nmatrix-rooms\n"},
      {"pr create --ti", "--title\n"},
      {"completion ''", "bash\nfish\npowershell\nzsh\n"},
  };
  // The runner is given nothing but a fixed PATH, so the outcome does not hang on the environment
  // of whoever runs the tests.
  auto runner = makeProcessRunner({{"PATH", "/usr/bin:/bin"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Does by hand what bash does on a Tab key: fills COMP_WORDS, puts the cursor on the last word
    // and calls the completion function. For "agent s" the array holds three words with the
    // program at index 0, so COMP_CWORD is 2. Printing one reply per line makes both the content
    // and the order of COMPREPLY comparable.
    std::string program = "source '" + file + "'; COMP_WORDS=('" + bin + "' " + c.words +
                          "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); "
                          "__tolvex_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ProcessSpec proc;
    proc.argv = {"bash", "-c", program};
    // Bounds a script that hangs, for example one waiting for input.
    proc.timeout = std::chrono::milliseconds(30000);
    auto r = runner->run(proc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, c.want) << r->err;
  }
}

}  // namespace
}  // namespace tolvex
