/*
 * Runs runAddUser end to end against two shell scripts that take the place of kubectl and
 * kcadm.sh, so a real bash parses the generated script. A test that needs them builds a TestEnv
 * and a FakeCluster, calls runAddUser, then reads back the argument lists the scripts appended to
 * files in the cluster directory. Scripts, records and the fail-login switch share that directory,
 * so the switch must be set before the run and the records read after it. The checks of shellQuote
 * and kcadmScript compare strings and need no cluster.
 */
#include "keycloak/add_user.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.hpp"
#include "base/process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::keycloak {
namespace {

using Argv = std::vector<std::string>;

// A file that cannot be opened reads as "", so readCalls reports no calls when a script never ran.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<Argv> readCalls(const std::string& path) {
  // One call per line of NUL-separated arguments, ended by a record byte.
  std::vector<Argv> calls;
  std::string raw = readFile(path);
  Argv cur;
  std::string word;
  for (char c : raw) {
    // NUL ends each argument rather than standing between two, so empty arguments survive: the
    // bytes a, NUL, NUL, 0x1e decode to one call {"a", ""}.
    if (c == '\0') {
      cur.push_back(word);
      word.clear();
    } else if (c == '\x1e') {
      calls.push_back(cur);
      cur.clear();
    } else {
      word += c;
    }
  }
  return calls;
}

// kubectl first on PATH records its argv, then does what the workload would:
// runs the script with bash -c, the admin password in its environment and
// kcadm.sh replaced by a recorder. The recorder fails the login step when
// the file fail-login exists.
class FakeCluster {
 public:
  // The directory's path is pasted between single quotes into both scripts, so it must not contain
  // a single quote itself. The doubled backslashes leave \0 and \036 for bash's printf, which
  // writes the NUL and 0x1e bytes that readCalls splits on.
  explicit FakeCluster(testing::TestEnv& t) {
    dir_ = t.home.mkdir("cluster");
    // The call is recorded before fail-login is checked, so a refused login still shows up in
    // kcadm.calls. The closing exit 0 keeps the false test for "create" from becoming the status
    // of a successful login, which would stop the && chain.
    t.home.write("cluster/kcadm.sh",
                 "#!/bin/bash\n"
                 "d='" +
                     dir_ +
                     "'\n"
                     "{ printf '%s\\0' \"$@\"; printf '\\036'; } >> \"$d/kcadm.calls\"\n"
                     "if [ \"$1\" = config ] && [ -f \"$d/fail-login\" ]; then\n"
                     "  echo 'Invalid user credentials' >&2; exit 1\n"
                     "fi\n"
                     "[ \"$1\" = create ] && echo \"Created new user with id 'abc'\"\n"
                     "exit 0\n",
                 0755);
    // The script to run is the last argument. The cd makes any stray command act in the directory
    // the tests scan, and exec hands the script's exit status back as kubectl's own. The space in
    // the password would split it into several words if the script expanded the variable without
    // double quotes.
    t.home.write(
        "cluster/kubectl",
        "#!/bin/bash\n"
        "d='" +
            dir_ +
            "'\n"
            "{ printf '%s\\0' \"$@\"; printf '\\036'; } >> \"$d/kubectl.calls\"\n"
            "script=\"${@: -1}\"\n"
            "script=\"${script//\\/opt\\/bitnami\\/keycloak\\/bin\\/kcadm.sh/$d/kcadm.sh}\"\n"
            "cd \"$d\"\n"
            "KEYCLOAK_ADMIN_PASSWORD='pw with $dollar and \"quotes\"' exec bash -c \"$script\"\n",
        0755);
    t.prependPath(dir_);
  }
  std::vector<Argv> kubectlCalls() const { return readCalls(dir_ + "/kubectl.calls"); }
  std::vector<Argv> kcadmCalls() const { return readCalls(dir_ + "/kcadm.calls"); }
  void failLogin() const { std::ofstream(dir_ + "/fail-login") << "x"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The email and both names stay empty: the missing-email test relies on that, and the others set
// what they need.
AddUserOptions defaults() {
  AddUserOptions o;
  o.realm = "kube";
  o.kubeNamespace = "authentication";
  o.workload = "statefulset/keycloak";
  return o;
}

// The login arguments as kcadm.sh receives them, after bash has expanded the password variable to
// the value the fake kubectl exports.
const Argv kLogin = {"config",     "credentials",
                     "--config",   "/tmp/kcadm.config",
                     "--server",   "http://localhost:8080",
                     "--realm",    "master",
                     "--user",     "keycloak",
                     "--password", "pw with $dollar and \"quotes\""};

// Key and value form one word, since bash joins email= with the quoted text after it. The email
// doubles as the username.
Argv createCall(const std::string& realm, const std::string& email, const std::string& first,
                const std::string& last) {
  return {"create",   "users",
          "--config", "/tmp/kcadm.config",
          "-r",       realm,
          "-s",       "email=" + email,
          "-s",       "username=" + email,
          "-s",       "enabled=true",
          "-s",       "emailVerified=true",
          "-s",       "firstName=" + first,
          "-s",       "lastName=" + last};
}

TEST(ShellQuote, WrapsInSingleQuotes) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // The inner quote closes the first quoted part, is added as \', and a new quoted part opens: 'o'
  // then \' then 'brien'.
  EXPECT_EQ(shellQuote("o'brien"), "'o'\\''brien'");
}

TEST(KcadmScript, IsTheLoginThenTheCreateStep) {
  auto o = defaults();
  o.email = "jane@example.com";
  // The password appears only as a variable name, so the shell in the workload fills it in and
  // kubectl's arguments never hold it. Empty names are still passed, as ''.
  EXPECT_EQ(
      kcadmScript(o),
      "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config --server "
      "http://localhost:8080 --realm master --user keycloak --password "
      "\"$KEYCLOAK_ADMIN_PASSWORD\" && "
      "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config -r 'kube' -s "
      "email='jane@example.com' -s username='jane@example.com' -s enabled=true -s "
      "emailVerified=true -s "
      "firstName='' -s lastName=''");
}

// Values with quotes and shell metacharacters must reach kcadm.sh inside the
// workload as one literal word each, and run nothing on the way.
TEST(AddUser, ValuesReachTheWorkloadShellAsLiteralWords) {
  // Each value would change if a shell saw it bare: * would expand to file names, ~ to a home
  // directory, and the touch commands would leave a pwned file.
  struct Case {
    std::string name, email, first, last, realm;
  } cases[] = {
      {"plain", "jane@example.com", "", "", "kube"},
      {"single quotes", "o'brien@example.com", "D'Arcy", "'", "kube"},
      {"metacharacters", "a;touch pwned-email;@x.test", "$(touch pwned-first)",
       "`touch pwned-last`", "my realm && touch pwned-realm | cat > x"},
      {"more", "x\"y\\z@x.test", "$HOME", "*", "r'; touch pwned-q; echo '"},
      {"newline", "line1\nline2@x.test", "tab\there", "!!", "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment and cluster for each case keep the call records from adding up across
    // cases.
    testing::TestEnv t;
    FakeCluster cluster(t);
    auto o = defaults();
    o.email = c.email;
    o.firstName = c.first;
    o.lastName = c.last;
    o.realm = c.realm;

    auto st = runAddUser(o, t.env);
    ASSERT_TRUE(st) << st.error().message() << "\n" << t.stderr_();

    auto kubectl = cluster.kubectlCalls();
    ASSERT_EQ(kubectl.size(), 1u);
    ASSERT_EQ(kubectl[0].size(), 8u);
    EXPECT_EQ(Argv(kubectl[0].begin(), kubectl[0].end() - 1),
              (Argv{"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c"}));
    EXPECT_EQ(kubectl[0].back(), kcadmScript(o));

    // Comparing the whole list checks the order, login before create, and that nothing else called
    // kcadm.sh.
    EXPECT_EQ(cluster.kcadmCalls(),
              (std::vector<Argv>{kLogin, createCall(c.realm, c.email, c.first, c.last)}));
    for (const auto& entry : std::filesystem::directory_iterator(cluster.dir()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
    // The output passed on from kubectl comes first, then runAddUser's own line.
    EXPECT_EQ(t.stdout_(), "Created new user with id 'abc'\nuser " + c.email +
                               " created in realm " + c.realm + "\n");
  }
}

// The && stops the script after the login, so kcadm.calls holds one entry. The script's status 1
// travels through kubectl into the error, and no success line is printed.
TEST(AddUser, FailedLoginSkipsTheCreateStep) {
  testing::TestEnv t;
  FakeCluster cluster(t);
  cluster.failLogin();
  auto o = defaults();
  o.email = "jane@example.com";
  o.kubeNamespace = "auth2";
  o.workload = "pod/keycloak-0";

  auto st = runAddUser(o, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kubectl exec failed: exit status 1");
  EXPECT_EQ(cluster.kcadmCalls(), (std::vector<Argv>{kLogin}));
  auto kubectl = cluster.kubectlCalls();
  ASSERT_EQ(kubectl.size(), 1u);
  EXPECT_EQ(Argv(kubectl[0].begin(), kubectl[0].begin() + 4),
            (Argv{"-n", "auth2", "exec", "pod/keycloak-0"}));
  EXPECT_EQ(t.stderr_(), "Invalid user credentials\n");
  EXPECT_EQ(t.stdout_(), "");
}

TEST(AddUser, MissingEmailOrKubectl) {
  testing::TestEnv t;
  FakeCluster cluster(t);
  auto st = runAddUser(defaults(), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--email is required");
  // The email is checked before kubectl is started, so nothing was recorded.
  EXPECT_TRUE(cluster.kubectlCalls().empty());

  // PATH now holds just an empty directory, which hides the fake kubectl as well as a real one.
  // The reason after the prefix is not compared.
  t.setVar("PATH", t.home.mkdir("empty"));
  auto o = defaults();
  o.email = "jane@example.com";
  st = runAddUser(o, t.env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("kubectl exec failed: ")) << st.error().message();
  EXPECT_EQ(t.stdout_(), "");
}

}  // namespace
}  // namespace tolvex::keycloak
