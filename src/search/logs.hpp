#pragma once
// `tolvex logs`: pod log lines from Loki's range-query API, merged by time.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::search {

struct LogsOptions {
  std::string namespace_;
  std::string pod;
  std::string container;
  std::string since = "15m";
  int limit = 100;
  std::string grep;
  std::string lokiUrl;
  cli::JsonFlags json;  // one object per log line
};

// Loki's own query time-out defaults to one minute; the client waits a
// little longer so that Loki's answer, not ours, reports a slow query.
inline constexpr std::chrono::milliseconds kLokiQueryTimeout{std::chrono::minutes(2)};

// Whether a --pod value is a regular expression rather than an exact name.
bool isPodPattern(const std::string& pod);

// The LogQL query: the stream selector of the label flags, then the
// --grep line filter. Fails when no label flag is given.
Result<std::string> buildLogQuery(const LogsOptions& opts);

// The range-query URL: lokiUrl's path without its trailing "/" characters +
// "/loki/api/v1/query_range", with lokiUrl's own query parameters kept and
// the five of the range query set, all form-encoded in name order.
Result<std::string> lokiQueryRangeUrl(const std::string& lokiUrl, const std::string& query,
                                      std::int64_t startNs, std::int64_t endNs, int limit);

Status runLogs(const LogsOptions& opts, Env& env);

}  // namespace tolvex::search
