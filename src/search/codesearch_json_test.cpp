// `codesearch repos` and `codesearch search` with --json and --jq, driven
// through the parser.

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

// The second repository has an empty webUrl, which is what the select case filters on. repoId is
// not read by the decoder.
const char* kRepos = R"([
  {"repoId":1,"repoName":"git.example/o/tolvex","webUrl":"https://git.example/o/tolvex"},
  {"repoId":2,"repoName":"git.example/o/docs","webUrl":""}])";

// The second chunk has no match range: its first line labels it.
const char* kFiles = R"({
  "files":[
    {"fileName":{"text":"src/a.cpp"},"repository":"git.example/o/tolvex","language":"C++",
     "webUrl":"https://sb.example/f/1",
     "chunks":[
       {"content":"  send(x);\n","contentStart":{"lineNumber":40},
        "matchRanges":[{"start":{"lineNumber":42}},{"start":{"lineNumber":44}}]},
       {"content":"first\n","contentStart":{"lineNumber":7},"matchRanges":[]}]},
    {"fileName":{"text":"README"},"repository":"git.example/o/docs","language":"","webUrl":"",
     "chunks":[]}],
  "isSearchExhaustive":true,
  "stats":{"totalMatchCount":3,"fileCount":2,"duration":1}})";

// method, path and reply go together: when method is null the other two are not read. One of out
// and err is left empty, depending on whether the command is expected to succeed.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after "codesearch --host H"
  const char* method;             // nullptr: no request may be made
  const char* path;
  const char* reply;
  std::string out;  // stdout when it succeeds
  std::string err;  // stderr prefix when it fails
};

// Each case gets its own server, environment and command tree, so output, flag values and request
// counts do not carry over from the case before.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Scheme::kHttps);  // unscripted requests fail the test
    if (c.method) server.expect(c.method, c.path, Reply{200, c.reply});
    TestEnv e;
    // Set even for cases without a request, so that it is the field or jq check that ends them and
    // not a missing token.
    e.setVar("SOURCEBOT_TOKEN", "sb-key");
    cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
    root.add(makeCodesearchCommand(e.env));
    // --host stands before the subcommand and has to reach it as an inherited flag.
    std::vector<std::string> args = {"codesearch", "--host",
                                     "127.0.0.1:" + std::to_string(server.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int rc = cli::execute(root, args, e.out, e.err);
    testing::expectCommandOutcome(rc, e.stdout_(), e.stderr_(), c.out, c.err);
    // Also proves the negative: a wrong field name or a bad jq program must be found before
    // anything is sent.
    EXPECT_EQ(server.requests().size(), c.method ? 1u : 0u);
  }
}

// Members come out in the order given to --json, so "url,name" prints url first although the table
// lists name first. With jq, strings print without quotes and objects on one line. A bare --json
// succeeds and lists the fields on stdout, while an unknown field fails on stderr; neither sends a
// request.
TEST(CodesearchJson, Repos) {
  runCases({
      {"fields in the order asked",
       {"repos", "--json", "url,name"},
       "GET",
       "/api/repos",
       kRepos,
       "[\n"
       "  {\n"
       "    \"url\": \"https://git.example/o/tolvex\",\n"
       "    \"name\": \"git.example/o/tolvex\"\n"
       "  },\n"
       "  {\n"
       "    \"url\": \"\",\n"
       "    \"name\": \"git.example/o/docs\"\n"
       "  }\n"
       "]\n",
       ""},
      {"jq strings bare",
       {"repos", "--json", "name", "--jq", ".[].name"},
       "GET",
       "/api/repos",
       kRepos,
       "git.example/o/tolvex\ngit.example/o/docs\n",
       ""},
      {"jq select",
       {"repos", "--json", "name,url", "-q", ".[] | select(.url == \"\")"},
       "GET",
       "/api/repos",
       kRepos,
       "{\"name\":\"git.example/o/docs\",\"url\":\"\"}\n",
       ""},
      {"no repositories is an empty list",
       {"repos", "--json", "name"},
       "GET",
       "/api/repos",
       "[]",
       "[]\n",
       ""},
      {"bare --json",
       {"repos", "--json"},
       nullptr,
       nullptr,
       nullptr,
       "Specify one or more comma-separated fields for `--json`:\n  name\n  url\n",
       ""},
      {"unknown field",
       {"repos", "--json", "name,stars"},
       nullptr,
       nullptr,
       nullptr,
       "",
       "Error: Unknown JSON field: \"stars\"\nAvailable fields:\n  name\n  url\n"},
  });
}

// The first chunk must show 42, its first match, and not 40, where its content starts; the second
// has no match and shows 7. Content keeps its trailing newline here, unlike in the text output. In
// the jq case 42 > 40 selects src/a.cpp, while README has no chunks, so any() is false for it. The
// query is accepted before or after the flags. "stats" is a flag and a member of the reply but not
// a field, so asking for it fails.
TEST(CodesearchJson, Search) {
  runCases({
      {"chunks as objects, line numbers as numbers",
       {"search", "--json", "file,repository,language,url,chunks", "send"},
       "POST",
       "/api/search",
       kFiles,
       "[\n"
       "  {\n"
       "    \"file\": \"src/a.cpp\",\n"
       "    \"repository\": \"git.example/o/tolvex\",\n"
       "    \"language\": \"C++\",\n"
       "    \"url\": \"https://sb.example/f/1\",\n"
       "    \"chunks\": [\n"
       "      {\n"
       "        \"lineNumber\": 42,\n"
       "        \"content\": \"  send(x);\\n\"\n"
       "      },\n"
       "      {\n"
       "        \"lineNumber\": 7,\n"
       "        \"content\": \"first\\n\"\n"
       "      }\n"
       "    ]\n"
       "  },\n"
       "  {\n"
       "    \"file\": \"README\",\n"
       "    \"repository\": \"git.example/o/docs\",\n"
       "    \"language\": \"\",\n"
       "    \"url\": \"\",\n"
       "    \"chunks\": []\n"
       "  }\n"
       "]\n",
       ""},
      {"jq strings bare",
       {"search", "send", "--json", "file", "--jq", ".[].file"},
       "POST",
       "/api/search",
       kFiles,
       "src/a.cpp\nREADME\n",
       ""},
      {"jq select on a nested number",
       {"search", "--json", "file,chunks", "-q",
        ".[] | select(any(.chunks[]; .lineNumber > 40)) | .file", "send"},
       "POST",
       "/api/search",
       kFiles,
       "src/a.cpp\n",
       ""},
      {"no files is an empty list",
       {"search", "--json", "file", "zzz"},
       "POST",
       "/api/search",
       R"({"files":[],"isSearchExhaustive":true})",
       "[]\n",
       ""},
      {"unknown field",
       {"search", "--json", "file,stats", "send"},
       nullptr,
       nullptr,
       nullptr,
       "",
       "Error: Unknown JSON field: \"stats\"\nAvailable fields:\n  file\n"},
      {"bad jq",
       {"search", "--json", "file", "--jq", "|", "send"},
       nullptr,
       nullptr,
       nullptr,
       "",
       "Error: jq: error: syntax error"},
  });
}

}  // namespace
}  // namespace tolvex::search
