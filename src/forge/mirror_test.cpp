// forgejo mirror-repo against an HTTPS fake forge.

#include "forge/mirror.hpp"

#include <nlohmann/json.hpp>

#include "forge/commands.hpp"
#include "forge/fixture_test.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

// Drives the mirror command against a fake forge: a test queues a reply, runs the command, then
// checks the recorded request, the output or the error. Most cases call the run function directly
// with prepared options; a few go through the command line parser to cover flag defaults and
// argument counting. Refusals are also checked for having sent no request at all.
constexpr const char* kMigrate = "/api/v1/repos/migrate";

class Mirror : public ForgeTest {
 protected:
  // Supplies the two options a run cannot do without in these tests; the name stays empty so that
  // it is inferred, and the interval keeps its struct default.
  MirrorRepoOptions opts() {
    MirrorRepoOptions o;
    o.host = host;
    o.owner = "brennix";
    return o;
  }
};

// The owner differs from "brennix" on purpose: the first output line takes its URL from the reply,
// while the second joins the fixed "brennix/" with the requested name.
TEST_F(Mirror, SendsTheBodyInOrderAndPrintsTheSourcebotLine) {
  forge.expect("POST", kMigrate,
               json({{"id", 1},
                     {"full_name", "someone/zoekt"},
                     {"html_url", "https://f/someone/zoekt"},
                     {"mirror", true}},
                    201));
  auto o = opts();
  o.owner = "someone";
  o.mirrorInterval = "1h";
  o.isPrivate = true;
  ASSERT_TRUE(runMirrorRepo(o, "https://example.com/x/zoekt.git", t.env));
  auto r = only("POST", true);
  // Compared as text, not as parsed JSON, so a change of key order fails here too.
  EXPECT_EQ(r.body,
            R"({"clone_addr":"https://example.com/x/zoekt.git","repo_name":"zoekt",)"
            R"("repo_owner":"someone","mirror":true,"mirror_interval":"1h","private":true})");
  EXPECT_EQ(out(),
            "Mirrored: https://f/someone/zoekt\nAdd to sourcebot configmap: \"brennix/zoekt\"\n");
}

TEST_F(Mirror, NameInference) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {{"https://h/o/n.git", "n"},
               {"https://h/o/n", "n"},
               {"https://h/o/n/", "n"},
               {"https://h/o/n.git//", "n"},
               {"n.git", "n"},
               {"https://h/o/n.git.git", "n.git"},
               {"https://h/o/.git", ""},
               {"https://git.example/", ""},  // no path: never the host's name
               {"https://git.example", ""},
               {"ssh://git@git.example:2222//", ""},
               {"https://git.example/n", "n"},
               {"/", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(repoNameFromUrl(c.url), c.want) << c.url;
}

TEST_F(Mirror, Failures) {
  struct Case {
    int status;
    const char* body;
    // Null where the message ends in the JSON parser's own wording; the loop then checks just the
    // "parsing response: " prefix.
    const char* want;
  } cases[] = {
      {409, "exists", "repository already exists on Forgejo"},
      {422, " invalid mirror interval\n", "Forgejo returned HTTP 422: invalid mirror interval"},
      {201, "not json", nullptr},
  };
  for (const auto& c : cases) {
    forge.expect("POST", kMigrate, raw(c.status, c.body));
    auto st = runMirrorRepo(opts(), "https://h/o/n/", t.env);
    ASSERT_FALSE(st);
    if (c.want)
      EXPECT_EQ(st.error().message(), c.want);
    else
      EXPECT_EQ(st.error().message().rfind("parsing response: ", 0), 0u) << st.error().message();
    auto body = Json::parse(forge.requests().back().body);
    // The URL goes out exactly as typed, slash included; trimming affects the inferred name alone.
    EXPECT_EQ(body["clone_addr"], "https://h/o/n/");
    EXPECT_EQ(body["repo_name"], "n");
  }
  EXPECT_EQ(out(), "");
}

// The forge requires both clone_addr and repo_name; neither may go out empty.
TEST_F(Mirror, EmptyUrlOrNameIsRefusedBeforeAnyRequest) {
  // The second row shows that a given name does not make up for an empty URL.
  struct Case {
    const char* url;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "", "remote URL is empty"},
      {"", "n", "remote URL is empty"},
      {"https://h/o/.git", "",
       "cannot infer the repo name from remote URL \"https://h/o/.git\"; use --name"},
      {"//", "", "cannot infer the repo name from remote URL \"//\"; use --name"},
      {"https://git.example/", "",
       "cannot infer the repo name from remote URL \"https://git.example/\"; use --name"},
  };
  for (const auto& c : cases) {
    auto o = opts();
    o.name = c.name;
    auto st = runMirrorRepo(o, c.url, t.env);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // An empty string still counts as one argument, so it passes the parser's count check and is
  // refused by the run function.
  EXPECT_EQ(execute(makeMirrorRepoCommand(t.env),
                    {"mirror-repo", "", "--owner", "brennix", "--host", host}),
            1);
  EXPECT_NE(err().find("remote URL is empty"), std::string::npos) << err();
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_EQ(out(), "");
}

// The owner stays empty in both halves. With a token the owner is reported; once the token is
// erased its own error takes over, which pins the order of the two checks.
TEST_F(Mirror, TokenIsLookedForBeforeTheOwner) {
  auto o = opts();
  o.owner = "";
  auto st = runMirrorRepo(o, "https://h/o/n", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--owner is required");
  t.env.vars.erase("FORGEJO_TOKEN");
  st = runMirrorRepo(o, "https://h/o/n", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(Mirror, ParserDefaults) {
  // The reply has no full_name, and the command must still succeed: an absent text field is not a
  // decoding error.
  forge.expect("POST", kMigrate, json({{"html_url", "https://f/brennix/n"}}, 201));
  EXPECT_EQ(execute(makeMirrorRepoCommand(t.env),
                    {"mirror-repo", "https://h/o/n.git", "--owner", "brennix", "--host", host}),
            0)
      << err();
  auto body = Json::parse(forge.requests().at(0).body);
  EXPECT_EQ(body["mirror_interval"], "8h0m0s");
  EXPECT_EQ(body["private"], false);
  EXPECT_EQ(execute(makeMirrorRepoCommand(t.env), {"mirror-repo"}), 1);
  EXPECT_NE(err().find("accepts 1 arg(s), received 0"), std::string::npos) << err();
}

}  // namespace
}  // namespace tolvex::forge
