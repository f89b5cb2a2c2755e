// --json and --jq of the forge's list and view commands, through the parser
// against the fake forge.

#include <nlohmann/json.hpp>

#include "forge/commands.hpp"
#include "forge/fixture_test.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

// Common prefix of the scripted paths; the cases below add only the part that follows the
// repository.
constexpr const char* kRepo = "/api/v1/repos/brennix/tolvex";

// The body is derived from the number, "b3" for issue 3, so the expected output can tell one
// issue's body from another's.
Json issueJson(std::int64_t n, const std::string& title) {
  return {{"number", n},
          {"title", title},
          {"state", "open"},
          {"body", "b" + std::to_string(n)},
          {"user", {{"login", "alice"}}},
          {"created_at", "2024-03-07T23:30:00-05:00"},
          {"html_url", "https://f/i/" + std::to_string(n)}};
}

// The login is a parameter so that a list can mix authors for a jq filter, and the head branch is
// derived from the number: pull request 6 has feat/6.
Json prJson(std::int64_t n, const std::string& login) {
  return {{"number", n},
          {"title", "pr " + std::to_string(n)},
          {"state", "open"},
          {"body", ""},
          {"html_url", "https://f/p/" + std::to_string(n)},
          {"user", {{"login", login}}},
          {"head", {{"ref", "feat/" + std::to_string(n)}}},
          {"base", {{"ref", "main"}}},
          {"created_at", "2024-03-08T10:00:00Z"}};
}

// The comment author differs from the issue author, so a mix-up between the two would show in the
// joined output.
Json commentJson(std::int64_t id, const std::string& body) {
  return {{"id", id},
          {"body", body},
          {"user", {{"login", "bob"}}},
          {"created_at", "2024-03-09T08:00:00+01:00"}};
}

// id and index are passed separately because the commands show the index as the run's number: id
// 70 with index 7 is run 7. There is no member for the time of the last update, which is why
// updatedAt is expected as null.
Json runJson(std::int64_t id, std::int64_t index, const std::string& status) {
  return {{"id", id},
          {"index_in_repo", index},
          {"prettyref", "main"},
          {"title", "fix"},
          {"status", status},
          {"event", "push"},
          {"html_url", "https://f/r/" + std::to_string(index)},
          {"created", "2024-03-07T09:00:00+01:00"}};
}

// Wraps a list in the object the actions endpoints reply with. Task lists are wrapped under the
// same key, so this serves both.
Json runs(std::vector<Json> list) { return {{"workflow_runs", list}}; }

// Every task belongs to run 7, the run that the ci logs case asks for.
Json taskJson(std::int64_t id, const std::string& name, const std::string& status) {
  return {{"id", id},         {"name", name},          {"run_number", 7},
          {"status", status}, {"head_branch", "main"}, {"display_title", "fix"}};
}

using Factory = std::unique_ptr<cli::Command> (*)(Env&);

// Attaches the status and workflow commands to the ci node, so the tests can reach them by the
// path a user types, such as ci status 7.
std::unique_ptr<cli::Command> ciWithStatus(Env& env) {
  auto ci = makeCiCommand(env);
  ci->add(makeCiStatusCommand(env));
  ci->add(makeCiWorkflowCommand(env));
  return ci;
}

class ForgeJson : public ForgeTest {};

// Each case runs a command through the parser with its own scripted replies and compares the whole
// output. Without --jq the JSON is indented and ends in a newline. With it, string results appear
// as plain text and other values on one line. Characters such as < and 日本 are printed as they are,
// without escapes.
TEST_F(ForgeJson, ListAndViewOutput) {
  struct Reply_ {
    const char* path;
    Json body;
  };
  // The replies are scripted in the order the command is expected to ask for them, such as the
  // issue first and then its comments. want is the complete standard output.
  struct Case {
    const char* name;
    Factory factory;
    std::vector<std::string> args;
    std::vector<Reply_> replies;
    std::string want;
  } cases[] = {
      {"issue list",
       makeIssueCommand,
       {"issue", "list", "--repo", "brennix/tolvex", "--json", "number,title,createdAt"},
       {{"/issues", Json::array({issueJson(3, "Crash <on> start"), issueJson(4, "日本")})}},
       "[\n  {\n    \"number\": 3,\n    \"title\": \"Crash <on> start\",\n"
       "    \"createdAt\": \"2024-03-07T23:30:00-05:00\"\n  },\n"
       "  {\n    \"number\": 4,\n    \"title\": \"日本\",\n"
       "    \"createdAt\": \"2024-03-07T23:30:00-05:00\"\n  }\n]\n"},
      {"issue list, empty",
       makeIssueCommand,
       {"issue", "list", "--repo", "brennix/tolvex", "--json", "number"},
       {{"/issues", Json::array()}},
       "[]\n"},
      {"issue view with comments",
       makeIssueCommand,
       {"issue", "view", "brennix/tolvex", "3", "--json", "author,comments", "--jq",
        "[.author, (.comments[] | .author + \": \" + .body)] | join(\"|\")"},
       {{"/issues/3", issueJson(3, "x")},
        {"/issues/3/comments", Json::array({commentJson(1, "first"), commentJson(2, "second")})}},
       "alice|bob: first|bob: second\n"},
      {"issue view without comments makes one request",
       makeIssueCommand,
       {"issue", "view", "brennix/tolvex", "3", "--json", "url,body"},
       {{"/issues/3", issueJson(3, "x")}},
       "{\n  \"url\": \"https://f/i/3\",\n  \"body\": \"b3\"\n}\n"},
      {"pr list by one author",
       makePrCommand,
       {"pr", "list", "--repo", "brennix/tolvex", "--json", "number,author,headRefName", "--jq",
        ".[] | select(.author == \"carol\") | \"\\(.number) \\(.headRefName)\""},
       {{"/pulls", Json::array({prJson(5, "dave"), prJson(6, "carol"), prJson(8, "carol")})}},
       "6 feat/6\n8 feat/8\n"},
      {"pr view",
       makePrCommand,
       {"pr", "view", "5", "--repo", "brennix/tolvex", "--json", "number,baseRefName,createdAt"},
       {{"/pulls/5", prJson(5, "dave")}},
       "{\n  \"number\": 5,\n  \"baseRefName\": \"main\",\n  \"createdAt\": "
       "\"2024-03-08T10:00:00Z\"\n}\n"},
      {"ci logs runs",
       ciWithStatus,
       {"ci", "logs", "--repo", "brennix/tolvex", "--pr", "9", "--branch", "main", "--json",
        "number,status,updatedAt", "--jq", "map(select(.status == \"failure\"))"},
       {{"/actions/runs", runs({runJson(70, 7, "success"), runJson(71, 8, "failure")})},
        {"/actions/runs", runs({})}},
       "[{\"number\":8,\"status\":\"failure\",\"updatedAt\":null}]\n"},
      {"ci logs tasks of a run",
       ciWithStatus,
       {"ci", "logs", "--repo", "brennix/tolvex", "--run", "7", "--json", "id,name,status", "--jq",
        ".[] | select(.status == \"failure\") | .name"},
       {{"/actions/tasks", runs({taskJson(11, "lint", "failure"), taskJson(12, "test", "success"),
                                 taskJson(13, "build", "failure")})}},
       "lint\nbuild\n"},
      {"ci status final record",
       ciWithStatus,
       {"ci", "status", "7", "--repo", "brennix/tolvex", "--json", "number,status,url"},
       {{"/actions/runs", runs({runJson(70, 7, "success")})}},
       "{\n  \"number\": 7,\n  \"status\": \"success\",\n  \"url\": \"https://f/r/7\"\n}\n"},
      {"ci workflow list",
       ciWithStatus,
       {"ci", "workflow", "list", "--repo", "brennix/tolvex", "--json", "name", "--jq", ".[].name"},
       {{"/contents/.forgejo/workflows",
         Json::array({{{"name", "ci.yml"}, {"path", ".forgejo/workflows/ci.yml"}}})}},
       "ci.yml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test environment is shared by all the cases, so output from the previous one has to be
    // dropped before the comparison.
    t.out.str("");
    t.err.str("");
    // A path may be scripted more than once: the ci logs case gives /actions/runs two replies, one
    // with runs and one empty, because two requests are expected there.
    for (const auto& r : c.replies) forge.expect("GET", std::string(kRepo) + r.path, json(r.body));
    std::vector<std::string> args = c.args;
    // The host is known only once the fake forge is listening, so it is added here and not in the
    // table.
    args.insert(args.end(), {"--host", host});
    // The factory is called anew for each case, so flag values from one run cannot carry over to
    // the next.
    EXPECT_EQ(execute(c.factory(t.env), args), 0) << err();
    EXPECT_EQ(out(), c.want);
  }
  // Every scripted reply was asked for, and nothing else.
  std::size_t scripted = 0;
  // The ten cases script twelve replies. The case that selects no comments has just one, so an
  // unneeded comments request would raise the count.
  for (const auto& c : cases) scripted += c.replies.size();
  EXPECT_EQ(forge.requests().size(), scripted);
}

// The forge answers 204 with an empty body, so the printed record can only come from the command
// line: the workflow name and the --ref value.
TEST_F(ForgeJson, WorkflowRunPrintsWhatWasDispatched) {
  forge.expect("POST", std::string(kRepo) + "/actions/workflows/ci.yml/dispatches", raw(204, ""));
  EXPECT_EQ(
      execute(ciWithStatus(t.env), {"ci", "workflow", "run", "ci.yml", "--repo", "brennix/tolvex",
                                    "--ref", "feat/x", "--json", "workflow,ref", "--host", host}),
      0)
      << err();
  EXPECT_EQ(out(), "{\n  \"workflow\": \"ci.yml\",\n  \"ref\": \"feat/x\"\n}\n");
}

// The run's outcome and the output are separate matters: the record goes to standard output for
// scripts to read, while the exit code is 1 and the reason goes to the error stream. The message
// names run 7, the index, not id 70.
TEST_F(ForgeJson, FailedRunStillPrintsItsRecordAndFails) {
  forge.expect("GET", std::string(kRepo) + "/actions/runs",
               json(runs({runJson(70, 7, "failure")})));
  EXPECT_EQ(execute(ciWithStatus(t.env), {"ci", "status", "7", "--repo", "brennix/tolvex", "--json",
                                          "status", "--host", host}),
            1);
  EXPECT_EQ(out(), "{\n  \"status\": \"failure\"\n}\n");
  EXPECT_NE(err().find("run 7: failure"), std::string::npos) << err();
}

// A bare --json lists the fields a command offers and succeeds; an unknown field, a forbidden
// combination or a broken jq program fails. No repository is given and no git checkout is set up,
// so these answers must also come before the repository is inferred.
TEST_F(ForgeJson, FieldListsAndMistakesMakeNoRequest) {
  struct Case {
    Factory factory;
    std::vector<std::string> args;
    int code;
    std::string want;  // on stdout for 0, in stderr for 1
  } cases[] = {
      {makeIssueCommand,
       {"issue", "list", "--json"},
       0,
       "Specify one or more comma-separated fields for `--json`:\n  number\n  title\n  state\n"
       "  author\n  createdAt\n  url\n  body\n"},
      {makeIssueCommand, {"issue", "view", "3", "--json"}, 0, "  body\n  comments\n"},
      {makePrCommand, {"pr", "list", "--json", "comments"}, 1, "Unknown JSON field: \"comments\""},
      {ciWithStatus, {"ci", "logs", "--run", "7", "--json"}, 0, "  runNumber\n"},
      {ciWithStatus, {"ci", "logs", "--json"}, 0, "  updatedAt\n"},
      {ciWithStatus,
       {"ci", "logs", "--run", "7", "--logs", "--json", "id"},
       1,
       "--json lists runs or tasks; it cannot print --logs"},
      {ciWithStatus, {"ci", "status", "7", "--json", "id", "--jq", "{"}, 1, "jq: error"},
  };
  for (const auto& c : cases) {
    // Several cases share a factory, so the last argument identifies the failing one better than
    // the command would.
    SCOPED_TRACE(c.args.back());
    t.out.str("");
    t.err.str("");
    std::vector<std::string> args = c.args;
    // In the field-list cases --host directly follows the bare --json. They rely on the parser
    // taking it as the next flag and not as the value of --json.
    args.insert(args.end(), {"--host", host});
    EXPECT_EQ(execute(c.factory(t.env), args), c.code) << err();
    // Success is looked for on standard output and failure on the error stream. Only a part has to
    // match, so a case can give just the end of a field list.
    EXPECT_NE((c.code == 0 ? out() : err()).find(c.want), std::string::npos) << out() << err();
  }
  // Nothing was scripted in this test, and a single request from any of the cases would fail it
  // here.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace tolvex::forge
