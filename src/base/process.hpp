#pragma once
// Child processes over posix_spawn + poll.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvex {

struct ProcessSpec {
  std::vector<std::string> argv;         // argv[0] is looked up on PATH of the runner's environment
  std::optional<std::string> stdinData;  // nullopt: stdin is /dev/null
  bool captureStdout = true;             // false: inherit the parent's stdout
  bool captureStderr = true;             // false: inherit the parent's stderr
  std::vector<std::pair<std::string, std::string>> extraEnv;  // added to / override the environment
  std::vector<std::string> dropEnv;  // variables taken out of the environment (before extraEnv)
  std::string cwd;                   // empty: the parent's
  // Kills the process (SIGKILL) when it runs longer; 0 = no limit.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int exitCode = 0;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool timedOut = false;  // killed because proc.timeout passed
  bool ok() const { return exitCode == 0 && signal == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Errors only when the process could not be started (not found, etc.).
  virtual Result<ProcessResult> run(const ProcessSpec& proc) = 0;
};

// Runs real processes with `environment` as the base environment.
std::unique_ptr<ProcessRunner> makeProcessRunner(std::map<std::string, std::string> environment);

// Why a finished process failed, as a wait status reads: "exit status 2" (the
// code also kept as the error's exitCode) or "signal: killed".
Error processFailure(const ProcessResult& result);
// A signal's lower-case description ("killed", "terminated", "segmentation fault").
std::string signalName(int signal);

}  // namespace tolvex
