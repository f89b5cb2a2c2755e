/*
 * Checks variable lookup, the Env built from the running process, and the fakes that tests use in
 * its place. The real Env is compared with what getenv and getcwd report, so that test needs PATH
 * to be set.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

TEST(EnvTest, GetDistinguishesUnsetFromEmpty) {
  Env env;
  env.vars = {{"EMPTY", ""}, {"SET", "v"}};
  EXPECT_EQ(env.get("SET"), "v");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("UNSET"), std::nullopt);
  EXPECT_EQ(env.getOr("UNSET", "def"), "def");
  EXPECT_EQ(env.getOr("EMPTY", "def"), "");
}

TEST(EnvTest, RealLocalEnvReflectsTheProcess) {
  Env& env = realLocalEnv();
  EXPECT_EQ(&env, &realLocalEnv());
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(env.getOr("PATH"), std::getenv("PATH"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(env.cwd, cwd);
  EXPECT_FALSE(env.home.empty());
  EXPECT_FALSE(env.hostname.empty());
  ASSERT_NE(env.processes, nullptr);
  ASSERT_NE(env.clock, nullptr);
  // Without further arguments, sh -c sets $0 to the name the shell was started under, so the
  // output shows argv[0] passed through unchanged.
  auto r = env.processes->run({.argv = {"sh", "-c", "echo $0"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "sh\n");
}

TEST(EnvTest, FakeClockAdvancesWithoutSleeping) {
  testing::FakeClock clock;
  auto wall = clock.now();
  auto mono = clock.monotonic();
  auto started = std::chrono::steady_clock::now();
  clock.sleepFor(std::chrono::hours(12));
  // Real time is measured here: twelve fake hours must pass in under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(clock.now() - wall, std::chrono::hours(12));
  EXPECT_EQ(clock.monotonic() - mono, std::chrono::hours(12));
}

TEST(EnvTest, TestEnvChildrenSeeVarsSetLater) {
  testing::TestEnv t;
  // This variable and the PATH entry below are set after t is built, yet the child must see both.
  t.setVar("SLOT_NOTE", "late");
  testing::TempDir bin;
  bin.write("tool", "#!/bin/sh\necho \"tool $SLOT_NOTE $HOME\"\n", 0755);
  t.prependPath(bin.path());
  auto r = t.env.processes->run({.argv = {"tool"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "tool late " + t.home.path() + "\n");
}

}  // namespace
}  // namespace tolvex
