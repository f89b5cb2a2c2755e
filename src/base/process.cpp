/*
 * Starts a child process, feeds its stdin, collects its output and reports how it ended. The
 * program is looked up in the PATH the child will get and spawned with pipes for the streams asked
 * for; the parent then closes its copies of the child's ends and moves data until the streams
 * close or time runs out. The child is reaped in one place after that, so its pid stays valid for
 * as long as it may still be killed. Trouble before or at the start comes back as an error, while
 * a non-zero exit or a signal is part of the result.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.hpp"

namespace tolvex {
namespace {

// Go-style errno text: "no such file or directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One execute bit, for owner, group or others, is enough here; whether this user may run the file
// shows only at the spawn. Directories are refused explicitly because their execute bits mean
// search permission.
bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// A name with a slash is used as given and skips PATH. Otherwise the first executable match wins,
// and a candidate that can't be run does not stop the search.
Result<std::string> lookPath(const std::string& name, const std::string& pathVar) {
  if (name.find('/') != std::string::npos) {
    int err = 0;
    if (isExecutableFile(name, &err)) return name;
    if (err == EACCES) return fail("exec: \"" + name + "\": " + errnoText(err));
    return fail("exec: \"" + name + "\": stat " + name + ": " + errnoText(err));
  }
  std::size_t start = 0;
  // For "/a:/b", of length 5, start takes the values 0, 3 and then 6, which ends the loop.
  while (start <= pathVar.size()) {
    std::size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    // Relative entries would make the result depend on the working directory.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      int err = 0;
      if (isExecutableFile(candidate, &err)) return candidate;
    }
    start = end + 1;
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

// Keeps a write to a child that already exited from killing us with SIGPIPE:
// the signal is blocked for this thread and a pending one is swallowed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending is not ours, so the destructor must leave it in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  // The signal has to be taken before the old mask returns, as unblocking it while pending would
  // deliver it. The zero timeout keeps sigtimedwait from waiting.
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

class PosixRunner final : public ProcessRunner {
 public:
  explicit PosixRunner(std::map<std::string, std::string> environment)
      : environment_(std::move(environment)) {}

  Result<ProcessResult> run(const ProcessSpec& proc) override {
    if (proc.argv.empty()) return fail("exec: no command");
    std::map<std::string, std::string> env = environment_;
    // Dropped before the extras are added, so a name in both lists ends up with its extra value.
    for (const auto& k : proc.dropEnv) env.erase(k);
    for (const auto& [k, v] : proc.extraEnv) env[k] = v;
    auto pathIt = env.find("PATH");
    // Without a PATH only a name containing a slash can be found.
    auto path = TRY(lookPath(proc.argv[0], pathIt == env.end() ? "" : pathIt->second));
    // Checked ahead of the spawn so that the error names the directory; a chdir failing inside the
    // spawn would be reported against the program's path.
    if (!proc.cwd.empty()) {
      struct stat st {};
      if (stat(proc.cwd.c_str(), &st) != 0)
        return fail("chdir " + proc.cwd + ": " + errnoText(errno));
      if (!S_ISDIR(st.st_mode)) return fail("chdir " + proc.cwd + ": " + errnoText(ENOTDIR));
    }

    std::vector<std::string> envStrings;
    envStrings.reserve(env.size());
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These arrays point into envStrings and argStrings, so the strings must be complete before
    // pointers are taken and must stay unchanged until the spawn.
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = proc.argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    Fd inR, inW, outR, outW, errR, errW;
    auto makePipe = [](Fd& r, Fd& w) {
      int p[2];
      // Close-on-exec from the start keeps a child spawned by another thread from inheriting these
      // ends; a stray copy of a write end would hold back end-of-file.
      if (pipe2(p, O_CLOEXEC) != 0) return false;
      r = Fd(p[0]);
      w = Fd(p[1]);
      return true;
    };
    if ((proc.stdinData && !makePipe(inR, inW)) || (proc.captureStdout && !makePipe(outR, outW)) ||
        (proc.captureStderr && !makePipe(errR, errW)))
      return fail("fork/exec " + path + ": " + errnoText(errno));

    posix_spawn_file_actions_t fa;
    // The actions run in the order added: the pipe ends must be copied onto 0, 1 and 2 before
    // descriptors from 3 up are closed.
    posix_spawn_file_actions_init(&fa);
    // Without input the child reads an immediate end-of-file instead of sharing our stdin. Output
    // that is not captured goes to our own stdout or stderr.
    if (proc.stdinData)
      posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (proc.captureStdout) posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
    if (proc.captureStderr) posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
    if (!proc.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, proc.cwd.c_str());
    // Listening sockets and other descriptors opened without O_CLOEXEC stay ours.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
    // actions instead of whatever this process has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While we hold outW or errW, reading the other end never reaches end-of-file; while we hold
    // inR, a write after the child's exit would not fail.
    inR.reset();
    outW.reset();
    errW.reset();
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return fail("fork/exec " + path + ": " + errnoText(rc));

    ProcessResult result;
    pump(proc, pid, inW, outR, errR, result);

    int status = 0;
    // Also reaps a child that pump has killed; that one shows SIGKILL as its signal, with timedOut
    // set.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exitCode = -1;
      result.signal = WTERMSIG(status);
    }
    return result;
  }

 private:
  // Feeds stdin and drains stdout/stderr together so that neither side can
  // block the other on a full pipe.
  static void pump(const ProcessSpec& proc, pid_t pid, Fd& inW, Fd& outR, Fd& errR,
                   ProcessResult& result) {
    using Clock = std::chrono::steady_clock;
    const bool limited = proc.timeout.count() > 0;
    const auto deadline = Clock::now() + proc.timeout;
    SigpipeGuard guard;
    std::size_t written = 0;
    const std::string* input = proc.stdinData ? &*proc.stdinData : nullptr;
    if (inW.get() >= 0) {
      // A blocking write of more than the pipe can take would stall here while the child waits for
      // us to drain its output.
      fcntl(inW.get(), F_SETFL, fcntl(inW.get(), F_GETFL) | O_NONBLOCK);
      // Closing the pipe is what tells the child that its input has ended.
      if (input->empty()) inW.reset();
    }
    char buf[65536];
    while (inW.get() >= 0 || outR.get() >= 0 || errR.get() >= 0) {
      pollfd fds[3];
      int n = 0;
      // Closed streams are left out of the poll, so positions shift between rounds; -1 marks a
      // stream that is not polled.
      int inIdx = -1, outIdx = -1, errIdx = -1;
      if (inW.get() >= 0) fds[inIdx = n++] = {inW.get(), POLLOUT, 0};
      if (outR.get() >= 0) fds[outIdx = n++] = {outR.get(), POLLIN, 0};
      if (errR.get() >= 0) fds[errIdx = n++] = {errR.get(), POLLIN, 0};
      int waitMs = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          kill(pid, SIGKILL);
          result.timedOut = true;
          return;
        }
        // The cast rounds down, so one is added: with 3.7 ms left poll waits 4 ms and does not
        // wake early just to spin.
        waitMs = static_cast<int>(left.count()) + 1;
      }
      int ready = poll(fds, n, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Error events count too: if the child closed its stdin, the write fails and inW is closed,
      // dropping the unsent rest.
      if (inIdx >= 0 && fds[inIdx].revents) {
        ssize_t w = ::write(inW.get(), input->data() + written, input->size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) inW.reset();
      }
      auto drain = [&](int idx, Fd& fd, std::string& into) {
        // A hangup is handled by reading as well, so data still in the pipe is collected before a
        // read of 0 closes the stream.
        if (idx < 0 || !fds[idx].revents) return;
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0)
          into.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
          fd.reset();
      };
      drain(outIdx, outR, result.out);
      drain(errIdx, errR, result.err);
    }
    // Output closed (or was never captured); the process may still be running.
    if (limited) {
      // Checks every 5 ms for the exit until the deadline. Without a limit this is skipped and the
      // caller's waitpid blocks as long as needed.
      while (true) {
        siginfo_t info{};
        // Peek only: the caller reaps the process.
        int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then stays 0, which
        // tells the cases apart.
        if (r == 0 && info.si_pid == pid) return;
        if (r < 0 && errno != EINTR) return;
        if (Clock::now() >= deadline) {
          kill(pid, SIGKILL);
          result.timedOut = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  std::map<std::string, std::string> environment_;
};

}  // namespace

std::unique_ptr<ProcessRunner> makeProcessRunner(std::map<std::string, std::string> environment) {
  return std::make_unique<PosixRunner>(std::move(environment));
}

// Lowers the first letter of the system's text, so SIGTERM's "Terminated" becomes "terminated".
std::string signalName(int signal) {
  const char* s = ::strsignal(signal);
  std::string name = s ? s : "signal " + std::to_string(signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// The signal is tested first because exitCode is just the marker -1 when a signal ended the
// process.
Error processFailure(const ProcessResult& result) {
  if (result.signal != 0) return Error("signal: " + signalName(result.signal));
  return Error("exit status " + std::to_string(result.exitCode)).setExitCode(result.exitCode);
}

}  // namespace tolvex
