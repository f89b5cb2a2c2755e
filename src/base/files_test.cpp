/*
 * Runs the file helpers against real files, links and FIFOs in temporary directories. The tests
 * check contents, permission bits and exact error text, and after atomic writes also the directory
 * listing, where a forgotten temp file would show up. Opens that could hang go through
 * openGuarded, which turns a blocked call into a test failure. One test lowers a limit of the
 * whole process and has to put it back before it asserts anything.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "fakes/test_env.hpp"

namespace tolvex::files {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  // lstat reports on the path itself, so a symlink left there would not pass for its target. The
  // mask drops the file type bits.
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FilesTest, AtomicWriteCreatesReplacesAndKeepsMode) {
  testing::TempDir dir;
  std::string path = dir.path() + "/credentials.json";
  ASSERT_TRUE(writeFileAtomic(path, "first", 0600));
  EXPECT_EQ(readFile(path).value(), "first");
  EXPECT_EQ(modeOf(path), 0600u);

  // A mode other than the 0600 passed next, so keeping it can be told apart from applying the
  // argument.
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(writeFileAtomic(path, "second", 0600));
  EXPECT_EQ(readFile(path).value(), "second");
  EXPECT_EQ(modeOf(path), 0640u);

  // Covers empty data as well: the file is replaced by an empty one, and its mode goes from 0640
  // to the given 0644.
  ASSERT_TRUE(writeFileAtomic(path, "", 0644, /*keepExistingMode=*/false));
  EXPECT_EQ(readFile(path).value(), "");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"credentials.json"});
}

TEST(FilesTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  testing::TempDir dir;
  std::string victim = dir.write("victim", "precious");
  std::string path = dir.path() + "/state.json";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(path, "{}", 0644));
  EXPECT_EQ(readFile(victim).value(), "precious");
  // symlink_status doesn't follow links, so this holds only if the link itself was replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(readFile(path).value(), "{}");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST(FilesTest, FailedAtomicWritesLeaveNothingBehind) {
  testing::TempDir dir;
  std::string path = dir.write("state.json", "old");
  std::string blocker = dir.mkdir("is-a-dir");

  // Renaming over a directory fails after the temp file is written.
  auto overDir = writeFileAtomic(blocker, "new", 0644);
  ASSERT_FALSE(overDir);
  EXPECT_TRUE(overDir.error().message().starts_with("rename ")) << overDir.error().message();
  // A rename error names both the temp file and the target. The temp name is random, so only the
  // start and end of the text are compared.
  EXPECT_TRUE(overDir.error().message().ends_with(" " + blocker + ": is a directory"));

  // The temp file cannot be created at all.
  auto noDir = writeFileAtomic(dir.path() + "/missing/x.json", "new", 0644);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().ends_with(": no such file or directory"));

  // The data does not fit (a file size limit stands in for a full disk).
  {
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process; ignored, it lets write fail with an error instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    // The first write can take 4096 of the 100000 bytes; the next one is past the limit and fails.
    auto tooBig = writeFileAtomic(path, std::string(100000, 'x'), 0644);
    // Limit and handler are restored before the assertion, which would leave the function on
    // failure.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(tooBig);
    EXPECT_TRUE(tooBig.error().message().starts_with("write ")) << tooBig.error().message();
  }

  EXPECT_EQ(readFile(path).value(), "old");
  // None of the three failures left a temp file here.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"is-a-dir", "state.json"}));
  EXPECT_TRUE(fs::is_empty(blocker));
}

// Opens path on another thread so that an open that blocks fails the test
// instead of hanging it.
Result<int> openGuarded(const std::string& path) {
  // The path is captured by value, so the thread has its own copy.
  auto opening = std::async(std::launch::async, [path] { return openAppendNoFollow(path, 0600); });
  if (opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return opening.get();
  ADD_FAILURE() << "open blocked on " << path;
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a blocked FIFO open through
  // The open must be let through before returning, because the destructor of a future from
  // std::async waits for its thread.
  auto fd = opening.get();
  if (reader >= 0) close(reader);
  if (fd) close(*fd);
  return fail("blocked");
}

TEST(FilesTest, AppendOpenCreatesAndAppendsToARegularFile) {
  testing::TempDir dir;
  std::string log = dir.path() + "/wakeup-tolvex-slot-1.log";
  auto fd = openAppendNoFollow(log, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(write(*fd, "a\n", 2), 2);
  close(*fd);
  EXPECT_EQ(modeOf(log), 0600u);
  // The second open finds the file in place, and the final read shows that "b" was added after
  // "a".
  fd = openAppendNoFollow(log, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);  // writes wait rather than fail with EAGAIN
  ASSERT_EQ(write(*fd, "b\n", 2), 2);
  close(*fd);
  EXPECT_EQ(readFile(log).value(), "a\nb\n");
}

TEST(FilesTest, AppendOpenRefusesAnythingButARegularFileAtOnce) {
  testing::TempDir dir;
  std::string target = dir.write("target", "keep");
  std::string link = dir.path() + "/link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = dir.path() + "/fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string subdir = dir.mkdir("dir.log");

  struct Case {
    const char* name;
    std::string path;
    std::string error;
    bool reader = false;
  };
  const Case cases[] = {
      {"symlink", link, "open " + link + ": too many levels of symbolic links"},
      {"directory", subdir, "open " + subdir + ": is a directory"},
      {"FIFO without reader", fifo, "open " + fifo + ": not a regular file"},
      {"FIFO with a reader", fifo, "open " + fifo + ": not a regular file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a reader, the non-blocking open of the FIFO succeeds and the type check has to refuse
    // it. Without one, open itself fails with ENXIO. Both must give the same message.
    int reader = c.reader ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto refused = openGuarded(c.path);
    if (reader >= 0) close(reader);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // The refused symlink must not have changed its target.
  EXPECT_EQ(readFile(target).value(), "keep");
}

TEST(FilesTest, ParentDirectories) {
  testing::TempDir dir;
  std::string file = dir.path() + "/a/b/c/credentials.json";
  ASSERT_TRUE(makeParentDirs(file, 0700));
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b/c"));
  // The umask may clear bits of the mode given to mkdir, so only the owner's bits are compared.
  EXPECT_EQ(modeOf(dir.path() + "/a/b") & 0700, 0700u);
  ASSERT_TRUE(makeParentDirs(file, 0700));  // already there

  std::string plain = dir.write("plain", "");
  auto st = makeParentDirs(plain + "/sub/x.json", 0700);
  ASSERT_FALSE(st);
  // The error names the component that is in the way, not the full parent path: mkdir on plain
  // gives EEXIST, and as it is no directory this is reported as ENOTDIR.
  EXPECT_EQ(st.error().message(), "mkdir " + plain + ": not a directory");
}

TEST(FilesTest, ReadFileErrorsNameThePath) {
  testing::TempDir dir;
  auto missing = readFile(dir.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/nope: no such file or directory");
  auto isDir = readFile(dir.path());
  ASSERT_FALSE(isDir);
  // Opening a directory read-only succeeds, so the failure comes from read and the message starts
  // with that word.
  EXPECT_EQ(isDir.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(exists(dir.path()));
  EXPECT_FALSE(exists(dir.path() + "/nope"));
}

}  // namespace
}  // namespace tolvex::files
