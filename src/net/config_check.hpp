#pragma once
// What a service's --check reports: its effective configuration, secrets
// masked, and every problem found in flags, environment, secrets and files,
// all at once rather than one per start. The same checks run at a real
// start, which stops at the problems found.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvex {

class ConfigCheck {
 public:
  // One line of the effective configuration.
  void set(std::string name, std::string value);
  // A line whose value is a URL, shown as maskUrl shows it (masked only
  // when reported: a service that starts never loads libcurl for it).
  void setUrl(std::string name, std::string url);
  void problem(std::string text);
  // Records st's error, if any, as a problem; true when st is fine.
  bool check(const Status& st);
  template <class T>
  bool check(const Result<T>& r) {
    if (r) return true;
    problem(r.error().message());
    return false;
  }
  bool ok() const { return problems_.empty(); }
  const std::vector<std::string>& problems() const { return problems_; }

  // The problems as one error (one per line), or success.
  Status status() const;
  // --check: the configuration to out, each problem to err as "problem:
  // <text>"; success, or an error that counts the problems.
  Status report(std::string_view service, std::ostream& out, std::ostream& err) const;

 private:
  struct Setting {
    std::string name, value;
    bool url = false;
  };
  std::vector<Setting> settings_;
  std::vector<std::string> problems_;
};

// A file the service writes (a state file, a database, a log): when it
// exists, a regular file (not a link) this process may read and write;
// otherwise creatable, its nearest existing directory writable.
Status checkWritableFile(const std::string& path);

// A URL as --check shows it: its user-info, each query value and any
// fragment replaced by "***"; scheme, host, port, path and query names kept.
// Text libcurl does not take as a URL is masked up to its last "@" (and
// after its host too when a "?" or "#" fell before that "@").
std::string maskUrl(const std::string& url);

// A URL the service will call or hand out: http(s), with a host, as libcurl
// parses it. Names are not looked up (they may resolve only where the
// service runs). The error names what ("--relay: ...") and shows the URL
// masked.
Status checkHttpUrl(std::string_view what, const std::string& url);

}  // namespace tolvex
