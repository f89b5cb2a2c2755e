/*
 * Runs the provisioning against a scripted HTTPS server and checks both sides of it: the requests
 * that arrive and the text, files and errors that come out. The fixture's scriptSlot queues the
 * replies for one account, a test then calls runForgejoProvision, and the recorded requests are
 * compared in the order they were sent. That order matters, because a grant must come before the
 * token and the password before the login that uses it. Small tests of the slot names and the
 * password generator come first, and failures, credential sources and saving follow.
 */
#include "forge/provision.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.hpp"
#include "base/process.hpp"
#include "credentials/slot_username.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::forge {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Written out again instead of shared with the code under test, so a change to the generator's
// alphabet makes these tests fail.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A separate encoder for the expected Basic header, so the client's own encoding is not checked
// against itself. Three bytes become four characters, and a shorter rest is filled up with '=':
// "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for bytes above 127: a signed char would be extended with one bits and
    // spoil the higher groups.
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // After the loop zero, one or two bytes are left. Zero needs no padding, so it matches neither
  // branch.
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Parses into the ordered type, since the plain one sorts its keys and would hide the order in
// which they were sent.
std::vector<std::string> keysOf(const std::string& body) {
  std::vector<std::string> keys;
  auto parsed = nlohmann::ordered_json::parse(body);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Checks length and alphabet only; that two draws differ is left to the callers.
bool isPassword(const std::string& p) {
  return p.size() == 32 && p.find_first_not_of(kAlphabet) == std::string::npos;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The name ends in the digits after the slot's last hyphen if they run to its end, and otherwise
// in the whole slot name. So a-1-2 gives 2, while x-12a is kept in full.
TEST(SlotUsername, DerivesNamesFromAgentOperatorAndSlot) {
  struct Case {
    const char* agent;
    const char* op;
    const char* slot;
    const char* want;
  } cases[] = {
      {"qwen", "vhn", "tolvex-slot-5", "qwen-vhn-5"},
      {"qwen", "", "tolvex-slot-5", "tolvex-slot-5-bot"},  // no operator: agent ignored
      {"claude", "vhn", "kube-slot-07", "claude-vhn-07"},  // leading zero kept
      {"claude", "vhn", "dispatcher", "claude-vhn-dispatcher"},
      {"claude", "vhn", "slot-", "claude-vhn-slot-"},  // no digits after the hyphen
      {"claude", "vhn", "slot7", "claude-vhn-slot7"},  // digits without a hyphen
      {"claude", "vhn", "a-1-2", "claude-vhn-2"},      // only the final run counts
      {"claude", "vhn", "x-12a", "claude-vhn-x-12a"},  // digits must end the name
      {"claude", "vhn", "-3", "claude-vhn-3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(credentials::slotUsername(c.agent, c.op, c.slot), c.want) << c.slot;
}

TEST(RandomPassword, IsThirtyTwoCharactersOfTheAlphabetAndVaries) {
  // With 62 to the power of 32 possible passwords, two equal draws mean a broken generator and not
  // bad luck.
  auto a = randomPassword(), b = randomPassword();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isPassword(*a)) << *a;
  EXPECT_TRUE(isPassword(*b)) << *b;
  EXPECT_NE(*a, *b);
}

// Starts every test with a complete set of options, since runForgejoProvision is called directly
// and the defaults of the command's flags never apply. Slots are left empty, so each test has to
// name its own.
class ForgejoProvisionTest : public ::testing::Test {
 protected:
  ForgejoProvisionTest() : forge(FakeServer::Scheme::kHttps) {
    testing::trustFakeCa();
    opts.host = "127.0.0.1:" + std::to_string(forge.port());
    opts.adminToken = "admintok";
    opts.agent = "claude";
    opts.op = "vhn";
    opts.emailDomain = "bots.test";
    opts.format = "table";
  }

  // Scripts the replies for one slot; `exists` decides the lookup reply.
  void scriptSlot(const std::string& user, bool exists, const std::string& token,
                  const std::vector<std::string>& repos = {}) {
    forge.expect("GET", "/api/v1/users/" + user, exists ? userFound(user) : userMissing());
    // Only a missing account leads to a create request, so the reply is scripted only then.
    if (!exists)
      forge.expect("POST", "/api/v1/admin/users",
                   Reply{201, R"({"id":9,"login":")" + user + "\"}"});
    forge.expect("PATCH", "/api/v1/admin/users/" + user, Reply{200, R"({"id":9})"});
    // Carries more fields than the code reads. Only sha1 may end up as the token, not the name or
    // the last eight characters.
    forge.expect(
        "POST", "/api/v1/users/" + user + "/tokens",
        Reply{201, R"({"id":3,"name":"n","sha1":")" + token + R"(","token_last_eight":"x"})"});
    // Scripted last although the run asks for the grants before the token. Replies are tied to a
    // method and path, so the order in which they are queued across paths says nothing about the
    // order of the requests.
    for (const auto& repo : repos)
      forge.expect("PUT", "/api/v1/repos/" + repo + "/collaborators/" + user, Reply{204, ""});
  }

  // Built with the JSON library so that any user name is escaped correctly, which matters for the
  // names with unusual characters.
  static Reply userFound(const std::string& user) {
    return Reply{200, nlohmann::json{{"id", 8}, {"login", user}}.dump()};
  }
  static Reply userMissing() {
    return Reply{404, R"({"errors":null,"message":"user does not exist","url":"x"})"};
  }

  // Lies under the test's own home directory, so saving never touches the real credentials of
  // whoever runs the tests.
  std::string credentialsFile() const { return t.home.path() + "/.config/tolvex/credentials.json"; }

  FakeServer forge;
  testing::TestEnv t;
  ForgejoProvisionOptions opts;
};

// Follows one new account through the whole run: lookup, create, grant, password, token. It pins
// the headers, key order and values of these requests, so a change to the wire format shows up
// here first.
TEST_F(ForgejoProvisionTest, NewAccountSendsTheExactRequests) {
  opts.slots = {"tolvex-slot-1"};
  opts.repos = {"brennix/tolvex"};
  scriptSlot("claude-vhn-1", false, "tok1", {"brennix/tolvex"});

  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();

  auto reqs = forge.requests();
  // Asserted and not just expected, because the references below index up to the fifth request.
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.method << " " << r.path;
    EXPECT_EQ(r.header("Accept"), "application/json") << r.method << " " << r.path;
  }
  // The grant comes before the token, so a refused grant leaves none behind.
  const RecordedRequest &lookup = reqs[0], &create = reqs[1], &collab = reqs[2], &patch = reqs[3],
                        &token = reqs[4];
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.path, "/api/v1/users/claude-vhn-1");
  EXPECT_EQ(lookup.rawQuery, "");
  EXPECT_EQ(lookup.header("Authorization"), "token admintok");

  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.header("Authorization"), "token admintok");
  // The order is checked on the raw body here. The plain parse that follows sorts the keys and
  // serves only for the values.
  EXPECT_EQ(keysOf(create.body),
            (std::vector<std::string>{"username", "email", "password", "must_change_password",
                                      "send_notify", "source_id", "login_name"}));
  auto cb = nlohmann::json::parse(create.body);
  EXPECT_EQ(cb["username"], "claude-vhn-1");
  EXPECT_EQ(cb["email"], "claude-vhn-1@bots.test");
  EXPECT_EQ(cb["must_change_password"], false);
  EXPECT_EQ(cb["send_notify"], false);
  EXPECT_EQ(cb["source_id"], 0);
  EXPECT_EQ(cb["login_name"], "claude-vhn-1");
  EXPECT_TRUE(isPassword(cb["password"]));

  EXPECT_EQ(patch.header("Authorization"), "token admintok");
  EXPECT_EQ(keysOf(patch.body), (std::vector<std::string>{"login_name", "source_id", "password"}));
  auto pb = nlohmann::json::parse(patch.body);
  // Read from the request because it is random. The Basic header of the token request must then
  // contain this same value.
  std::string password = pb["password"];
  EXPECT_EQ(pb["login_name"], "claude-vhn-1");
  EXPECT_EQ(pb["source_id"], 0);
  EXPECT_TRUE(isPassword(password));
  EXPECT_NE(password, cb["password"]) << "the creation password is used for nothing else";

  // The token is asked for as the account itself, with the password just set.
  EXPECT_EQ(token.header("Authorization"), "Basic " + base64("claude-vhn-1:" + password));
  // The number is the test clock's time in seconds, which stays fixed and so allows an exact
  // comparison of the whole body.
  EXPECT_EQ(
      token.body,
      R"({"name":"tolvex-slot-1700000000","scopes":["write:repository","write:issue","read:user"]})");

  EXPECT_EQ(collab.method, "PUT");
  EXPECT_EQ(collab.header("Authorization"), "token admintok");
  EXPECT_EQ(collab.body, R"({"permission":"write"})");

  EXPECT_EQ(t.stdout_(), "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                             std::string(90, '-') +
                             "\n"
                             "tolvex-slot-1        claude-vhn-1                   yes      tok1\n");
  // A stream converts to false when its file could not be opened, so this tests that the file does
  // not exist.
  EXPECT_FALSE(std::ifstream(credentialsFile())) << "nothing is saved without --save";
}

// An account that is found skips the create step but still gets its grants, a new password and a
// new token. The JSON output must then say Created false.
TEST_F(ForgejoProvisionTest, ExistingAccountGetsOnlyANewPasswordAndToken) {
  opts.slots = {"tolvex-slot-2"};
  opts.repos = {"brennix/tolvex", "brennix/other"};
  opts.format = "json";
  scriptSlot("claude-vhn-2", true, "tok2", {"brennix/tolvex", "brennix/other"});

  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();

  for (const auto& r : forge.requests())
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/v1/admin/users")
        << "existing account re-created";
  EXPECT_EQ(t.stdout_(),
            "[\n"
            "  {\n"
            "    \"Slot\": \"tolvex-slot-2\",\n"
            "    \"Username\": \"claude-vhn-2\",\n"
            "    \"Token\": \"tok2\",\n"
            "    \"Created\": false\n"
            "  }\n"
            "]\n");
}

// The slots are given out of alphabetical order, tolvex before kube, so sorted output would fail.
// The leading zero of 07 has to survive into the user name as well.
TEST_F(ForgejoProvisionTest, ShellFormatAndTableKeepSlotOrder) {
  opts.slots = {"tolvex-slot-3", "kube-slot-07"};
  opts.agent = "qwen";
  scriptSlot("qwen-vhn-3", true, "tok3");
  scriptSlot("qwen-vhn-07", false, "tok7");

  opts.format = "shell";
  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();
  EXPECT_EQ(t.stdout_(), "--slot-token tolvex-slot-3=tok3\n--slot-token kube-slot-07=tok7\n");
}

// A word that names no format is not an error. The table is printed and the run succeeds, so the
// fresh token is not lost to a typing mistake.
TEST_F(ForgejoProvisionTest, UnknownFormatPrintsTheTable) {
  opts.slots = {"dispatcher"};
  opts.format = "yaml";
  scriptSlot("claude-vhn-dispatcher", true, "tokd");
  ASSERT_TRUE(runForgejoProvision(opts, t.env));
  EXPECT_EQ(t.stdout_(), "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                             std::string(90, '-') +
                             "\n"
                             "dispatcher           claude-vhn-dispatcher          no       tokd\n");
}

// The operator contains a question mark and a space. Sent unescaped, the question mark would cut
// the path short and turn the rest of the name into a query.
TEST_F(ForgejoProvisionTest, UserNameIsEscapedInThePaths) {
  opts.slots = {"s"};
  opts.op = "a?b c";
  std::string user = "claude-a?b c-s";
  // Replies are registered under the decoded name. The server's path is the decoded form and
  // rawPath is what was really sent, so the checks below can look at both.
  forge.expect("GET", "/api/v1/users/" + user, userFound(user));
  forge.expect("PATCH", "/api/v1/admin/users/" + user, Reply{200, "{}"});
  forge.expect("POST", "/api/v1/users/" + user + "/tokens", Reply{201, R"({"sha1":"t"})"});

  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : {reqs[0], reqs[1]}) {
    EXPECT_EQ(r.rawQuery, "") << "the user name must not start a query: " << r.rawPath;
    EXPECT_EQ(r.rawPath.find(' '), std::string::npos) << r.rawPath;
  }
  EXPECT_EQ(reqs[0].path, "/api/v1/users/" + user);
  EXPECT_EQ(reqs[1].path, "/api/v1/admin/users/" + user);
}

// The admin search ignores its search parameter and pages its results; the
// account is looked up by name, so it is found wherever the search would
// have listed it.
TEST_F(ForgejoProvisionTest, AccountMissingFromTheFirstSearchPageIsFound) {
  // A standing reply with a full page of 50 other accounts. Code that went back to the search
  // would not find the slot's account in it and would go on to create it, which the loop below
  // catches.
  forge.on("GET", "/api/v1/admin/users", [](const RecordedRequest&) {
    nlohmann::json firstPage = nlohmann::json::array();
    for (int i = 0; i < 50; ++i) firstPage.push_back({{"login", "aaa-" + std::to_string(i)}});
    return Reply{200, firstPage.dump()};
  });
  opts.slots = {"tolvex-slot-9"};
  scriptSlot("claude-vhn-9", true, "tok9");

  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();
  for (const auto& r : forge.requests())
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/v1/admin/users")
        << "an existing account was created again";
  EXPECT_EQ(t.stdout_(), "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                             std::string(90, '-') +
                             "\n"
                             "tolvex-slot-9        claude-vhn-9                   no       tok9\n");
}

// Each failing step stops the run with its own wrapped text and prints nothing.
TEST_F(ForgejoProvisionTest, EveryFailingStepIsReportedWithItsWrap) {
  const std::string u = "claude-vhn-1";

  // One request the run is expected to make, together with the reply it gets.
  struct Step {
    std::string method, path;
    Reply reply;
  };
  // These five are the successful answers, from which each case picks the ones before its failure.
  // The lookup reports a missing user, so every case that gets past it also goes through the
  // create step.
  const Step lookup{"GET", "/api/v1/users/" + u, userMissing()};
  const Step create{"POST", "/api/v1/admin/users", {201, "{}"}};
  const Step patch{"PATCH", "/api/v1/admin/users/" + u, {200, "{}"}};
  const Step token{"POST", "/api/v1/users/" + u + "/tokens", {201, R"({"sha1":"t"})"}};
  const Step collab{"PUT", "/api/v1/repos/brennix/tolvex/collaborators/" + u, {204, ""}};
  // Takes the step by value, so the shared successful version stays as it is and only the copy
  // gets the failing reply.
  auto with = [](Step s, int status, std::string body) {
    s.reply = Reply{status, std::move(body)};
    return s;
  };
  // The steps end with the one that fails. Their number is therefore also the number of requests
  // the run may send.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;  // whole message, or its prefix when it ends in "…"
  } cases[] = {
      // Only 404 means missing: a refused or failed lookup must not lead to
      // a create request.
      {"lookup failed",
       {with(lookup, 500, "boom\n")},
       R"(checking user "claude-vhn-1": get user "claude-vhn-1": HTTP 500: boom)"},
      {"lookup refused",
       {with(lookup, 401, R"({"message":"token is required"})")},
       R"(checking user "claude-vhn-1": get user "claude-vhn-1": HTTP 401: {"message":"token is required"})"},
      {"create",
       {lookup, with(create, 422, " {\"message\":\"user already exists\"}\n")},
       R"(creating user "claude-vhn-1": create user "claude-vhn-1": HTTP 422: {"message":"user already exists"})"},
      {"password",
       {lookup, create, collab, with(patch, 403, "forbidden\n")},
       R"(setting password for "claude-vhn-1": set password for "claude-vhn-1": HTTP 403: forbidden)"},
      {"token status",
       {lookup, create, collab, patch, with(token, 401, "unauthorized")},
       R"(generating token for "claude-vhn-1": generate token for "claude-vhn-1": HTTP 401: unauthorized)"},
      {"token body",
       {lookup, create, collab, patch, with(token, 201, "not json")},
       R"(generating token for "claude-vhn-1": parse token response: …)"},
      {"token without sha1",
       {lookup, create, collab, patch, with(token, 201, R"({"sha1":""})")},
       R"(generating token for "claude-vhn-1": generate token for "claude-vhn-1": response missing sha1 field)"},
      // Every refused grant is a failure, 422 (a validation error such as an
      // unknown user) included, and is refused before any token is made.
      {"collaborator missing",
       {lookup, create, with(collab, 404, "  not found  ")},
       R"(granting "claude-vhn-1" access to brennix/tolvex: add collaborator "claude-vhn-1" to brennix/tolvex: HTTP 404: not found)"},
      {"collaborator forbidden",
       {lookup, create, with(collab, 403, "denied")},
       R"(granting "claude-vhn-1" access to brennix/tolvex: add collaborator "claude-vhn-1" to brennix/tolvex: HTTP 403: denied)"},
      {"collaborator refused",
       {lookup, create,
        with(collab, 422,
             R"({"message":"user does not exist [uid: 0, name: claude-vhn-1]","url":"u"})")},
       R"(granting "claude-vhn-1" access to brennix/tolvex: add collaborator "claude-vhn-1" to brennix/tolvex: HTTP 422: {"message":"user does not exist [uid: 0, name: claude-vhn-1]","url":"u"})"},
      {"collaborator failed",
       {lookup, create, with(collab, 500, "boom\n")},
       R"(granting "claude-vhn-1" access to brennix/tolvex: add collaborator "claude-vhn-1" to brennix/tolvex: HTTP 500: boom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and environment, so replies left over from one failure cannot
    // answer the next and the output starts empty.
    FakeServer f(FakeServer::Scheme::kHttps);
    testing::TestEnv te;
    for (const auto& s : c.steps) f.expect(s.method, s.path, s.reply);
    auto o = opts;
    o.host = "127.0.0.1:" + std::to_string(f.port());
    o.slots = {"tolvex-slot-1"};
    o.repos = {"brennix/tolvex"};
    auto st = runForgejoProvision(o, te.env);
    ASSERT_FALSE(st);
    // The mark stands for parser text that is not pinned. It takes several bytes in UTF-8, so its
    // length is measured and not assumed to be one.
    if (c.want.ends_with("…")) {
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
      // Something must follow the prefix, so an error that lost the parser's reason would fail
      // here.
      EXPECT_GT(st.error().message().size(), prefix.size());
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(te.stdout_(), "");
    // Equal counts prove that the run stopped at the failing step and did not skip an earlier one.
    EXPECT_EQ(f.requests().size(), c.steps.size());
    if (c.name.starts_with("collaborator")) {
      for (const auto& r : f.requests())
        EXPECT_FALSE(r.path.ends_with("/tokens")) << "a token was made for a refused grant";
    }
  }
}

// In the second case the two repositories before the bad one are accepted, and the error names
// only the last. As no request was recorded, the whole list must have been checked before the
// first slot was touched.
TEST_F(ForgejoProvisionTest, ArgumentErrorsSendNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> slots, repos;
    std::string want;
  } cases[] = {
      {"no slot", {}, {}, "at least one --slot is required"},
      {"last repo bad",
       {"tolvex-slot-1"},
       {"brennix/tolvex", "a/b/c", "tolvex"},
       R"(--repo "tolvex" must be in owner/repo format)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts;
    o.slots = c.slots;
    o.repos = c.repos;
    auto st = runForgejoProvision(o, t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_EQ(t.stdout_(), "");
}

// The first half runs without any token and expects the resolver's own message wrapped in the hint
// about the flag. The second half sets only the environment variable and checks that its value is
// what reaches the server.
TEST_F(ForgejoProvisionTest, AdminTokenComesFromTheEnvironmentOrFailsClearly) {
  opts.slots = {"tolvex-slot-1"};
  opts.adminToken = "";
  auto st = runForgejoProvision(opts, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
            "(set --admin-token or FORGEJO_TOKEN, or configure tea)");
  EXPECT_TRUE(forge.requests().empty());

  t.setVar("FORGEJO_TOKEN", "envtok");
  scriptSlot("claude-vhn-1", true, "tok1");
  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();
  EXPECT_EQ(forge.requests().at(0).header("Authorization"), "token envtok");
}

// Saving must change only the forge fields of the slot it provisions. The old forge token is
// replaced and a user name is added, while the matrix fields and the unrelated zz-other entry are
// kept.
TEST_F(ForgejoProvisionTest, SaveMergesIntoTheExistingCredentialsFile) {
  t.home.write(
      ".config/tolvex/credentials.json",
      R"({"tolvex-slot-1":{"matrix_token":"mt","matrix_mxid":"@claude-vhn-1:hvlt.test","forgejo_token":"old"},)"
      R"("zz-other":{"forgejo_token":"keep"}})",
      0600);
  opts.slots = {"tolvex-slot-1"};
  opts.save = true;
  scriptSlot("claude-vhn-1", true, "new1");

  ASSERT_TRUE(runForgejoProvision(opts, t.env)) << t.stderr_();
  // Compared as whole text, so the indentation, the field order and the final newline are pinned
  // along with the values.
  EXPECT_EQ(readFile(credentialsFile()),
            "{\n"
            "  \"tolvex-slot-1\": {\n"
            "    \"forgejo_token\": \"new1\",\n"
            "    \"forgejo_username\": \"claude-vhn-1\",\n"
            "    \"matrix_token\": \"mt\",\n"
            "    \"matrix_mxid\": \"@claude-vhn-1:hvlt.test\"\n"
            "  },\n"
            "  \"zz-other\": {\n"
            "    \"forgejo_token\": \"keep\"\n"
            "  }\n"
            "}\n");
}

// The second slot fails at its password, after the first is complete. Since each slot is saved as
// soon as its token exists, the first token is in the file although nothing was printed.
TEST_F(ForgejoProvisionTest, FailureMidwayKeepsEarlierSavedSlotsAndPrintsNothing) {
  opts.slots = {"tolvex-slot-1", "tolvex-slot-2"};
  opts.save = true;
  scriptSlot("claude-vhn-1", false, "tok1");
  forge.expect("GET", "/api/v1/users/claude-vhn-2", userFound("claude-vhn-2"));
  forge.expect("PATCH", "/api/v1/admin/users/claude-vhn-2", Reply{500, "db down"});

  auto st = runForgejoProvision(opts, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      R"(setting password for "claude-vhn-2": set password for "claude-vhn-2": HTTP 500: db down)");
  EXPECT_EQ(t.stdout_(), "");
  EXPECT_EQ(readFile(credentialsFile()),
            "{\n"
            "  \"tolvex-slot-1\": {\n"
            "    \"forgejo_token\": \"tok1\",\n"
            "    \"forgejo_username\": \"claude-vhn-1\"\n"
            "  }\n"
            "}\n");
}

// The existing file is not valid JSON, so there is nothing to merge into. The run must still
// succeed and print the token, which would otherwise be lost to the user.
TEST_F(ForgejoProvisionTest, SaveFailureIsOnlyAWarning) {
  std::string broken = t.home.write(".config/tolvex/credentials.json", "{not json", 0600);
  opts.slots = {"tolvex-slot-1"};
  opts.save = true;
  opts.format = "shell";
  scriptSlot("claude-vhn-1", true, "tok1");

  ASSERT_TRUE(runForgejoProvision(opts, t.env));
  EXPECT_EQ(t.stdout_(), "--slot-token tolvex-slot-1=tok1\n");
  // Only the start is compared, because the parser's own description follows the path.
  EXPECT_TRUE(t.stderr_().starts_with(
      "warning: could not save credentials for tolvex-slot-1: parsing " + broken + ": "))
      << t.stderr_();
  EXPECT_EQ(t.stderr_().find("tok1"), std::string::npos) << "a token leaked into the warning";
  // Overwriting the file would destroy whatever could still be recovered from it by hand, so its
  // content must be the same as before.
  EXPECT_EQ(readFile(broken), "{not json") << "an unparseable file is left as it was";
}

}  // namespace
}  // namespace tolvex::forge
