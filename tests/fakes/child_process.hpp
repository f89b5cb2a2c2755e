#pragma once
// Helpers of the end-to-end tests that run the built services as child
// processes: a child with its output in files, polling, loopback ports.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::testing {

// The whole file, "" when it cannot be read.
std::string slurp(const std::string& path);
// Polls cond every 20 ms until it holds or the time is up; its last answer.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Polls a file until it contains needle.
bool waitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
// A port that was free a moment ago, below the kernel's ephemeral range so
// that no outgoing connection takes it meanwhile.
int freePort();

// A child process (argv[0] is the program) with standard input from
// /dev/null and its output appended to outPath and errPath (which may be
// the same file). extraEnv ("NAME=value") overrides the test's environment.
// Killed with SIGKILL when it goes, unless reaped.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outPath,
               const std::string& errPath, const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Exit status, or -1 when it did not end in time or ended by a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Without waiting: nullopt while it runs, else its exit status (128 + the
  // signal when a signal ended it; -1 once wait() or kill() reaped it).
  std::optional<int> poll();
  // Sends sig and reaps the process.
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace tolvex::testing
