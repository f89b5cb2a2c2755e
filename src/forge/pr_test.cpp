// pr create, list, view, merge and close against an HTTPS fake forge, with
// real git for the head branch.

#include "forge/pr.hpp"

#include <nlohmann/json.hpp>

#include "forge/commands.hpp"
#include "forge/fixture_test.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

// Create and list share this path and differ only in method, so a POST and a GET scripted on it
// never stand in for each other.
constexpr const char* kPulls = "/api/v1/repos/a/b/pulls";

// The id is kept 50 above the number (pull request 7 has id 57), so code that read the wrong one
// of the two would print or request a number these tests do not expect.
Json prJson(std::int64_t n, const std::string& title, const std::string& state = "open",
            const std::string& body = "") {
  return {{"id", 50 + n},
          {"number", n},
          {"title", title},
          {"state", state},
          {"body", body},
          {"html_url", "https://f/a/b/pulls/" + std::to_string(n)},
          {"user", {{"login", "claude-vhn-1"}}},
          {"head", {{"ref", "feat/x"}, {"sha", "abc"}}},
          {"base", {{"ref", "main"}}},
          {"created_at", "2024-03-07T09:05:00Z"},
          {"mergeable", true}};
}

// Supplies the options each case starts from. By default they name the repository a/b outright; a
// test passes an empty repo or head when it wants that value worked out from the git checkout
// instead.
class Pr : public ForgeTest {
 protected:
  PrOptions pr(const std::string& repo = "a/b") { return {host, repo}; }
  PrCreateOptions create(const std::string& head = "feat/x") {
    PrCreateOptions o;
    o.title = "feat: thing";
    o.body = "flag body";
    o.head = head;
    return o;
  }
  // The index counts requests over the whole test, not per call, which is why loops ask for size()
  // - 1. at() throws on a missing request, so a call that sent nothing fails the test instead of
  // reading past the end.
  Json sentBody(std::size_t i = 0) { return Json::parse(forge.requests().at(i).body); }
};

// The body is compared as raw text, which pins the key order (base, body, head, title) and proves
// that no fifth key is sent.
TEST_F(Pr, CreateSendsTheFourKeysInOrderAndNeeds201) {
  forge.expect("POST", kPulls, json(prJson(7, "feat: thing"), 201));
  ASSERT_TRUE(runPrCreate(pr(), create(), t.env));
  auto r = only("POST", true);
  EXPECT_EQ(r.body, R"({"base":"main","body":"flag body","head":"feat/x","title":"feat: thing"})");
  EXPECT_EQ(out(), "#7 feat: thing\nhttps://f/a/b/pulls/7\n");

  // A 200 carrying a valid pull request is still an error here, since creation is recognised by
  // 201 alone. The rfind(..., 0) comparison is a prefix test, so the JSON that follows the opening
  // brace is left unchecked.
  forge.expect("POST", kPulls, json(prJson(8, "again"), 200));
  auto st = runPrCreate(pr(), create(), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("create PR: HTTP 200: {", 0), 0u) << st.error().message();
}

// Pins the precedence of the three body sources: standard input, then the file, then the flag.
// create() always sets a flag body, so the first two cases also show that it gets overridden.
TEST_F(Pr, CreateBodySources) {
  std::string file = t.cwd.write("body.md", "from file\n");
  struct Case {
    bool useStdin;
    std::string bodyFile;
    const char* want;
  } cases[] = {
      // stdin wins and the (missing) file is never opened
      {true, "/nonexistent/body.md", "from stdin"},
      {false, file, "from file\n"},
      {false, "", "flag body"},
  };
  for (const auto& c : cases) {
    forge.expect("POST", kPulls, json(prJson(7, "x"), 201));
    // str() replaces the text but leaves the stream state alone. Without clear(), the end-of-file
    // flag from a case that read to the end would make a later read come back empty.
    t.in.clear();
    t.in.str("from stdin");
    auto o = create();
    o.stdinBody = c.useStdin;
    o.bodyFile = c.bodyFile;
    ASSERT_TRUE(runPrCreate(pr(), o, t.env)) << c.want;
    EXPECT_EQ(sentBody(forge.requests().size() - 1)["body"], c.want);
  }

  // No reply is scripted for this part, because reading the body has to fail before a request is
  // built. The error carries the path, followed by a system-dependent reason that is not compared.
  auto o = create();
  o.bodyFile = t.cwd.path() + "/missing.md";
  auto st = runPrCreate(pr(), o, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("reading " + o.bodyFile + ": ", 0), 0u)
      << st.error().message();
}

// Both the repository and the head are left empty, so a/b has to come from the git checkout and
// the head from its current branch.
TEST_F(Pr, CreateTakesTheHeadFromTheCheckedOutBranch) {
  gitRepo("https://forge/a/b.git");
  sh({"git", "checkout", "-q", "-b", "feat/detect"});
  // Detaching below needs a commit to point at, and an unborn branch has none. --allow-empty
  // creates one without adding files.
  sh({"git", "commit", "-q", "--allow-empty", "-m", "one"});
  forge.expect("POST", kPulls, json(prJson(9, "x"), 201));
  ASSERT_TRUE(runPrCreate(pr(""), create(""), t.env));
  EXPECT_EQ(sentBody()["head"], "feat/detect");

  // Detached: the head is sent empty and the forge's refusal is reported.
  sh({"git", "checkout", "-q", "--detach"});
  // The spaces and newline around the reply text are there to show that the error message trims
  // them.
  forge.expect("POST", kPulls, raw(422, "  head is required \n"));
  auto st = runPrCreate(pr(""), create(""), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "create PR: HTTP 422: head is required");
  EXPECT_EQ(sentBody(1)["head"], "");
}

// Naming the repository removes one need for git but not the other: the head still comes from the
// current branch. Status 128 is what git exits with on a fatal error, such as running outside a
// work tree, and nothing is sent after it.
TEST_F(Pr, CreateOutsideGitWithARepoStillNeedsAHead) {
  auto st = runPrCreate(pr("a/b"), create(""), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "--head not set and could not determine current branch: exit status 128");
  EXPECT_TRUE(forge.requests().empty());
}

// Runs through the command parser, because only the parser can tell a flag that was not given from
// one given as an empty string. The first is refused with exit code 1, the second is sent as it
// stands.
TEST_F(Pr, CreateTitleIsRequiredButMayBeEmpty) {
  EXPECT_EQ(execute(makePrCommand(t.env), {"pr", "create", "--repo", "a/b", "--head", "h"}), 1);
  EXPECT_NE(err().find("required flag(s) \"title\" not set"), std::string::npos) << err();
  EXPECT_TRUE(forge.requests().empty());

  forge.expect("POST", kPulls, json(prJson(1, ""), 201));
  EXPECT_EQ(execute(makePrCommand(t.env), {"pr", "--host", host, "create", "--title", "", "--repo",
                                           "a/b", "--head", "h"}),
            0)
      << err();
  // Nothing set base or body on the command line, so this also pins their defaults: main and an
  // empty text.
  EXPECT_EQ(sentBody(), Json({{"base", "main"}, {"body", ""}, {"head", "h"}, {"title", ""}}));
}

// Both credentials are present for the first call, and the environment token wins. Erasing it
// leaves the slot's entry in the credentials file as the source for the second call, with no other
// change between the two.
TEST_F(Pr, SlotTokenIsUsedUnlessFORGEJO_TOKENIsSet) {
  std::string creds =
      t.home.write("creds.json", R"({"tolvex-slot-1":{"forgejo_token":"slot-tok"}})");
  t.setVar("TOLVEX_CREDENTIALS_PATH", creds);
  t.setVar("TOLVEX_SLOT", "tolvex-slot-1");
  forge.expect("GET", kPulls, json(Json::array()));
  forge.expect("GET", kPulls, json(Json::array()));

  ASSERT_TRUE(runPrList(pr(), "open", t.env));
  t.env.vars.erase("FORGEJO_TOKEN");
  ASSERT_TRUE(runPrList(pr(), "open", t.env));
  auto reqs = forge.requests();
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("token ") + kToken);
  EXPECT_EQ(reqs[1].header("Authorization"), "token slot-tok");
}

// Tests the boundary of the title column: 39 characters are printed whole, while 40 are cut to 36
// plus three dots, which again makes 39. Either way one space pads the title to 40 and another
// separates it from the URL.
TEST_F(Pr, ListCutsTitlesOfFortyColumns) {
  std::string t39(39, 'a'), t40(40, 'b');
  forge.expect("GET", kPulls, json(Json::array({prJson(1, t39), prJson(22, t40, "closed")})));
  ASSERT_TRUE(runPrList(pr(), "all", t.env));
  auto r = only("GET", false);
  EXPECT_EQ(r.rawQuery, "state=all&limit=20");
  EXPECT_EQ(out(), "INDEX  STATE      TITLE" + std::string(35, ' ') + " URL\n" +
                       std::string(90, '-') + "\n1      open       " + t39 +
                       "  https://f/a/b/pulls/1\n22     closed     " + std::string(36, 'b') +
                       "...  https://f/a/b/pulls/22\n");

  forge.expect("GET", kPulls, json(Json::array()));
  // Output piles up in one stream across calls, so it is emptied before the next exact comparison.
  t.out.str("");
  ASSERT_TRUE(runPrList(pr(), "closed", t.env));
  EXPECT_EQ(forge.requests().back().rawQuery, "state=closed&limit=20");
  EXPECT_EQ(out(), "No pull requests found.\n");

  // A state the forge does not know is refused here rather than sent (422).
  auto st = runPrList(pr(), "we ird", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid --state \"we ird\": expected open, closed or all");
  // Still the two requests from the valid calls above, so the bad state was stopped before the
  // network.
  EXPECT_EQ(forge.requests().size(), 2u);
}

// The comment's time has a +02:00 offset and is expected as 09:05, the clock time as written.
// Converting it to UTC would print 07:05 instead.
TEST_F(Pr, ViewWithComments) {
  forge.expect("GET", "/api/v1/repos/a/b/pulls/5", json(prJson(5, "Add thing", "open", "Body.")));
  forge.expect("GET", "/api/v1/repos/a/b/issues/5/comments",
               json(Json::array({{{"id", 1},
                                  {"body", "lgtm"},
                                  {"user", {{"login", "bob"}}},
                                  {"created_at", "2024-03-07T09:05:00+02:00"}}})));
  ASSERT_TRUE(runPrView(pr(), "5", true, t.env));
  EXPECT_EQ(forge.requests().at(1).rawQuery, "limit=50");
  EXPECT_EQ(out(),
            "# #5 Add thing (open)\n\n"
            "@claude-vhn-1 · feat/x → main · https://f/a/b/pulls/5\n\n"
            "Body.\n"
            "\n---\n**@bob** · 2024-03-07 09:05\n\nlgtm\n");
}

// The pull request is printed before its comments are fetched, so a failure in the second request
// returns an error while the first part stays on the output. The empty body shows up there as a
// placeholder.
TEST_F(Pr, ViewCommentFailuresComeAfterThePullRequest) {
  forge.expect("GET", "/api/v1/repos/a/b/pulls/5", json(prJson(5, "t")));
  forge.expect("GET", "/api/v1/repos/a/b/issues/5/comments", raw(500, "down\n"));
  auto st = runPrView(pr(), "5", true, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching comments: Forgejo returned HTTP 500: down");
  EXPECT_NE(out().find("_(no body)_\n"), std::string::npos);

  forge.expect("GET", "/api/v1/repos/a/b/pulls/5", json(prJson(5, "t")));
  // A successful status does not save a reply of the wrong shape: the comments must be an array,
  // and an object is reported as a parse failure.
  forge.expect("GET", "/api/v1/repos/a/b/issues/5/comments", raw(200, "{}"));
  st = runPrView(pr(), "5", true, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("parsing comments: ", 0), 0u) << st.error().message();
}

// The repository is left empty on purpose. If it were resolved first, the error could be about the
// repository rather than the number that the user typed wrongly.
TEST_F(Pr, NumberIsCheckedBeforeTheRepository) {
  for (const char* arg : {"0", "-1", "x", "1.5", ""}) {
    auto st = runPrView(pr(""), arg, false, t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              std::string("PR number must be a positive integer, got \"") + arg + "\"");
    st = runPrMerge(pr(""), arg, "squash", t.env);
    ASSERT_FALSE(st);
    st = runPrClose(pr(""), arg, t.env);
    ASSERT_FALSE(st);
  }
  EXPECT_TRUE(forge.requests().empty());
}

// Only 200 and 204 count as merged. The 201 row guards against accepting the whole 2xx range, and
// the failing rows also check that no success line is printed.
TEST_F(Pr, MergeStatusRules) {
  struct Case {
    int status;
    const char* style;
    const char* wantErr;  // nullptr: merged
  } cases[] = {
      {200, "squash", nullptr},
      {204, "rebase", nullptr},
      {405, "squash", "merge PR #3: HTTP 405: not mergeable"},
      {422, "rebase-merge", "merge PR #3: HTTP 422: not mergeable"},
      {201, "merge", "merge PR #3: HTTP 201: not mergeable"},
  };
  for (const auto& c : cases) {
    forge.expect("POST", "/api/v1/repos/a/b/pulls/3/merge",
                 raw(c.status, c.wantErr ? " not mergeable\n" : ""));
    t.out.str("");
    auto st = runPrMerge(pr(), "3", c.style, t.env);
    // The style goes out word for word as the value of Do, and it is the only key. This is checked
    // for refused merges too, since the request is the same.
    EXPECT_EQ(forge.requests().back().body, std::string(R"({"Do":")") + c.style + "\"}");
    checkHeaders(forge.requests().back(), "POST", true);
    if (c.wantErr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
      EXPECT_EQ(out(), "");
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(out(), "PR #3 merged.\n");
    }
  }
}

// Only the forge's own merge styles are sent.
TEST_F(Pr, MergeStyleIsChecked) {
  // The empty string is refused like an unknown word instead of falling back to a default, so a
  // caller of runPrMerge has to pass a style.
  for (const char* style : {"fast", "bogus", ""}) {
    auto st = runPrMerge(pr(), "3", style, t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              std::string("invalid --style \"") + style +
                  "\": expected merge, rebase, rebase-merge, squash, fast-forward-only or "
                  "manually-merged");
  }
  EXPECT_TRUE(forge.requests().empty());
  for (const char* style : {"fast-forward-only", "manually-merged"}) {
    forge.expect("POST", "/api/v1/repos/a/b/pulls/3/merge", raw(200, ""));
    EXPECT_TRUE(runPrMerge(pr(), "3", style, t.env));
  }
}

// Closing accepts 200 and 201 only. The 202 row returns a body that says closed, which shows that
// the status decides and not the reply text.
TEST_F(Pr, CloseStatusRules) {
  struct Case {
    int status;
    bool closed;
  } cases[] = {{200, true}, {201, true}, {202, false}, {409, false}};
  for (const auto& c : cases) {
    forge.expect("PATCH", "/api/v1/repos/a/b/pulls/3", raw(c.status, "{\"state\":\"closed\"} "));
    t.out.str("");
    auto st = runPrClose(pr(), "3", t.env);
    EXPECT_EQ(forge.requests().back().body, R"({"state":"closed"})");
    checkHeaders(forge.requests().back(), "PATCH", true);
    if (c.closed) {
      ASSERT_TRUE(st) << c.status;
      EXPECT_EQ(out(), "PR #3 closed.\n");
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message(),
                "close PR #3: HTTP " + std::to_string(c.status) + ": {\"state\":\"closed\"}");
    }
  }
}

// Host and repo are given before the subcommand in one call and after it in the other, and both
// must reach the same options. The first call also omits --style, so it relies on the command's
// default passing the style check.
TEST_F(Pr, GroupFlagsWorkOnEitherSideOfTheSubcommand) {
  forge.expect("POST", "/api/v1/repos/a/b/pulls/3/merge", raw(200, "{}"));
  forge.expect("POST", "/api/v1/repos/a/b/pulls/4/merge", raw(204, ""));
  EXPECT_EQ(execute(makePrCommand(t.env), {"pr", "--host", host, "--repo", "a/b", "merge", "3"}), 0)
      << err();
  EXPECT_EQ(execute(makePrCommand(t.env),
                    {"pr", "merge", "4", "--repo", "a/b", "--host", host, "--style", "merge"}),
            0)
      << err();
  EXPECT_EQ(out(), "PR #3 merged.\nPR #4 merged.\n");
  // A surplus argument is rejected while the command line is parsed, so no reply needs to be
  // scripted for it.
  EXPECT_EQ(execute(makePrCommand(t.env), {"pr", "close", "1", "2"}), 1);
  EXPECT_NE(err().find("accepts 1 arg(s), received 2"), std::string::npos) << err();
}

}  // namespace
}  // namespace tolvex::forge
