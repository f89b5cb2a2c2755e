// The ci group and ci logs.

#include "forge/ci_logs.hpp"

#include <cstdio>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "credentials/credentials.hpp"
#include "forge/ci_runs.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/repo.hpp"

namespace tolvex::forge {

namespace {

constexpr const char* kLogsLong =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
    "kubectl context must have access to the Forgejo pod.\n"
    "\n"
    "Examples:\n"
    "  tolvex ci logs --pr 42              # list runs for a PR\n"
    "  tolvex ci logs --branch feat/foo    # list push-event runs for a branch\n"
    "  tolvex ci logs --run 862            # list tasks for run 862\n"
    "  tolvex ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
    "  tolvex ci logs --task 1326 --logs   # print logs for a specific task";

// Handles --run: lists the tasks of the run, or with --logs prints their logs one after another.
// The tasks are fetched first in either case, because the logs are looked up by task ID and not by
// run number.
Status printRunTasks(const CiLogsOptions& opts, const ForgejoClient& client, Env& env,
                     cli::JsonOutput& json) {
  std::ostream& out = *env.out;
  auto tasks = tasksForRun(client, opts.run);
  if (!tasks) return failWrap("fetching tasks", tasks.error());
  // This comes before the check for an empty list, so a run without tasks still gives JSON output
  // and not the sentence below.
  if (json.enabled()) return json.printList(*tasks, taskJsonFields());
  if (tasks->empty()) {
    out << "no tasks found for run " << opts.run << "\n";
    return {};
  }
  if (opts.logs) {
    for (const auto& t : *tasks) {
      out << "=== Task " << t.id << ": " << t.name << " [" << t.status << "] ===\n";
      auto log = fetchTaskLogs(env, opts.ns, opts.deployment, opts.container, opts.logPrefix,
                               opts.repo, t.id);
      // A log that cannot be fetched is reported on env.err and the loop goes on to the next task.
      // The function then still returns success, so callers cannot tell from the status that a log
      // is absent.
      if (!log) {
        *env.err << "  error fetching logs: " << log.error().message() << "\n";
        continue;
      }
      out << *log << "\n";
    }
    return {};
  }
  // The heading is optional: when the run lookup fails, its error is dropped and the task table is
  // printed without it.
  if (auto run = runByIndex(client, opts.run))
    out << "Run " << run->indexInRepo << ": " << run->status << " [" << run->prettyref << "] "
        << run->title << "\n\n";
  printTaskList(out, *tasks);
  out << "\nUse --run " << opts.run
      << " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n";
  return {};
}

}  // namespace

std::string taskLogPath(const std::string& logPrefix, const std::string& repo,
                        std::int64_t taskId) {
  // Holds two hex digits and the terminating zero. Adding 256 before the second remainder keeps
  // the value in 0 to 255 even for a negative ID. Task 1326 gives 1326 % 256 = 46, so its
  // directory is "2e" and the file "2e/1326.log.zst".
  char dir[8];
  // Go's %02x of a negative remainder would print "-N"; ids are positive.
  std::snprintf(dir, sizeof dir, "%02llx",
                static_cast<unsigned long long>(((taskId % 256) + 256) % 256));
  return logPrefix + "/" + repo + "/" + dir + "/" + std::to_string(taskId) + ".log.zst";
}

// Runs two child processes in turn, with the whole compressed log held in memory between them.
// Each has its own time limit, so the longest wait is about the sum of both.
Result<std::string> fetchTaskLogs(Env& env, const std::string& ns, const std::string& deployment,
                                  const std::string& container, const std::string& logPrefix,
                                  const std::string& repo, std::int64_t taskId) {
  const std::string path = taskLogPath(logPrefix, repo, taskId);
  const std::string context = "kubectl exec cat " + path;
  // The argument "--" ends kubectl's own options, so that what follows is the command run in the
  // container. Naming the deployment leaves the choice of the pod to kubectl.
  ProcessSpec cat;
  cat.argv = {"kubectl", "exec",    "-n", ns,    "deployment/" + deployment,
              "-c",      container, "--", "cat", path};
  cat.timeout = kKubectlTimeout;
  auto fetched = env.processes->run(cat);
  if (!fetched) return failWrap(context, fetched.error());
  *env.err << fetched->err;
  // Two kinds of failure are kept apart: run() itself failing, handled above, and a child that ran
  // but did not end well, handled here. The child's error output has been passed on by now, so it
  // shows in both outcomes of this check.
  if (!fetched->ok()) return failWrap(context, childFailure(*fetched, cat.timeout));

  ProcessSpec unzstd;
  unzstd.argv = {"zstd", "-d", "--stdout", "-"};
  // The compressed bytes are moved, not copied, so fetched->out must not be read after this. The
  // "-" argument makes zstd take its input from here.
  unzstd.stdinData = std::move(fetched->out);
  unzstd.timeout = kZstdTimeout;
  auto plain = env.processes->run(unzstd);
  if (!plain) return failWrap("zstd decompress", plain.error());
  if (!plain->ok()) return failWrap("zstd decompress", childFailure(*plain, unzstd.timeout));
  return std::move(plain->out);
}

// Picks one of three jobs in a fixed order: the log of a single task, then the tasks of a run,
// then a list of runs. Flag conflicts and JSON setup are dealt with before the token is resolved,
// so those errors need no credentials.
Status runCiLogs(const CiLogsOptions& opts, Env& env) {
  const bool logMode = opts.logs && (opts.task != 0 || opts.run != 0);
  if (logMode && opts.json.json) return fail("--json lists runs or tasks; it cannot print --logs");
  // The field set must match what is listed later: --run leads to tasks, the other listings to
  // runs.
  auto json = TRY(opts.run != 0 ? cli::JsonOutput::prepare(opts.json, taskJsonFields(), *env.out)
                                : cli::JsonOutput::prepare(opts.json, runJsonFields(), *env.out));
  if (json.done()) return {};
  auto token = TRY(credentials::resolveToken(env, opts.host));
  ForgejoClient client(opts.host, opts.repo, token, *env.http);

  // A task with --logs takes precedence over --run: given --run 862 --task 1326 --logs, the log of
  // task 1326 is printed and the run is not looked at.
  if (opts.task != 0 && opts.logs) {
    auto log = TRY(fetchTaskLogs(env, opts.ns, opts.deployment, opts.container, opts.logPrefix,
                                 opts.repo, opts.task));
    *env.out << log;
    return {};
  }

  std::string branch = opts.branch;
  // An explicit --branch spares the pull request lookup. Zero stands for "no pull request given".
  if (opts.pr > 0 && branch.empty()) {
    auto b = prBranch(client, opts.pr);
    if (!b) return failWrap("fetching PR", b.error());
    branch = *b;
  }

  if (opts.run != 0) return printRunTasks(opts, client, env, json);

  std::ostream& out = *env.out;
  Result<std::vector<WorkflowRun>> runs;
  if (opts.pr > 0) {
    // The heading is left out in JSON mode, where it would spoil the output for a parser.
    if (!json.enabled()) out << "PR #" << opts.pr << " → branch: " << branch << "\n\n";
    runs = runsForPR(client, opts.pr, branch);
  } else {
    // Without --pr and --branch the listing falls back to "main".
    runs = runsForBranch(client, branch.empty() ? "main" : branch);
  }
  if (!runs) return failWrap("fetching runs", runs.error());
  if (json.enabled()) return json.printList(*runs, runJsonFields());
  if (runs->empty()) {
    out << "no runs found\n";
    return {};
  }
  printRuns(out, *runs);
  out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

std::unique_ptr<cli::Command> makeCiCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("ci", "Interact with Forgejo Actions CI");

  auto logs = std::make_unique<cli::Command>("logs", "View Forgejo Actions run/task logs");
  logs->longHelp = kLogsLong;
  logs->args = cli::anyArgs();
  // The flags write into this struct through plain pointers, and the run callback shares its
  // ownership, which keeps it alive after this function returns. env is captured by reference and
  // must outlive the command.
  auto opts = std::make_shared<CiLogsOptions>();
  auto& f = logs->flags();
  f.addString(&opts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  f.addString(&opts->repo, "repo", deployment::kDefaultRepo, "repo in owner/name form");
  f.addString(&opts->ns, "namespace", "dev", "Kubernetes namespace of the Forgejo pod");
  f.addString(&opts->deployment, "deployment", "forgejo", "Deployment name for kubectl exec");
  f.addString(&opts->container, "container", "forgejo", "Container name inside the pod");
  f.addString(&opts->logPrefix, "log-prefix", "/data/gitea/actions_log",
              "path prefix in pod where action logs are stored");
  f.addInt(&opts->pr, "pr", 0, "PR number");
  f.addString(&opts->branch, "branch", "", "branch name (push-event runs only)");
  f.addInt64(&opts->run, "run", 0, "run index (user-visible number)");
  f.addInt64(&opts->task, "task", 0, "task (job) ID");
  f.addBool(&opts->logs, "logs", false, "fetch and print logs for selected task(s)");
  cli::addJsonFlags(*logs, &opts->json);
  logs->run = [opts, &env](cli::Command&, const cli::Args&) { return runCiLogs(*opts, env); };
  cmd->add(std::move(logs));
  return cmd;
}

}  // namespace tolvex::forge
