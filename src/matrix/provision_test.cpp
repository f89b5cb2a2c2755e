/*
 * Checks provisioning end to end by running the real code against a scripted kubectl in a
 * temporary home directory. Each test queues replies in the order the code will call the tool,
 * calls runProvision, then compares the recorded arguments, the two output streams and the
 * credentials file. Replies are matched to calls by number alone, so a test must script them in
 * exactly the order register, then token, for each account. The pure helpers for display names,
 * server names and token search are covered by small case tables first.
 */
#include "matrix/provision.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/env.hpp"
#include "base/process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::matrix {
namespace {

using Argv = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A kubectl stand-in first on PATH: call N records its arguments (NUL
// separated) in calls/N and answers with out/N and exit status rc/N.
class FakeKubectl {
 public:
  explicit FakeKubectl(testing::TestEnv& t) : t_(t) {
    dir_ = t.home.mkdir("fakebin");
    // Every kubectl call is a new process, so the call number is kept in the file "count".
    // Arguments are separated by NUL because a display name such as "Claude VHN-1" contains a
    // space. A call without a scripted reply prints nothing and exits 0. Mode 0755 makes the
    // script executable.
    t.home.write("fakebin/kubectl",
                 "#!/bin/bash\n"
                 "d='" +
                     dir_ +
                     "'\n"
                     "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                     "echo $n > \"$d/count\"\n"
                     "printf '%s\\0' \"$@\" > \"$d/calls.$n\"\n"
                     "[ -f \"$d/out.$n\" ] && cat \"$d/out.$n\"\n"
                     "[ -f \"$d/err.$n\" ] && cat \"$d/err.$n\" >&2\n"
                     "exit $(cat \"$d/rc.$n\" 2>/dev/null || echo 0)\n",
                 0755);
    // Put in front of PATH so that this script is found before any kubectl installed on the
    // machine.
    t.prependPath(dir_);
  }

  // Scripts the next call's reply.
  void reply(std::string out, int rc = 0, std::string err = "") {
    // Incremented before use, so the first reply goes to out.1, err.1 and rc.1, the files the
    // script reads on its first call. Replies have to be queued before the calls they answer.
    ++scripted_;
    t_.home.write("fakebin/out." + std::to_string(scripted_), out);
    t_.home.write("fakebin/err." + std::to_string(scripted_), err);
    t_.home.write("fakebin/rc." + std::to_string(scripted_), std::to_string(rc));
  }

  // Rebuilds the argument lists from calls.1 upward and stops at the first missing number, so the
  // size of the result is the number of calls made.
  std::vector<Argv> calls() const {
    std::vector<Argv> all;
    for (int n = 1;; ++n) {
      std::string path = dir_ + "/calls." + std::to_string(n);
      if (!std::filesystem::exists(path)) break;
      std::string raw = readFile(path);
      Argv argv;
      for (std::size_t at = 0; at < raw.size();) {
        // Each argument is followed by a NUL, so the search finds an end for every one, and an
        // empty argument is kept as an empty string. After the last one, at equals raw.size() and
        // the loop stops.
        std::size_t end = raw.find('\0', at);
        argv.push_back(raw.substr(at, end - at));
        at = end + 1;
      }
      all.push_back(argv);
    }
    return all;
  }

 private:
  testing::TestEnv& t_;
  std::string dir_;
  int scripted_ = 0;
};

// Builds the expected arguments without "kubectl" itself, since the script's "$@" leaves out the
// program name. The workload is written as a literal instead of taken from the deployment
// constants, so an unintended change to the constant fails the tests.
Argv mas(std::vector<std::string> tool, const std::string& ns = "matrix") {
  Argv a = {"exec", "-n",      ns,      "deployment/matrix-matrix-authentication-service",
            "--",   "mas-cli", "manage"};
  a.insert(a.end(), tool.begin(), tool.end());
  return a;
}

// Covers the numbered form and each way of missing it: no operator, a slot without a number, and
// "slot-", where the dash has no digits after it. "kube-slot-07" shows that the leading zero is
// kept.
TEST(SlotDisplayName, FollowsOperatorAndTrailingNumber) {
  struct Case {
    const char *agent, *op, *slot, *want;
  } cases[] = {
      {"claude", "vhn", "tolvex-slot-3", "Claude VHN-3"},
      {"claude", "", "tolvex-slot-3", "Claude (tolvex-slot-3)"},
      {"claude", "vhn", "scratch", "Claude (scratch)"},
      {"qwen", "Vhn", "kube-slot-07", "Qwen VHN-07"},
      {"Claude", "vhn", "slot-", "Claude (slot-)"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotDisplayName(c.agent, c.op, c.slot), c.want) << c.slot;
}

TEST(ServerName, DropsOnlyALeadingScheme) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"hvlt.test", "hvlt.test"},
      {"https://hvlt.test", "hvlt.test"},
      {"http://hvlt.test", "hvlt.test"},
      {"https://hvlt.test:8448/", "hvlt.test:8448/"},
      {"https://http://hvlt.test", "hvlt.test"},  // https first, then http
      {"http://https://hvlt.test", "https://hvlt.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverName(c.in), c.want) << c.in;
}

// "token=mct_abc-def" shows that '-' ends a token, and "xmct_inside" that the prefix needs no word
// boundary before it. Tokens with another prefix give nullopt.
TEST(FindCompatToken, TakesTheLeftmostCompleteToken) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"Issued compatibility token: mct_AbC123_x9\nDone.\n", "mct_AbC123_x9"},
      {"mct_abc", "mct_abc"},
      {"mct_ then mct_second mct_third", "mct_second"},  // a bare prefix is no token
      {"token=mct_abc-def", "mct_abc"},
      {"xmct_inside", "mct_inside"},
      {"mat_notcompat syt_x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findCompatToken(c.in), c.want) << c.in;
}

class MatrixProvisionTest : public ::testing::Test {
 protected:
  // runProvision is called directly, without the command's flag defaults, so the values it needs
  // are set here. Each test changes only what it is about.
  MatrixProvisionTest() : kubectl(t) {
    opts.kubeNamespace = "matrix";
    opts.homeserver = "hvlt.test";
    opts.agent = "claude";
    opts.format = "table";
  }
  std::string credentialsFile() const { return t.home.path() + "/.config/tolvex/credentials.json"; }

  // Must stay declared before kubectl: members are built in this order, and the fake writes its
  // script into this environment during construction.
  testing::TestEnv t;
  FakeKubectl kubectl;
  ProvisionOptions opts;
};

// Three accounts mean six calls. The second slot, "scratch", has no number, so its display name
// falls back to the bracketed form while its username still carries the operator. The https scheme
// must not appear in the MXIDs.
TEST_F(MatrixProvisionTest, SlotsThenDispatcherWithExactArgvAndJson) {
  opts.op = "vhn";
  opts.slots = {"tolvex-slot-1", "scratch"};
  opts.dispatcher = true;
  opts.homeserver = "https://hvlt.test";
  opts.format = "json";
  kubectl.reply("User registered\n");
  kubectl.reply("Compatibility token issued: mct_one1\nexpires never\n");
  // Exit status 1 with this text counts as an existing user: the run goes on to issue a token, and
  // the entry reports created as false.
  kubectl.reply("", 1, "Error: User already exists\n");
  kubectl.reply("", 0, "warning: noisy\nmct_two_2");  // the token may come on stderr
  kubectl.reply("ok");
  kubectl.reply("  mct_disp  ");

  ASSERT_TRUE(runProvision(opts, t.env)) << t.stderr_();

  EXPECT_EQ(kubectl.calls(), (std::vector<Argv>{
                                 mas({"register-user", "--yes", "--no-admin", "--display-name",
                                      "Claude VHN-1", "claude-vhn-1"}),
                                 mas({"issue-compatibility-token", "claude-vhn-1"}),
                                 mas({"register-user", "--yes", "--no-admin", "--display-name",
                                      "Claude (scratch)", "claude-vhn-scratch"}),
                                 mas({"issue-compatibility-token", "claude-vhn-scratch"}),
                                 mas({"register-user", "--yes", "--no-admin", "--display-name",
                                      "Claude VHN Dispatcher", "claude-vhn-dispatcher"}),
                                 mas({"issue-compatibility-token", "claude-vhn-dispatcher"}),
                             }));
  EXPECT_EQ(t.stdout_(),
            "[\n"
            "  {\n"
            "    \"slot\": \"tolvex-slot-1\",\n"
            "    \"username\": \"claude-vhn-1\",\n"
            "    \"mxid\": \"@claude-vhn-1:hvlt.test\",\n"
            "    \"token\": \"mct_one1\",\n"
            "    \"created\": true\n"
            "  },\n"
            "  {\n"
            "    \"slot\": \"scratch\",\n"
            "    \"username\": \"claude-vhn-scratch\",\n"
            "    \"mxid\": \"@claude-vhn-scratch:hvlt.test\",\n"
            "    \"token\": \"mct_two_2\",\n"
            "    \"created\": false\n"
            "  },\n"
            "  {\n"
            "    \"slot\": \"tolvex-dispatcher\",\n"
            "    \"username\": \"claude-vhn-dispatcher\",\n"
            "    \"mxid\": \"@claude-vhn-dispatcher:hvlt.test\",\n"
            "    \"token\": \"mct_disp\",\n"
            "    \"created\": true\n"
            "  }\n"
            "]\n");
}

// Without an operator the username is the slot plus "-bot". The namespace "chat" must reach
// kubectl's -n argument.
TEST_F(MatrixProvisionTest, LegacyNamesTableAndNamespace) {
  opts.slots = {"tolvex-slot-3"};
  opts.kubeNamespace = "chat";
  opts.format = "text";  // anything but json is the table
  kubectl.reply("");
  kubectl.reply("mct_t3\n");

  ASSERT_TRUE(runProvision(opts, t.env)) << t.stderr_();
  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], mas({"register-user", "--yes", "--no-admin", "--display-name",
                           "Claude (tolvex-slot-3)", "tolvex-slot-3-bot"},
                          "chat"));
  // The columns are checked to the space: the MXID here has 28 characters, so 17 spaces of padding
  // to 45 and one separator, 18 in all, stand before the token.
  EXPECT_EQ(t.stdout_(),
            "SLOT                 USERNAME             CREATED  MXID                               "
            "           TOKEN\n" +
                std::string(120, '-') +
                "\n"
                "tolvex-slot-3        tolvex-slot-3-bot    yes      @tolvex-slot-3-bot:hvlt.test   "
                "               "
                "mct_t3\n");
}

// A dispatcher without slots is a valid request and makes two calls. Saving must replace the stale
// matrix token and add the MXID, while the forgejo_token already in the entry survives.
TEST_F(MatrixProvisionTest, DispatcherAloneUsesItsKey) {
  opts.op = "vhn";
  opts.dispatcher = true;
  opts.save = true;
  kubectl.reply("", 1, "User already exists");
  kubectl.reply("mct_d");
  t.home.write(".config/tolvex/credentials.json",
               R"({"tolvex-dispatcher":{"forgejo_token":"ft","matrix_token":"stale"}})", 0600);

  ASSERT_TRUE(runProvision(opts, t.env)) << t.stderr_();
  EXPECT_EQ(kubectl.calls().size(), 2u);
  EXPECT_EQ(readFile(credentialsFile()),
            "{\n"
            "  \"tolvex-dispatcher\": {\n"
            "    \"forgejo_token\": \"ft\",\n"
            "    \"matrix_token\": \"mct_d\",\n"
            "    \"matrix_mxid\": \"@claude-vhn-dispatcher:hvlt.test\"\n"
            "  }\n"
            "}\n");
}

// The second case names a valid slot and still must not run kubectl, which shows that all the
// argument checks come before the first account.
TEST_F(MatrixProvisionTest, ArgumentErrorsRunNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> slots;
    bool dispatcher;
    std::string op, agent, want;
  } cases[] = {
      {"nothing to do",
       {},
       false,
       "vhn",
       "claude",
       "at least one --slot or --dispatcher is required"},
      {"dispatcher without operator",
       {"tolvex-slot-1"},
       true,
       "",
       "claude",
       "--dispatcher requires --operator"},
      {"empty agent", {"tolvex-slot-1"}, false, "vhn", "", "--agent must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that one case's values do not leak into the next.
    auto o = opts;
    o.slots = c.slots;
    o.dispatcher = c.dispatcher;
    o.op = c.op;
    o.agent = c.agent;
    auto st = runProvision(o, t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(kubectl.calls().empty());
  EXPECT_EQ(t.stdout_(), "");
}

TEST_F(MatrixProvisionTest, FailuresCarryTheToolOutputAndStopAtOnce) {
  struct Case {
    std::string name;
    bool dispatcher;
    // One entry per expected call, in call order; an empty output with status 0 stands for a
    // successful registration.
    std::vector<std::tuple<std::string, int, std::string>> replies;  // out, rc, err
    std::string want;
  } cases[] = {
      {"register refused",
       false,
       {{"", 2, "  database unreachable\n"}},
       "slot tolvex-slot-1: register \"claude-vhn-1\": register-user \"claude-vhn-1\": exit status "
       "2\n"
       "database unreachable"},
      {"token call fails",
       false,
       {{"", 0, ""}, {"partial\n", 1, "boom\n"}},
       "slot tolvex-slot-1: issue token for \"claude-vhn-1\": issue-compatibility-token "
       "\"claude-vhn-1\": "
       "exit status 1\npartial\nboom"},
      {"no token in output",
       false,
       {{"", 0, ""}, {"\ntoken: syt_wrongkind\n", 0, ""}},
       "slot tolvex-slot-1: issue token for \"claude-vhn-1\": issue-compatibility-token "
       "\"claude-vhn-1\": "
       "no mct_ token in output:\ntoken: syt_wrongkind"},
      {"dispatcher fails after the slot",
       true,
       {{"", 0, ""}, {"mct_s1", 0, ""}, {"", 1, "forbidden"}},
       "dispatcher: register \"claude-vhn-dispatcher\": register-user \"claude-vhn-dispatcher\": "
       "exit status 1\n"
       "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own environment and fake, because the call counter and the credentials
    // file would otherwise carry over from the case before.
    testing::TestEnv te;
    FakeKubectl k(te);
    for (const auto& [out, rc, err] : c.replies) k.reply(out, rc, err);
    auto o = opts;
    o.op = "vhn";
    o.slots = {"tolvex-slot-1"};
    o.dispatcher = c.dispatcher;
    o.save = true;
    auto st = runProvision(o, te.env);
    ASSERT_FALSE(st);
    // The message is compared whole: the slot or dispatcher, the step, the mas-cli subcommand, the
    // cause, and then the trimmed output. In "token call fails", "partial" from standard output
    // comes before "boom" from standard error.
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(te.stdout_(), "");
    // As many calls as scripted replies means that nothing ran after the failure. In the
    // dispatcher case these are two calls for the slot and one refused registration.
    EXPECT_EQ(k.calls().size(), c.replies.size());
    if (c.dispatcher) {  // the slot finished before the failure and stays saved
      EXPECT_NE(readFile(te.home.path() + "/.config/tolvex/credentials.json")
                    .find("\"matrix_token\": \"mct_s1\""),
                std::string::npos);
    }
  }
}

TEST_F(MatrixProvisionTest, MissingKubectlIsReportedAsTheRegisterFailure) {
  // Replacing PATH with an empty directory hides the fake as well, so the process cannot start and
  // there is no tool output at all.
  t.setVar("PATH", t.home.mkdir("empty"));
  opts.slots = {"tolvex-slot-1"};
  auto st = runProvision(opts, t.env);
  ASSERT_FALSE(st);
  // Only the start of the message is compared, because what follows is the process layer's own
  // wording.
  EXPECT_TRUE(st.error().message().starts_with(
      "slot tolvex-slot-1: register \"tolvex-slot-1-bot\": register-user \"tolvex-slot-1-bot\": "))
      << st.error().message();
  EXPECT_EQ(t.stdout_(), "");
}

TEST_F(MatrixProvisionTest, SaveFailureWarnsAndStillPrints) {
  // Truncated JSON makes the save fail while the file is being parsed. The path returned here is
  // expected in the warning.
  std::string broken = t.home.write(".config/tolvex/credentials.json", "[1,", 0600);
  opts.slots = {"tolvex-slot-1"};
  opts.save = true;
  opts.format = "json";
  kubectl.reply("");
  kubectl.reply("mct_x");
  // The run has to succeed despite the failed save, and the token must still be printed, since
  // nothing else would show it to the user.
  ASSERT_TRUE(runProvision(opts, t.env));
  EXPECT_TRUE(t.stderr_().starts_with(
      "warning: could not save credentials for tolvex-slot-1: parsing " + broken))
      << t.stderr_();
  EXPECT_NE(t.stdout_().find("\"token\": \"mct_x\""), std::string::npos);
}

}  // namespace
}  // namespace tolvex::matrix
