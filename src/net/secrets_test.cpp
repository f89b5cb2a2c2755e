#include "net/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

constexpr SecretSource kSource{"secret", "TEST_SECRET", "test-secret"};

// What a start reads, from each place: a credential file that exists but
// holds nothing is an error rather than "no secret" (the service would start
// open), anything but a regular file is refused at once (a FIFO would hang
// the start, /dev/zero would be read until memory runs out), and a file is
// read to 4 KiB at most. An empty flag or variable still means "not set".
TEST(Secrets, ReadFromFlagVariableOrCredentialFile) {
  // The credential file: "" none, "<empty>", "<fifo>", "<dir>", "<zero>" a
  // link to /dev/zero, else its contents.
  struct Case {
    std::string name, flag, var, file;
    std::string want, wantOrigin, wantError;
  };
  const std::string big(kMaxSecretFileBytes, 'k');
  const Case cases[] = {
      {"nothing set", "", "", "", "", "", ""},
      {"flag first", "f", "v", "c", "f", "--secret", ""},
      {"empty flag and variable are unset", "", "", "c\n", "c", "credential test-secret", ""},
      {"one line end dropped", "", "", "c\r\n", "c", "credential test-secret", ""},
      {"a file of 4 KiB", "", "", big, big, "credential test-secret", ""},
      {"a file over 4 KiB", "", "", big + "\n", "", "", "larger than 4096 bytes"},
      {"empty file", "", "", "<empty>", "", "", "empty or white space only"},
      {"newline only", "", "", "\n", "", "", "empty or white space only"},
      {"white space only", "", "", " \t\r\n", "", "", "empty or white space only"},
      {"white-space variable", "", " ", "c", "", "", "$TEST_SECRET is white space only"},
      {"white-space flag", "\t", "", "", "", "", "--secret is white space only"},
      {"fifo", "", "", "<fifo>", "", "", "test-secret: not a regular file"},
      {"device", "", "", "<zero>", "", "", "test-secret: not a regular file"},
      {"directory", "", "", "<dir>", "", "", "test-secret: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestEnv te;
    testing::TempDir creds;
    te.setVar("CREDENTIALS_DIRECTORY", creds.path());
    te.setVar("TEST_SECRET", c.var);
    const std::string path = creds.path() + "/test-secret";
    if (c.file == "<fifo>") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.file == "<zero>") {
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    } else if (c.file == "<dir>") {
      creds.mkdir("test-secret");
    } else if (!c.file.empty()) {
      creds.write("test-secret", c.file == "<empty>" ? "" : c.file, 0600);
    }
    auto got = readSecret(kSource, c.flag, te.env);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << got->value;
      EXPECT_NE(got.error().message().find(c.wantError), std::string::npos)
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, c.want);
    EXPECT_EQ(got->origin, c.wantOrigin);
  }
}

}  // namespace
}  // namespace tolvex
