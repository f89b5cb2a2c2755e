#include "net/config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/quote.hpp"
#include "net/http_client.hpp"

namespace tolvex {

void ConfigCheck::set(std::string name, std::string value) {
  settings_.push_back({std::move(name), std::move(value)});
}

void ConfigCheck::setUrl(std::string name, std::string url) {
  settings_.push_back({std::move(name), std::move(url), true});
}

void ConfigCheck::problem(std::string text) { problems_.push_back(std::move(text)); }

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
  for (const auto& s : settings_) width = std::max(width, s.name.size());
  out << service << " configuration:\n";
  for (const auto& s : settings_)
    out << "  " << s.name << std::string(width - s.name.size() + 2, ' ')
        << (s.url ? maskUrl(s.value) : s.value) << "\n";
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
  for (;;) {
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (::stat(dir.c_str(), &st) == 0) break;
    if (errno != ENOENT || dir == "." || dir == "/")
      return fail(text::quote(dir) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(text::quote(dir) + " is not a directory");
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return fail(text::quote(path) + " cannot be created: " + text::quote(dir) + ": " +
                std::strerror(errno));
  return {};
}

namespace {

constexpr std::string_view kMask = "***";

// s from the host on: each query value and the fragment masked.
std::string maskQueryAndFragment(std::string_view s) {
  std::string fragment;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    fragment = "#" + std::string(kMask);
    s = s.substr(0, hash);
  }
  auto q = s.find('?');
  if (q == std::string_view::npos) return std::string(s) + fragment;
  std::string out(s.substr(0, q + 1));
  std::string_view query = s.substr(q + 1);
  for (bool first = true;; first = false) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!first) out += '&';
    auto eq = item.find('=');
    out += eq == std::string_view::npos ? item : item.substr(0, eq + 1);
    if (eq != std::string_view::npos) out += kMask;
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out + fragment;
}

}  // namespace

std::string maskUrl(const std::string& url) {
  auto sep = url.find("://");
  const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
  // Parsed, the user-info ends where libcurl ends it: before the first of
  // "/?#". Unparsed, nobody knows where it ends, so up to the last "@".
  std::size_t authEnd = url.size();
  if (parseUrlStrict(url)) authEnd = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view head(url.data() + start, authEnd - start);
  auto at = head.rfind('@');
  std::string out = url.substr(0, start);
  std::string_view rest(url.data() + start, url.size() - start);
  if (at != std::string_view::npos) {
    out += kMask;
    rest = rest.substr(at);
    // A query or fragment begun inside what was masked may go on after the
    // "@": nothing past the host is shown then.
    if (head.substr(0, at).find_first_of("?#") != std::string_view::npos) {
      auto hostEnd = rest.find_first_of("/?#");
      if (hostEnd == std::string_view::npos) return out + std::string(rest);
      return out + std::string(rest.substr(0, hostEnd)) + "/" + std::string(kMask);
    }
  }
  return out + maskQueryAndFragment(rest);
}

Status checkHttpUrl(std::string_view what, const std::string& url) {
  auto parts = parseUrlStrict(url);
  if (!parts)
    return fail(std::string(what) + ": " + text::quote(maskUrl(url)) +
                " is not a valid URL: " + parts.error().message());
  if ((parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return fail(std::string(what) + ": " + text::quote(maskUrl(url)) +
                " is not an http:// or https:// URL with a host");
  return {};
}

}  // namespace tolvex
