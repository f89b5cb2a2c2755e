/*
 * Supplies the real clock and builds the one Env that describes the running process. The first
 * call of realLocalEnv() runs buildRealEnv(), then adds a process runner made from the collected
 * variables; later calls return the same object. Lookups search the map filled at that time, not
 * the live environment. A working directory or host name that can't be read is recorded as error
 * text and doesn't stop the build.
 */
#include "base/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "base/process.hpp"

extern char** environ;

namespace tolvex {

std::optional<std::string> Env::get(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

std::string Env::getOr(const std::string& name, const std::string& def) const {
  auto it = vars.find(name);
  return it == vars.end() ? def : it->second;
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
  }
};

std::string homeFromPasswd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest. The strings in pw point into buf, so pw_dir
  // must be copied out before buf goes.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "";
}

Env buildRealEnv() {
  Env env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.in = &std::cin;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without '=' is skipped; "A=b=c" splits at the first one into A and "b=c".
    if (!eq) continue;
    // The first definition wins, as getenv() does.
    env.vars.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  auto home = env.vars.find("HOME");
  // An empty HOME counts as unset.
  env.home = home != env.vars.end() && !home->second.empty() ? home->second : homeFromPasswd();

  std::string buf(4096, '\0');
  while (true) {
    if (getcwd(buf.data(), buf.size())) {
      env.cwd = buf.c_str();
      break;
    }
    // ERANGE means the buffer was too small, so it doubles from 4096 to 8192 and so on; other
    // errors end the loop with cwd empty.
    if (errno != ERANGE) {
      env.cwdError = std::strerror(errno);
      break;
    }
    buf.resize(buf.size() * 2);
  }

  char host[256] = {};
  // The last byte is held back so that a truncated name still ends in a zero.
  if (gethostname(host, sizeof host - 1) == 0) {
    env.hostname = host;
  } else {
    env.hostnameError = std::strerror(errno);
  }
  env.clock = &systemClock();
  return env;
}

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Env& realLocalEnv() {
  // Leaked on purpose: services may still use it from detached threads at exit.
  static Env* env = [] {
    auto* e = new Env(buildRealEnv());
    e->processes = makeProcessRunner(e->vars).release();
    return e;
  }();
  return *env;
}

}  // namespace tolvex
