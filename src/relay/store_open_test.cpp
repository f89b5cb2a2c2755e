// Opening the relay's database: files that are not one, and files another
// process holds.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "fakes/child_process.hpp"
#include "fakes/test_env.hpp"
#include "relay/store.hpp"

namespace tolvex::relay {
namespace {

using tolvex::testing::slurp;
using tolvex::testing::TempDir;

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A relay database with a registration, closed (so whole in its file).
std::string relayDatabase(const TempDir& dir, const std::string& name) {
  std::string path = dir.path() + "/" + name;
  auto s = Store::open(path);
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->addRegistration({"o/r", 0, "", "http://127.0.0.1:1/w"},
                                    std::chrono::system_clock::now()));
  return path;
}

// Each is refused with one line, and comes out of it as it went in.
TEST(StoreOpen, FilesThatAreNoRelayDatabaseAreRefusedUntouched) {
  TempDir dir;
  std::string truncated = relayDatabase(dir, "truncated.db");
  std::filesystem::resize_file(truncated, 4096);
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"random bytes", dir.write("random.db", randomBytes(8192)),
       "not a relay database (not SQLite)"},
      {"text", dir.write("text.db", "relay state\nlines of text\n"),
       "not a relay database (not SQLite)"},
      {"shorter than a header", dir.write("short.db", std::string("SQLite format 3\0", 16)),
       "not a relay database (not SQLite)"},
      {"truncated", truncated, "the database is truncated (4096 of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(c.path);
    auto s = Store::open(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("opening " + c.path + ": " + c.error, 0), 0u)
        << s.error().message();
    auto checked = Store::inspect(c.path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), s.error().message());
    EXPECT_EQ(slurp(c.path), before);
    EXPECT_FALSE(std::filesystem::exists(c.path + "-wal"));
  }
}

// Another program's lock on the file (sqlite3 in a shell, a backup) fails
// the open at once rather than after a wait, and the lock holder's
// transaction is not disturbed.
TEST(StoreOpen, ADatabaseLockedByAnotherProgramIsRefused) {
  TempDir dir;
  std::string path = relayDatabase(dir, "relay.db");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto s = Store::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "opening " + path + ": the database is locked by another process");
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(Store::open(path));
}

// One store per file: a second is refused before it reads the file, so the
// first goes on writing; and the first holds the file against others too.
TEST(StoreOpen, ASecondStoreOnTheSameFileIsRefusedAndTheFirstGoesOn) {
  TempDir dir;
  const std::string path = dir.path() + "/relay.db";
  auto first = Store::open(path);
  ASSERT_TRUE(first) << first.error().message();
  const std::string held =
      "opening " + path + ": in use by another relay (process " + std::to_string(::getpid()) + ")";
  auto second = Store::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), held);
  auto checked = Store::inspect(path);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), held);

  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE((*first)->accept("d-1", "{}", {{"http://127.0.0.1:1/w", ""}}, now));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "SELECT count(*) FROM outbox", nullptr, nullptr, nullptr),
            SQLITE_BUSY);
  sqlite3_close(other);
  EXPECT_TRUE((*first)->accept("d-2", "{}", {{"http://127.0.0.1:1/w", ""}}, now));

  first->reset();
  EXPECT_TRUE(Store::inspect(path));
  auto again = Store::open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*(*again)->depth(), 2u);
}

}  // namespace
}  // namespace tolvex::relay
