/*
 * Reads CI runs and tasks from the forge, decodes them and prints them as tables. Lookups take a
 * path from api::, fetch it through the client and decode the reply with Fields; run and task
 * lists share getPage for this. The branch and task searches filter on this side and page back
 * until they have enough or hit a bound. The JSON field tables serve the callers that print lists
 * as JSON instead.
 */
#include "forge/ci_runs.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/json.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/json_fields.hpp"
#include "forge/table.hpp"
#include "net/paging.hpp"

namespace tolvex::forge {

namespace {

// Serves both as the page size and as the number of matching runs after which runsForBranch stops.
// With the page bound below, at most 20 * 10 = 200 entries are asked for.
constexpr int kBranchRunLimit = 20;
constexpr int kBranchRunPages = 10;
constexpr int kRecentRunLimit = 50;
constexpr int kTaskPageSize = 50;
// Bounds the task search to 10 pages of 50, so tasks further back than the newest 500 are not
// found.
constexpr int kTaskPages = 10;
// Tasks come newest first; a page ending this far below the wanted run
// cannot be followed by any of its tasks.
constexpr std::int64_t kTaskRunWindow = 100;

// One page of a run or task list, and whether the forge says another
// follows the `readBefore` entries of the pages before it.
template <class T>
struct Page {
  std::vector<T> items;
  bool more = false;
};

// Both run lists and task lists arrive as {"workflow_runs": [...],
// "total_count": N}.
template <class T>
Result<Page<T>> getPage(const ForgejoClient& client, const std::string& path,
                        std::string_view record, Result<T> (*decodeOne)(const nlohmann::json&),
                        std::size_t readBefore = 0) {
  nlohmann::json reply;
  HeaderList headers;
  TRY(client.get(path, &reply, &headers));
  Fields f(reply, std::string(record) + "List");
  Page<T> page;
  page.items = f.list<T>("workflow_runs", record, decodeOne);
  // Stays empty when the reply has no total_count, so that an absent total is not taken for zero.
  std::optional<std::int64_t> total;
  if (f.has("total_count")) total = f.i64("total_count");
  TRY(f.status());
  // The third argument counts the entries read so far including this page: on a full second page
  // of 20 it is 20 + 20 = 40. It must count entries as received, before a caller filters them.
  page.more = hasNextPage(headers, page.items.size(), readBefore + page.items.size(), total);
  return page;
}

// Reads a single page and drops its "more" mark, for callers content with the first page.
Result<std::vector<WorkflowRun>> getRuns(const ForgejoClient& client, const std::string& path) {
  auto page = TRY(getPage<WorkflowRun>(client, path, "workflowRun", &decodeWorkflowRun));
  return std::move(page.items);
}

using nlohmann::ordered_json;

// "number" is the index within the repository, the one --run takes; "id" is a different number.
// The keys are what users of --json see, so renaming one changes the output format.
const cli::JsonField<WorkflowRun> kRunFields[] = {
    {"number", [](const WorkflowRun& r, ordered_json& v) { v = r.indexInRepo; }},
    {"id", [](const WorkflowRun& r, ordered_json& v) { v = r.id; }},
    {"status", [](const WorkflowRun& r, ordered_json& v) { v = r.status; }},
    {"ref", [](const WorkflowRun& r, ordered_json& v) { v = r.prettyref; }},
    {"event", [](const WorkflowRun& r, ordered_json& v) { v = r.event; }},
    {"title", [](const WorkflowRun& r, ordered_json& v) { v = r.title; }},
    {"url", [](const WorkflowRun& r, ordered_json& v) { v = r.htmlUrl; }},
    {"createdAt", [](const WorkflowRun& r, ordered_json& v) { writeStamp(r.created, v); }},
    {"updatedAt", [](const WorkflowRun& r, ordered_json& v) { writeStamp(r.updated, v); }},
};

const cli::JsonField<CiTask> kTaskFields[] = {
    {"id", [](const CiTask& t, ordered_json& v) { v = t.id; }},
    {"name", [](const CiTask& t, ordered_json& v) { v = t.name; }},
    {"status", [](const CiTask& t, ordered_json& v) { v = t.status; }},
    {"runNumber", [](const CiTask& t, ordered_json& v) { v = t.runNumber; }},
    {"headBranch", [](const CiTask& t, ordered_json& v) { v = t.headBranch; }},
    {"title", [](const CiTask& t, ordered_json& v) { v = t.displayTitle; }},
};

}  // namespace

// The spans point at the constant arrays above, so callers may keep them for the life of the
// program.
std::span<const cli::JsonField<WorkflowRun>> runJsonFields() { return kRunFields; }
std::span<const cli::JsonField<CiTask>> taskJsonFields() { return kTaskFields; }

Result<WorkflowRun> decodeWorkflowRun(const nlohmann::json& value) {
  Fields f(value, "workflowRun");
  WorkflowRun r;
  r.id = f.i64("id");
  // The newer list form names the same things differently.
  r.indexInRepo = f.has("index_in_repo") ? f.i64("index_in_repo") : f.i64("run_number");
  r.prettyref = f.has("prettyref") ? f.str("prettyref") : f.str("head_branch");
  r.title = f.has("title") ? f.str("title") : f.str("name");
  r.status = f.str("status");
  r.event = f.str("event");
  r.htmlUrl = f.str("html_url");
  r.created = f.stamp("created");
  r.updated = f.stamp("updated");
  // Checked once after the reads, so a record with a bad field is returned as an error and not
  // half filled.
  TRY(f.status());
  return r;
}

Result<CiTask> decodeCiTask(const nlohmann::json& value) {
  Fields f(value, "ciTask");
  CiTask t;
  t.id = f.i64("id");
  t.name = f.str("name");
  t.runNumber = f.i64("run_number");
  t.headBranch = f.str("head_branch");
  t.status = f.str("status");
  t.displayTitle = f.str("display_title");
  TRY(f.status());
  return t;
}

// Gives the time from created to updated, or "-" when a stamp is absent, both are equal, or the
// rounded difference is negative.
std::string WorkflowRun::duration() const {
  using namespace std::chrono;
  if (created.zero() || updated.zero() || created.time == updated.time) return "-";
  auto ns = duration_cast<nanoseconds>(updated.time - created.time).count();
  constexpr std::int64_t kSec = 1'000'000'000;
  // Rounds to the nearest second, halves away from zero: 90.5 s becomes 91, shown as "1m31s". An
  // update 0.4 s before creation rounds to 0 and shows "0s", while 0.5 s before rounds to -1 and
  // shows "-".
  std::int64_t secs = ns >= 0 ? (ns + kSec / 2) / kSec : -((-ns + kSec / 2) / kSec);
  if (secs < 0) return "-";
  // Splits the seconds left to right: 3725 gives 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and 5
  // seconds, printed as "1h02m05s". The leading unit is not padded.
  std::int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (h > 0) return std::to_string(h) + "h" + two(m) + "m" + two(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + two(s) + "s";
  return std::to_string(s) + "s";
}

Result<std::vector<WorkflowRun>> runsForBranch(const ForgejoClient& client,
                                               std::string_view branch) {
  // A forge that ignores the ref filter answers with every branch's runs,
  // newest first: keep this branch's and page back (bounded) until there are
  // enough of them or the runs end.
  std::vector<WorkflowRun> out;
  std::set<std::int64_t> seen;
  // Counts entries of other branches and duplicates too, since the forge's total covers what it
  // sent and not what is kept here.
  std::size_t read = 0;
  for (int page = 1; page <= kBranchRunPages; ++page) {
    auto runs = TRY(getPage<WorkflowRun>(
        client, api::runsForBranch(client.repo(), branch, kBranchRunLimit, page), "workflowRun",
        &decodeWorkflowRun, read));
    read += runs.items.size();
    for (auto& r : runs.items) {
      // The branch is compared first, so IDs of other branches do not enter the set. The set is
      // needed because a run that starts between two requests pushes older ones onto the next
      // page, where they would be read twice.
      if (r.prettyref != branch || !seen.insert(r.id).second) continue;
      out.push_back(std::move(r));
      if (static_cast<int>(out.size()) == kBranchRunLimit) return out;
    }
    if (!runs.more) break;
  }
  return out;
}

// Joins two sources: runs on the branch itself, and runs whose ref is the pull request, such as
// "#42". The second kind is looked for among the 50 most recent runs of the repository, so older
// ones do not appear. They are appended after the branch runs, so the result is not in order of
// time as a whole.
Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& client, std::int64_t number,
                                           std::string_view branch) {
  auto runs = TRY(runsForBranch(client, branch));
  auto recent = TRY(getRuns(client, api::runs(client.repo(), kRecentRunLimit)));
  std::set<std::int64_t> seen;
  // Seeding the set with the branch runs keeps a run found by both queries from being listed
  // twice.
  for (const auto& r : runs) seen.insert(r.id);
  const std::string ref = "#" + std::to_string(number);
  for (auto& r : recent)
    if (r.prettyref == ref && seen.insert(r.id).second) runs.push_back(std::move(r));
  return runs;
}

// An empty reply becomes a "not found" error, so on success there is a run to use.
Result<WorkflowRun> runByIndex(const ForgejoClient& client, std::int64_t run) {
  auto runs = TRY(getRuns(client, api::runByNumber(client.repo(), run)));
  if (runs.empty()) return fail("run " + std::to_string(run) + " not found");
  return std::move(runs.front());
}

// The request for tasks carries no run filter, so pages are read and matched here. A run without
// tasks gives an empty list, not an error.
Result<std::vector<CiTask>> tasksForRun(const ForgejoClient& client, std::int64_t run) {
  std::vector<CiTask> out;
  std::size_t read = 0;
  for (int page = 1; page <= kTaskPages; ++page) {
    auto tasks = TRY(getPage<CiTask>(client, api::tasks(client.repo(), kTaskPageSize, page),
                                     "ciTask", &decodeCiTask, read));
    read += tasks.items.size();
    for (const auto& t : tasks.items)
      if (t.runNumber == run) out.push_back(t);
    // For run 862 the search ends once the last task of a page belongs to a run below 762; one of
    // run 762 itself still leads to another page. The margin allows for tasks that are not
    // strictly in order of their runs.
    if (!tasks.more || tasks.items.back().runNumber < run - kTaskRunWindow) break;
  }
  return out;
}

// Returns head.ref of the pull request, the branch its changes come from, which runsForPR needs as
// its branch argument.
Result<std::string> prBranch(const ForgejoClient& client, std::int64_t number) {
  nlohmann::json reply;
  TRY(client.get(api::pull(client.repo(), number), &reply));
  Fields f(reply, "prResponse");
  std::string ref = f.strAt({"head", "ref"});
  TRY(f.status());
  return ref;
}

// The ref is shortened before it is padded, so a long one does not push the later columns out of
// line. The title comes last and needs no padding.
void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs) {
  out << pad("INDEX", 6) << ' ' << pad("STATUS", 12) << ' ' << pad("DURATION", 9) << ' '
      << pad("REF", 14) << ' ' << pad("EVENT", 10) << ' ' << "TITLE\n";
  out << std::string(100, '-') << '\n';
  for (const auto& r : runs) {
    out << pad(std::to_string(r.indexInRepo), 6) << ' ' << pad(r.status, 12) << ' '
        << pad(r.duration(), 9) << ' ' << pad(cutWidth(r.prettyref, 14, 13, "…"), 14) << ' '
        << pad(r.event, 10) << ' ' << cutWidth(r.title, 40, 39, "…") << '\n';
  }
}

// The name is the last column, so its length cannot shift the others.
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
  out << pad("TASK_ID", 8) << ' ' << pad("STATUS", 12) << ' ' << "NAME\n";
  out << std::string(60, '-') << '\n';
  for (const auto& t : tasks)
    out << pad(std::to_string(t.id), 8) << ' ' << pad(t.status, 12) << ' ' << cell(t.name) << '\n';
}

}  // namespace tolvex::forge
