// comment, issue view and issue list against an HTTPS fake forge.

#include "forge/issue.hpp"

#include <nlohmann/json.hpp>

#include "forge/commands.hpp"
#include "forge/comment.hpp"
#include "forge/fixture_test.hpp"
#include "forge/issue_api.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

// The id is kept apart from the number (issue 112 has id 1112), so code reading the wrong member
// shows up in the output. The late hour at -05:00 falls on the next day in UTC and exposes a date
// that was converted.
Json issueJson(std::int64_t n, const std::string& title, const std::string& body = "",
               const std::string& state = "open") {
  return {{"id", 1000 + n},
          {"number", n},
          {"title", title},
          {"state", state},
          {"body", body},
          {"user", {{"login", "alice"}, {"id", 3}}},
          {"created_at", "2024-03-07T23:30:00-05:00"},
          {"html_url", "https://f/brennix/tolvex/issues/" + std::to_string(n)},
          {"labels", Json::array()}};
}

class Comment : public ForgeTest {
 protected:
  // Leaves repo empty, so a test that neither sets it nor names a repository in the arguments goes
  // through inference from the git remote.
  CommentOptions opts(const std::string& body = "hello") {
    CommentOptions o;
    o.host = host;
    o.body = body;
    return o;
  }
};

// The id does not fit in 32 bits, which checks that it stays a 64-bit number from the reply to the
// output.
TEST_F(Comment, PostsTheBodyAndPrintsTheId) {
  forge.expect("POST", "/api/v1/repos/brennix/tolvex/issues/12/comments",
               json({{"id", 9876543210LL}, {"body", "hello <&>"}}, 201));
  // Only the owner/name part of this scp-style remote is used. The request still goes to the host
  // in the options, not to the host named in the remote.
  gitRepo("git@forge:brennix/tolvex.git");
  ASSERT_TRUE(runComment(opts("hello <&>"), {"12"}, t.env));
  auto r = only("POST", true);
  EXPECT_EQ(r.body, R"({"body":"hello \u003c\u0026\u003e"})");
  EXPECT_EQ(out(), "9876543210\n");
}

// The scripted path contains other/repo, so using the flag's value would miss it. "+05" also shows
// that a sign and leading zero are accepted and sent as 5.
TEST_F(Comment, RepositoryArgumentBeatsTheFlag) {
  forge.expect("POST", "/api/v1/repos/other/repo/issues/5/comments", json({{"id", 1}}, 201));
  auto o = opts();
  o.repo = "flag/repo";
  ASSERT_TRUE(runComment(o, {"other/repo", "+05"}, t.env));
  EXPECT_EQ(out(), "1\n");
}

TEST_F(Comment, RefusalsBeforeAnythingIsSent) {
  // No repository exists in the working directory and the number is invalid too. The message about
  // the remote shows that the repository is resolved first.
  auto noGit = runComment(opts(), {"0"}, t.env);
  ASSERT_FALSE(noGit);
  // Only the beginning is compared, since the rest of the message gives the underlying cause.
  EXPECT_EQ(
      noGit.error().message().rfind("--repo not set and could not infer from git remote: ", 0), 0u)
      << noGit.error().message();

  struct Case {
    const char* number;
    const char* body;
    bool useStdin;
    const char* stdinText;
    const char* want;
  } cases[] = {
      {"0", "x", false, "", "issue must be a positive integer, got \"0\""},
      {"-4", "x", false, "", "issue must be a positive integer, got \"-4\""},
      {"12a", "x", false, "", "issue must be a positive integer, got \"12a\""},
      {" 12", "x", false, "", "issue must be a positive integer, got \" 12\""},
      {"12", "x", true, "never read", "--body and --stdin are mutually exclusive"},
      {"12", "", true, "", "comment body is empty; use --body or --stdin"},
      {"12", "", false, "", "comment body is empty; use --body or --stdin"},
  };
  for (const auto& c : cases) {
    // A round that read to the end may leave the stream's state bits set; they are cleared so that
    // the next round starts from a usable stream.
    t.in.clear();
    t.in.str(c.stdinText);
    auto o = opts(c.body);
    // Naming the repository gets past inference, so each case reaches the check it is meant for.
    o.repo = "a/b";
    o.stdinBody = c.useStdin;
    auto st = runComment(o, {c.number}, t.env);
    ASSERT_FALSE(st) << c.number;
    EXPECT_EQ(st.error().message(), c.want);
    // Position 0 shows that the conflict between --body and --stdin was found before any input was
    // consumed.
    if (c.useStdin && *c.body) {
      EXPECT_EQ(t.in.tellg(), 0) << "stdin was read";
    }
  }
  // Covers all the refusals above together: neither the missing repository nor a bad number or
  // body led to a request.
  EXPECT_TRUE(forge.requests().empty());
}

// The blank line, the indentation and the final newline must all appear in the payload; trimming
// any of them would change the Markdown of the comment.
TEST_F(Comment, StdinBodyIsPostedUnchanged) {
  forge.expect("POST", "/api/v1/repos/a/b/issues/3/comments", json({{"id", 2}}, 201));
  t.in.str("line 1\n\n  line 3\n");
  auto o = opts("");
  o.repo = "a/b";
  o.stdinBody = true;
  ASSERT_TRUE(runComment(o, {"3"}, t.env));
  EXPECT_EQ(forge.requests().at(0).body, "{\"body\":\"line 1\\n\\n  line 3\\n\"}");
}

// First the forge refuses the request: its text appears in the error without the surrounding
// blanks, and no id is printed. Then the token is removed, and the same call fails while resolving
// it, after the arguments and body have been accepted.
TEST_F(Comment, ForgeRefusalAndTokenOrder) {
  forge.expect("POST", "/api/v1/repos/a/b/issues/3/comments", raw(403, "  forbidden\n"));
  auto o = opts();
  o.repo = "a/b";
  auto st = runComment(o, {"3"}, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 403: forbidden");
  EXPECT_EQ(out(), "");

  t.env.vars.erase("FORGEJO_TOKEN");
  st = runComment(o, {"3"}, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

// Runs through the parser because the argument count is enforced there and not in runComment.
// Three arguments exceed the range of one to two.
TEST_F(Comment, ParserTakesOneOrTwoArguments) {
  EXPECT_EQ(execute(makeCommentCommand(t.env), {"comment", "a/b", "1", "2", "--body", "x"}), 1);
  EXPECT_NE(err().find("accepts between 1 and 2 arg(s), received 3"), std::string::npos) << err();
  EXPECT_TRUE(forge.requests().empty());
}

class Issue : public ForgeTest {};

// Each date keeps the offset it was sent with: the first comment is from 00:05 in UTC but prints
// as 09:05. The second one has a null user and an empty body, which decode as empty text and print
// as a bare @ and a blank line.
TEST_F(Issue, ViewPrintsTheIssueInItsOwnOffsetThenComments) {
  forge.expect("GET", "/api/v1/repos/brennix/tolvex/issues/112",
               json(issueJson(112, "Crash on start", "Steps:\n1. run")));
  forge.expect(
      "GET", "/api/v1/repos/brennix/tolvex/issues/112/comments",
      json(Json::array(
          {{{"id", 1},
            {"body", "seen"},
            {"user", {{"login", "bob"}}},
            {"created_at", "2024-03-08T09:05:59+09:00"}},
           {{"id", 2}, {"body", ""}, {"user", nullptr}, {"created_at", "2024-03-08T00:00:00Z"}}})));
  IssueViewOptions o{host, "", true};
  ASSERT_TRUE(runIssueView(o, {"brennix/tolvex", "112"}, t.env));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The limit belongs to the comments request, the second one; the issue itself is fetched first.
  EXPECT_EQ(reqs[1].rawQuery, "limit=50");
  for (const auto& r : reqs) checkHeaders(r, "GET", false);
  EXPECT_EQ(out(),
            "# #112 Crash on start (open)\n\n"
            "@alice · 2024-03-07 · https://f/brennix/tolvex/issues/112\n\n"
            "Steps:\n1. run\n"
            "\n---\n**@bob** · 2024-03-08 09:05\n\nseen\n"
            "\n---\n**@** · 2024-03-08 00:00\n\n\n");
}

// The issue goes out before its comments are requested, so the command returns an error although
// the output already holds the issue with its placeholder for an empty body.
TEST_F(Issue, ViewEmptyBodyAndCommentFailureAfterTheIssue) {
  forge.expect("GET", "/api/v1/repos/a/b/issues/4", json(issueJson(4, "t")));
  forge.expect("GET", "/api/v1/repos/a/b/issues/4/comments", raw(500, "oops\n"));
  IssueViewOptions o{host, "a/b", true};
  auto st = runIssueView(o, {"4"}, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching comments: Forgejo returned HTTP 500: oops");
  EXPECT_NE(out().find("\n\n_(no body)_\n"), std::string::npos) << out();
}

// The number arrives as a string. Decoding finishes before anything is written, so the output
// stays empty.
TEST_F(Issue, ViewUndecodableReply) {
  forge.expect("GET", "/api/v1/repos/a/b/issues/4", raw(200, R"({"number":"four"})"));
  IssueViewOptions o{host, "a/b", false};
  auto st = runIssueView(o, {"4"}, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("parsing response: ", 0), 0u) << st.error().message();
  EXPECT_EQ(out(), "");
}

// Titles on both sides of the limit: 49 columns stay whole, 50 become 46 plus three dots. "café"
// takes five bytes in UTF-8 but four columns, and its 46 blanks of padding show that widths are
// counted in columns.
TEST_F(Issue, ListTableCutsTitlesOfFiftyColumns) {
  std::string t49(49, 'a'), t50(50, 'b');
  forge.expect("GET", "/api/v1/repos/brennix/tolvex/issues",
               json(Json::array(
                   {issueJson(1, t49), issueJson(22, t50, "", "closed"), issueJson(333, "café")})));
  gitRepo("https://forge/brennix/tolvex.git");
  // The reply mixes open and closed issues although closed ones were asked for. The table prints
  // what arrives, so filtering is left to the forge.
  IssueListOptions o{host, "", "closed"};
  ASSERT_TRUE(runIssueList(o, t.env));
  auto r = only("GET", false);
  EXPECT_EQ(r.rawQuery, "type=issues&state=closed&limit=50");
  EXPECT_EQ(out(), "INDEX  STATE      TITLE" + std::string(45, ' ') + " AUTHOR\n" +
                       std::string(90, '-') + "\n1      open       " + t49 +
                       "  alice\n22     closed     " + std::string(46, 'b') +
                       "...  alice\n333    open       café" + std::string(46, ' ') + " alice\n");
}

// An empty list succeeds with a sentence of its own, while a 422 from the forge fails with the
// forge's text.
TEST_F(Issue, ListEmptyAndRefused) {
  forge.expect("GET", "/api/v1/repos/a/b/issues", json(Json::array()));
  IssueListOptions o{host, "a/b", "open"};
  ASSERT_TRUE(runIssueList(o, t.env));
  EXPECT_EQ(forge.requests().at(0).rawQuery, "type=issues&state=open&limit=50");
  EXPECT_EQ(out(), "No issues found.\n");

  forge.expect("GET", "/api/v1/repos/a/b/issues", raw(422, "bad state\n"));
  auto st = runIssueList(o, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 422: bad state");

  // A state the forge does not know is refused before any request.
  IssueListOptions bogus{host, "a/b", "closed now&x=1"};
  st = runIssueList(bogus, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "invalid --state \"closed now&x=1\": expected open, closed or all");
  // Still the two requests from above: the bogus state, with characters that would alter a query
  // string, was never sent.
  EXPECT_EQ(forge.requests().size(), 2u);
}

// Goes through the parser to reach the ls alias, the --host and --repo flags, and the argument
// range of view, which refuses a call without an issue number.
TEST_F(Issue, ListAliasAndViewArgumentCount) {
  forge.expect("GET", "/api/v1/repos/a/b/issues", json(Json::array()));
  EXPECT_EQ(execute(makeIssueCommand(t.env), {"issue", "ls", "--repo", "a/b", "--host", host}), 0)
      << err();
  EXPECT_EQ(out(), "No issues found.\n");
  EXPECT_EQ(execute(makeIssueCommand(t.env), {"issue", "view"}), 1);
  EXPECT_NE(err().find("accepts between 1 and 2 arg(s), received 0"), std::string::npos) << err();
}

}  // namespace
}  // namespace tolvex::forge
