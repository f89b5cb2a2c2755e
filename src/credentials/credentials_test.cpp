/*
 * Exercises loading, merging and saving the credentials file, reading tea's configuration, and the
 * three token resolution orders. Tests go through a fixture that points TOLVEX_CREDENTIALS_PATH
 * below the test home; they usually put raw JSON or YAML there, call the function, and compare the
 * resulting bytes, map or message. Table tests share one fixture across their rows, so each row
 * first removes or replaces what the row before left. Some tests change state of the whole
 * process, namely the umask, the file-size limit and a signal handler, so the order of their steps
 * matters.
 */
#include "credentials/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::credentials {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// The constructor only sets the variable and creates nothing, so cfg/tolvex does not exist until
// writeFile or a save makes it. Permissions relies on this to see the modes that a save gives to
// new parents.
class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() { t.setVar("TOLVEX_CREDENTIALS_PATH", path()); }
  std::string path() const { return t.home.path() + "/cfg/tolvex/credentials.json"; }
  // A failed read comes back as its message in angle brackets, so a comparison shows the reason
  // instead of dereferencing an error.
  std::string read() const {
    auto r = files::readFile(path());
    return r ? *r : "<" + r.error().message() + ">";
  }
  // Takes raw text rather than a CredentialsMap, so a test can store broken JSON, unknown keys or
  // a null that encodeCredentials would have no way to express.
  void writeFile(const std::string& content) {
    t.home.write("cfg/tolvex/credentials.json", content, 0600);
  }
  void teaConfig(const std::string& relative, const std::string& yaml) {
    t.home.write(relative, yaml);
  }
  // The two places tea's configuration is looked for, relative to the home directory; kTea1 is
  // read before kTea2.
  static constexpr const char* kTea1 = ".config/tea/config.yml";
  static constexpr const char* kTea2 = "Library/Application Support/tea/config.yml";
  TestEnv t;
};

// The mask drops the file type bits, so the result compares directly with a value such as 0600. If
// stat fails, the failure is recorded and the zeroed struct gives 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(CredentialsTest, PathResolution) {
  EXPECT_EQ(credentialsPath(t.env), path());
  t.setVar("TOLVEX_CREDENTIALS_PATH", "");
  EXPECT_EQ(credentialsPath(t.env), t.home.path() + "/.config/tolvex/credentials.json");
  // Unset is a separate case from the empty value above; both must fall back to the home
  // directory.
  t.env.vars.erase("TOLVEX_CREDENTIALS_PATH");
  EXPECT_EQ(credentialsPath(t.env), t.home.path() + "/.config/tolvex/credentials.json");
  t.env.home = "";
  EXPECT_EQ(credentialsPath(t.env), ".config/tolvex/credentials.json");
}

TEST_F(CredentialsTest, LoadTable) {
  struct Case {
    const char* name;
    const char* content;  // nullptr = no file
    CredentialsMap want;
  };
  // In the third row s2 is null yet still yields an entry with empty fields, while s3 belongs to a
  // second JSON value and must not appear. The junk after it is no error, because decoding stops
  // after the first value.
  const Case cases[] = {
      {"missing file is empty", nullptr, {}},
      {"top-level null is empty", "null", {}},
      {"unknown keys ignored, null fields empty, only the first value counts",
       R"({"s1":{"forgejo_token":"f","other":1,"matrix_mxid":null},"s2":null} {"s3":{}} junk)",
       {{"s1", {.forgejoToken = "f"}}, {"s2", {}}}},
      {"all four fields",
       R"({"a":{"forgejo_token":"1","forgejo_username":"2","matrix_token":"3","matrix_mxid":"4"}})",
       {{"a", {"1", "2", "3", "4"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so this also works for the first row; without
    // it the nullptr row would depend on its position in the table.
    fs::remove(path());
    if (c.content) writeFile(c.content);
    auto got = loadAllCredentials(t.env);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// An empty or blank file is an error here, unlike a missing file or a top-level null. The other
// rows put a token where a decoder might quote it in its message: in truncated input, as a bare
// word, as a number, or as a value of the wrong type.
TEST_F(CredentialsTest, UnparseableFilesAreReportedWithoutTheirTokens) {
  const char* cases[] = {
      "",
      "   \n",
      R"({"s":{"forgejo_token":"SECRET-tok-1")",
      R"({"s":{"forgejo_token":SECRETTOKEN}})",
      R"({"s":{"forgejo_token":123456789}})",
      R"({"s":"SECRET-tok-1"})",
      R"(["SECRET-tok-1"])",
      R"({"s":{"matrix_token":["SECRET-tok-1"]}})",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    writeFile(content);
    auto got = loadAllCredentials(t.env);
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with("parsing " + path() + ": ")) << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    // The numeric token does not contain the word SECRET, so it needs a check of its own.
    EXPECT_EQ(msg.find("123456789"), std::string::npos) << msg;

    // The save reports it too and leaves the file as it was.
    auto st = saveSlotCredentials(t.env, "s", "NEWSECRET", "u", "", "");
    ASSERT_FALSE(st);
    // Equality with the load's message also covers the new token: msg was already shown to be free
    // of SECRET, and NEWSECRET contains that word.
    EXPECT_EQ(st.error().message(), msg);
    EXPECT_EQ(read(), content);
  }
}

// Anything but a regular file is refused at once: a FIFO would hang every
// command, /dev/zero would be read until memory runs out. The tea
// configuration, read only to find a token, skips such a file.
TEST_F(CredentialsTest, UnreadableFileIsAnErrorNotEmpty) {
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ needs that; a failure inside a row leaves only the lambda,
    // not the test.
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { fs::create_directories(p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
  };
  // mkfifo and create_symlink do not create parents, so the directory must exist before the first
  // row runs.
  fs::create_directories(t.home.path() + "/cfg/tolvex");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symlink itself and does not follow it, so the device row removes the
    // link and leaves /dev/zero alone.
    fs::remove_all(path());
    fs::remove_all(t.home.path() + "/.config/tea");
    c.make(path());
    EXPECT_FALSE(loadAllCredentials(t.env));
    fs::create_directories(t.home.path() + "/.config/tea");
    c.make(t.home.path() + "/" + kTea1);
    teaConfig(kTea2, "logins:\n- url: https://git.example.com\n  token: second\n");
    // Getting the second file's token proves that the odd first file was passed over without
    // blocking or ending the search.
    EXPECT_EQ(tokenFromTeaConfig(t.env, "git.example.com"), "second");
  }
  // Here a parent of the path is a regular file, so the open fails with ENOTDIR rather than
  // ENOENT. That must not count as a missing file, which would read as an empty map.
  t.setVar("TOLVEX_CREDENTIALS_PATH", t.home.write("plainfile", "x") + "/credentials.json");
  EXPECT_FALSE(loadAllCredentials(t.env));
}

TEST_F(CredentialsTest, SaveMergesAndKeepsOtherSlots) {
  writeFile(R"({"tolvex-slot-2":{"matrix_token":"m2","extra":"dropped"},)"
            R"("tolvex-slot-1":{"forgejo_token":"f1","forgejo_username":"claude-vhn-1"}})");
  // Only the Matrix half is given, so f1 and the username must survive from the file. The output
  // also shows slot 1 sorted before slot 2 although the input had them reversed, and the unknown
  // key "extra" gone, since the file is rewritten from the known fields.
  ASSERT_TRUE(saveSlotCredentials(t.env, "tolvex-slot-1", "", "", "m1", "@claude-vhn-1:hs"));
  EXPECT_EQ(read(),
            "{\n"
            "  \"tolvex-slot-1\": {\n"
            "    \"forgejo_token\": \"f1\",\n"
            "    \"forgejo_username\": \"claude-vhn-1\",\n"
            "    \"matrix_token\": \"m1\",\n"
            "    \"matrix_mxid\": \"@claude-vhn-1:hs\"\n"
            "  },\n"
            "  \"tolvex-slot-2\": {\n"
            "    \"matrix_token\": \"m2\"\n"
            "  }\n"
            "}\n");
  // A new value replaces an old one; an empty one never clears it.
  ASSERT_TRUE(saveSlotCredentials(t.env, "tolvex-slot-1", "f1-new", "", "", ""));
  auto all = loadAllCredentials(t.env);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("tolvex-slot-1"),
            (slotCredentials{"f1-new", "claude-vhn-1", "m1", "@claude-vhn-1:hs"}));
}

TEST_F(CredentialsTest, EmptySaveAddsEmptyEntryAndEscapesLikeTheRest) {
  writeFile(R"({"b<&>":{"forgejo_token":"x"}})");
  ASSERT_TRUE(saveSlotCredentials(t.env, "a", "", "", "", ""));
  EXPECT_EQ(read(),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\\u003c\\u0026\\u003e\": {\n"
            "    \"forgejo_token\": \"x\"\n"
            "  }\n"
            "}\n");
}

TEST_F(CredentialsTest, SaveOverTopLevelNullStartsFresh) {
  writeFile("null\n");
  ASSERT_TRUE(saveSlotCredentials(t.env, "s", "f", "", "", ""));
  EXPECT_EQ(read(), "{\n  \"s\": {\n    \"forgejo_token\": \"f\"\n  }\n}\n");
}

TEST_F(CredentialsTest, Permissions) {
  ::umask(022);
  // With umask 022, default creation modes would give 0644 for the file and 0755 for directories,
  // so the modes below hold only if the save asks for them. Both parent directories are new at
  // this point.
  ASSERT_TRUE(saveSlotCredentials(t.env, "s", "f", "", "", ""));
  EXPECT_EQ(modeOf(path()), 0600);
  EXPECT_EQ(modeOf(t.home.path() + "/cfg/tolvex"), 0700);
  EXPECT_EQ(modeOf(t.home.path() + "/cfg"), 0700);

  ::chmod(path().c_str(), 0640);
  // The save replaces the file's content as a whole, so the changed mode 0640 survives only if it
  // is carried over and not reset to 0600.
  ASSERT_TRUE(saveSlotCredentials(t.env, "s", "g", "", "", ""));
  EXPECT_EQ(modeOf(path()), 0640);
}

// The directory blocker/sub cannot be made below a regular file, so the save must fail while
// creating parents, keep both tokens out of its message and leave the blocker's content alone.
TEST_F(CredentialsTest, ParentThatIsAFileFailsCleanly) {
  std::string blocker = t.home.write("blocker", "keep");
  t.setVar("TOLVEX_CREDENTIALS_PATH", blocker + "/sub/credentials.json");
  auto st = saveSlotCredentials(t.env, "s", "SECRET-f", "", "SECRET-m", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("SECRET"), std::string::npos) << st.error().message();
  EXPECT_EQ(*files::readFile(blocker), "keep");
}

// A write that fails half way (here: the file-size limit, which holds even for
// root) must leave the old file whole and no temp file behind.
TEST_F(CredentialsTest, FailedWriteLeavesOldFileAndNoPartialFile) {
  const std::string old = R"({"s":{"forgejo_token":"old"}})";
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing file" : "no file yet");
    // Clears the directory as well, so in the second round the save has to create it before its
    // write fails.
    fs::remove_all(t.home.path() + "/cfg");
    if (existing) writeFile(old);
    // The default action of SIGXFSZ ends the process; with the signal ignored, a write past the
    // limit fails with EFBIG and the save can report it.
    auto prevHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit prev{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &prev), 0);
    rlimit tiny = prev;
    // Only the soft limit is lowered, so it can be raised again without privileges. The new token
    // alone has 28 characters, so the encoded file cannot fit into 16 bytes and the write must
    // fail.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto st = saveSlotCredentials(t.env, "s", "SECRET-new-token-long-enough", "user", "", "");
    ::setrlimit(RLIMIT_FSIZE, &prev);
    std::signal(SIGXFSZ, prevHandler);

    // The limit and the handler are restored before this check, because a failing ASSERT leaves
    // the test at once and both would otherwise stay in force for later tests.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().find("SECRET"), std::string::npos) << st.error().message();
    std::vector<std::string> left;
    // A leftover temp file beside the target would show up as an extra name. The iterator throws
    // if the directory is missing, so the round without a file also relies on the save having
    // created the parents.
    for (const auto& e : fs::directory_iterator(t.home.path() + "/cfg/tolvex")) {
      left.push_back(e.path().filename().string());
    }
    if (existing) {
      EXPECT_EQ(left, std::vector<std::string>{"credentials.json"});
      EXPECT_EQ(read(), old);
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
}

// Threads 0 to 3 write the forge half of slots 0 to 3, and threads 4 to 7 the Matrix half of the
// same slots. Slot 1 gets f1 from thread 1 and m5 from thread 5 and must end with both. If load,
// merge and write were not under one lock, a save based on a stale load would drop another
// thread's values.
TEST_F(CredentialsTest, ConcurrentSavesKeepEveryEntry) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the references stay valid
    // because all threads are joined before the test returns.
    threads.emplace_back([&, i] {
      std::string slot = "tolvex-slot-" + std::to_string(i % 4);
      // Forge and Matrix halves of the same slot race each other too.
      if (i < 4) {
        EXPECT_TRUE(saveSlotCredentials(t.env, slot, "f" + std::to_string(i), "u", "", ""));
      } else {
        EXPECT_TRUE(saveSlotCredentials(t.env, slot, "", "", "m" + std::to_string(i), "@x"));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = loadAllCredentials(t.env);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all->at("tolvex-slot-" + std::to_string(i)),
              (slotCredentials{"f" + std::to_string(i), "u", "m" + std::to_string(i + 4), "@x"}));
  }
}

// ---- tea configuration ----

TEST_F(CredentialsTest, TeaConfigTable) {
  struct Case {
    const char* name;
    const char* first;   // nullptr = no file
    const char* second;  // nullptr = no file
    const char* host;
    const char* want;
  };
  // Two kinds of skipping are told apart. Broken YAML, or a mapping where the list of logins
  // belongs, drops the whole file and the second one is read; a URL with the port "abc" drops only
  // that login, and the next one in the same file still counts.
  const Case cases[] = {
      {"first login for the host wins",
       "logins:\n- url: https://git.example.com\n  token: one\n"
       "- url: https://git.example.com/\n  token: two\n",
       nullptr, "git.example.com", "one"},
      {"port is not part of the host",
       "logins:\n- url: https://git.example.com:3000/x\n  token: p\n", nullptr, "git.example.com",
       "p"},
      {"IPv6 literal without brackets", "logins:\n- url: http://[::1]:3000\n  token: six\n",
       nullptr, "::1", "six"},
      {"host compares case-sensitively", "logins:\n- url: https://Git.Example.com\n  token: c\n",
       nullptr, "git.example.com", ""},
      {"empty matching token ends the search",
       "logins:\n- url: https://git.example.com\n  token: \"\"\n",
       "logins:\n- url: https://git.example.com\n  token: later\n", "git.example.com", ""},
      {"no match in the first file reads the second",
       "logins:\n- url: https://other.example.com\n  token: o\n",
       "logins:\n- url: https://git.example.com\n  token: second\n", "git.example.com", "second"},
      {"malformed first file skipped", "logins: [unclosed\n",
       "logins:\n- url: https://git.example.com\n  token: s\n", "git.example.com", "s"},
      {"wrongly shaped first file skipped", "logins:\n  url: https://git.example.com\n",
       "logins:\n- url: https://git.example.com\n  token: s\n", "git.example.com", "s"},
      {"unparseable URL skipped, later login used",
       "logins:\n- url: \"https://git.example.com:abc\"\n  token: bad\n"
       "- url: https://git.example.com\n  token: good\n",
       nullptr, "git.example.com", "good"},
      {"URL without scheme has no host", "logins:\n- url: git.example.com\n  token: x\n", nullptr,
       "git.example.com", ""},
      {"userinfo and other keys ignored",
       "preferences:\n  editor: vi\nlogins:\n- name: main\n  url: https://me@git.example.com/\n"
       "  token: u\n  default: true\n",
       nullptr, "git.example.com", "u"},
      {"no files", nullptr, nullptr, "git.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both places are cleared because a nullptr in a row means that the file must be absent, not
    // left over from an earlier row.
    fs::remove_all(t.home.path() + "/.config/tea");
    fs::remove_all(t.home.path() + "/Library");
    if (c.first) teaConfig(kTea1, c.first);
    if (c.second) teaConfig(kTea2, c.second);
    EXPECT_EQ(tokenFromTeaConfig(t.env, c.host), c.want);
  }
}

// The file exists but cannot be located without a home directory. Unlike credentialsPath, this
// lookup has no fallback relative to the working directory.
TEST_F(CredentialsTest, TeaWithoutHomeIsEmpty) {
  teaConfig(kTea1, "logins:\n- url: https://git.example.com\n  token: t\n");
  t.env.home = "";
  EXPECT_EQ(tokenFromTeaConfig(t.env, "git.example.com"), "");
}

// ---- resolution orders ----

TEST_F(CredentialsTest, ResolutionOrders) {
  const std::string host = "git.example.com";
  const std::string noForge = "no token found; set FORGEJO_TOKEN or configure tea";
  const std::string noForgejo =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvex forgejo provision --save', or "
      "configure tea";
  const std::string noMatrix =
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvex matrix provision --save', or set "
      "MATRIX_BOT_TOKEN";
  const char* fileBoth = R"({"tolvex-slot-2":{"forgejo_token":"file-f","matrix_token":"file-m"}})";
  const char* fileMatrixOnly = R"({"tolvex-slot-2":{"matrix_token":"file-m"}})";
  const char* teaFile = "logins:\n- url: https://git.example.com\n  token: tea-t\n";

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* file;  // nullptr = none
    bool inSlot;       // working directory inside tolvex-slot-2
    bool tea;
    // Each holds either the expected token or the full error message, since show below folds both
    // outcomes into one string.
    std::string resolveToken, resolveForgejo, resolveMatrix;
  };
  // The second row separates the two forge resolvers: with the same file and tea login,
  // resolveToken gives tea-t because it ignores the credentials file, while resolveForgejoToken
  // gives file-f.
  const std::vector<Case> cases = {
      {"environment wins over file and tea",
       {{"FORGEJO_TOKEN", "env-f"}, {"MATRIX_TOKEN", "env-m"}, {"MATRIX_BOT_TOKEN", "bot"}},
       fileBoth,
       true,
       true,
       "env-f",
       "env-f",
       "env-m"},
      {"slot entry before tea and bot token",
       {{"MATRIX_BOT_TOKEN", "bot"}},
       fileBoth,
       true,
       true,
       "tea-t",
       "file-f",
       "file-m"},
      {"slot entry without forge token falls through to tea",
       {},
       fileMatrixOnly,
       true,
       true,
       "tea-t",
       "tea-t",
       "file-m"},
      {"outside a slot the file is not consulted",
       {{"MATRIX_BOT_TOKEN", "bot"}},
       fileBoth,
       false,
       true,
       "tea-t",
       "tea-t",
       "bot"},
      {"unparseable file is skipped silently",
       {{"MATRIX_BOT_TOKEN", "bot"}},
       R"({"tolvex-slot-2":)",
       true,
       true,
       "tea-t",
       "tea-t",
       "bot"},
      {"empty variables count as unset",
       {{"FORGEJO_TOKEN", ""}, {"MATRIX_TOKEN", ""}},
       nullptr,
       true,
       false,
       noForge,
       noForgejo,
       noMatrix},
      {"nothing anywhere", {}, fileBoth, false, false, noForge, noForgejo, noMatrix},
  };
  // The working directory is one level below tolvex-slot-2, so the slot has to be recognised from
  // a parent directory and not just from the last path component. Its name matches the key used in
  // both JSON files.
  std::string slotDir = t.cwd.mkdir("work/tolvex-slot-2/src");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row sets only the variables it names, so all three are erased first; otherwise env-f from
    // the first row would win in the later ones.
    for (const char* v : {"FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN"}) t.env.vars.erase(v);
    for (const auto& [k, v] : c.vars) t.setVar(k, v);
    fs::remove(path());
    if (c.file) writeFile(c.file);
    t.env.cwd = c.inSlot ? slotDir : t.cwd.path();
    fs::remove_all(t.home.path() + "/.config/tea");
    if (c.tea) teaConfig(kTea1, teaFile);

    auto show = [](const Result<std::string>& r) { return r ? *r : r.error().message(); };
    EXPECT_EQ(show(resolveToken(t.env, host)), c.resolveToken);
    EXPECT_EQ(show(resolveForgejoToken(t.env, host)), c.resolveForgejo);
    EXPECT_EQ(show(resolveMatrixToken(t.env)), c.resolveMatrix);
  }
}

// The empty token of the first file ends the search, so "never" must not be returned, and the
// resolver turns the empty result into its error instead of handing out an empty token.
TEST_F(CredentialsTest, MatchingTeaLoginWithEmptyTokenMakesResolverFail) {
  teaConfig(kTea1, "logins:\n- url: https://git.example.com\n  token: ''\n");
  teaConfig(kTea2, "logins:\n- url: https://git.example.com\n  token: never\n");
  auto r = resolveToken(t.env, "git.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
}  // namespace tolvex::credentials
