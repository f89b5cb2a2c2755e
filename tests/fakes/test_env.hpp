#pragma once
// In-process command runs: an Env with captured streams, a temp HOME and
// working directory, a fake clock and the real HTTP client and process runner.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/process.hpp"  // TestEnv owns a ProcessRunner

namespace tolvex::testing {

// A temporary directory removed (recursively) when it goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parents); returns its path.
  std::string write(const std::string& relative, const std::string& content, int mode = 0644);
  std::string mkdir(const std::string& relative);

 private:
  std::string path_;
};

// A clock that never sleeps: sleepFor() advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::from_time_t(1700000000));
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point monotonic() override;
  void sleepFor(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);

 private:
  std::chrono::nanoseconds offset_{0};
  std::chrono::system_clock::time_point start_;
  mutable std::mutex mu_;
};

class TestEnv {
 public:
  TestEnv();  // HOME and cwd are fresh temp dirs; vars hold HOME, PATH and SSL_CERT_FILE (if set)
  Env env;
  std::ostringstream out, err;
  std::istringstream in;
  TempDir home, cwd;
  FakeClock clock;
  std::string stdout_() const { return out.str(); }
  std::string stderr_() const { return err.str(); }
  // Puts dir first on PATH for child processes started through env.processes.
  void prependPath(const std::string& dir);
  void setVar(const std::string& name, const std::string& value);

 private:
  std::unique_ptr<ProcessRunner> runner_;
};

// Checks one command run through the parser: with wantErrPrefix empty, exit
// 0 with exactly wantOut and nothing on stderr; otherwise exit 1, nothing on
// stdout and stderr starting with wantErrPrefix.
void expectCommandOutcome(int rc, const std::string& out, const std::string& err,
                          const std::string& wantOut, const std::string& wantErrPrefix);

// Sets TZ for one scope and puts the old value back; POSIX rules such as
// "CET-1CEST,M3.5.0,M10.5.0/3" need no zone files.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Runs the built tolvex binary.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
struct RunOptions {
  std::map<std::string, std::string> env;  // added to / override the test's environment
  std::vector<std::string> unset;          // removed from the environment
  std::string cwd;
  std::string stdinData;
  std::chrono::milliseconds timeout{60000};
};
RunResult runTolvex(const std::vector<std::string>& args, const RunOptions& options = {});
std::string tolvexBinary();

}  // namespace tolvex::testing
