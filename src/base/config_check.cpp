/*
 * Gathers a service's settings together with the problems found in them, so that one run can show
 * several problems instead of stopping at the first. Callers feed it through set, problem and
 * check; status then joins the problems into one error, while report prints settings and problems
 * and fails with their count. The free functions test a file path and a URL and return a Status
 * that check can record.
 */
#include "base/config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/http_client.hpp"
#include "base/quote.hpp"

namespace tolvex {

void ConfigCheck::set(std::string name, std::string value) {
  settings_.emplace_back(std::move(name), std::move(value));
}

void ConfigCheck::problem(std::string text) { problems_.push_back(std::move(text)); }

// Passes the outcome on as well as recording a failure, so a caller can skip steps that depend on
// it.
bool ConfigCheck::check(const Status& st) {
  if (st) return true;
  problem(st.error().message());
  return false;
}

Status ConfigCheck::status() const {
  if (problems_.empty()) return {};
  std::string all;
  for (const auto& p : problems_) all += (all.empty() ? "" : "\n") + p;
  return fail(all);
}

Status ConfigCheck::report(std::string_view service, std::ostream& out, std::ostream& err) const {
  std::size_t width = 0;
  // Taking the longest name first keeps the unsigned width - name.size() below from wrapping.
  for (const auto& [name, _] : settings_) width = std::max(width, name.size());
  out << service << " configuration:\n";
  for (const auto& [name, value] : settings_)
    out << "  " << name << std::string(width - name.size() + 2, ' ') << value << "\n";
  // Flushed before the problems are written, so the settings come first when both streams lead to
  // the same terminal.
  out.flush();
  for (const auto& p : problems_) err << "problem: " << p << "\n";
  if (problems_.empty()) {
    out << service << ": the configuration is valid\n";
    return {};
  }
  return fail(std::string(service) + ": " + std::to_string(problems_.size()) +
              (problems_.size() == 1 ? " problem" : " problems") + " in the configuration");
}

Status checkWritableFile(const std::string& path) {
  if (path.empty()) return fail("no path given");
  struct stat st {};
  // lstat does not follow links, so a link is seen as itself and refused, even when its target is
  // missing.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(text::quote(path) + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return fail(text::quote(path) + " is not a regular file");
    if (::access(path.c_str(), R_OK | W_OK) != 0)
      return fail(text::quote(path) + ": " + std::strerror(errno));
    return {};
  }
  if (errno != ENOENT) return fail(text::quote(path) + ": " + std::strerror(errno));
  // Created at start, with any missing parents: the nearest directory that
  // exists must take it.
  std::string dir = path;
  // For a/b/c.log where only a exists, this tries a/b, gets ENOENT, then finds a and stops. "."
  // and "/" have no parent left to try, so a failure there is final.
  for (;;) {
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (::stat(dir.c_str(), &st) == 0) break;
    if (errno != ENOENT || dir == "." || dir == "/")
      return fail(text::quote(dir) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(text::quote(dir) + " is not a directory");
  // Adding an entry to a directory takes both write and search permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return fail(text::quote(path) + " cannot be created: " + text::quote(dir) + ": " +
                std::strerror(errno));
  return {};
}

Status checkHttpUrl(std::string_view what, const std::string& url) {
  auto parts = parseUrlStrict(url);
  if (!parts)
    return fail(std::string(what) + ": " + text::quote(url) +
                " is not a valid URL: " + parts.error().message());
  if ((parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return fail(std::string(what) + ": " + text::quote(url) +
                " is not an http:// or https:// URL with a host");
  return {};
}

}  // namespace tolvex
