// `search --json` and `--jq`, driven through the parser.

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

// Written out instead of taken from kTargets, so a changed collection name there shows up as an
// unscripted request.
const std::string kForgejo = "/collections/forgejo_issues/documents/search";
const std::string kJellyfin = "/collections/jellyfin_media/documents/search";
const std::string kAbs = "/collections/audiobookshelf_items/documents/search";

// doc is pasted in as raw JSON, so the caller can pass members of unexpected types.
std::string oneHit(const std::string& doc) {
  return R"({"found":1,"hits":[{"document":)" + doc + "}]}";
}

// One hit per source; each leaves out members the others have.
void scriptHits(FakeServer& server) {
  server.expect("GET", kForgejo,
                Reply{200, oneHit(R"({"repo":"o/r","kind":"issue","title":"CI flake",
                    "state":"open","url":"https://git.example/o/r/issues/7"})")});
  server.expect("GET", kJellyfin,
                Reply{200, oneHit(R"({"kind":"Movie","title":"Dune","year":2021})")});
  server.expect("GET", kAbs, Reply{200, oneHit(R"({"kind":"book","title":"Dune Messiah",
                    "author":"Frank Herbert"})")});
}

struct Outcome {
  int rc;
  std::string out, err;
};

// Builds the real command tree and parses the arguments, so flag handling is tested along with the
// search. Each call has its own TestEnv, so out and err hold the output of that run alone. The key
// comes from the environment, and the URL points at the fake server.
Outcome runSearchCommand(FakeServer& server, const std::vector<std::string>& args) {
  TestEnv e;
  e.setVar("TYPESENSE_API_KEY", "k");
  e.setVar("TYPESENSE_URL", server.url());
  cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
  root.add(makeSearchCommand(e.env));
  std::vector<std::string> full = {"search"};
  full.insert(full.end(), args.begin(), args.end());
  int rc = cli::execute(root, full, e.out, e.err);
  return {rc, e.stdout_(), e.stderr_()};
}

// Each row gives the arguments after "search" and either the full stdout or the start of stderr.
// The rows cover field order and null filling, --jq filtering, the field listing of a bare --json,
// and flag errors that must stop the command before it asks a server.
TEST(SearchJson, Output) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool requests;    // whether the three collections are asked
    std::string out;  // stdout when rc is 0
    // A prefix is enough because the rest may be a longer field list or the jq parser's own
    // wording.
    std::string err;  // stderr prefix when rc is 1
  };
  // Query and flags appear in both orders, as the parser must accept the query before or after
  // --json.
  const std::vector<Case> cases = {
      {"fields in the order asked, missing members null, numbers as numbers",
       {"--json", "year,source,title,author", "dune"},
       true,
       "[\n"
       "  {\n"
       "    \"year\": null,\n"
       "    \"source\": \"forgejo\",\n"
       "    \"title\": \"CI flake\",\n"
       "    \"author\": null\n"
       "  },\n"
       "  {\n"
       "    \"year\": 2021,\n"
       "    \"source\": \"jellyfin\",\n"
       "    \"title\": \"Dune\",\n"
       "    \"author\": null\n"
       "  },\n"
       "  {\n"
       "    \"year\": null,\n"
       "    \"source\": \"abs\",\n"
       "    \"title\": \"Dune Messiah\",\n"
       "    \"author\": \"Frank Herbert\"\n"
       "  }\n"
       "]\n",
       ""},
      {"forge members",
       {"dune", "--json", "repo,state,url,kind"},
       true,
       "[\n"
       "  {\n"
       "    \"repo\": \"o/r\",\n"
       "    \"state\": \"open\",\n"
       "    \"url\": \"https://git.example/o/r/issues/7\",\n"
       "    \"kind\": \"issue\"\n"
       "  },\n"
       "  {\n"
       "    \"repo\": null,\n"
       "    \"state\": null,\n"
       "    \"url\": null,\n"
       "    \"kind\": \"Movie\"\n"
       "  },\n"
       "  {\n"
       "    \"repo\": null,\n"
       "    \"state\": null,\n"
       "    \"url\": null,\n"
       "    \"kind\": \"book\"\n"
       "  }\n"
       "]\n",
       ""},
      {"jq strings bare",
       {"--json", "title", "--jq", ".[].title", "dune"},
       true,
       "CI flake\nDune\nDune Messiah\n",
       ""},
      {"jq select, objects compact",
       {"--json", "source,year", "-q", ".[] | select(.year != null)", "dune"},
       true,
       "{\"source\":\"jellyfin\",\"year\":2021}\n",
       ""},
      {"bare --json lists the fields",
       {"dune", "--json"},
       false,
       "Specify one or more comma-separated fields for `--json`:\n"
       "  source\n  kind\n  title\n  url\n  repo\n  state\n  year\n  author\n",
       ""},
      {"unknown field",
       {"--json", "title,score", "dune"},
       false,
       "",
       "Error: Unknown JSON field: \"score\"\nAvailable fields:\n  source\n"},
      {"bad jq",
       {"--json", "title", "--jq", ".[", "dune"},
       false,
       "",
       "Error: jq: error: syntax error"},
      {"jq without --json",
       {"--jq", ".", "dune"},
       false,
       "",
       "Error: cannot use `--jq` without specifying `--json`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;  // nothing scripted: a request fails the test
    if (c.requests) scriptHits(server);
    Outcome r = runSearchCommand(server, c.args);
    testing::expectCommandOutcome(r.rc, r.out, r.err, c.out, c.err);
    // The count proves both directions: all three collections were asked, or the listing and the
    // flag errors came before any request.
    EXPECT_EQ(server.requests().size(), c.requests ? 3u : 0u);
  }
}

// A member of an unexpected type is passed on as the indexer sent it; the
// table would have shown it as empty.
TEST(SearchJson, MembersKeepTheirJsonType) {
  FakeServer server;
  // The table would print an empty title and cut the year to 1965; under --json the array stays an
  // array and 1965.5 keeps its fraction.
  server.expect("GET", kJellyfin,
                Reply{200, oneHit(R"({"kind":null,"title":["a",1],"year":1965.5})")});
  Outcome r = runSearchCommand(server, {"--jellyfin", "--json", "kind,title,year", "x"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n  {\n    \"kind\": null,\n    \"title\": [\n      \"a\",\n      1\n    ],\n"
            "    \"year\": 1965.5\n  }\n]\n");
}

// A failing source warns on stderr; stdout stays one JSON document.
TEST(SearchJson, FailingSourceWarnsAndTheRestIsJson) {
  // One source fails, one answers with no hits and one has a hit. Only the last adds a record, and
  // the exit code stays 0 because two of the three answered.
  FakeServer server;
  server.expect("GET", kForgejo, Reply{503, "down"});
  server.expect("GET", kJellyfin, Reply{200, R"({"found":0,"hits":[]})"});
  server.expect("GET", kAbs, Reply{200, oneHit(R"({"title":"B"})")});
  // The filter "." changes no data but switches the output to the compact one-line form expected
  // below.
  Outcome r = runSearchCommand(server, {"--json", "source,title", "-q", ".", "x"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"source\":\"abs\",\"title\":\"B\"}]\n");
  EXPECT_EQ(r.err, "warn: Forgejo issues/PRs: Typesense returned HTTP 503: down\n");

  // Nothing found anywhere is an empty list, not "No results.".
  server.expect("GET", kAbs, Reply{200, R"({"found":0,"hits":[]})"});
  // Same server, new run: the reply was scripted just above, after the first run had used up the
  // earlier ones. --abs keeps the other two collections out of it.
  r = runSearchCommand(server, {"--abs", "--json", "title", "x"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
}  // namespace tolvex::search
