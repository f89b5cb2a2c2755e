/*
 * Runs a program under test as a child process and offers the polling that goes with it. The
 * constructor forks and executes the program with its output appended to files, so a test follows
 * it by reading those files through waitForText() while signal(), poll(), wait() and kill() act on
 * the process. These share pid_ and reaped_: a process can be reaped only once, and whichever call
 * does it sets reaped_ so that the others leave the pid alone.
 */
#include "fakes/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvex::testing {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  // The clock is the steady one, so a change of the system time neither shortens nor stretches the
  // wait. The check after the loop gives cond one last chance, and its only one when timeout is
  // zero.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

bool waitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds timeout) {
  return waitFor([&] { return slurp(path).find(needle) != std::string::npos; }, timeout);
}

namespace {

// The first port the kernel hands out to connections and to bind(0).
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  // These values stand when the file cannot be opened, since reading from a failed stream leaves
  // them untouched.
  int low = 32768, high = 60999;
  f >> low >> high;
  return low;
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With SO_REUSEADDR a port that only has old connections in TIME_WAIT still counts as free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Below the ephemeral range: a port the kernel gave out (bind to 0) and the
// test let go can be taken by any outgoing connection before the service
// binds it; one below the range only by another service choosing it.
int freePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  const int high = ephemeralLow();
  // With a range starting at 32768 the pick is from 20768 to 32767. If the range starts at 1024 or
  // lower, both bounds become 1024, as the distribution needs low <= high.
  const int low = std::max(1024, high - 12000);
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(low, std::max(low, high - 1));
  for (int tries = 0; tries < 200; ++tries)
    if (int port = pick(rng); bindable(port)) return port;
  throw std::runtime_error("no free port below " + std::to_string(high));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argvIn, const std::string& outPath,
                           const std::string& errPath, const std::vector<std::string>& extraEnv) {
  // Everything is prepared before fork: the child of a threaded process may
  // only make async-signal-safe calls.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    // Names are compared with their "=", so PATH=/x replaces PATH=/bin but not PATHS=/bin. The
    // inherited entry has to go because getenv() returns the first match and the extras come last.
    for (const auto& x : extraEnv)
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
    if (!overridden) envStrings.push_back(kv);
  }
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> argvCopy = argvIn;
  // These point into envStrings and argvCopy, which must not grow or go away between here and
  // execve.
  std::vector<char*> envp, argv;
  for (auto& kv : envStrings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  for (auto& a : argvCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err =
        errPath == outPath ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill(SIGKILL);
}

void ChildProcess::signal(int sig) {
  // Once reaped, the pid may belong to another process, hence the check.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  int result = -1;
  waitFor(
      [&] {
        int status = 0;
        // Returning reaped_ ends the polling at once, with -1, for a process that was reaped
        // earlier, and goes on polling for one that still runs.
        if (reaped_ || ::waitpid(pid_, &status, WNOHANG) != pid_) return reaped_;
        reaped_ = true;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      timeout);
  return result;
}

std::optional<int> ChildProcess::poll() {
  if (!reaped_) {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    // A process ended by SIGKILL (9) gives 137 here, where wait() gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

// Blocks until the process has ended, with no time limit, so a signal that the process ignores
// would hold the caller here.
void ChildProcess::kill(int sig) {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

}  // namespace tolvex::testing
