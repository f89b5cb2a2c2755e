// ci status.

#include "forge/ci_status.hpp"

#include <unistd.h>

#include <iostream>
#include <set>

#include "base/deployment.hpp"
#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "credentials/credentials.hpp"
#include "forge/ci_runs.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"

namespace tolvex::forge {

namespace {

constexpr const char* kStatusLong =
    "Polls a Forgejo Actions run until it reaches a terminal state, then\n"
    "prints the status and exits 0 (success) or 1 (failure/cancelled/skipped).\n"
    "\n"
    "The run-index is the user-visible run number shown by 'tolvex ci logs'.\n"
    "\n"
    "Examples:\n"
    "  tolvex ci status 1234             # block until run 1234 finishes\n"
    "  tolvex ci status 1234 --interval 30s --timeout 30m";

// A status outside this set, even an unknown one, counts as unfinished and keeps the wait going
// until the deadline.
const std::set<std::string> kFinalStatuses = {"success", "failure", "cancelled", "skipped"};

// Carriage return and erase-line: the indicator always occupies one line.
constexpr const char* kClearLine = "\r\033[K";

}  // namespace

Status runCiStatus(const CiStatusOptions& opts, const std::string& runArg, Env& env) {
  auto run = text::scanInt(runArg);
  if (!run) return failWrap("invalid run index " + text::quote(runArg), run.error());
  // Comes before the token and the client, so a call that is already done here needs neither.
  auto json = TRY(cli::JsonOutput::prepare(opts.json, runJsonFields(), *env.out));
  if (json.done()) return {};
  auto token = TRY(credentials::resolveToken(env, opts.host));
  ForgejoClient client(opts.host, opts.repo, token, *env.http);

  const auto start = env.clock->monotonic();
  const auto deadline = start + opts.timeout;
  bool shown = false;
  // Resetting shown makes a second call write nothing; the exits from the loop call this first so
  // their text does not land on the indicator's line.
  auto clearProgress = [&] {
    if (shown) *env.err << kClearLine << std::flush;
    shown = false;
  };

  while (true) {
    auto found = runByIndex(client, *run);
    if (!found) {
      clearProgress();
      return failWrap("fetching run " + std::to_string(*run), found.error());
    }
    // Tested before the deadline, so a run that finished during the last sleep is still reported,
    // however late.
    if (kFinalStatuses.contains(found->status)) {
      clearProgress();
      if (json.enabled()) {
        TRY(json.printOne(*found, runJsonFields()));
      } else {
        *env.out << found->status << "\n";
      }
      if (found->status == "success") return {};
      return fail("run " + std::to_string(*run) + ": " + found->status);
    }
    auto now = env.clock->monotonic();
    // Reaching the deadline counts as passing it: a zero time-out polls once.
    if (now >= deadline) {
      clearProgress();
      return fail("timed out after " + text::formatDuration(opts.timeout) + " waiting for run " +
                  std::to_string(*run) + " (last status: " + found->status + ")");
    }
    if (opts.progress) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start);
      *env.err << kClearLine << "waiting for run " << *run << ": " << found->status << " ("
               << text::formatDuration(elapsed) << " elapsed)" << std::flush;
      shown = true;
    }
    // The sleep is not shortened to the deadline: with a 10s interval and a 5s time-out the wait
    // ends at the second poll, after 10s.
    env.clock->sleepFor(opts.interval);
  }
}

std::unique_ptr<cli::Command> makeCiStatusCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("status <run-index>",
                                            "Wait for a CI run to finish and exit with its result");
  cmd->longHelp = kStatusLong;
  cmd->args = cli::exactArgs(1);
  cmd->silenceUsage = true;
  // The flags write through pointers into this object, and the run closure shares ownership so it
  // outlives this function.
  auto opts = std::make_shared<CiStatusOptions>();
  auto& f = cmd->flags();
  f.addString(&opts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  f.addString(&opts->repo, "repo", deployment::kDefaultRepo, "repo in owner/name form");
  f.addDuration(&opts->interval, "interval", std::chrono::seconds(15), "polling interval");
  f.addDuration(&opts->timeout, "timeout", std::chrono::hours(1), "maximum time to wait");
  cli::addJsonFlags(*cmd, &opts->json);
  cmd->run = [opts, &env](cli::Command&, const cli::Args& args) {
    CiStatusOptions o = *opts;
    // The indicator is for a person watching; logs and pipes get nothing extra.
    o.progress = env.err == &std::cerr && isatty(STDERR_FILENO) == 1;
    return runCiStatus(o, args.at(0), env);
  };
  return cmd;
}

}  // namespace tolvex::forge
