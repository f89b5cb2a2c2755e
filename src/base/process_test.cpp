/*
 * Runs real child processes through makeProcessRunner and checks what comes back in ProcessResult.
 * Each test builds a runner from baseEnv() or a changed copy of it, hands run() a ProcessSpec, and
 * asserts that the Result holds a value before reading fields from it. A script that exits
 * non-zero or dies by a signal still counts as a run that worked; an error is expected just where
 * the child cannot be started. The scripts need sh and the usual tools in /usr/bin or /bin.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

// A fixed environment keeps the results independent of the variables the tests are started with.
std::map<std::string, std::string> baseEnv() { return {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}; }

// One script for sh -c and the full result it must give. stdinData keeps nullopt apart from "":
// the first connects /dev/null, the second supplies input that is empty.
struct ShCase {
  std::string name;
  std::string script;
  std::optional<std::string> stdinData;
  int exitCode;
  int signal;
  std::string out, err;
};

TEST(ProcessTest, ShellScriptsReportOutputAndStatus) {
  // The last case offers 1 MiB to a child that exits without reading it, so a write to the closed
  // pipe must neither fail the run nor end the test process with SIGPIPE.
  const std::vector<ShCase> cases = {
      {"stdin to stdout", "tr a-z A-Z", "hello\n", 0, 0, "HELLO\n", ""},
      {"no stdin reads as empty", "cat; echo end", std::nullopt, 0, 0, "end\n", ""},
      {"empty stdin", "wc -c", "", 0, 0, "0\n", ""},
      {"stderr and exit code", "echo out; echo oops >&2; exit 3", std::nullopt, 3, 0, "out\n",
       "oops\n"},
      {"killed by a signal", "kill -9 $$", std::nullopt, -1, 9, "", ""},
      {"child ignores its input", "exit 0", std::string(1 << 20, 'z'), 0, 0, "", ""},
  };
  // One runner serves all cases, so a run must leave nothing behind that changes the next one.
  auto runner = makeProcessRunner(baseEnv());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner->run({.argv = {"sh", "-c", c.script}, .stdinData = c.stdinData});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->ok(), c.exitCode == 0 && c.signal == 0);
  }
}

TEST(ProcessTest, LargeInputAndOutputsOnBothStreamsDoNotDeadlock) {
  // Each stream far exceeds a pipe buffer, and stderr is written while stdin
  // is still being fed.
  std::string input(4 << 20, 'i');
  // The shell writes 3000000 bytes to stderr before cat reads any input. A runner that fed all of
  // stdin before draining stderr would wait for a child that is itself waiting.
  auto r = makeProcessRunner(baseEnv())->run(
      {.argv = {"sh", "-c", "head -c 3000000 /dev/zero >&2; cat; head -c 2000000 /dev/zero >&2"},
       .stdinData = input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 4 MiB strings.
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(r->err.size(), 5000000u);
}

TEST(ProcessTest, EnvironmentIsTheRunnersMapPlusExtras) {
  testing::TempDir bin;
  bin.write("fake-kubectl", "#!/bin/sh\necho \"kubectl $* [$MODE] [$BASE] [$HOME_SET]\"\n", 0755);
  std::map<std::string, std::string> env = baseEnv();
  env["PATH"] = bin.path() + ":/usr/bin:/bin";
  env["MODE"] = "base";
  env["BASE"] = "kept";
  auto runner = makeProcessRunner(env);
  // MODE is set in both places and the extra wins, BASE comes from the runner alone, and HOME_SET
  // from the extras alone.
  auto r = runner->run({.argv = {"fake-kubectl", "get", "pods"},
                        .extraEnv = {{"MODE", "override"}, {"HOME_SET", "x y"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "kubectl get pods [override] [kept] [x y]\n");
  // Not on the test process's own PATH, only on the runner's.
  EXPECT_FALSE(makeProcessRunner(baseEnv())->run({.argv = {"fake-kubectl"}}));
}

TEST(ProcessTest, WorkingDirectory) {
  testing::TempDir dir;
  auto runner = makeProcessRunner(baseEnv());
  auto r = runner->run({.argv = {"pwd"}, .cwd = dir.path()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, dir.path() + "\n");
  // pwd itself exists, so this error can come only from entering the directory.
  auto missing = runner->run({.argv = {"pwd"}, .cwd = dir.path() + "/nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + dir.path() + "/nope: no such file or directory");
}

TEST(ProcessTest, StartFailures) {
  testing::TempDir dir;
  std::string plain = dir.write("not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // A bare name is searched for on PATH, while one with a slash is looked up as a path, hence the
  // different messages.
  const std::vector<Case> cases = {
      {{"kubectl-surely-missing", "get"},
       "exec: \"kubectl-surely-missing\": executable file not found in $PATH"},
      {{dir.path() + "/nope"},
       "exec: \"" + dir.path() + "/nope\": stat " + dir.path() +
           "/nope: no such file or directory"},
      {{plain}, "exec: \"" + plain + "\": permission denied"},
      {{}, "exec: no command"},
  };
  auto runner = makeProcessRunner(baseEnv());
  for (const auto& c : cases) {
    auto r = runner->run({.argv = c.argv});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A non-executable file of the same name earlier on PATH is skipped.
  auto env = baseEnv();
  env["PATH"] = dir.path() + ":/usr/bin:/bin";
  dir.write("true", "", 0644);
  auto r = makeProcessRunner(env)->run({.argv = {"true"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok());
}

TEST(ProcessTest, TimeOutKillsTheChild) {
  auto runner = makeProcessRunner(baseEnv());
  auto start = std::chrono::steady_clock::now();
  // exec turns the shell into sleep, so the kill reaches the process holding the output pipe. A
  // separate sleep could keep that pipe open for the full 10 seconds.
  auto r = runner->run({.argv = {"sh", "-c", "echo started; exec sleep 10"},
                        .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  // The bound lies between the 200 ms limit and the 10 s sleep: loose enough for a slow machine,
  // yet it catches a runner that waits for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto quick = runner->run({.argv = {"true"}, .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timedOut);
  EXPECT_TRUE(quick->ok());
}

TEST(ProcessTest, UncapturedStreamsAreInherited) {
  // The child writes to our stdout/stderr; nothing is captured.
  auto r = makeProcessRunner(baseEnv())->run(
      {.argv = {"sh", "-c", "echo to-parent-stdout; echo to-parent-stderr >&2"},
       .captureStdout = false,
       .captureStderr = false});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

}  // namespace
}  // namespace tolvex
