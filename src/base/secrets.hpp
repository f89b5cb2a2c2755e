#pragma once
// Where a service's secrets come from: its flag, else its environment
// variable, else the file $CREDENTIALS_DIRECTORY/<credential> that systemd's
// LoadCredential= provides (so a unit never puts a secret on a command line).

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

struct Secret {
  std::string value;   // "" when set nowhere
  std::string origin;  // "--secret", "$TOLVEX_RELAY_SECRET", "credential relay-secret", ""
};

// The first of flagValue, the variable and the credential file that is set.
// A credential file loses one trailing newline (files written by echo); an
// unreadable one is an error, a missing one is no value.
Result<Secret> readSecret(const SecretSource& source, const std::string& flagValue, const Env& env);

// "--secret or TOLVEX_RELAY_SECRET or credential relay-secret": for messages
// that ask for the secret.
std::string secretPlaces(const SecretSource& source);

// What --check prints in place of a secret: its length and origin only.
std::string maskedSecret(const Secret& s);

}  // namespace tolvex
