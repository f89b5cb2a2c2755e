#include "net/config_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "fakes/test_env.hpp"

namespace tolvex {
namespace {

TEST(ConfigCheck, ReportAlignsTheSettingsAndCountsTheProblems) {
  ConfigCheck c;
  c.set("port", "1");
  c.set("service token", "(not set)");
  std::ostringstream out, err;
  EXPECT_TRUE(c.report("relay", out, err));
  EXPECT_EQ(out.str(),
            "relay configuration:\n  port           1\n  service token  (not set)\n"
            "relay: the configuration is valid\n");
  EXPECT_EQ(err.str(), "");

  c.problem("first");
  EXPECT_FALSE(c.check(fail("second")));
  EXPECT_TRUE(c.check(Status{}));
  std::ostringstream out2, err2;
  auto st = c.report("relay", out2, err2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay: 2 problems in the configuration");
  EXPECT_EQ(err2.str(), "problem: first\nproblem: second\n");
  EXPECT_EQ(c.status().error().message(), "first\nsecond");
}

TEST(ConfigCheck, WritableFileTable) {
  testing::TempDir dir;
  const std::string file = dir.write("state.json", "{}");
  const std::string sub = dir.mkdir("sub");
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string notDir = dir.write("plain", "");
  struct Case {
    std::string path;
    std::string error;  // "" = fine
  };
  const Case cases[] = {
      {file, ""},
      {dir.path() + "/new.db", ""},
      {dir.path() + "/a/b/new.db", ""},  // parents are made at start
      {link, "is a symbolic link"},
      {sub, "is not a regular file"},
      {notDir + "/x.db", "Not a directory"},
      {"", "no path given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = checkWritableFile(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

TEST(ConfigCheck, HttpUrlTable) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://kube-slot-0.kube-slot:19999", true},  // never looked up
      {"https://git.example/", true},
      {"ftp://x", false},
      {"kube-slot:19999", false},
      {"http://a b", false},
      {"http://h:9a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = checkHttpUrl("--relay", c.url);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("--relay: "));
    }
  }
}

// --check shows where a service calls, never the secrets a URL carries:
// user-info, query values and fragments are masked, the rest kept; a URL
// libcurl refuses is masked up to its last "@".
TEST(ConfigCheck, MaskUrlTable) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://user:pass@host:8443/x?token=abc&b=1", "https://***@host:8443/x?token=***&b=***"},
      {"https://user@host/", "https://***@host/"},
      {"http://kube-slot-0.kube-slot:19999", "http://kube-slot-0.kube-slot:19999"},
      {"https://git.example/api/@me", "https://git.example/api/@me"},
      {"https://h/x?debug&key=a=b&=v", "https://h/x?debug&key=***&=***"},
      {"https://h/x?t=1#access_token=z", "https://h/x?t=***#***"},
      {"https://h?token=", "https://h?token=***"},
      // Not URLs to libcurl: a "/", "?" or "#" in the password.
      {"https://user:pa/ss@host/x?k=v", "https://***@host/x?k=***"},
      {"https://user:p?ss@host/x?k=v", "https://***@host/***"},
      {"https://user:p#ss@host", "https://***@host"},
      {"user:pass@host?k=v", "***@host?k=***"},
      {"http://a b@h:9a?k=v", "http://***@h:9a?k=***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(maskUrl(c.url), c.want);
  }
  ConfigCheck check;
  check.setUrl("relay", "https://u:secret@relay/?t=secret");
  EXPECT_FALSE(check.check(checkHttpUrl("--relay", "ftp://u:secret@relay/?t=secret")));
  std::ostringstream out, err;
  EXPECT_FALSE(check.report("x", out, err));
  EXPECT_EQ(out.str().find("secret"), std::string::npos) << out.str();
  EXPECT_EQ(err.str().find("secret"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("https://***@relay/?t=***"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tolvex
