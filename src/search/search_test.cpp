/*
 * Tests the table output of the search, its requests, and how it finds the server address and the
 * token. Most tests script replies on a local fake server, run the search against a test
 * environment, then compare stdout, stderr and the recorded requests. A request that was not
 * scripted fails the test, so scripting a reply for only some collections also proves that the
 * others were not asked. The last test goes through the command-line parser; the others call the
 * functions directly.
 */
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// These must match the collection names in the search's target table.
const std::string kForgejo = "/collections/forgejo_issues/documents/search";
const std::string kJellyfin = "/collections/jellyfin_media/documents/search";
const std::string kAbs = "/collections/audiobookshelf_items/documents/search";

// found is passed separately from docs so that a test can report more matches than it returns.
// Each entry of docs is raw JSON for one document, wrapped as a hit and joined by commas; an empty
// list gives "hits":[]. The decoder does not read out_of and page.
std::string hitsReply(int found, const std::vector<std::string>& docs) {
  std::string hits;
  for (const auto& d : docs)
    hits += (hits.empty() ? "" : ",") + std::string("{\"document\":") + d + "}";
  return "{\"found\":" + std::to_string(found) + ",\"out_of\":100,\"page\":1,\"hits\":[" + hits +
         "]}";
}

class TypesenseSearchTest : public ::testing::Test {
 protected:
  // Both members are constructed before this body runs, so the server already has its address.
  // With the URL set, the host given in SearchOptions has no effect in these tests.
  TypesenseSearchTest() {
    t.setVar("TYPESENSE_API_KEY", "ts-key");
    t.setVar("TYPESENSE_URL", server.url());
  }
  TestEnv t;
  FakeServer server;
};

// With no source flag set, all three collections are asked in table order. The text is compared
// whole, including the blank line after each hit and heading, and so are the encoded queries.
TEST_F(TypesenseSearchTest, SearchesAllCollectionsInOrderWithExactRequests) {
  // 12 matches with a single document: the heading must show found, not the number of hits
  // printed.
  server.expect(
      "GET", kForgejo,
      Reply{200, hitsReply(12, {R"({"repo":"brennix/tolvex","kind":"issue","title":"CI flake",
                  "state":"open","url":"https://git.example/brennix/tolvex/issues/7"})"})});
  server.expect("GET", kJellyfin,
                Reply{200, hitsReply(1, {R"({"kind":"Movie","title":"Dune","year":2021})"})});
  server.expect("GET", kAbs,
                Reply{200, hitsReply(2, {R"({"kind":"book","title":"Dune","author":"Frank Herbert",
                  "url":"https://abs.example/item/1"})",
                                         R"({"kind":"podcast","title":"Dune Pod"})"})});
  auto st = runSearch(SearchOptions{"ignored:8108", 10}, "kubernetes networking & co", t.env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(t.stdout_(),
            "## Forgejo issues/PRs (12 result(s))\n\n"
            "  [brennix/tolvex/issue] CI flake (open)\n"
            "  https://git.example/brennix/tolvex/issues/7\n\n"
            "## Jellyfin media (1 result(s))\n\n"
            "  [Movie] Dune (2021)\n\n"
            "## AudiobookShelf (2 result(s))\n\n"
            "  [book] Dune — Frank Herbert\n"
            "  https://abs.example/item/1\n\n"
            "  [podcast] Dune Pod\n\n");
  EXPECT_EQ(t.stderr_(), "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Compared in raw form to pin the encoding: spaces become "+", "&" becomes %26 so that it does
  // not start a new parameter, and the comma in query_by becomes %2C.
  EXPECT_EQ(reqs[0].rawQuery, "per_page=10&q=kubernetes+networking+%26+co&query_by=title%2Cbody");
  EXPECT_EQ(reqs[1].rawQuery,
            "per_page=10&q=kubernetes+networking+%26+co&query_by=title%2Coverview");
  EXPECT_EQ(reqs[2].rawQuery,
            "per_page=10&q=kubernetes+networking+%26+co&query_by=title%2Cauthor%2Cdescription");
  for (const auto& r : reqs) EXPECT_EQ(r.header("x-typesense-api-key"), "ts-key");
}

// One document per row, each printed by the one source whose flag is set. The rows concentrate on
// absent, empty and wrongly typed members, which must shorten the line or leave gaps but never
// fail the search.
TEST_F(TypesenseSearchTest, HitFormats) {
  struct Case {
    const char* name;
    bool forgejo, jellyfin, abs;
    std::string doc;
    // Only the lines of the hit itself; the heading and the closing blank line are added in the
    // comparison.
    std::string lines;
  };
  // In the row with other types every member reads as empty, so only the punctuation is left. The
  // year rows cover a float (1965.0), a cut fraction (1999.9 to 1999), and zero, negative, missing
  // and string years, which print nothing.
  const std::vector<Case> cases = {
      {"forgejo without state or url", true, false, false,
       R"({"repo":"o/r","kind":"pull","title":"Fix"})", "  [o/r/pull] Fix ()\n"},
      {"forgejo members of other types", true, false, false,
       R"({"repo":5,"kind":null,"title":["x"],"state":true,"url":3})", "  [/]  ()\n"},
      {"jellyfin float year", false, true, false,
       R"({"kind":"Movie","title":"Dune","year":1965.0})", "  [Movie] Dune (1965)\n"},
      {"jellyfin fraction cut", false, true, false, R"({"kind":"Movie","title":"T","year":1999.9})",
       "  [Movie] T (1999)\n"},
      {"jellyfin year zero", false, true, false, R"({"kind":"Series","title":"S","year":0})",
       "  [Series] S\n"},
      {"jellyfin year missing", false, true, false, R"({"kind":"Series","title":"S"})",
       "  [Series] S\n"},
      {"jellyfin year as string", false, true, false,
       R"({"kind":"Series","title":"S","year":"1965","url":"u"})", "  [Series] S\n  u\n"},
      {"jellyfin negative year", false, true, false, R"({"kind":"M","title":"S","year":-3})",
       "  [M] S\n"},
      {"abs empty author", false, false, true, R"({"kind":"book","title":"B","author":""})",
       "  [book] B\n"},
      {"abs non-string author", false, false, true, R"({"kind":"book","title":"B","author":1})",
       "  [book] B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row, because stdout would otherwise pile up across rows. The fake
    // server is the fixture's and is shared.
    TestEnv e;
    e.setVar("TYPESENSE_API_KEY", "k");
    e.setVar("TYPESENSE_URL", server.url());
    // Falls through to the AudiobookShelf path when neither of the first two flags is set; the
    // label below is chosen the same way.
    const std::string& path = c.forgejo ? kForgejo : c.jellyfin ? kJellyfin : kAbs;
    server.expect("GET", path, Reply{200, hitsReply(1, {c.doc})});
    SearchOptions opts{"h", 10, c.forgejo, c.jellyfin, c.abs};
    ASSERT_TRUE(runSearch(opts, "q", e.env));
    std::string label = c.forgejo    ? "Forgejo issues/PRs"
                        : c.jellyfin ? "Jellyfin media"
                                     : "AudiobookShelf";
    EXPECT_EQ(e.stdout_(), "## " + label + " (1 result(s))\n\n" + c.lines + "\n");
  }
}

TEST_F(TypesenseSearchTest, SelectedCollectionsKeepTableOrder) {
  // Forgejo is not asked: an unscripted request would fail the test.
  server.expect("GET", kJellyfin, Reply{200, hitsReply(0, {})});
  server.expect("GET", kAbs, Reply{200, hitsReply(0, {})});
  // The per-page value 3 differs from the default of 10, so the check below can tell that the
  // option was used.
  SearchOptions opts{"h", 3, false, true, true};
  ASSERT_TRUE(runSearch(opts, "dune", t.env));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, kJellyfin);
  EXPECT_EQ(reqs[1].path, kAbs);
  EXPECT_EQ(reqs[0].query("per_page"), "3");
  // Two empty collections give one message for the whole run, not one each, and no headings.
  EXPECT_EQ(t.stdout_(), "No results.\n");
}

TEST_F(TypesenseSearchTest, FoundWithoutHitsPrintsTheHeadingAlone) {
  // found and the list disagree here on purpose: the heading depends on found alone, so it is
  // printed with nothing under it and "No results." is not.
  server.expect("GET", kJellyfin, Reply{200, R"({"found":3,"hits":[]})"});
  ASSERT_TRUE(runSearch(SearchOptions{"h", 10, false, true, false}, "x", t.env));
  EXPECT_EQ(t.stdout_(), "## Jellyfin media (3 result(s))\n\n");
}

TEST_F(TypesenseSearchTest, FailingTargetsWarnOnceAndTheCommandSucceeds) {
  // The white space around the body must be gone from the warning, which keeps it on one line.
  server.expect("GET", kForgejo, Reply{503, "  upstream down \n"});
  // A 200 status with a broken body counts as a failure of that collection, just like the 503.
  server.expect("GET", kJellyfin, Reply{200, "{not json"});
  server.expect("GET", kAbs, Reply{200, hitsReply(1, {R"({"kind":"book","title":"B"})"})});
  auto st = runSearch(SearchOptions{"h", 10}, "x", t.env);
  ASSERT_TRUE(st);
  EXPECT_EQ(t.stdout_(), "## AudiobookShelf (1 result(s))\n\n  [book] B\n\n");
  std::string err = t.stderr_();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "warn: Forgejo issues/PRs: Typesense returned HTTP 503: upstream down\n");
  std::string second = err.substr(err.find('\n') + 1);
  // Only the start is compared, since the rest is the JSON parser's own reason.
  EXPECT_EQ(second.rfind("warn: Jellyfin media: parsing response: ", 0), 0u) << second;
  // Two newlines for two failures: each warning is a single line and nothing else reaches stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

// Every backend failing is a failure, not "No results.".
TEST_F(TypesenseSearchTest, AllTargetsFailingFails) {
  // 201 is a success code in HTTP, yet the search accepts only 200, so all three collections count
  // as failed.
  for (const auto& p : {kForgejo, kJellyfin, kAbs}) server.expect("GET", p, Reply{201, "{}"});
  auto st = runSearch(SearchOptions{"h", 10}, "x", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "search failed: no backend answered");
  // The warnings go to stderr and the final error to the caller; stdout must stay empty.
  EXPECT_EQ(t.stdout_(), "");
  EXPECT_EQ(t.stderr_(),
            "warn: Forgejo issues/PRs: Typesense returned HTTP 201: {}\n"
            "warn: Jellyfin media: Typesense returned HTTP 201: {}\n"
            "warn: AudiobookShelf: Typesense returned HTTP 201: {}\n");
}

// TYPESENSE_URL wins over --host; from either, a trailing "/" must not make
// "//collections/..." paths, which Typesense answers with 404.
TEST(TypesenseBaseUrl, HostUnlessTypesenseUrlIsSet) {
  // Two servers make it visible which address was chosen: a row passes only if the request arrives
  // at the server it names.
  FakeServer https(FakeServer::Scheme::kHttps);
  FakeServer http;
  const std::string host = "127.0.0.1:" + std::to_string(http.port());
  struct Case {
    const char* name;
    std::string typesenseUrl;  // "" = set but empty, which counts as unset
    std::string host;
    FakeServer* server;
  };
  // The rows with TYPESENSE_URL give a host on port 1, where the test runs no server, so falling
  // back to it would not pass. The "//" row shows that all trailing slashes are dropped, not just
  // one.
  const Case cases[] = {
      {"TYPESENSE_URL, --host ignored", https.url(), "127.0.0.1:1", &https},
      {"TYPESENSE_URL ending in /", https.url() + "/", "127.0.0.1:1", &https},
      {"TYPESENSE_URL ending in //", https.url() + "//", "127.0.0.1:1", &https},
      {"http:// + host", "", host, &http},
      {"host ending in /", "", host + "/", &http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server->expect("GET", kAbs, Reply{200, hitsReply(0, {})});
    TestEnv e;
    e.setVar("TYPESENSE_API_KEY", "k");
    e.setVar("TYPESENSE_URL", c.typesenseUrl);
    auto st = runSearch(SearchOptions{c.host, 10, false, false, true}, "x", e.env);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(e.stderr_(), "");
    // Takes the last request because rows share the servers. The raw path would still show a
    // doubled slash.
    EXPECT_EQ(c.server->requests().back().rawPath, kAbs);
  }
}

// The environment variable comes first, then the file, then an error. Null and "" are separate
// inputs: null leaves the variable or file out, while "" sets an empty variable, which must act as
// if it were unset.
TEST(TypesenseToken, ResolutionOrder) {
  struct Case {
    const char* name;
    const char* envKey;       // nullptr = unset
    const char* fileContent;  // nullptr = no file
    std::string want;         // "" = error
    std::string error;        // the error, when want is ""
  };
  const std::vector<Case> cases = {
      {"env wins over file", "env-key", "file-key", "env-key"},
      {"empty env counts as unset", "", "file-key\n", "file-key"},
      {"file trimmed", nullptr, "  file-key \n\n", "file-key"},
      {"a blank file is an error, not a missing token", nullptr, " \n\t", "",
       "/.config/tolvex/typesense-token: empty or white space only"},
      {"nothing", nullptr, nullptr, "",
       "no Typesense token found; set TYPESENSE_API_KEY or write token to "
       "~/.config/tolvex/typesense-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv e;
    if (c.envKey) e.setVar("TYPESENSE_API_KEY", c.envKey);
    if (c.fileContent) e.home.write(".config/tolvex/typesense-token", c.fileContent);
    auto tok = resolveTypesenseToken(e.env);
    if (c.want.empty()) {
      ASSERT_FALSE(tok);
      // Looks for a part of the message, as the full text may include the path of the test's home
      // directory.
      EXPECT_NE(tok.error().message().find(c.error), std::string::npos) << tok.error().message();
    } else {
      ASSERT_TRUE(tok);
      EXPECT_EQ(*tok, c.want);
    }
  }
}

// Only the URL is set, so the token lookup must end the run before the first collection is asked.
TEST(TypesenseToken, MissingTokenFailsBeforeAnyRequest) {
  FakeServer server;  // no replies scripted: any request fails the test
  TestEnv e;
  e.setVar("TYPESENSE_URL", server.url());
  auto st = runSearch(SearchOptions{"h", 10}, "x", e.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(e.stdout_(), "");
}

// TYPESENSE_URL is left unset here, because it would override the --host flag under test. The
// query "a b" is one argument and arrives as q=a+b, while 7 replaces the default page size.
TEST(SearchCommand, FlagsReachTheRequest) {
  FakeServer server;
  server.expect("GET", kForgejo, Reply{200, hitsReply(0, {})});
  TestEnv e;
  e.setVar("TYPESENSE_API_KEY", "k");
  cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
  root.add(makeSearchCommand(e.env));
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  int rc = cli::execute(root, {"search", "--host", host, "--per-page", "7", "--forgejo", "a b"},
                        e.out, e.err);
  EXPECT_EQ(rc, 0) << e.stderr_();
  // A single request shows that --forgejo restricted the search to one collection.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rawQuery, "per_page=7&q=a+b&query_by=title%2Cbody");
}

}  // namespace
}  // namespace tolvex::search
