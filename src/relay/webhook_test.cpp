/*
 * Tests the signature check, the mapping from forge payloads to wakeup events, the matching of
 * registrations, and the address ranges from the relay's CIDR code. Most tests are tables: each
 * row holds an input and the expected result, and a loop runs the rows under a trace or message
 * that identifies the failing one. Payloads are built as JSON values and varied by copying one and
 * changing a single member, so a differing result points to that member. The expected event JSON
 * is compared as exact text, which also fixes key order and escaping.
 */
#include "relay/webhook.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/cidr.hpp"

namespace tolvex::relay {
namespace {

// RFC 4231 test case 2.
TEST(Signature, HmacMatchesTheStandardVector) {
  // A published digest checks the function against a value it did not produce itself. The
  // signature tests below build their headers with this same function, so they could not notice a
  // wrong digest.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Every row signs or checks the same body; what varies is the receiver's secret and the headers.
// The error text is compared too, so a row that fails for another reason than the intended one is
// caught.
TEST(Signature, EachHeaderVariantAndEachFailure) {
  const std::string body = R"({"action":"created"})";
  const std::string good = hmacSha256Hex("s3cret", body);
  // A well-formed signature of the right length made with another secret, so it gets past the
  // length test and fails in the byte comparison.
  const std::string bad = hmacSha256Hex("other", body);
  struct Case {
    const char* name;
    std::string secret;
    HeaderList headers;
    const char* error;  // nullptr: verified
  };
  // The value "5BDC" has 4 characters against the expected 64 and is refused for its length, as
  // are the 63-character and the empty ones. In the row with two headers the good hub signature is
  // listed first, which shows that the order of preference comes from the code and not from the
  // list. The last row signs correctly with an empty secret and must still fail.
  const Case cases[] = {
      {"forgejo", "s3cret", {{"X-Forgejo-Signature", good}}, nullptr},
      {"gitea", "s3cret", {{"X-Gitea-Signature", good}}, nullptr},
      {"hub", "s3cret", {{"X-Hub-Signature-256", "sha256=" + good}}, nullptr},
      {"lower-cased by a proxy", "s3cret", {{"x-forgejo-signature", good}}, nullptr},
      {"upper-case hex", "s3cret", {{"X-Forgejo-Signature", "5BDC"}}, "signature mismatch"},
      {"wrong secret", "s3cret", {{"X-Forgejo-Signature", bad}}, "signature mismatch"},
      {"forgejo header wins over a good hub one",
       "s3cret",
       {{"X-Hub-Signature-256", "sha256=" + good}, {"X-Forgejo-Signature", bad}},
       "signature mismatch"},
      {"hub without prefix",
       "s3cret",
       {{"X-Hub-Signature-256", good}},
       "malformed X-Hub-Signature-256"},
      {"truncated", "s3cret", {{"X-Forgejo-Signature", good.substr(0, 63)}}, "signature mismatch"},
      {"empty", "s3cret", {{"X-Forgejo-Signature", ""}}, "signature mismatch"},
      {"missing", "s3cret", {{"X-Forgejo-Event", "issue_comment"}}, "missing signature"},
      {"no secret",
       "",
       {{"X-Forgejo-Signature", hmacSha256Hex("", body)}},
       "no secret to check the signature with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifySignature(c.secret, body, c.headers);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT stops the test here, because the next line reads an error that a successful status
      // does not have.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Payloads shaped as the forge sends them (fields beyond those used kept,
// as receivers must ignore them).
std::string commentPayload(const std::string& action, const std::string& body, bool isPull) {
  // The IDs all differ (issue 991, number 42, comment 5512, user 7, repository 3), so reading the
  // wrong member shows in the result. The mixed-case repository shows that the JSON keeps the
  // spelling while the content key folds it, and the title holds characters that the encoder
  // escapes.
  nlohmann::json j = {
      {"action", action},
      {"issue",
       {{"id", 991},
        {"number", 42},
        {"title", "Crash on <start> & exit"},
        {"pull_request", isPull ? nlohmann::json{{"merged", false}} : nlohmann::json(nullptr)}}},
      {"comment", {{"id", 5512}, {"body", body}, {"user", {{"id", 7}, {"login", "ann"}}}}},
      {"repository", {{"id", 3}, {"full_name", "Brennix/Tolvex"}, {"private", true}}},
      {"sender", {{"login", "ann"}}},
      {"is_pull", isPull}};
  return j.dump();
}

TEST(Mapping, ForgePayloadsBecomeWakeupEvents) {
  // Grows by whole lines until it holds at least 6000 bytes. size() counts bytes, not characters,
  // and appending whole lines avoids cutting a multi-byte UTF-8 character in half.
  std::string longComment = "/claude please look at this\n";
  while (longComment.size() < 6000) longComment += "Grüße aus Zürich — 日本語のテキスト 🚀\n";
  nlohmann::json prClosed = {{"action", "closed"},
                             {"number", 17},
                             {"pull_request",
                              {{"number", 17},
                               {"title", "Fix it"},
                               {"state", "closed"},
                               {"merged", true},
                               {"head", {{"ref", "fix"}}},
                               {"base", {{"ref", "main"}}}}},
                             {"repository", {{"full_name", "o/r"}}},
                             {"sender", {{"login", "bob"}}}};
  nlohmann::json prUnmerged = prClosed;
  prUnmerged["pull_request"]["merged"] = false;
  // Differs from the closed payload by its action alone, so being ignored can be put down to the
  // action.
  nlohmann::json prOpened = prClosed;
  prOpened["action"] = "opened";
  // Parsed back into a value so that the ID can be removed. A missing ID and an ID of 0 must give
  // the same event: no comment_id in the JSON and an empty content key.
  nlohmann::json noCommentId = nlohmann::json::parse(commentPayload("created", "hi", false));
  noCommentId["comment"].erase("id");
  nlohmann::json zeroCommentId = noCommentId;
  zeroCommentId["comment"]["id"] = 0;
  // The top-level action and prior_status are not read by the mapping; the status comes from
  // inside "run".
  nlohmann::json run = {{"action", "failure"},
                        {"prior_status", "success"},
                        {"run",
                         {{"id", 88},
                          {"title", "Add the relay"},
                          {"status", "failure"},
                          {"workflow_id", "ci.yml"},
                          {"prettyref", "main"},
                          {"event", "push"},
                          {"html_url", "https://forge.example/o/r/actions/runs/88"},
                          {"repository", {{"full_name", "o/r"}}}}},
                        {"sender", {{"login", "forgejo-actions"}}}};
  // Without an ID the run is still delivered with the same JSON; what it loses is the content key.
  nlohmann::json runNoId = run;
  runNoId["run"].erase("id");
  struct Case {
    const char* name;
    std::string event, type, body;
    std::string want;  // "" = ignored
    std::string key;   // the content key
  };
  // A plain json value, whose comparison ignores key order and escaping. The long comment is
  // checked for its content here, while the rows below check the exact text.
  nlohmann::json wantLong = {{"event", "issue_comment"},
                             {"repo", "Brennix/Tolvex"},
                             {"issue", 42},
                             {"title", "Crash on <start> & exit"},
                             {"user", "ann"},
                             {"comment", longComment},
                             {"comment_id", 5512}};
  const Case cases[] = {
      {"comment created", "issue_comment", "issue_comment",
       commentPayload("created", "/claude go", false),
       R"({"event":"issue_comment","repo":"Brennix/Tolvex","issue":42,"title":"Crash on \u003cstart\u003e \u0026 exit","user":"ann","comment":"/claude go","comment_id":5512})",
       "issue_comment:brennix/tolvex:5512"},
      {"comment on a pull request", "issue_comment", "pull_request_comment",
       commentPayload("created", "lgtm", true),
       R"({"event":"issue_comment","repo":"Brennix/Tolvex","issue":42,"title":"Crash on \u003cstart\u003e \u0026 exit","user":"ann","comment":"lgtm","comment_id":5512})",
       "issue_comment:brennix/tolvex:5512"},
      {"comment without an ID", "issue_comment", "issue_comment", noCommentId.dump(),
       R"({"event":"issue_comment","repo":"Brennix/Tolvex","issue":42,"title":"Crash on \u003cstart\u003e \u0026 exit","user":"ann","comment":"hi"})",
       ""},
      {"comment with ID 0", "issue_comment", "issue_comment", zeroCommentId.dump(),
       R"({"event":"issue_comment","repo":"Brennix/Tolvex","issue":42,"title":"Crash on \u003cstart\u003e \u0026 exit","user":"ann","comment":"hi"})",
       ""},
      {"comment edited", "issue_comment", "issue_comment", commentPayload("edited", "x", false),
       ""},
      {"comment deleted", "issue_comment", "issue_comment", commentPayload("deleted", "x", false),
       ""},
      {"merged", "pull_request", "pull_request", prClosed.dump(),
       R"({"event":"pull_request_closed","repo":"o/r","issue":17,"title":"Fix it","status":"merged"})",
       "pull_request_closed:o/r:17:merged"},
      {"closed unmerged", "pull_request", "pull_request", prUnmerged.dump(),
       R"({"event":"pull_request_closed","repo":"o/r","issue":17,"title":"Fix it","status":"closed"})",
       "pull_request_closed:o/r:17:closed"},
      {"opened", "pull_request", "pull_request", prOpened.dump(), ""},
      {"run failed", "action_run_failure", "action_run_failure", run.dump(),
       R"({"event":"action_run","repo":"o/r","title":"Add the relay","branch":"main","status":"failure","workflow":"ci.yml","run_url":"https://forge.example/o/r/actions/runs/88"})",
       "action_run:o/r:88:failure"},
      {"run without an ID", "action_run_failure", "action_run_failure", runNoId.dump(),
       R"({"event":"action_run","repo":"o/r","title":"Add the relay","branch":"main","status":"failure","workflow":"ci.yml","run_url":"https://forge.example/o/r/actions/runs/88"})",
       ""},
      {"push", "push", "push", R"({"ref":"refs/heads/main"})", ""},
      {"no event header", "", "", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = mapWebhook(c.event, c.type, c.body);
    // An ignored event is a success holding nullopt, so this must pass for the ignored rows too;
    // an error would mean that the payload was refused.
    ASSERT_TRUE(e) << e.error().message();
    if (c.want.empty()) {
      EXPECT_FALSE(e->has_value());
    } else {
      ASSERT_TRUE(e->has_value());
      EXPECT_EQ((*e)->json, c.want);
      EXPECT_EQ((*e)->contentKey, c.key);
    }
  }
  // The type is left empty: the event name alone is enough to select the comment mapping.
  auto e = mapWebhook("issue_comment", "", commentPayload("created", longComment, false));
  // Both layers are tested before use: the result must not be an error, and the optional inside it
  // must hold an event.
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(nlohmann::json::parse((*e)->json), wantLong);
  EXPECT_EQ((*e)->issue, 42);
  EXPECT_EQ((*e)->commentId, 5512);

  // Three ways to fail: text that does not parse, JSON that is not an object, and an object that
  // passes the type and action checks but names no repository.
  for (const char* body : {"not json", "[1]", R"({"action":"created"})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(mapWebhook("issue_comment", "", body));
  }
}

TEST(Matching, RepoCaseBlindThenWildcardIssueOrBranch) {
  // Members not named keep their defaults, so this event has an empty branch and the run below has
  // issue 0. The rows use both to show that unset values do not match each other.
  WakeupEvent comment{.kind = "issue_comment", .repo = "Brennix/Tolvex", .issue = 42};
  WakeupEvent run{.kind = "action_run", .repo = "o/r", .branch = "main"};
  struct Case {
    Registration reg;
    // A reference, so the events above must outlive the table.
    const WakeupEvent& event;
    bool want;
  };
  // The registrations give repository, issue, branch and URL; the URL plays no part in matching.
  // Issue 7 with branch "main" matches the run by branch alone, while issue 7 without a branch
  // does not match, since the run has no issue.
  const Case cases[] = {
      {{"brennix/tolvex", 0, "", "u"}, comment, true},
      {{"brennix/other", 0, "", "u"}, comment, false},
      {{"Brennix/Tolvex", 42, "", "u"}, comment, true},
      {{"Brennix/Tolvex", 41, "", "u"}, comment, false},
      {{"Brennix/Tolvex", 41, "main", "u"}, comment, false},
      {{"o/r", 0, "main", "u"}, run, true},
      {{"o/r", 0, "dev", "u"}, run, false},
      {{"o/r", 7, "main", "u"}, run, true},  // either names it
      {{"o/r", 7, "", "u"}, run, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.reg, c.event), c.want)
        << c.reg.repo << " " << c.reg.issue << " " << c.reg.branch;
}

TEST(Cidr, RangesOfBothFamilies) {
  auto ranges = privateRanges();
  struct Case {
    const char* ip;
    bool inside;
  };
  const Case cases[] = {{"127.0.0.1", true},    {"10.2.3.4", true},        {"172.16.0.1", true},
                        {"172.32.0.1", false},  {"192.168.1.1", true},     {"8.8.8.8", false},
                        {"::1", true},          {"[::1]", true},           {"fd00::5", true},
                        {"2001:db8::1", false}, {"::ffff:10.0.0.1", true}, {"nonsense", false}};
  for (const auto& c : cases) EXPECT_EQ(inRanges(ranges, c.ip), c.inside) << c.ip;
  // An address without a prefix length is a range of one: .7 is inside and its neighbour .8 is
  // not.
  EXPECT_TRUE(inRanges({*parseCidr("203.0.113.7")}, "203.0.113.7"));
  EXPECT_FALSE(inRanges({*parseCidr("203.0.113.7")}, "203.0.113.8"));
  // Refused in turn: a prefix longer than the 32 bits of IPv4, one longer than the 128 of IPv6, a
  // prefix that is not a number, an address of three parts, an empty string, and a slash with
  // nothing after it.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/x", "10.0.0/8", "", "1.2.3.4/"})
    EXPECT_FALSE(parseCidr(bad)) << bad;
}

}  // namespace
}  // namespace tolvex::relay
