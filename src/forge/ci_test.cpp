// ci logs and ci status against an HTTPS fake forge, with a fake kubectl on
// PATH and the real zstd.

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "forge/ci_logs.hpp"
#include "forge/ci_runs.hpp"
#include "forge/ci_status.hpp"
#include "forge/ci_workflow.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/fixture_test.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the log and status commands against a fake HTTPS forge and compares the recorded queries,
// the printed text and the returned errors. Answers queued for the same path are served in the
// order they were queued, so the order of expect calls is the order of requests a test demands.
// The log tests add a kubectl script on PATH, and the status tests read a clock that moves on when
// the code sleeps. Small builders make the run and task records that both groups share.
constexpr const char* kRuns = "/api/v1/repos/brennix/tolvex/actions/runs";
constexpr const char* kTasks = "/api/v1/repos/brennix/tolvex/actions/tasks";

// The two times lie 2m05s apart, which is the duration the expected tables show. The trigger_user
// object has no counterpart in WorkflowRun, so decoding must tolerate extra keys.
Json run(std::int64_t id, std::int64_t index, const std::string& ref,
         const std::string& status = "success", const std::string& title = "fix things") {
  return {{"id", id},
          {"index_in_repo", index},
          {"prettyref", ref},
          {"title", title},
          {"status", status},
          {"event", "push"},
          {"html_url", "https://f/runs/" + std::to_string(index)},
          {"created", "2024-03-07T09:00:00+01:00"},
          {"updated", "2024-03-07T09:02:05+01:00"},
          {"trigger_user", {{"login", "x"}}}};
}
// total_count counts the whole listing, every page of it.
Json runList(std::vector<Json> runs, std::size_t total = 0) {
  // A total of 0 stands for the size of this page, which tells the client that nothing follows.
  return {{"total_count", total ? total : runs.size()}, {"workflow_runs", runs}};
}
// The tasks carry run_number rather than a run id, so tests tie a task to its run by the number
// users see.
Json task(std::int64_t id, std::int64_t runNumber, const std::string& name = "build",
          const std::string& status = "success") {
  return {{"id", id},
          {"name", name},
          {"run_number", runNumber},
          {"status", status},
          {"head_branch", "main"},
          {"display_title", "t"},
          {"workflow_id", "ci.yml"}};
}

class CiLogs : public ForgeTest {
 protected:
  // Selects no pull request, branch, run or task; each test sets the fields that choose its mode.
  CiLogsOptions opts() {
    CiLogsOptions o;
    o.host = host;
    o.repo = "brennix/tolvex";
    o.ns = "dev";
    o.deployment = "forgejo";
    o.container = "forgejo";
    o.logPrefix = "/data/gitea/actions_log";
    return o;
  }

  // A kubectl that records its arguments and prints the compressed log of
  // task 7 (made here with the real zstd); other tasks fail like a missing file.
  void fakeKubectl(const std::string& plainLog) {
    std::string plain = bin.write("log.txt", plainLog);
    // Named after the task id because the script below picks its answer by the end of the
    // requested path.
    sh({"zstd", "-q", "-f", plain, "-o", bin.path() + "/7.log.zst"});
    argsFile = bin.path() + "/kubectl.args";
    // The patterns match the joined arguments, so the log prefix and directory do not matter. Task
    // 6 exits 0 with text that zstd rejects, which moves its failure from kubectl to the
    // decompression step. $9 is the path, counting exec, -n, namespace, deployment, -c, container,
    // -- and cat before it.
    bin.write("kubectl",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  argsFile +
                  "'\n"
                  "case \"$*\" in\n"
                  "  */7.log.zst) cat '" +
                  bin.path() +
                  "/7.log.zst' ;;\n"
                  "  */6.log.zst) echo 'not zstd at all' ;;\n"
                  "  *) echo \"cat: $9: No such file or directory\" >&2; exit 1 ;;\n"
                  "esac\n",
              0755);
    // Prepending lets this kubectl win while cat and zstd are still found further along PATH.
    t.prependPath(bin.path());
  }
  // The script appends, so this returns every call made since the script was set up, one per line.
  std::string kubectlCalls() {
    auto r = files_read(argsFile);
    return r;
  }
  static std::string files_read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  TempDir bin;
  // Empty until fakeKubectl sets it, so kubectlCalls is meaningful only after that.
  std::string argsFile;
};

TEST_F(CiLogs, PullRequestModeListsBranchRunsThenUnlistedRunsOfThePr) {
  forge.expect("GET", "/api/v1/repos/brennix/tolvex/pulls/42",
               json({{"number", 42}, {"head", {{"ref", "feat/foo"}, {"sha", "abc"}}}}));
  // Run 6 belongs to another branch although the forge returned it for this query; the table below
  // must leave it out.
  forge.expect("GET", kRuns, json(runList({run(10, 5, "feat/foo"), run(11, 6, "feat/bar")})));
  // Run 5 comes back under the pull request's ref and must not be listed twice. Run 8 has ref #4,
  // which must not match #42, so refs are compared whole.
  forge.expect("GET", kRuns,
               json(runList({run(10, 5, "#42"), run(12, 7, "#42", "failure"), run(13, 8, "#4")})));
  auto o = opts();
  o.pr = 42;
  ASSERT_TRUE(runCiLogs(o, t.env));

  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The slashes in the ref are escaped, including the one inside the branch name.
  EXPECT_EQ(reqs[1].rawQuery, "ref=refs%2Fheads%2Ffeat%2Ffoo&limit=20");
  EXPECT_EQ(reqs[2].rawQuery, "limit=50");
  for (const auto& r : reqs) checkHeaders(r, "GET", false);

  // The branch's run comes first, followed by the one run found only through the pull request's
  // ref.
  EXPECT_EQ(out(),
            "PR #42 → branch: feat/foo\n\n"
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') +
                "\n"
                "5      success      2m05s     feat/foo       push       fix things\n"
                "7      failure      2m05s     #42            push       fix things\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
}

TEST_F(CiLogs, BranchSelection) {
  struct Case {
    int pr;
    const char* branch;
    const char* wantQuery;
  } cases[] = {
      {0, "", "ref=refs%2Fheads%2Fmain&limit=20"},
      {-3, "", "ref=refs%2Fheads%2Fmain&limit=20"},
      {0, "feat/a b", "ref=refs%2Fheads%2Ffeat%2Fa+b&limit=20"},
  };
  for (const auto& c : cases) {
    // A fresh server per case keeps its single request at index 0.
    FakeServer f(FakeServer::Scheme::kHttps);
    f.expect("GET", kRuns, json(runList({})));
    auto o = opts();
    o.host = f.url().substr(8);
    o.pr = c.pr;
    o.branch = c.branch;
    t.out.str("");
    ASSERT_TRUE(runCiLogs(o, t.env));
    // The cases show that a zero or negative pull request number with no branch falls back to
    // main, and that a blank in a branch name is sent as a plus sign.
    EXPECT_EQ(f.requests().at(0).rawQuery, c.wantQuery);
    EXPECT_EQ(out(), "no runs found\n");
  }

  // --pr with --branch asks nothing about the pull request.
  forge.expect("GET", kRuns, json(runList({})));
  // Two run lists are wanted, the branch's and the recent ones. No pull request answer is queued,
  // because the given branch already replaces what that lookup would tell.
  forge.expect("GET", kRuns, json(runList({})));
  auto o = opts();
  o.pr = 42;
  o.branch = "feat/foo";
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_EQ(forge.requests().size(), 2u);
}

// A forge that ignores the ref filter sends every branch's runs, newest
// first: the branch's runs further back are found page by page.
TEST_F(CiLogs, BranchRunsArePagedBackWhenTheForgeIgnoresTheRef) {
  // The set holds positions within the page that belong to feat/x, and a run's index is firstId
  // plus its position. The default total of 45 is the sum of the three pages below, 20 + 20 + 5.
  auto page = [](std::int64_t firstId, int size, std::set<int> ours, std::size_t total = 45) {
    std::vector<Json> list;
    for (int i = 0; i < size; ++i)
      list.push_back(run(firstId + i, firstId + i, ours.contains(i) ? "feat/x" : "main"));
    return json(runList(list, total));
  };
  forge.expect("GET", kRuns, page(100, 20, {3}));
  forge.expect("GET", kRuns, page(200, 20, {0, 19}));
  // After this page 45 runs have been seen, which equals the announced total, so a fourth request
  // would be wrong.
  forge.expect("GET", kRuns, page(300, 5, {4}));
  auto o = opts();
  o.branch = "feat/x";
  ASSERT_TRUE(runCiLogs(o, t.env));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].rawQuery, "ref=refs%2Fheads%2Ffeat%2Fx&limit=20&page=2");
  EXPECT_EQ(reqs[2].rawQuery, "ref=refs%2Fheads%2Ffeat%2Fx&limit=20&page=3");
  // The matches are 100+3, 200+0, 200+19 and 300+4. The newline and the blank around each number
  // tie it to the start of a table row.
  for (const char* index : {"\n103 ", "\n200 ", "\n219 ", "\n304 "})
    EXPECT_NE(out().find(index), std::string::npos) << index << out();

  // Bounded: ten full pages without the branch end the search.
  FakeServer f(FakeServer::Scheme::kHttps);
  // Answers any number of requests, so the count checked below comes from the client's own limit
  // and not from a queue running out.
  f.on("GET", kRuns, [&](const RecordedRequest&) {
    std::vector<Json> list;
    for (int i = 0; i < 20; ++i) list.push_back(run(i, i, "main"));
    // A total of 1000 at 20 runs a page would allow 50 pages, which leaves the page limit as the
    // reason to stop.
    return json(runList(list, 1000));
  });
  o.host = f.url().substr(8);
  t.out.str("");
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_EQ(f.requests().size(), 10u);
  EXPECT_EQ(out(), "no runs found\n");

  // A forge that filters answers with the branch's own 20: one request.
  FakeServer filtered(FakeServer::Scheme::kHttps);
  std::vector<Json> ours;
  for (int i = 0; i < 20; ++i) ours.push_back(run(i, i, "feat/x"));
  // The total of 60 announces more runs, but the first page already fills the limit of 20.
  filtered.expect("GET", kRuns, json(runList(ours, 60)));
  o.host = filtered.url().substr(8);
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_EQ(filtered.requests().size(), 1u);

  // A forge that caps pages at 8 runs still says how many there are: its
  // pages are followed until the branch has its 20.
  FakeServer capped(FakeServer::Scheme::kHttps);
  // Pages hold indexes 0 to 7, 8 to 15 and 16 to 23. After two pages the branch has 16 runs, too
  // few, and after the third it has 24, so reading stops although 30 are announced.
  for (int p = 0; p < 3; ++p) {
    std::vector<Json> list;
    for (int i = 0; i < 8; ++i) list.push_back(run(p * 8 + i, p * 8 + i, "feat/x"));
    capped.expect("GET", kRuns, json(runList(list, 30)));
  }
  o.host = capped.url().substr(8);
  t.out.str("");
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_EQ(capped.requests().size(), 3u);
  // Of the 24 runs received the first 20 are kept: index 19 is the last row and index 20 must be
  // cut.
  EXPECT_NE(out().find("\n19 "), std::string::npos) << out();
  EXPECT_EQ(out().find("\n20 "), std::string::npos) << out();
}

TEST_F(CiLogs, RunTableCutsRefAndTitleByColumns) {
  // Each pair is one text exactly at its column limit and one a single character over it, 14 for
  // the ref and 40 for the title.
  std::string ref14(14, 'r'), ref15(15, 's');
  std::string title40(40, 't'), title41(41, 'u');
  forge.expect(
      "GET", kRuns,
      json(runList({run(1, 1, ref14, "running", title40), run(2, 2, ref15, "running", title41)})));
  auto o = opts();
  o.branch = "x";
  // The forge did not filter by ref here; both runs belong to other refs.
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_EQ(out(), "no runs found\n");

  std::ostringstream table;
  // Prints the records directly, since the branch filter above keeps both out of the command's
  // table.
  auto r1 = decodeWorkflowRun(run(1, 1, ref14, "running", title40));
  auto r2 = decodeWorkflowRun(run(2, 2, ref15, "running", title41));
  printRuns(table, {*r1, *r2});
  // The text at the limit stays whole; the longer ref becomes 13 letters and an ellipsis. That
  // ellipsis takes several bytes but one column, so padding by bytes would shift the event column.
  EXPECT_EQ(table.str(), "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                             std::string(100, '-') + "\n1      running      2m05s     " + ref14 +
                             " push       " + title40 + "\n2      running      2m05s     " +
                             std::string(13, 's') + "… push       " + std::string(39, 'u') + "…\n");
}

TEST(WorkflowRunDuration, FromCreatedAndUpdated) {
  struct Case {
    const char* created;  // nullptr: missing
    const char* updated;
    const char* want;
  } cases[] = {
      {"2024-03-07T09:00:00Z", "2024-03-07T10:02:05Z", "1h02m05s"},
      {"2024-03-07T09:00:00Z", "2024-03-07T09:02:05Z", "2m05s"},
      {"2024-03-07T09:00:00Z", "2024-03-07T09:00:00.4Z", "0s"},
      {"2024-03-07T09:00:00Z", "2024-03-07T09:00:00.5Z", "1s"},
      {"2024-03-07T09:00:00Z", "2024-03-07T09:00:00Z", "-"},
      {"2024-03-07T09:00:05Z", "2024-03-07T09:00:00Z", "-"},
      // Same instant written in two offsets.
      {"2024-03-07T10:00:00+01:00", "2024-03-07T09:00:05Z", "5s"},
      {nullptr, "2024-03-07T09:00:00Z", "-"},
      {"0001-01-01T00:00:00Z", "2024-03-07T09:00:00Z", "-"},
  };
  // Equal times give "-" but a gap of 0.4s gives "0s", so equality is judged before rounding, and
  // 0.5s rounds up to "1s". The year 1 time counts as missing.
  for (const auto& c : cases) {
    Json j = {{"updated", c.updated}};
    // Leaves the key out altogether for the missing case, rather than sending null.
    if (c.created) j["created"] = c.created;
    auto r = decodeWorkflowRun(j);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->duration(), c.want) << (c.created ? c.created : "-") << " " << c.updated;
  }
}

TEST(WorkflowRunDecoding, NewerListFormFillsTheSameFields) {
  auto r = decodeWorkflowRun({{"id", 9},
                              {"run_number", 31},
                              {"head_branch", "main"},
                              {"name", "ci"},
                              {"status", "running"}});
  ASSERT_TRUE(r);
  // The run number, head branch and name land in the index, ref and title fields of the older
  // form.
  EXPECT_EQ(r->indexInRepo, 31);
  EXPECT_EQ(r->prettyref, "main");
  EXPECT_EQ(r->title, "ci");
  // This form was given no times here, so the duration must fall back to the dash.
  EXPECT_EQ(r->duration(), "-");

  // A text where the id should be a number makes decoding fail instead of leaving the id at 0.
  auto bad = decodeWorkflowRun({{"id", "nine"}});
  EXPECT_FALSE(bad);
}

TEST_F(CiLogs, RunModeReadsTaskPagesUntilTheForgeHasNoMoreOrFarBelowTheRun) {
  // Page 1: full, last task of run 862; page 2: full, ends more than 100
  // runs below; page 3 is never asked for.
  std::vector<Json> page1, page2;
  // Positions 48 and 49 belong to run 862, which gives task ids 2000-48 = 1952 and 2000-49 = 1951.
  for (int i = 0; i < 50; ++i)
    page1.push_back(task(2000 - i, i < 48 ? 870 : 862, "job" + std::to_string(i)));
  // Only task 1900 belongs to the run. The page ends at run 700, which is 162 below 862, far
  // enough to stop.
  for (int i = 0; i < 50; ++i) page2.push_back(task(1900 - i, i == 0 ? 862 : 700));
  // A total of 300 would allow six pages, so the distance in run numbers is what ends the paging,
  // not the count.
  forge.expect("GET", kTasks, json({{"workflow_runs", page1}, {"total_count", 300}}));
  forge.expect("GET", kTasks, json({{"workflow_runs", page2}, {"total_count", 300}}));
  forge.expect("GET", kRuns, json(runList({run(500, 862, "main", "success", "fix things")})));
  auto o = opts();
  o.run = 862;
  ASSERT_TRUE(runCiLogs(o, t.env));

  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rawQuery, "limit=50&page=1");
  EXPECT_EQ(reqs[1].rawQuery, "limit=50&page=2");
  // The run itself is looked up after its tasks, for the line printed above the table.
  EXPECT_EQ(reqs[2].rawQuery, "run_number=862&limit=1");
  EXPECT_EQ(out(),
            "Run 862: success [main] fix things\n\n"
            "TASK_ID  STATUS       NAME\n" +
                std::string(60, '-') +
                "\n"
                "1952     success      job48\n"
                "1951     success      job49\n"
                "1900     success      build\n"
                "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one "
                "task.\n");

  // Pages capped at 20: the third, which the forge's count announces, holds
  // the run's task.
  FakeServer capped(FakeServer::Scheme::kHttps);
  // Ids fall by one across the pages, so the last task of the third page is 3000-40-19 = 2941, the
  // only one of run 862. Stopping at a page shorter than 50 would miss it.
  for (int p = 0; p < 3; ++p) {
    std::vector<Json> page;
    for (int i = 0; i < 20; ++i)
      page.push_back(task(3000 - p * 20 - i, p == 2 && i == 19 ? 862 : 863));
    capped.expect("GET", kTasks, json({{"workflow_runs", page}, {"total_count", 60}}));
  }
  // The empty list makes the run lookup fail, which must not hide the task table.
  capped.expect("GET", kRuns, json(runList({})));
  o.host = capped.url().substr(8);
  t.out.str("");
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_NE(out().find("\n2941 "), std::string::npos) << out();
}

TEST_F(CiLogs, RunModeWithoutTasksOrRunLookup) {
  // Ten full pages of newer runs, then no more pages are read.
  for (int p = 0; p < 10; ++p) {
    // Run 900 is above 862 and the total of 5000 is far from reached, so neither stop rule applies
    // and the limit of ten pages must end the search.
    std::vector<Json> page;
    for (int i = 0; i < 50; ++i) page.push_back(task(5000 - p * 50 - i, 900));
    forge.expect("GET", kTasks, json({{"workflow_runs", page}, {"total_count", 5000}}));
  }
  auto o = opts();
  o.run = 862;
  ASSERT_TRUE(runCiLogs(o, t.env));
  EXPECT_EQ(out(), "no tasks found for run 862\n");
  // The last request is still a task page: without tasks the run is not looked up.
  EXPECT_EQ(forge.requests().back().rawQuery, "limit=50&page=10");

  // A failed run lookup only drops the run line.
  forge.expect("GET", kTasks, json({{"workflow_runs", {task(1, 862)}}}));
  forge.expect("GET", kRuns, json(runList({})));
  t.out.str("");
  ASSERT_TRUE(runCiLogs(o, t.env));
  // rfind with position 0 tests for a prefix: the output starts with the table header, with no run
  // line before it.
  EXPECT_EQ(out().rfind("TASK_ID", 0), 0u) << out();

  // Unlike the run lookup, a failed task request ends the command with an error.
  forge.expect("GET", kTasks, raw(500, "boom\n"));
  auto st = runCiLogs(o, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching tasks: HTTP 500: boom\n");
}

TEST_F(CiLogs, RunModeLogsReportPerTaskFailuresOnStderrAndSucceed) {
  fakeKubectl("line one\nline two\n");
  // The three tasks take the three ways of the script: a good log, a missing file and data that
  // zstd rejects. Task 6 comes after the failing task 8 to show that the loop goes on.
  forge.expect(
      "GET", kTasks,
      json({{"workflow_runs",
             {task(7, 862, "build"), task(8, 862, "test", "failure"), task(6, 862, "lint")}}}));
  auto o = opts();
  o.run = 862;
  o.logs = true;
  ASSERT_TRUE(runCiLogs(o, t.env));
  // A heading is printed before its log is fetched, so failed tasks keep theirs. The blank line
  // follows only a log that was printed.
  EXPECT_EQ(out(),
            "=== Task 7: build [success] ===\nline one\nline two\n\n"
            "=== Task 8: test [failure] ===\n"
            "=== Task 6: lint [success] ===\n");
  // For task 8 kubectl's own message passes through ahead of the command's line; task 6 has only
  // the command's line, since its kubectl succeeded.
  EXPECT_EQ(err(),
            "cat: /data/gitea/actions_log/brennix/tolvex/08/8.log.zst: No such file or directory\n"
            "  error fetching logs: kubectl exec cat "
            "/data/gitea/actions_log/brennix/tolvex/08/8.log.zst: exit status 1\n"
            "  error fetching logs: zstd decompress: exit status 1\n");
}

TEST_F(CiLogs, DirectLogModePrintsOnlyTheLogAndAsksTheForgeNothing) {
  fakeKubectl("raw log without newline");
  auto o = opts();
  // The task is combined with a run and a pull request to show that it takes precedence over both.
  o.task = 7;
  o.run = 862;
  o.pr = 42;
  o.logs = true;
  o.ns = "ci";
  o.deployment = "git";
  o.container = "app";
  o.logPrefix = "/logs";
  ASSERT_TRUE(runCiLogs(o, t.env));
  // Neither a heading nor a final newline is added, so the output can be piped as the exact log.
  EXPECT_EQ(out(), "raw log without newline");
  // Namespace, deployment, container and prefix all differ from the fixture's values, which shows
  // that each option reaches the kubectl call.
  EXPECT_EQ(kubectlCalls(),
            "exec -n ci deployment/git -c app -- cat /logs/brennix/tolvex/07/7.log.zst\n");
  EXPECT_TRUE(forge.requests().empty());

  // The directory is 1326 modulo 256 = 46, which is 2e in hex. With a single task the failure is
  // returned, whereas run mode only reports it on standard error.
  o.task = 1326;
  auto st = runCiLogs(o, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "kubectl exec cat /logs/brennix/tolvex/2e/1326.log.zst: exit status 1");
}

TEST_F(CiLogs, TokenIsNeededEvenForDirectLogs) {
  // The direct mode makes no forge request, yet the token is resolved before the mode is chosen
  // and its absence is an error.
  t.env.vars.erase("FORGEJO_TOKEN");
  auto o = opts();
  o.task = 7;
  o.logs = true;
  auto st = runCiLogs(o, t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CiLogs, MissingKubectlIsAStartError) {
  // Replaces PATH instead of prepending to it, so a kubectl installed on the machine cannot be
  // found.
  t.env.vars["PATH"] = bin.path();  // empty directory
  auto log = fetchTaskLogs(t.env, "dev", "forgejo", "forgejo", "/p", "a/b", 1);
  ASSERT_FALSE(log);
  // Only the start is compared, because the reason after the path is not fixed by this test.
  EXPECT_EQ(log.error().message().rfind("kubectl exec cat /p/a/b/01/1.log.zst: ", 0), 0u)
      << log.error().message();
}

TEST(TaskLogPath, DirectoryIsTheIdModulo256InHex) {
  struct Case {
    std::int64_t id;
    const char* want;
  } cases[] = {{256, "/p/o/n/00/256.log.zst"},
               {1326, "/p/o/n/2e/1326.log.zst"},
               {255, "/p/o/n/ff/255.log.zst"},
               {5, "/p/o/n/05/5.log.zst"}};
  // 255 gives ff and 256 wraps to 00, while 5 becomes 05, so the directory name has two digits
  // even for small values.
  for (const auto& c : cases) EXPECT_EQ(taskLogPath("/p", "o/n", c.id), c.want);
}

// ---- ci status

class CiStatus : public ForgeTest {
 protected:
  // The hour-long default keeps the deadline out of tests that are about something else.
  CiStatusOptions opts(std::chrono::nanoseconds interval = 10s,
                       std::chrono::nanoseconds timeout = 1h) {
    CiStatusOptions o;
    o.host = host;
    o.repo = "brennix/tolvex";
    o.interval = interval;
    o.timeout = timeout;
    return o;
  }
  // Queues one answer per poll, so the length of the sequence is also the number of polls the test
  // expects.
  void statuses(std::initializer_list<const char*> seq) {
    for (const char* s : seq) forge.expect("GET", kRuns, json(runList({run(1, 1234, "main", s)})));
  }
  // Exact comparisons work because the test clock moves by the requested sleep, not by real time.
  std::chrono::nanoseconds slept() { return t.clock.monotonic() - start_; }
  // Initialised after the base class has built t, so the clock exists when it is read.
  std::chrono::steady_clock::time_point start_ = t.clock.monotonic();
};

TEST_F(CiStatus, WaitsWhileTheRunChangesAndReportsSuccess) {
  statuses({"waiting", "running", "success"});
  ASSERT_TRUE(runCiStatus(opts(), "1234", t.env));
  EXPECT_EQ(out(), "success\n");
  EXPECT_EQ(err(), "");
  // Three polls have two waits of 10s between them; there is none after the final status.
  EXPECT_EQ(slept(), 20s);
  for (const auto& r : forge.requests()) {
    checkHeaders(r, "GET", false);
    EXPECT_EQ(r.rawQuery, "run_number=1234&limit=1");
  }
}

TEST_F(CiStatus, FinalStatusesOtherThanSuccessFail) {
  for (const char* s : {"failure", "cancelled", "skipped"}) {
    statuses({s});
    t.out.str("");
    auto st = runCiStatus(opts(), "1234", t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("run 1234: ") + s);
    // The status word is still printed when the call returns an error, so scripts can read it in
    // both cases.
    EXPECT_EQ(out(), std::string(s) + "\n");
  }
  // A run that is already final is reported on the first poll, so the clock has not moved after
  // three calls.
  EXPECT_EQ(slept(), 0s);
}

TEST_F(CiStatus, DeadlineIsCheckedOnlyAfterAnUnfinishedPoll) {
  // Timeout 0: one poll, then the time-out names 0s.
  statuses({"running"});
  // The deadline equals the start time, and reaching it counts as passing it, so the single poll
  // is followed by the time-out and not by a sleep.
  auto st = runCiStatus(opts(10s, 0s), "1234", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out after 0s waiting for run 1234 (last status: running)");
  EXPECT_EQ(out(), "");

  // A status outside the four keeps it waiting to the end: polls at 0, 10,
  // 20 and 30 seconds.
  statuses({"blocked", "blocked", "blocked", "blocked"});
  // The poll at 30s meets the deadline exactly. Were equality not enough, a fifth request would
  // follow with no answer queued.
  st = runCiStatus(opts(10s, 30s), "1234", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "timed out after 30s waiting for run 1234 (last status: blocked)");

  // Finished after the deadline but before the next poll: still reported.
  statuses({"running", "success"});
  // The deadline falls at 5s, in the middle of the 10s sleep; the poll at 10s looks at the status
  // first and finds success.
  ASSERT_TRUE(runCiStatus(opts(10s, 5s), "1234", t.env));
  EXPECT_EQ(out(), "success\n");
}

TEST_F(CiStatus, ArgumentAndPollFailures) {
  auto st = runCiStatus(opts(), "abc", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid run index \"abc\": expected integer");

  // Trailing text is ignored; a missing run ends the wait at once.
  forge.expect("GET", kRuns, json(runList({})));
  // Scanning stops at the first letter, so the query and the messages carry 1234.
  st = runCiStatus(opts(), "1234abc", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching run 1234: run 1234 not found");
  EXPECT_EQ(forge.requests().at(0).rawQuery, "run_number=1234&limit=1");

  forge.expect("GET", kRuns, raw(502, "bad gateway"));
  // An HTTP error is not retried: one bad answer ends the wait, with the server's text kept in the
  // message.
  st = runCiStatus(opts(), "7", t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching run 7: HTTP 502: bad gateway");
  // Neither the bad argument nor the failed polls led to a sleep.
  EXPECT_EQ(slept(), 0s);
}

TEST_F(CiStatus, ProgressLineIsShownAndClearedOnlyWhenAsked) {
  statuses({"running", "running", "success"});
  auto o = opts(15s);
  o.progress = true;
  ASSERT_TRUE(runCiStatus(o, "1234", t.env));
  EXPECT_EQ(out(), "success\n");
  // Elapsed time is measured from the start, 0s and then 15s after one interval. Every update
  // begins by erasing the line, and the last erase leaves it empty before the result is printed.
  EXPECT_EQ(err(),
            "\r\033[Kwaiting for run 1234: running (0s elapsed)"
            "\r\033[Kwaiting for run 1234: running (15s elapsed)"
            "\r\033[K");
}

TEST_F(CiStatus, ParserGivesDurationsAndSilencesUsage) {
  statuses({"running", "failure"});
  auto ci = makeCiCommand(t.env);
  ci->add(makeCiStatusCommand(t.env));
  // Goes through the real parser, so the flag names and the duration text are tested along with
  // the polling.
  int code = execute(std::move(ci), {"ci", "status", "1234", "--host", host, "--interval", "1m30s",
                                     "--timeout", "1h"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out(), "failure\n");
  // One sleep between two polls equals the parsed 1m30s, which shows that the flag replaced the
  // default of 15s.
  EXPECT_EQ(slept(), 90s);
  EXPECT_NE(err().find("run 1234: failure"), std::string::npos) << err();
  // A failed run is a result and not a wrong call, so the error is shown without the usage text.
  EXPECT_EQ(err().find("Usage:"), std::string::npos) << err();
}

}  // namespace
}  // namespace tolvex::forge
