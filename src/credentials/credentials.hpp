#pragma once
// The per-user credentials file (slot name -> per-slot tokens), the reader
// of the tea client's configuration, and the token resolution orders.
// Error messages never carry a token.

#include <map>
#include <string>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::credentials {

// One entry of the credentials file. Empty fields are left out when written.
struct slotCredentials {
  std::string forgejoToken;     // forgejo_token
  std::string forgejoUsername;  // forgejo_username
  std::string matrixToken;      // matrix_token
  std::string matrixMxid;       // matrix_mxid

  bool operator==(const slotCredentials&) const = default;
};

using CredentialsMap = std::map<std::string, slotCredentials>;

// The key under which the dispatcher keeps its own Matrix account.
inline constexpr const char* kDispatcherKey = "tolvex-dispatcher";

// $TOLVEX_CREDENTIALS_PATH when set and not empty; else
// <home>/.config/tolvex/credentials.json, or that path relative to the
// working directory when the home directory is unknown.
std::string credentialsPath(const Env& env);

// The whole file. A missing file is an empty map; a top-level null reads as
// empty; only the first JSON value counts. Errors: the open failure
// unchanged, or "parsing <path>: <decoder error>".
Result<CredentialsMap> loadAllCredentials(const Env& env);

// Merges the non-empty values into the slot's entry (a save never clears a
// field) and rewrites the whole file atomically: parents created 0700, a new
// file 0600, an existing file keeps its permission. A process-wide lock is
// held across load, merge and write. An unparseable file is reported and left
// untouched.
Status saveSlotCredentials(const Env& env, const std::string& slot, const std::string& forgejoToken,
                           const std::string& forgejoUsername, const std::string& matrixToken,
                           const std::string& matrixMxid);

// The written form: two-space indent, keys in byte order, entry keys in
// field order, trailing newline.
std::string encodeCredentials(const CredentialsMap& all);

// Token of the first tea login whose URL host (without port or IPv6 brackets)
// equals host exactly, from <home>/.config/tea/config.yml, then
// <home>/Library/Application Support/tea/config.yml. A matching login ends the
// search even with an empty token. Unreadable or malformed files are skipped.
// "" when nothing matches or the home directory is unknown.
std::string tokenFromTeaConfig(const Env& env, const std::string& host);

// FORGEJO_TOKEN, then tea. Error: "no token found; set FORGEJO_TOKEN or
// configure tea".
Result<std::string> resolveToken(const Env& env, const std::string& host);

// FORGEJO_TOKEN, then the current slot's forgejo_token, then tea. Error:
// "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvex forgejo provision
// --save', or configure tea".
Result<std::string> resolveForgejoToken(const Env& env, const std::string& host);

// MATRIX_TOKEN, then the current slot's matrix_token, then MATRIX_BOT_TOKEN.
// Error: "no Matrix token found; set MATRIX_TOKEN, run 'tolvex matrix
// provision --save', or set MATRIX_BOT_TOKEN".
Result<std::string> resolveMatrixToken(const Env& env);

// The current slot's entry, or an empty entry when the slot is unknown or
// the file is missing or unparseable (all failures are silent).
slotCredentials currentSlotCredentials(const Env& env);

}  // namespace tolvex::credentials
