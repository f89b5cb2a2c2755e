#pragma once
// ci logs: runs of a branch or pull request, tasks of a run, task logs.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::forge {

// Bounds of the two child processes, so that a stuck pod or a huge log
// cannot hold the command for ever.
inline constexpr std::chrono::minutes kKubectlTimeout{2};
inline constexpr std::chrono::minutes kZstdTimeout{1};

struct CiLogsOptions {
  std::string host;
  std::string repo;
  std::string ns;  // --namespace
  std::string deployment;
  std::string container;
  std::string logPrefix;
  int pr = 0;
  std::string branch;
  std::int64_t run = 0;
  std::int64_t task = 0;
  bool logs = false;
  cli::JsonFlags json;  // the run or task listing
};

Status runCiLogs(const CiLogsOptions& opts, Env& env);

// Where the forge keeps a task's log inside its container:
// <prefix>/<repo>/<id % 256 as %02x>/<id>.log.zst.
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, std::int64_t taskId);

// The task's log read with `kubectl exec ... -- cat <path>` and decompressed
// with `zstd -d --stdout -`. kubectl's error output goes to env.err.
Result<std::string> fetchTaskLogs(Env& env, const std::string& ns, const std::string& deployment,
                                  const std::string& container, const std::string& logPrefix,
                                  const std::string& repo, std::int64_t taskId);

}  // namespace tolvex::forge
