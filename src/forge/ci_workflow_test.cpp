// ci workflow against an HTTPS fake forge.

#include "forge/ci_workflow.hpp"

#include <nlohmann/json.hpp>

#include "forge/commands.hpp"
#include "forge/fixture_test.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

class CiWorkflow : public ForgeTest {
 protected:
  // Fills host, repo and ref in declaration order and leaves the JSON flags at their defaults, so
  // the tests see text output.
  CiWorkflowOptions opts() { return {host, "brennix/tolvex", "main"}; }
};

// Covers three replies in turn: two entries, an empty array and a 404.
TEST_F(CiWorkflow, ListPrintsEveryEntryAsTheForgeGivesIt) {
  const char* dir = "/api/v1/repos/brennix/tolvex/contents/.forgejo/workflows";
  forge.expect(
      "GET", dir,
      json(Json::array(
          {{{"name", "ci.yml"},
            {"path", ".forgejo/workflows/ci.yml"},
            {"type", "file"},
            {"sha", "1"}},
           {{"name", "README"}, {"path", ".forgejo/workflows/README"}, {"type", "file"}}})));
  ASSERT_TRUE(runCiWorkflowList(opts(), t.env));
  only("GET", false);
  // Both names are six characters long, so each gets 34 spaces of padding plus the separator, 35
  // in all; the header's "FILE" gets 37.
  EXPECT_EQ(out(), "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\nci.yml" +
                       std::string(35, ' ') + ".forgejo/workflows/ci.yml\nREADME" +
                       std::string(35, ' ') + ".forgejo/workflows/README\n");

  forge.expect("GET", dir, json(Json::array()));
  // The captured stream accumulates, so the first table has to be cleared before the next exact
  // comparison.
  t.out.str("");
  ASSERT_TRUE(runCiWorkflowList(opts(), t.env));
  EXPECT_EQ(out(), "no workflows found\n");

  forge.expect("GET", dir, raw(404, R"({"message":"not found"})"));
  auto st = runCiWorkflowList(opts(), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(listing workflows: HTTP 404: {"message":"not found"})");
}

// The success path uses the fixture's ref and the failing one a ref with a slash, which must
// arrive unchanged in the JSON body.
TEST_F(CiWorkflow, RunDispatchesOnTheRef) {
  const char* path = "/api/v1/repos/brennix/tolvex/actions/workflows/ci.yml/dispatches";
  forge.expect("POST", path, raw(204, ""));
  ASSERT_TRUE(runCiWorkflowRun(opts(), "ci.yml", t.env));
  auto r = only("POST", true);
  EXPECT_EQ(r.body, R"({"ref":"main"})");
  EXPECT_EQ(out(), "Dispatched ci.yml on ref \"main\"\n");

  forge.expect("POST", "/api/v1/repos/brennix/tolvex/actions/workflows/nope.yml/dispatches",
               raw(404, "workflow not found\n"));
  auto o = opts();
  o.ref = "feat/x";
  auto st = runCiWorkflowRun(o, "nope.yml", t.env);
  ASSERT_FALSE(st);
  // The newline at the end stays because ForgejoClient puts the body into its error untrimmed.
  EXPECT_EQ(st.error().message(), "dispatching workflow: HTTP 404: workflow not found\n");
  EXPECT_EQ(forge.requests().back().body, R"({"ref":"feat/x"})");
}

// Checks the refusal twice, by direct call and through the parsed command line, where an explicit
// empty value must not fall back to "main".
TEST_F(CiWorkflow, EmptyRefIsRefusedBeforeAnyRequest) {
  auto o = opts();
  o.ref = "";
  auto st = runCiWorkflowRun(o, "ci.yml", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--ref must not be empty");

  auto ci = makeCiCommand(t.env);
  // makeCiCommand does not attach the workflow group itself, so the test does it before executing.
  ci->add(makeCiWorkflowCommand(t.env));
  EXPECT_EQ(
      execute(std::move(ci), {"ci", "workflow", "run", "ci.yml", "--ref", "", "--host", host}), 1);
  EXPECT_NE(err().find("--ref must not be empty"), std::string::npos) << err();
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_EQ(out(), "");
}

}  // namespace
}  // namespace tolvex::forge
