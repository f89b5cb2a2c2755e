/*
 * Runs the repository listing and the search against a fake HTTPS server and compares the printed
 * text, the recorded requests and the error messages. The fixture provides a token, a server and
 * options pointing at that server, so a test scripts its replies first, then calls the run
 * function, then looks at stdout and the requests. Replies scripted for the same path are used up
 * in order. The request body and the token lookup are tested directly, without a server, and the
 * last test goes through the command line parser to check the flags.
 */
#include "search/codesearch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"  // TestEnv holds a ProcessRunner
#include "cli/command.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "search/commands.hpp"

namespace tolvex::search {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TestEnv;

// The environment and the server live for one test, so a loop over cases inside a test shares
// both: stdout and the request list add up across its rounds.
class CodesearchTest : public ::testing::Test {
 protected:
  CodesearchTest() : server(FakeServer::Scheme::kHttps) {
    t.setVar("SOURCEBOT_TOKEN", "sb-key");
    opts.host = "127.0.0.1:" + std::to_string(server.port());
  }
  TestEnv t;
  FakeServer server;
  CodesearchOptions opts;
};

// --- repos -----------------------------------------------------------------

TEST_F(CodesearchTest, ReposListsNamePaddedAndUrl) {
  // The names are 26, 51 and 15 characters long, which gives 24, 0 and 35 spaces of padding to
  // reach 50, then the two separating spaces. The last name is longer in bytes than in characters,
  // so counting bytes would give too little padding. Members the decoder does not know are
  // ignored.
  server.expect("GET", "/api/repos", Reply{200, R"([
    {"codeHostType":"gitea","repoId":1,"repoName":"git.example/brennix/tolvex",
     "webUrl":"https://git.example/brennix/tolvex","repoDisplayName":"brennix/tolvex",
     "indexedAt":null,"isFork":false,"isArchived":false},
    {"codeHostType":"github","repoId":2,"repoName":"github.com/a-very-long-organisation-name/and-repo-x",
     "webUrl":"","indexedAt":"2026-01-01T00:00:00Z","isFork":false,"isArchived":false},
    {"codeHostType":"gitea","repoId":3,"repoName":"git.example/ö/ä","webUrl":"u",
     "isFork":false,"isArchived":false}])"});
  auto st = runCodesearchRepos(opts, t.env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(t.stdout_(),
            "git.example/brennix/tolvex" + std::string(24, ' ') +
                "  https://git.example/brennix/tolvex\n"
                "github.com/a-very-long-organisation-name/and-repo-x  \n"  // 51: no padding
                "git.example/ö/ä" +
                std::string(35, ' ') + "  u\n");  // padded by characters
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("X-Sourcebot-Api-Key"), "sb-key");
  // The key travels in its own header only.
  EXPECT_EQ(r.header("Authorization"), "");
  // The first request names no page; page parameters come only from the server's links.
  EXPECT_EQ(r.rawQuery, "");
}

TEST_F(CodesearchTest, ReposEmpty) {
  server.expect("GET", "/api/repos", Reply{200, "[]"});
  ASSERT_TRUE(runCodesearchRepos(opts, t.env));
  EXPECT_EQ(t.stdout_(), "No repositories indexed.\n");
}

TEST_F(CodesearchTest, ReposFollowsNextPagesOnTheSameServerOnly) {
  // The header also holds a rel="last" link to page 3. Only the "next" target may be followed, so
  // the second request must ask for page 2.
  server.expect(
      "GET", "/api/repos",
      Reply{
          200,
          R"([{"repoName":"r1","webUrl":"u1"}])",
          {{"Link",
            R"(</api/repos?page=2&perPage=1>; rel="next", </api/repos?page=3&perPage=1>; rel="last")"}}});
  // Scripted under the same path, since the query is checked on the recorded request. Its link
  // names another host, which ends the list without an error, and the rows read so far are still
  // printed.
  server.expect("GET", "/api/repos",
                Reply{200,
                      R"([{"repoName":"r2","webUrl":"u2"}])",
                      {{"Link", R"(<https://elsewhere.example/api/repos?page=3>; rel="next")"}}});
  ASSERT_TRUE(runCodesearchRepos(opts, t.env));
  // Each name has 2 characters, so the 50 spaces are 48 of padding and 2 of separator.
  EXPECT_EQ(t.stdout_(), std::string("r1") + std::string(50, ' ') + "u1\n" + "r2" +
                             std::string(50, ' ') + "u2\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].rawQuery, "page=2&perPage=1");
  EXPECT_EQ(reqs[1].header("X-Sourcebot-Api-Key"), "sb-key");
}

TEST_F(CodesearchTest, ReposFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // prefix
  };
  // The 401 body has a space at each end that must be gone from the message. The other replies
  // arrive with status 200 and fail in decoding, which shows in the "parsing response: " prefix.
  const std::vector<Case> cases = {
      {"status",
       Reply{401, R"( {"statusCode":401,"errorCode":"NOT_AUTHENTICATED","message":"no"} )"},
       R"(Sourcebot returned HTTP 401: {"statusCode":401,"errorCode":"NOT_AUTHENTICATED","message":"no"})"},
      {"not json", Reply{200, "<html>"}, "parsing response: "},
      {"not an array", Reply{200, R"({"repos":[]})"}, "parsing response: "},
      {"name of wrong type", Reply{200, R"([{"repoName":3}])"}, "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.expect("GET", "/api/repos", c.reply);
    auto st = runCodesearchRepos(opts, t.env);
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
  }
  // Checked once after the loop, since output from any of the cases would still be there.
  EXPECT_EQ(t.stdout_(), "");
}

// --- search ----------------------------------------------------------------

TEST(SourcebotSearchBody, ZeroNumbersAreLeftOut) {
  struct Case {
    int matches, context, files;
    bool stats;
    std::string body;
  };
  const Case cases[] = {
      {5, 0, 10, false, R"({"query":"q \u003cx\u003e","matches":5,"maxFileCount":10})"},
      {0, 0, 10, false, R"({"query":"q \u003cx\u003e","maxFileCount":10})"},
      {20, 5, 30, true,
       R"({"query":"q \u003cx\u003e","matches":20,"contextLines":5,"maxFileCount":30})"},
      {0, 0, 0, false, R"({"query":"q \u003cx\u003e"})"},
  };
  for (const auto& c : cases) {
    CodesearchSearchOptions o;
    o.matches = c.matches;
    o.context = c.context;
    o.files = c.files;
    o.stats = c.stats;
    EXPECT_EQ(sourcebotSearchBody("q <x>", o), c.body);
  }
}

// The reply gives 17 matches in 9 files but lists only 2 files, so totals and listed files can be
// told apart in the output. actualMatchCount is 3 and must not be the number shown. The README
// chunk has no matchRanges member at all, as opposed to an empty one.
const char* kTwoFiles = R"({
  "files":[
    {"fileName":{"text":"src/matrix/send.cpp","matchRanges":[]},"repository":"git.example/brennix/tolvex",
     "language":"C++","webUrl":"https://sb.example/f/1","branches":["main"],
     "chunks":[
       {"content":"  auto r = matrixSendMessage(x);\n\n","contentStart":{"byteOffset":0,"lineNumber":40,"column":1},
        "matchRanges":[{"start":{"byteOffset":9,"lineNumber":42,"column":12},"end":{"byteOffset":26,"lineNumber":42,"column":29}},
                       {"start":{"byteOffset":90,"lineNumber":44,"column":1},"end":{"byteOffset":95,"lineNumber":44,"column":6}}]},
       {"content":"first\nsecond\n","contentStart":{"byteOffset":0,"lineNumber":7,"column":1},"matchRanges":[]}]},
    {"fileName":{"text":"README"},"repository":"git.example/o/r","language":"","webUrl":"",
     "chunks":[{"content":"TODO","contentStart":{"lineNumber":1}}]}],
  "isSearchExhaustive":false,
  "stats":{"actualMatchCount":3,"totalMatchCount":17,"duration":12999999,"fileCount":9,"filesSkipped":0}})";

TEST_F(CodesearchTest, SearchPrintsFilesChunksAndStats) {
  server.expect("POST", "/api/search", Reply{200, kTwoFiles});
  // The braces fill matches, context, files and stats by position, so reordering those members
  // would change what this test asks for.
  auto st = runCodesearchSearch(opts, CodesearchSearchOptions{5, 0, 10, true}, "matrixSend", t.env);
  ASSERT_TRUE(st) << st.error().message();
  // The first chunk loses both trailing newlines but keeps its indentation; the second keeps its
  // inner newline, so "second" starts a line without a label. README has neither language nor URL,
  // and both are left out instead of printing empty brackets or a blank line. The duration of
  // 12999999 ns is cut to 12ms, not rounded to 13.
  EXPECT_EQ(
      t.stdout_(),
      "# 17 match(es) across 9 file(s) (results truncated — use --files or narrow your query)\n"
      "\n"
      "## src/matrix/send.cpp  [git.example/brennix/tolvex]  (C++)\n"
      "   https://sb.example/f/1\n"
      "   L42:   auto r = matrixSendMessage(x);\n"
      "   L7: first\nsecond\n"
      "\n"
      "## README  [git.example/o/r]\n"
      "   L1: TODO\n"
      "\n"
      "# stats: 2 files shown / 9 total, 17 matches, 12ms, exhaustive=false\n");
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("X-Sourcebot-Api-Key"), "sb-key");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // context is 0 and therefore missing from the body; stats affects only the printing.
  EXPECT_EQ(r.body, R"({"query":"matrixSend","matches":5,"maxFileCount":10})");
}

// The reply also lacks language and webUrl, which is accepted. A file without chunks prints as its
// heading and a blank line.
TEST_F(CodesearchTest, ExhaustiveSearchHasNoTruncationRemark) {
  server.expect("POST", "/api/search", Reply{200, R"({"files":[{"fileName":{"text":"a"},
    "repository":"r","chunks":[]}],"isSearchExhaustive":true,
    "stats":{"totalMatchCount":1,"fileCount":1,"duration":0}})"});
  ASSERT_TRUE(runCodesearchSearch(opts, CodesearchSearchOptions{}, "a", t.env));
  EXPECT_EQ(t.stdout_(), "# 1 match(es) across 1 file(s)\n\n## a  [r]\n\n");
}

TEST_F(CodesearchTest, EmptyResultPrintsOnlyNoResultsEvenWithStats) {
  server.expect("POST", "/api/search",
                Reply{200, R"({"files":[],"isSearchExhaustive":true,"stats":{"fileCount":0}})"});
  ASSERT_TRUE(runCodesearchSearch(opts, CodesearchSearchOptions{5, 0, 10, true}, "zzz", t.env));
  EXPECT_EQ(t.stdout_(), "No results.\n");
}

TEST_F(CodesearchTest, SearchFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // prefix
  };
  // The last case puts the wrong type at the deepest level, so the error has to travel from
  // decodeChunk through decodeFile and decodeSearch to the caller.
  const std::vector<Case> cases = {
      {"bad request",
       Reply{400,
             "\n{\"statusCode\":400,\"errorCode\":\"INVALID_REQUEST_BODY\",\"message\":\"m\"}\n"},
       R"(Sourcebot returned HTTP 400: {"statusCode":400,"errorCode":"INVALID_REQUEST_BODY","message":"m"})"},
      {"not json", Reply{200, "oops"}, "parsing response: "},
      {"files not an array", Reply{200, R"({"files":{}})"}, "parsing response: "},
      {"line number not a number", Reply{200, R"({"files":[{"chunks":[{"content":"x",
        "contentStart":{"lineNumber":"7"}}]}]})"},
       "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.expect("POST", "/api/search", c.reply);
    auto st = runCodesearchSearch(opts, CodesearchSearchOptions{}, "q", t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
  }
  EXPECT_EQ(t.stdout_(), "");
}

TEST(SourcebotToken, ResolutionOrder) {
  struct Case {
    const char* name;
    const char* envKey;
    const char* fileContent;
    std::string want;   // "" = error
    std::string error;  // the error, when want is ""
  };
  // Rows that expect a token leave out the last member, which is then an empty string.
  const std::vector<Case> cases = {
      {"env wins", "env-key", "file-key", "env-key"},
      {"empty env counts as unset", "", "file-key", "file-key"},
      {"newline after token", nullptr, "file-key\n", "file-key"},
      {"a blank file is an error, not a missing token", nullptr, "\n  \n", "",
       "/.config/tolvex/sourcebot-token: empty or white space only"},
      {"nothing", nullptr, nullptr, "",
       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
       "~/.config/tolvex/sourcebot-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv e;
    // A null pointer leaves the variable unset, which is a different case from setting it to "".
    // Likewise a null fileContent means there is no file, not a blank one.
    if (c.envKey) e.setVar("SOURCEBOT_TOKEN", c.envKey);
    if (c.fileContent) e.home.write(".config/tolvex/sourcebot-token", c.fileContent);
    auto tok = resolveSourcebotToken(e.env);
    if (c.want.empty()) {
      ASSERT_FALSE(tok);
      // Searched for anywhere in the message, because the path in it begins with the temporary
      // home directory.
      EXPECT_NE(tok.error().message().find(c.error), std::string::npos) << tok.error().message();
    } else {
      ASSERT_TRUE(tok);
      EXPECT_EQ(*tok, c.want);
    }
  }
}

TEST_F(CodesearchTest, MissingTokenFailsBeforeAnyRequest) {
  // The fixture's t has a token set, so this test needs an environment of its own.
  TestEnv e;  // nothing scripted: a request would fail the test
  EXPECT_FALSE(runCodesearchRepos(opts, e.env));
  EXPECT_FALSE(runCodesearchSearch(opts, CodesearchSearchOptions{}, "q", e.env));
  EXPECT_TRUE(server.requests().empty());
}

// The API requires a positive "matches"; a count below 1 is refused here.
TEST_F(CodesearchTest, MatchesBelowOneIsRefusedBeforeAnyRequest) {
  // 0 matters as much as the negative value: sourcebotSearchBody would leave it out, and the
  // request would go off without a count.
  for (int matches : {0, -3}) {
    CodesearchSearchOptions s{matches, 0, 10, false};
    auto st = runCodesearchSearch(opts, s, "q", t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "invalid --matches " + std::to_string(matches) + ": must be at least 1");
  }
  EXPECT_TRUE(server.requests().empty());
}

// A "next" link that leads back to a page already read ends the list.
TEST_F(CodesearchTest, ReposStopsWhenANextLinkRepeatsAPage) {
  // The handler answers every request and links each of the two URLs to the other. The second
  // reply points back to the plain path already read, so exactly two requests are made; without
  // the check on seen URLs the listing would go on to its page limit.
  server.on("GET", "/api/repos", [](const tolvex::testing::RecordedRequest& r) {
    std::string self = r.rawQuery.empty() ? "/api/repos?page=2" : "/api/repos";
    return Reply{
        200, R"([{"repoName":"r","webUrl":"u"}])", {{"Link", "<" + self + R"(>; rel="next")"}}};
  });
  ASSERT_TRUE(runCodesearchRepos(opts, t.env));
  EXPECT_EQ(server.requests().size(), 2u);
}

// A --host ending in "/" must neither make "//api/..." paths, which Sourcebot
// answers with 404, nor stop the repository list at a next link on the same
// server.
TEST_F(CodesearchTest, TrailingSlashesOfTheHostAreDropped) {
  // Built from the host without the suffix, so it matches the base URL only if the slashes have
  // been dropped there.
  const std::string next = "<https://" + opts.host + R"(/api/repos?page=2>; rel="next")";
  for (const std::string suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    server.expect("GET", "/api/repos", Reply{200, R"([{"repoName":"r1"}])", {{"Link", next}}});
    server.expect("GET", "/api/repos", Reply{200, R"([{"repoName":"r2"}])"});
    server.expect("POST", "/api/search", Reply{200, R"({"files":[]})"});
    auto o = opts;
    o.host += suffix;
    auto st = runCodesearchRepos(o, t.env);
    ASSERT_TRUE(st) << st.error().message();
    st = runCodesearchSearch(o, CodesearchSearchOptions{}, "q", t.env);
    ASSERT_TRUE(st) << st.error().message();
  }
  auto reqs = server.requests();
  // Each of the two suffixes makes two listing requests and one search.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) EXPECT_EQ(r.rawPath.substr(0, 5), "/api/") << r.rawPath;
  // The second request shows that the absolute link was followed in spite of the slash on the
  // host.
  EXPECT_EQ(reqs[1].rawQuery, "page=2");
}

TEST_F(CodesearchTest, InheritedHostAndSearchFlagsReachTheRequest) {
  server.expect("POST", "/api/search", Reply{200, R"({"files":[]})"});
  cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
  root.add(makeCodesearchCommand(t.env));
  // --host is given before the subcommand and the rest after it. Each value differs from its
  // default, so a flag that failed to arrive would show in the body.
  int rc = cli::execute(root,
                        {"codesearch", "--host", opts.host, "search", "--matches", "1", "--context",
                         "3", "--files", "2", "lang:go f:x"},
                        t.out, t.err);
  EXPECT_EQ(rc, 0) << t.stderr_();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            R"({"query":"lang:go f:x","matches":1,"contextLines":3,"maxFileCount":2})");
}

}  // namespace
}  // namespace tolvex::search
