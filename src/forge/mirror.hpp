#pragma once
// forgejo mirror-repo: ask the forge for a pull mirror of an outside repository.

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace tolvex {
struct Env;
class HttpClient;
}  // namespace tolvex

namespace tolvex::forge {

inline constexpr std::chrono::seconds kMirrorTimeout{30};

struct MirrorRepoOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool isPrivate = false;  // --private
  std::string mirrorInterval = "8h0m0s";
};

struct MigrateRepoResponse {
  std::string fullName;
  std::string htmlUrl;
};

// POST repos/migrate. 409: "repository already exists on Forgejo"; below
// 300 the reply; otherwise the forge error text.
Result<MigrateRepoResponse> forgejoMirrorRepo(HttpClient& http, const std::string& baseUrl,
                                              const std::string& token, const std::string& cloneUrl,
                                              const std::string& name, const std::string& owner,
                                              bool mirror, const std::string& interval,
                                              bool isPrivate);

// The mirror's name from its clone URL: the last "/" piece without ".git",
// trailing "/" characters ignored; "" when nothing is left, or when a URL
// with a scheme has no path after its host.
std::string repoNameFromUrl(const std::string& cloneUrl);

Status runMirrorRepo(const MirrorRepoOptions& opts, const std::string& cloneUrl, Env& env);

}  // namespace tolvex::forge
