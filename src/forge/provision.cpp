// forgejo provision.

#include "forge/provision.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "credentials/credentials.hpp"
#include "credentials/slot_username.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/table.hpp"

namespace tolvex::forge {

namespace {

// 62 characters. The cutoff of 248 in randomPassword is derived from this length, so changing the
// alphabet means working out that cutoff again.
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kPasswordLength = 32;
// Applied by send to each request separately, so a run over several slots can take far longer than
// this in total.
constexpr std::chrono::seconds kAdminTimeout{15};

const char* const kLongHelp =
    "Creates a Forgejo user for each named slot (if it does not already exist),\n"
    "generates a new API token, and optionally grants write access to repositories.\n"
    "\n"
    "With --operator, usernames follow the pattern <agent>-<operator>-<N>\n"
    "(e.g. claude-vhn-1 for tolvex-slot-1 with --agent claude --operator vhn,\n"
    "or qwen-vhn-5 for tolvex-slot-5 with --agent qwen --operator vhn).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "Existing users are left untouched; only a new token is generated.\n"
    "\n"
    "Use --repo to grant write collaborator access to a repository (repeatable).\n"
    "Use --save to write tokens to ~/.config/tolvex/credentials.json so that\n"
    "tolvex subcommands discover them automatically.\n"
    "\n"
    "Examples:\n"
    "  tolvex forgejo provision \\\n"
    "    --operator vhn \\\n"
    "    --slot tolvex-slot-1 --slot tolvex-slot-2 --slot tolvex-slot-3 --slot tolvex-slot-4 \\\n"
    "    --repo brennix/tolvex \\\n"
    "    --save\n"
    "\n"
    "  # Emit shell-eval-able export lines:\n"
    "  tolvex forgejo provision --operator vhn --slot tolvex-slot-1 --format shell";

struct RepoRef {
  std::string owner;
  std::string name;
};

// "<what> %q: HTTP %d: %s" with the reply body trimmed.
Error statusError(const std::string& what, const ForgejoAdminClient::Reply& r) {
  // The status is also stored on the error itself, so a caller can branch on the number without
  // parsing the text.
  return Error(fmt::format("{}: HTTP {}: {}", what, r.status, text::trimSpace(r.body)))
      .setHttpStatus(r.status);
}

}  // namespace

// Draws random bytes and maps each to a character by its remainder modulo 62. Byte 247 gives 61
// and so '9', byte 62 gives 0 and so 'a', and byte 250 is thrown away. If 248 to 255 were kept,
// the first eight letters would each have five byte values instead of four.
Result<std::string> randomPassword() {
  std::string password;
  password.reserve(kPasswordLength);
  // Twice the length needed, so that dropping about 3 percent of the bytes rarely calls for a
  // second read.
  unsigned char buf[64];
  // 248 = 4 * 62: bytes at or above it are dropped so every character is
  // equally likely.
  while (password.size() < kPasswordLength) {
    // The call may return fewer bytes than asked for, so the loop below uses n rather than the
    // buffer size, and the outer loop reads again while characters are lacking.
    ssize_t n = getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      // A signal that arrived during the call is no failure, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(fmt::format("reading random bytes: {}", std::strerror(errno)));
    }
    // The length is tested for every byte, so the password stops at exactly 32 characters and the
    // rest of the buffer goes unused.
    for (ssize_t i = 0; i < n && password.size() < kPasswordLength; ++i)
      if (buf[i] < 248) password += kPasswordAlphabet[buf[i] % kPasswordAlphabet.size()];
  }
  return password;
}

// Only pointers to the HTTP client and the clock are kept, so both must outlive this object.
ForgejoAdminClient::ForgejoAdminClient(std::string baseUrl, std::string adminToken,
                                       HttpClient& http, Clock& clock)
    : baseUrl_(text::trimBaseUrl(baseUrl)),
      adminToken_(std::move(adminToken)),
      http_(&http),
      clock_(&clock) {}

// Common end of do_ and doBasicAuth, which differ only in how they authenticate. Any HTTP status
// comes back as a Reply, including 404 and 500, and each public call decides which ones it
// accepts. Only a failure to get a reply at all is returned as an error here.
Result<ForgejoAdminClient::Reply> ForgejoAdminClient::send(HttpRequest request,
                                                           std::string_view path) {
  request.url = apiUrl(baseUrl_, path);
  // Inserted in front instead of assigned, because do_ has already put its Authorization header in
  // the list.
  request.headers.insert(request.headers.begin(),
                         {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
  request.timeout = kAdminTimeout;
  auto res = TRY(sendToForge(*http_, std::move(request)));
  return Reply{std::move(res.body), res.status};
}

Result<ForgejoAdminClient::Reply> ForgejoAdminClient::do_(const std::string& method,
                                                          std::string_view path,
                                                          const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.body = body;
  req.headers = {{"Authorization", "token " + adminToken_}};
  return send(std::move(req), path);
}

// Acts as the named user instead of the administrator. generateToken needs this, since the token
// has to belong to the slot's own account.
Result<ForgejoAdminClient::Reply> ForgejoAdminClient::doBasicAuth(const std::string& method,
                                                                  std::string_view path,
                                                                  const std::string& user,
                                                                  const std::string& password,
                                                                  const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.body = body;
  req.basicAuth = std::make_pair(user, password);
  return send(std::move(req), path);
}

Result<bool> ForgejoAdminClient::userExists(const std::string& user) {
  // Asked by name rather than through the admin user search: the search
  // pages its results and does not filter on the name, so an account beyond
  // the first page would look missing.
  auto r = TRY(do_("GET", api::user(user)));
  // Only 404 means that the account is missing. Treating every other status as missing would turn
  // a refused or failed lookup into an attempt to create an account that may already exist.
  if (r.status == 200) return true;
  if (r.status == 404) return false;
  return fail(statusError("get user " + text::quote(user), r));
}

Status ForgejoAdminClient::createUser(const std::string& user, const std::string& email) {
  // The account is reached through setPassword afterwards; this password is
  // used for nothing else.
  auto password = TRY(randomPassword());
  // An ordered object keeps the keys in the order written here, where the plain json type would
  // sort them. The tests compare that order.
  nlohmann::ordered_json body = {{"username", user},     {"email", email},
                                 {"password", password}, {"must_change_password", false},
                                 {"send_notify", false}, {"source_id", 0},
                                 {"login_name", user}};
  auto r = TRY(do_("POST", api::kAdminUsers, toJson(body)));
  if (r.status != 201) return fail(statusError("create user " + text::quote(user), r));
  return {};
}

// Works on new and existing accounts alike and needs no knowledge of the old password, which it
// replaces. That is how the run obtains a password it can log in with for generateToken.
Status ForgejoAdminClient::setPassword(const std::string& user, const std::string& password) {
  nlohmann::ordered_json body = {{"login_name", user}, {"source_id", 0}, {"password", password}};
  auto r = TRY(do_("PATCH", api::adminUser(user), toJson(body)));
  if (r.status != 200) return fail(statusError("set password for " + text::quote(user), r));
  return {};
}

// The password must be the one last set with setPassword, because this request logs in as the
// user. The returned value is the token itself, taken from the reply's sha1 field.
Result<std::string> ForgejoAdminClient::generateToken(const std::string& user,
                                                      const std::string& password) {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  // The number in the name is the clock's time in seconds since the epoch and not the slot number,
  // as in tolvex-slot-1700000000.
  nlohmann::ordered_json body = {{"name", fmt::format("tolvex-slot-{}", seconds)},
                                 {"scopes", {"write:repository", "write:issue", "read:user"}}};
  auto r = TRY(doBasicAuth("POST", api::userTokens(user), user, password, toJson(body)));
  if (r.status != 201) return fail(statusError("generate token for " + text::quote(user), r));
  auto reply = decodeFirstJson(r.body);
  if (!reply) return failWrap("parse token response", reply.error());
  std::string token = JsonFields::lenient(*reply).str("sha1");
  // A missing sha1 and an empty one end up here alike, so an empty token is never handed on as a
  // success.
  if (token.empty())
    return fail(
        fmt::format("generate token for {}: response missing sha1 field", text::quote(user)));
  return token;
}

Status ForgejoAdminClient::addCollaborator(const std::string& owner, const std::string& repo,
                                           const std::string& user) {
  nlohmann::ordered_json body = {{"permission", "write"}};
  auto r = TRY(do_("PUT", api::collaborator(owner, repo, user), toJson(body)));
  // A 422 is a refused grant (an unknown user, say), not one already made:
  // the forge answers a repeated grant with 204.
  if (r.status >= 300)
    return fail(statusError(
        fmt::format("add collaborator {} to {}/{}", text::quote(user), owner, repo), r));
  return {};
}

// Checks the arguments, then works through the slots in order and stops at the first failure.
// Nothing is rolled back: accounts, grants, passwords, tokens and saved credentials from before
// the failure stay in place. A rerun finds the accounts that exist and gives them a new password
// and token.
Status runForgejoProvision(const ForgejoProvisionOptions& o, Env& env) {
  if (o.slots.empty()) return fail("at least one --slot is required");

  // The --admin-token flag wins, and the resolver is asked only when the flag is empty.
  std::string adminToken = o.adminToken;
  if (adminToken.empty()) {
    auto resolved = credentials::resolveToken(env, o.host);
    if (!resolved)
      return fail(
          fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                      resolved.error().message()));
    adminToken = *resolved;
  }
  ForgejoAdminClient client(baseUrlForHost(o.host), adminToken, *env.http, *env.clock);

  // Every --repo is checked before the first request goes out.
  std::vector<RepoRef> repos;
  for (const auto& r : o.repos) {
    // Split at the first slash: brennix/tolvex has it at index 7, which gives the owner brennix
    // and the name tolvex. A value without a slash ends the run.
    auto slash = r.find('/');
    if (slash == std::string::npos)
      return fail(fmt::format("--repo {} must be in owner/repo format", text::quote(r)));
    repos.push_back({r.substr(0, slash), r.substr(slash + 1)});
  }

  // Held back until the loop is done, so a failing run prints no partial table.
  std::vector<ForgejoProvisionResult> results;
  for (const auto& slot : o.slots) {
    // With an operator this gives names such as claude-vhn-1 for tolvex-slot-1. The same name is
    // used for the login, the email address and the saved credentials.
    std::string user = credentials::slotUsername(o.agent, o.op, slot);
    std::string quoted = text::quote(user);
    std::string email = user + "@" + o.emailDomain;

    auto exists = client.userExists(user);
    if (!exists) return failWrap("checking user " + quoted, exists.error());
    if (!*exists) {
      if (auto st = client.createUser(user, email); !st)
        return failWrap("creating user " + quoted, st.error());
    }
    // Granted before the token is made: a refused grant then leaves no
    // token on the forge that nobody was given.
    for (const auto& repo : repos) {
      if (auto st = client.addCollaborator(repo.owner, repo.name, user); !st)
        return failWrap(fmt::format("granting {} access to {}/{}", quoted, repo.owner, repo.name),
                        st.error());
    }
    // Drawn anew for every slot, existing accounts included, so whatever password the account had
    // stops working. It is neither printed nor saved.
    auto password = randomPassword();
    if (!password) return failWrap("setting password for " + quoted, password.error());
    if (auto st = client.setPassword(user, *password); !st)
      return failWrap("setting password for " + quoted, st.error());
    // Has to follow setPassword, since the request logs in with the password just set.
    auto token = client.generateToken(user, *password);
    if (!token) return failWrap("generating token for " + quoted, token.error());
    results.push_back({slot, user, *token, !*exists});

    // Done inside the loop, so a token is on disk even if a later slot fails. A failed save only
    // warns, because the token already exists on the forge and can still reach the user through
    // the printed results.
    if (o.save) {
      if (auto saved = credentials::saveSlotCredentials(env, slot, *token, user, "", ""); !saved)
        *env.err << fmt::format("warning: could not save credentials for {}: {}\n", slot,
                                saved.error().message());
    }
  }

  // Any format other than json and shell falls through to the table, with no error for an unknown
  // word.
  std::ostream& out = *env.out;
  if (o.format == "json") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : results)
      list.push_back(
          {{"Slot", r.Slot}, {"Username", r.Username}, {"Token", r.Token}, {"Created", r.Created}});
    out << toJsonIndent(list) << "\n";
  } else if (o.format == "shell") {
    // Each line is a ready-made --slot-token argument of the form slot=token.
    for (const auto& r : results) out << "--slot-token " << r.Slot << "=" << r.Token << "\n";
  } else {
    // The token comes last and is not padded, so its length cannot shift another column.
    auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      out << pad(a, 20) << ' ' << pad(b, 30) << ' ' << pad(c, 8) << ' ' << cell(d) << '\n';
    };
    row("SLOT", "USERNAME", "CREATED", "TOKEN");
    out << std::string(90, '-') << '\n';
    for (const auto& r : results) row(r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
  }
  return {};
}

// Builds the command with its flags bound to one options object; running it hands that object to
// runForgejoProvision. env is captured by reference and must outlive the command.
std::unique_ptr<cli::Command> makeForgejoProvisionCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  cmd->longHelp = kLongHelp;
  cmd->args = cli::anyArgs();
  // Shared because the flags write through raw pointers into it while the run callback reads it
  // after this function has returned. The callback's copy of the pointer keeps it alive as long as
  // the command.
  auto o = std::make_shared<ForgejoProvisionOptions>();
  auto& f = cmd->flags();
  f.addString(&o->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  f.addString(&o->adminToken, "admin-token", "",
              "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  f.addStringList(&o->slots, "slot", "Slot name to provision (repeatable, e.g. tolvex-slot-1)");
  f.addString(
      &o->agent, "agent", "claude",
      "Agent model prefix for username derivation (e.g. claude → claude-vhn-N, qwen → qwen-vhn-N)");
  f.addString(&o->op, "operator", "",
              "Operator prefix for username derivation (e.g. vhn → <agent>-vhn-N)");
  f.addStringList(&o->repos, "repo",
                  "Grant write access to this repo (repeatable, format: owner/repo)");
  f.addString(&o->emailDomain, "email-domain", deployment::kBotEmailDomain,
              "Domain for bot account email addresses");
  f.addString(&o->format, "format", "table", "Output format: table, shell, json");
  f.addBool(&o->save, "save", false, "Save tokens to ~/.config/tolvex/credentials.json");
  cmd->run = [o, &env](cli::Command&, const cli::Args&) { return runForgejoProvision(*o, env); };
  return cmd;
}

}  // namespace tolvex::forge
