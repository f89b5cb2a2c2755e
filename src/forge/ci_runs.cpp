#include "forge/ci_runs.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/json.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/json_fields.hpp"
#include "forge/table.hpp"

namespace tolvex::forge {

namespace {

constexpr int kBranchRunLimit = 20;
constexpr int kBranchRunPages = 10;
constexpr int kRecentRunLimit = 50;
constexpr int kTaskPageSize = 50;
constexpr int kTaskPages = 10;
// Tasks come newest first; a page ending this far below the wanted run
// cannot be followed by any of its tasks.
constexpr std::int64_t kTaskRunWindow = 100;

// Both run lists and task lists arrive as {"workflow_runs": [...]}.
template <class T>
Result<std::vector<T>> decodeRunsObject(const nlohmann::json& value, std::string_view record,
                                        Result<T> (*decodeOne)(const nlohmann::json&)) {
  Fields f(value, std::string(record) + "List");
  auto out = f.list<T>("workflow_runs", record, decodeOne);
  TRY(f.status());
  return out;
}

Result<std::vector<WorkflowRun>> getRuns(const ForgejoClient& client, const std::string& path) {
  nlohmann::json reply;
  TRY(client.get(path, &reply));
  return decodeRunsObject<WorkflowRun>(reply, "workflowRun", &decodeWorkflowRun);
}

using nlohmann::ordered_json;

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

std::string WorkflowRun::duration() const {
  using namespace std::chrono;
  if (created.zero() || updated.zero() || created.time == updated.time) return "-";
  auto ns = duration_cast<nanoseconds>(updated.time - created.time).count();
  constexpr std::int64_t kSec = 1'000'000'000;
  std::int64_t secs = ns >= 0 ? (ns + kSec / 2) / kSec : -((-ns + kSec / 2) / kSec);
  if (secs < 0) return "-";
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
  for (int page = 1; page <= kBranchRunPages; ++page) {
    auto runs =
        TRY(getRuns(client, api::runsForBranch(client.repo(), branch, kBranchRunLimit, page)));
    for (auto& r : runs) {
      if (r.prettyref != branch || !seen.insert(r.id).second) continue;
      out.push_back(std::move(r));
      if (static_cast<int>(out.size()) == kBranchRunLimit) return out;
    }
    if (static_cast<int>(runs.size()) < kBranchRunLimit) break;
  }
  return out;
}

Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& client, std::int64_t number,
                                           std::string_view branch) {
  auto runs = TRY(runsForBranch(client, branch));
  auto recent = TRY(getRuns(client, api::runs(client.repo(), kRecentRunLimit)));
  std::set<std::int64_t> seen;
  for (const auto& r : runs) seen.insert(r.id);
  const std::string ref = "#" + std::to_string(number);
  for (auto& r : recent)
    if (r.prettyref == ref && seen.insert(r.id).second) runs.push_back(std::move(r));
  return runs;
}

Result<WorkflowRun> runByIndex(const ForgejoClient& client, std::int64_t run) {
  auto runs = TRY(getRuns(client, api::runByNumber(client.repo(), run)));
  if (runs.empty()) return fail("run " + std::to_string(run) + " not found");
  return std::move(runs.front());
}

Result<std::vector<CiTask>> tasksForRun(const ForgejoClient& client, std::int64_t run) {
  std::vector<CiTask> out;
  for (int page = 1; page <= kTaskPages; ++page) {
    nlohmann::json reply;
    TRY(client.get(api::tasks(client.repo(), kTaskPageSize, page), &reply));
    auto tasks = TRY(decodeRunsObject<CiTask>(reply, "ciTask", &decodeCiTask));
    for (const auto& t : tasks)
      if (t.runNumber == run) out.push_back(t);
    if (tasks.empty() || tasks.back().runNumber < run - kTaskRunWindow ||
        static_cast<int>(tasks.size()) < kTaskPageSize)
      break;
  }
  return out;
}

Result<std::string> prBranch(const ForgejoClient& client, std::int64_t number) {
  nlohmann::json reply;
  TRY(client.get(api::pull(client.repo(), number), &reply));
  Fields f(reply, "prResponse");
  std::string ref = f.strAt({"head", "ref"});
  TRY(f.status());
  return ref;
}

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

void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
  out << pad("TASK_ID", 8) << ' ' << pad("STATUS", 12) << ' ' << "NAME\n";
  out << std::string(60, '-') << '\n';
  for (const auto& t : tasks)
    out << pad(std::to_string(t.id), 8) << ' ' << pad(t.status, 12) << ' ' << cell(t.name) << '\n';
}

}  // namespace tolvex::forge
