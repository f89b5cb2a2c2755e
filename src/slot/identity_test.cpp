/*
 * Checks how a slot's name and port are derived from a path, from a host name and from a whole
 * Env. Three tests are tables run row by row; the fourth covers a host name that could not be
 * read. In the tables an empty expected name marks a row that must fail, and the loop then
 * compares the error text instead of name and port. The last table goes through currentSlotInfo,
 * so it also pins the order in which the sources are tried.
 */
#include "slot/identity.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::slot {
namespace {

// Shared by the path and host-name tables; in the latter, path holds the host name. The port of a
// row without a slot is never compared.
struct PathCase {
  std::string path;
  std::string name;  // empty: no slot
  std::int64_t port;
};

TEST(SlotInfoFromPath, Cases) {
  // Worktree ports follow N + 19998, so slot 3 expects 20001, and slot 1 expects 19999, the same
  // as the default port. The name keeps the directory's spelling: "tolvex-slot-03" stays as it is
  // although its number is read as 3.
  const PathCase cases[] = {
      {"/w/tolvex-slot-3/tools", "tolvex-slot-3", 20001},
      {"/w/tolvex-slot-1", "tolvex-slot-1", 19999},
      {"/w/tolvex-slot-2/", "tolvex-slot-2", 20000},
      {"/w/tolvex-slot-03", "tolvex-slot-03", 20001},
      {"/w/tolvex-slot-3-review", "tolvex-slot-3-review", 20001},
      {"/w/tolvex-slot-3-review/src/x", "tolvex-slot-3-review", 20001},
      {"/w/kube-slot-2", "kube-slot-2", 19999},
      {"/w/kube-slot-02/a", "kube-slot-02", 19999},
      // The deepest match wins.
      {"/w/tolvex-slot-2/sub/tolvex-slot-5/x", "tolvex-slot-5", 20003},
      {"/w/tolvex-slot-2/kube-slot-9", "kube-slot-9", 19999},
      // A slot-0 element does not match; the walk goes on upwards.
      {"/w/tolvex-slot-4/tolvex-slot-0", "tolvex-slot-4", 20002},
      {"/w/tolvex-slot-0", "", 0},
      {"/w/kube-slot-0", "", 0},
      {"/w/tolvex-slot-", "", 0},
      {"/w/tolvex-slot-x1", "", 0},
      {"/w/tolvex-slot--1", "", 0},
      {"/w/tolvex-slot-+1", "", 0},
      {"/w/Tolvex-Slot-1", "", 0},
      {"/w/my-tolvex-slot-1", "", 0},
      {"/", "", 0},
      {"", "", 0},
      {"relative/tolvex-slot-6/x", "tolvex-slot-6", 20004},
      {"tolvex-slot-7", "tolvex-slot-7", 20005},
      // Digits beyond int64 do not match; nor does a number whose port would overflow.
      {"/w/tolvex-slot-99999999999999999999", "", 0},
      {"/w/tolvex-slot-9223372036854775807", "", 0},
      {"/w/kube-slot-9223372036854775807", "kube-slot-9223372036854775807", 19999},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what tells which input failed.
    SCOPED_TRACE(c.path);
    auto info = slotInfoFromPath(c.path);
    if (c.name.empty()) {
      // An ASSERT, because the next check reads the error, which a successful result does not
      // have. It leaves the whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(info) << info->name;
      EXPECT_EQ(
          info.error().message(),
          "not inside a tolvex-slot-N or kube-slot-N worktree (current path: " + c.path + ")");
    } else {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->name, c.name);
      EXPECT_EQ(info->port, c.port);
    }
  }
}

TEST(SlotInfoFromHostnameStr, Cases) {
  // Unlike directories, host names give a rebuilt name, so "kube-slot-007" expects "kube-slot-7".
  // The row "kube-slot-0.kube-slot-3" shows that a rejected component does not end the search, and
  // "tolvex-slot-4" that the worktree prefix does not count in a host name.
  const PathCase cases[] = {
      {"kube-slot-7.agents.svc", "kube-slot-7", 19999},
      {"kube-slot-007", "kube-slot-7", 19999},
      {"kube-slot-1-0", "kube-slot-1", 19999},
      {"pod.kube-slot-12.cluster", "kube-slot-12", 19999},
      {"kube-slot-0.kube-slot-3", "kube-slot-3", 19999},
      {"kube-slot-0", "", 0},
      {"tolvex-slot-4", "", 0},
      {"my-kube-slot-4", "", 0},
      {"KUBE-SLOT-4", "", 0},
      {"kube-slot-99999999999999999999", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = slotInfoFromHostnameStr(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(info);
      // The quotes are written out here rather than made with text::quote, which pins the exact
      // text of the message.
      EXPECT_EQ(info.error().message(),
                "hostname \"" + c.path + "\" contains no kube-slot-N component");
    } else {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->name, c.name);
      EXPECT_EQ(info->port, c.port);
    }
  }
}

TEST(SlotInfoFromHostname, ReadFailureIsWrapped) {
  Env env;
  // The error alone decides the outcome: it is looked at before the host name is parsed.
  env.hostnameError = "uname failed";
  auto info = slotInfoFromHostname(env);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "reading hostname: uname failed");
}

// One environment and its expected outcome. In slotVar, nullopt leaves the variable out while ""
// sets it to an empty string; both must lead on to the host name.
struct EnvCase {
  const char* what;
  std::optional<std::string> slotVar;
  std::string hostname;
  std::string hostnameError;
  std::string cwd;
  std::string cwdError;
  std::string name;  // empty: error
  std::int64_t port;
  std::string error;
};

TEST(CurrentSlotInfo, SourcesInOrder) {
  // Several rows fill more than one source to show which wins. The first has a slot in all three
  // and expects the variable's; the last has an unreadable working directory that must not matter,
  // since the host name already gave a slot.
  const EnvCase cases[] = {
      {"variable taken verbatim, port fixed", "tolvex-slot-4", "kube-slot-1", "",
       "/w/tolvex-slot-2", "", "tolvex-slot-4", 19999, ""},
      {"any variable text", "agent smith", "", "", "/", "", "agent smith", 19999, ""},
      {"empty variable is unset", "", "", "", "/w/tolvex-slot-2", "", "tolvex-slot-2", 20000, ""},
      {"host name before path", std::nullopt, "kube-slot-1.pods", "", "/w/tolvex-slot-4/x", "",
       "kube-slot-1", 19999, ""},
      {"host name without slot falls through", std::nullopt, "workstation", "",
       "/w/tolvex-slot-4/x", "", "tolvex-slot-4", 20002, ""},
      {"kube-slot-0 host falls through", std::nullopt, "kube-slot-0", "", "/w/tolvex-slot-3", "",
       "tolvex-slot-3", 20001, ""},
      {"unreadable host name is not reported", std::nullopt, "", "no uname", "/w/kube-slot-2", "",
       "kube-slot-2", 19999, ""},
      {"nothing found", std::nullopt, "workstation", "", "/home/me/src", "", "", 0,
       "not inside a tolvex-slot-N or kube-slot-N worktree (current path: /home/me/src)"},
      {"unreadable working directory", std::nullopt, "workstation", "", "",
       "getcwd: no such file or directory", "", 0,
       "getting working directory: getcwd: no such file or directory"},
      {"unreadable working directory after a pod host name", std::nullopt, "kube-slot-5", "", "",
       "gone", "kube-slot-5", 19999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Env for each row, so a variable set by one row cannot carry over into the next.
    Env env;
    if (c.slotVar) env.vars["TOLVEX_SLOT"] = *c.slotVar;
    env.hostname = c.hostname;
    env.hostnameError = c.hostnameError;
    env.cwd = c.cwd;
    env.cwdError = c.cwdError;
    auto info = currentSlotInfo(env);
    if (c.name.empty()) {
      ASSERT_FALSE(info) << info->name;
      EXPECT_EQ(info.error().message(), c.error);
    } else {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->name, c.name);
      EXPECT_EQ(info->port, c.port);
    }
  }
}

}  // namespace
}  // namespace tolvex::slot
