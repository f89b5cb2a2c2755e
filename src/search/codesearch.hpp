#pragma once
// `tolvex codesearch repos` and `search`: Sourcebot's HTTP API over HTTPS.

#include <string>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::search {

struct CodesearchOptions {
  std::string host;  // Sourcebot host name; the base URL is "https://" + host, trailing "/" dropped
};

struct CodesearchSearchOptions {
  int matches = 5;  // each of the three is left out of the request when 0
  int context = 0;
  int files = 10;
  bool stats = false;
  cli::JsonFlags json;  // one record per file
};

// SOURCEBOT_TOKEN, then ~/.config/tolvex/sourcebot-token (trimmed).
Result<std::string> resolveSourcebotToken(const Env& env);

Status runCodesearchRepos(const CodesearchOptions& opts, Env& env, const cli::JsonFlags& json = {});
Status runCodesearchSearch(const CodesearchOptions& opts, const CodesearchSearchOptions& search,
                           const std::string& query, Env& env);

// The JSON body of a search request, members in wire order.
std::string sourcebotSearchBody(const std::string& query, const CodesearchSearchOptions& search);

}  // namespace tolvex::search
