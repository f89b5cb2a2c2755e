#pragma once
// `tolvex search`: one full-text query against the cluster's Typesense
// collections, printed per source.

#include <string>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::search {

struct SearchOptions {
  std::string host;  // host:port, used when TYPESENSE_URL is unset
  int perPage = 10;
  bool forgejo = false;
  bool jellyfin = false;
  bool abs = false;
  cli::JsonFlags json;  // one record per hit, across the sources asked
};

// TYPESENSE_API_KEY, then ~/.config/tolvex/typesense-token (trimmed).
Result<std::string> resolveTypesenseToken(const Env& env);

// TYPESENSE_URL when set, else "http://" + host; trailing "/" dropped.
std::string typesenseBaseUrl(const Env& env, const std::string& host);

// Only a missing token fails; a failing collection is a warning on stderr.
Status runSearch(const SearchOptions& opts, const std::string& query, Env& env);

}  // namespace tolvex::search
