// forgejo mirror-repo.

#include "forge/mirror.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "credentials/credentials.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/json_fields.hpp"

namespace tolvex::forge {

namespace {

// Builds the command that asks the forge to copy an outside repository and keep it in sync. The
// command object ties flags to a shared options object and hands it with the URL to a run step,
// which settles token, repository name and owner before anything is sent. The request step then
// posts one JSON body and turns the reply into either an error text or the new repository's names.
// Input problems are reported ahead of the request, so a refused call leaves the forge untouched.
constexpr const char* kMirrorLong =
    "Creates a mirrored repository in Forgejo that tracks an external Git URL.\n"
    "\n"
    "Forgejo polls the remote at --mirror-interval and syncs new commits automatically.\n"
    "The mirrored repo can then be added to Sourcebot's config for indexing.\n"
    "\n"
    "After mirroring, add the repo name to the 'repos' list in:\n"
    "  k8s/configs/environments/sourcebot/main.jsonnet (configmap section)\n"
    "Then apply: bazel run //k8s/configs/environments/sourcebot:sourcebot.apply\n"
    "\n"
    "Examples:\n"
    "  tolvex forgejo mirror-repo https://github.com/anthropics/anthropic-sdk-go.git \\\n"
    "    --owner brennix --name anthropic-sdk-go\n"
    "\n"
    "  tolvex forgejo mirror-repo https://github.com/sourcegraph/zoekt.git \\\n"
    "    --owner brennix --name zoekt --private";

}  // namespace

Result<MigrateRepoResponse> forgejoMirrorRepo(HttpClient& http, const std::string& baseUrl,
                                              const std::string& token, const std::string& cloneUrl,
                                              const std::string& name, const std::string& owner,
                                              bool mirror, const std::string& interval,
                                              bool isPrivate) {
  // The ordered type keeps the keys in the order they are assigned; the plain json type would sort
  // them and change the bytes sent.
  nlohmann::ordered_json body;
  body["clone_addr"] = cloneUrl;
  body["repo_name"] = name;
  body["repo_owner"] = owner;
  body["mirror"] = mirror;
  body["mirror_interval"] = interval;
  body["private"] = isPrivate;
  auto resp = TRY(sendForgeRequest(http, "POST", apiUrl(baseUrl, api::kRepoMigrate), token,
                                   toJson(body), kMirrorTimeout));
  // Has to come before the general test below, since 409 is also at least 300 and would otherwise
  // get the generic forge error text.
  if (resp.status == 409) return fail("repository already exists on Forgejo");
  if (resp.status >= 300) return fail(forgeError(resp.status, resp.body));
  return decodeParsed(decodeFirstJson(resp.body),
                      [](const nlohmann::json& v) -> Result<MigrateRepoResponse> {
                        // Reads go through one Fields object and its status is asked for once,
                        // after the last of them, so a new field must be read above that check.
                        Fields f(v, "migrateRepoResponse");
                        MigrateRepoResponse out{f.str("full_name"), f.str("html_url")};
                        TRY(f.status());
                        return out;
                      });
}

std::string repoNameFromUrl(const std::string& cloneUrl) {
  std::string_view u = cloneUrl;
  while (u.ends_with('/')) u.remove_suffix(1);
  // Trailing slashes must be gone by now or the suffix would not match. It is taken off once, so
  // "n.git.git" becomes "n.git".
  if (text::hasSuffix(u, ".git")) u.remove_suffix(4);
  auto slash = u.rfind('/');
  // With a scheme the path starts after the host; a URL without one would
  // otherwise name the mirror after the host.
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
    // The search starts past the three characters of "://", so the scheme's own slashes don't
    // count as the start of a path.
    auto pathStart = u.find('/', scheme + 3);
    if (pathStart == std::string_view::npos || slash < pathStart) return "";
  }
  return std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
}

Status runMirrorRepo(const MirrorRepoOptions& opts, const std::string& cloneUrl, Env& env) {
  // The token comes first: when both token and owner are missing, the user sees the token error.
  auto token = TRY(credentials::resolveToken(env, opts.host));
  std::string name = opts.name.empty() ? repoNameFromUrl(cloneUrl) : opts.name;
  if (opts.owner.empty()) return fail("--owner is required");
  // Checked here, so that the error says what is missing instead of leaving
  // it to the forge's validation.
  if (cloneUrl.empty()) return fail("remote URL is empty");
  // Comes after the URL check because an empty URL also infers an empty name, and the message here
  // would then quote nothing useful.
  if (name.empty())
    return fail("cannot infer the repo name from remote URL " + text::quote(cloneUrl) +
                "; use --name");
  auto created = TRY(forgejoMirrorRepo(*env.http, baseUrlForHost(opts.host), token, cloneUrl, name,
                                       opts.owner, true, opts.mirrorInterval, opts.isPrivate));
  *env.out << "Mirrored: " << created.htmlUrl << "\n";
  // Sourcebot indexes the organisation's mirrors under this owner.
  *env.out << "Add to sourcebot configmap: " << text::quote("brennix/" + name) << "\n";
  return {};
}

std::unique_ptr<cli::Command> makeMirrorRepoCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository");
  cmd->longHelp = kMirrorLong;
  cmd->args = cli::exactArgs(1);
  auto opts = std::make_shared<MirrorRepoOptions>();
  auto& f = cmd->flags();
  f.addString(&opts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  f.addString(&opts->owner, "owner", "", "Forgejo owner for the new repo (required)");
  f.addString(&opts->name, "name", "", "Repo name on Forgejo (default: inferred from URL)");
  f.addBool(&opts->isPrivate, "private", false, "Make the mirrored repo private");
  // MirrorRepoOptions starts with the same interval for callers that bypass the parser; change
  // both together.
  f.addString(&opts->mirrorInterval, "mirror-interval", "8h0m0s",
              "How often to sync from the remote");
  // The closure shares ownership of the options the flags write into, but holds env by reference,
  // so env must outlive the command.
  cmd->run = [opts, &env](cli::Command&, const cli::Args& args) {
    return runMirrorRepo(*opts, args.at(0), env);
  };
  return cmd;
}

}  // namespace tolvex::forge
