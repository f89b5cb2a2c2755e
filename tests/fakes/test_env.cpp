/*
 * Gives tests two ways to run commands: in-process through TestEnv, whose Env points at streams,
 * directories and a clock that the TestEnv itself owns, and as a real child process through
 * runTolvex(). The in-process environment starts nearly empty, while runTolvex() starts from a
 * copy of the test process's variables. TempDir, FakeClock and ScopedTz hold the state that has to
 * be cleaned up, steered or put back around a test.
 */
#include "fakes/test_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/process.hpp"
#include "net/http_client.hpp"

extern char** environ;

namespace tolvex::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolvex-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that paths compare equal to getcwd() inside the directory.
  path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
  // Every call takes ec, so that cleanup does not throw from the destructor. The iterator opens a
  // directory only on the increment after visiting it, by which time the owner permissions have
  // been added. Symlinks are left out because changing permissions through one would alter its
  // target, possibly outside the tree.
  std::error_code ec;
  // Tests may leave read-only directories behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content, int mode) {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the file before the path is returned: a script or binary still open
    // for writing could not be executed.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("writing " + p.string() + " failed");
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

std::string TempDir::mkdir(const std::string& relative) {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p);
  return p.string();
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : start_(start) {}

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::chrono::steady_clock::time_point FakeClock::monotonic() {
  std::lock_guard lock(mu_);
  // Far from the epoch so that subtracting a few hours stays positive.
  return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

void FakeClock::sleepFor(std::chrono::nanoseconds d) {
  // advance() takes the mutex itself, so it must not be held here. Zero and negative durations
  // leave the clock alone.
  if (d.count() > 0) advance(d);
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Both now() and monotonic() add this one offset, so advancing by 90 s moves wall time and
  // steady time together.
  offset_ += d;
}

namespace {

// Reads env.vars at each run so that setVar()/prependPath() and direct edits
// of env.vars reach child processes.
class LiveEnvRunner final : public ProcessRunner {
 public:
  explicit LiveEnvRunner(const Env& env) : env_(env) {}
  Result<ProcessResult> run(const ProcessSpec& proc) override {
    return makeProcessRunner(env_.vars)->run(proc);
  }

 private:
  // Refers to the caller's Env, which must outlive the runner; TestEnv declares env before
  // runner_, so it is destroyed later.
  const Env& env_;
};

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first "=" only: "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string_view::npos)
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return vars;
}

}  // namespace

TestEnv::TestEnv() {
  env.out = &out;
  env.err = &err;
  env.in = &in;
  env.vars["HOME"] = home.path();
  if (const char* p = std::getenv("PATH")) env.vars["PATH"] = p;
  // Copied once, so trustFakeCa() has to run before the TestEnv is built for child processes to
  // see its value.
  if (const char* c = std::getenv("SSL_CERT_FILE")) env.vars["SSL_CERT_FILE"] = c;
  env.home = home.path();
  env.cwd = cwd.path();
  // Never the machine's own name: a pod's host name would change slot identity.
  env.hostname = "testhost";
  env.clock = &clock;
  runner_ = std::make_unique<LiveEnvRunner>(env);
  env.processes = runner_.get();
  env.http = &realHttpClient();
}

void TestEnv::prependPath(const std::string& dir) {
  std::string& path = env.vars["PATH"];
  // An empty PATH gets no colon, since a trailing empty entry would mean the current directory.
  path = path.empty() ? dir : dir + ":" + path;
}

void TestEnv::setVar(const std::string& name, const std::string& value) { env.vars[name] = value; }

std::string tolvexBinary() { return TOLVEX_BINARY; }

RunResult runTolvex(const std::vector<std::string>& args, const RunOptions& options) {
  auto vars = processEnvironment();
  for (const auto& [k, v] : options.env) vars[k] = v;
  // Removal comes after the overrides, so a name in both env and unset ends up absent.
  for (const auto& k : options.unset) vars.erase(k);
  ProcessSpec proc;
  proc.argv.push_back(tolvexBinary());
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.stdinData = options.stdinData;
  proc.cwd = options.cwd;
  proc.timeout = options.timeout;
  RunResult result;
  auto r = makeProcessRunner(std::move(vars))->run(proc);
  if (!r) {
    ADD_FAILURE() << "starting tolvex: " << r.error().message();
    // A failed start is reported without stopping the test; the caller sees exitCode -1 and empty
    // output.
    return result;
  }
  if (r->timedOut)
    ADD_FAILURE() << "tolvex did not finish within " << options.timeout.count() << " ms";
  result.exitCode = r->exitCode;
  result.out = std::move(r->out);
  result.err = std::move(r->err);
  return result;
}

ScopedTz::ScopedTz(const char* tz) {
  // The old value is copied before setenv() can invalidate the pointer. hadOld_ keeps an unset TZ
  // apart from an empty one, which has a meaning of its own.
  if (const char* old = std::getenv("TZ")) {
    hadOld_ = true;
    old_ = old;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTz::~ScopedTz() {
  if (hadOld_)
    setenv("TZ", old_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

void expectCommandOutcome(int rc, const std::string& out, const std::string& err,
                          const std::string& wantOut, const std::string& wantErrPrefix) {
  if (wantErrPrefix.empty()) {
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(out, wantOut);
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with(wantErrPrefix)) << err;
  }
}

}  // namespace tolvex::testing
