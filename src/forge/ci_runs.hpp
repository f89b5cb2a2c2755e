#pragma once
// CI runs and tasks of Forgejo Actions as the ci commands read them, the
// queries on the CI client, and the run and task tables.

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/json_output.hpp"
#include "forge/stamp.hpp"

namespace tolvex::forge {

class ForgejoClient;

// One run. Forges that answer in the newer list form (run_number,
// head_branch, name) fill the same fields.
struct WorkflowRun {
  std::int64_t id = 0;
  std::int64_t indexInRepo = 0;  // the run number users see
  std::string prettyref;         // branch or tag, or "#<pr>" for pull request runs
  std::string title;
  std::string status;
  std::string event;
  std::string htmlUrl;
  Stamp created;
  Stamp updated;

  // "-" when a time is missing, both are equal or the difference is negative;
  // else 1h02m05s / 2m05s / 5s, rounded to the nearest second.
  std::string duration() const;
};

struct CiTask {
  std::int64_t id = 0;
  std::string name;
  std::int64_t runNumber = 0;
  std::string headBranch;
  std::string status;
  std::string displayTitle;
};

Result<WorkflowRun> decodeWorkflowRun(const nlohmann::json& value);
Result<CiTask> decodeCiTask(const nlohmann::json& value);

// What --json offers of a run and of a task.
std::span<const cli::JsonField<WorkflowRun>> runJsonFields();
std::span<const cli::JsonField<CiTask>> taskJsonFields();

// Runs of refs/heads/<branch>, at most 20, newest first; pages back through
// at most 10 pages of runs when the forge does not filter by ref.
Result<std::vector<WorkflowRun>> runsForBranch(const ForgejoClient& client,
                                               std::string_view branch);
// The branch's runs, then those of the 50 most recent runs whose ref is
// "#<number>" and that were not listed yet.
Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& client, std::int64_t number,
                                           std::string_view branch);
// The first run the forge reports for that number; "run %d not found" when none.
Result<WorkflowRun> runByIndex(const ForgejoClient& client, std::int64_t run);
// Tasks of the run, from at most 10 pages of 50 (newest first).
Result<std::vector<CiTask>> tasksForRun(const ForgejoClient& client, std::int64_t run);
// Head branch of a pull request.
Result<std::string> prBranch(const ForgejoClient& client, std::int64_t number);

void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks);

}  // namespace tolvex::forge
