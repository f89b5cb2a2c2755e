#pragma once
// The seams a command or service reaches the outside world through. One Env
// is built in main(); tests build their own with fakes.

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace tolvex {

class HttpClient;
class ProcessRunner;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

// The real clock.
Clock& systemClock();

struct Env {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  std::map<std::string, std::string> vars;  // environment variables
  std::string home;                         // $HOME or the passwd entry
  std::string cwd;                          // empty when unreadable
  std::string cwdError;                     // why cwd is empty
  std::string hostname;                     // empty when unreadable
  std::string hostnameError;
  Clock* clock = nullptr;
  ProcessRunner* processes = nullptr;
  HttpClient* http = nullptr;

  // Value of a variable, nullopt when unset.
  std::optional<std::string> get(const std::string& name) const;
  // Value of a variable, "" when unset.
  std::string getOr(const std::string& name, const std::string& def = "") const;
};

// Builds the process's real Env (streams, environment, clock, process
// runner) but leaves `http` null: the HTTP client lives a layer up, and
// realEnv() (net/real_env.hpp) adds it. The returned object lives for the
// whole process.
Env& realLocalEnv();

}  // namespace tolvex
