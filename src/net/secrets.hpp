#pragma once
// Where a service's secrets come from: its flag, else its environment
// variable, else the file $CREDENTIALS_DIRECTORY/<credential> that systemd's
// LoadCredential= provides (so a unit never puts a secret on a command line).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {

struct Env;

struct SecretSource {
  std::string_view flag;        // "secret" for --secret
  std::string_view envVar;      // "TOLVEX_RELAY_SECRET"
  std::string_view credential;  // "relay-secret"
};

// Far above any token or key; a secret file longer than this is a mistake.
inline constexpr std::size_t kMaxSecretFileBytes = 4096;

struct Secret {
  std::string value;   // "" when set nowhere
  std::string origin;  // "--secret", "$TOLVEX_RELAY_SECRET", "credential relay-secret", ""
};

// The first of flagValue, the variable and the credential file that is set.
// An empty flag or variable counts as not set; a missing credential file is
// no value. A value of white space only, from any place, is an error, and so
// is a credential file that readSecretFile refuses.
Result<Secret> readSecret(const SecretSource& source, const std::string& flagValue, const Env& env);

// A secret kept in a file (a systemd credential, a token under ~/.config),
// read as files::readRegularFile does to kMaxSecretFileBytes, less one
// trailing line end (files written by echo). nullopt when the file does not
// exist. A file that is empty or white space only is an error: whoever put
// it there meant a secret, and reading it as none would leave a service open.
Result<std::optional<std::string>> readSecretFile(const std::string& path);

// "--secret or TOLVEX_RELAY_SECRET or credential relay-secret": for messages
// that ask for the secret.
std::string secretPlaces(const SecretSource& source);

// What --check prints in place of a secret: its length and origin only.
std::string maskedSecret(const Secret& s);

}  // namespace tolvex
