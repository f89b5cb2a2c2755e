// What `make install` puts beside the binary, checked with the tools that
// read it: a man page for every command, read by groff, the completion
// scripts, read by their shells, and the binary's hardening, read by readelf.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/child_process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

using testing::RunOptions;
using testing::runTolvex;

RunOptions plain() {
  RunOptions o;
  o.unset = {"TOLVEX_SLOT"};
  return o;
}

// Page names ("tolvex-ci-status") of every command the tree offers, found
// the way a shell finds them: by asking the binary for sub-commands.
void walk(const std::vector<std::string>& path, std::set<std::string>& out) {
  out.insert(text::join(path, "-"));
  std::vector<std::string> args = {"__completeNoDesc"};
  args.insert(args.end(), path.begin() + 1, path.end());
  args.push_back("");
  auto r = runTolvex(args, plain());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& line : text::split(r.out, "\n")) {
    if (line.empty() || line.starts_with(":")) continue;
    if (path.size() == 1 && line == "help") continue;  // help's topics are the other pages
    std::vector<std::string> child = path;
    child.push_back(line);
    walk(child, out);
  }
}

std::unique_ptr<ProcessRunner> tools(const std::string& home) {
  return makeProcessRunner({{"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"LC_ALL", "C.UTF-8"}});
}

TEST(InstallFiles, EveryCommandHasAManPageThatRendersCleanly) {
  testing::TempDir tmp;
  std::string dir = tmp.path() + "/man1";
  auto gen = runTolvex({"__man", dir}, plain());
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  EXPECT_EQ(gen.out, "");

  std::set<std::string> want;
  walk({"tolvex"}, want);
  ASSERT_TRUE(want.contains("tolvex-ci-status")) << "the walk found too little";
  std::set<std::string> have;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".1")) << name;
    have.insert(name.substr(0, name.size() - 2));
  }
  EXPECT_EQ(have, want);

  auto runner = tools(tmp.path());
  for (const std::string& name : have) {
    SCOPED_TRACE(name);
    std::string file = dir + "/" + name + ".1";
    std::string page = testing::slurp(file);
    EXPECT_TRUE(page.find(".SH NAME\n" + text::join(text::split(name, "-"), "\\-") + " \\- ") !=
                std::string::npos)
        << page;
    // Every SEE ALSO reference names a page that exists.
    for (const std::string& line : text::split(page, "\n")) {
      if (!line.starts_with(".BR ")) continue;
      std::string ref = line.substr(4, line.find(' ', 4) - 4);
      EXPECT_TRUE(have.contains(text::join(text::split(ref, "\\-"), "-"))) << line;
    }
    ProcessSpec proc;
    proc.argv = {"groff", "-man", "-Tutf8", "-ww", "-z", file};
    proc.timeout = std::chrono::seconds(30);
    auto r = runner->run(proc);
    ASSERT_TRUE(r) << "groff: " << r.error().message() << " (scripts/install-deps.sh installs it)";
    EXPECT_TRUE(r->ok()) << r->err;
    EXPECT_EQ(r->err, "");
  }

  // The pages carry the build's date, not the clock's: a second run writes
  // the same bytes.
  std::string again = tmp.path() + "/again";
  ASSERT_EQ(runTolvex({"__man", again}, plain()).exitCode, 0);
  for (const std::string& name : have)
    EXPECT_EQ(testing::slurp(again + "/" + name + ".1"), testing::slurp(dir + "/" + name + ".1"))
        << name;
}

TEST(InstallFiles, ManCommandRejectsBadTargets) {
  testing::TempDir tmp;
  std::string file = tmp.write("file", "keep");
  auto r = runTolvex({"__man", file + "/man1"}, plain());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: mkdir " + file), std::string::npos) << r.err;
  EXPECT_EQ(testing::slurp(file), "keep");
  EXPECT_EQ(runTolvex({"__man"}, plain()).exitCode, 1);
}

TEST(InstallFiles, CompletionScriptsParseInTheirShells) {
  testing::TempDir tmp;
  auto runner = tools(tmp.path());
  struct Case {
    std::string shell;
    std::vector<std::string> check;  // the script's path goes last
  };
  const Case cases[] = {
      {"bash", {"bash", "-n"}},
      {"zsh", {"zsh", "-n"}},
      {"fish", {"fish", "--no-execute"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    auto script = runTolvex({"completion", c.shell}, plain());
    ASSERT_EQ(script.exitCode, 0) << script.err;
    ProcessSpec proc;
    proc.argv = c.check;
    proc.argv.push_back(tmp.write("tolvex." + c.shell, script.out));
    proc.timeout = std::chrono::seconds(30);
    auto r = runner->run(proc);
    ASSERT_TRUE(r) << c.shell << ": " << r.error().message()
                   << " (scripts/install-deps.sh installs it)";
    EXPECT_TRUE(r->ok()) << r->err;
    EXPECT_EQ(r->err, "");
  }
}

// Full RELRO: a GNU_RELRO segment, and BIND_NOW so that the loader binds
// everything at start and the GOT can go read-only with it.
TEST(InstallFiles, TheBinaryHasFullRelro) {
  testing::TempDir tmp;
  auto runner = tools(tmp.path());
  ProcessSpec proc;
  proc.argv = {"readelf", "--wide", "--program-headers", "--dynamic", TOLVEX_BINARY};
  proc.timeout = std::chrono::seconds(30);
  auto r = runner->run(proc);
  ASSERT_TRUE(r) << "readelf: " << r.error().message() << " (binutils has it)";
  ASSERT_TRUE(r->ok()) << r->err;
  bool relro = false, bindNow = false;
  for (const std::string& line : text::split(r->out, "\n")) {
    auto words = text::fields(line);
    if (!words.empty() && words[0] == "GNU_RELRO") relro = true;
    if (words.size() >= 3 && words[1] == "(FLAGS)" &&
        std::find(words.begin() + 2, words.end(), "BIND_NOW") != words.end())
      bindNow = true;
  }
  EXPECT_TRUE(relro) << r->out;
  EXPECT_TRUE(bindNow) << r->out;
}

}  // namespace
}  // namespace tolvex
