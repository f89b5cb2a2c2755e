/*
 * Looks for a secret in its possible places, in order of precedence, and keeps the name of the
 * place beside the value so that messages can cite it without showing the secret. readSecret()
 * stops at the first place that is set, even if its value then proves blank, and leaves the file's
 * own rules to readSecretFile().
 */
#include "net/secrets.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace tolvex {

namespace {

bool blank(std::string_view s) { return text::trimSpace(s).empty(); }

}  // namespace

Result<std::optional<std::string>> readSecretFile(const std::string& path) {
  auto text = TRY(files::readRegularFile(path, kMaxSecretFileBytes));
  if (!text) return std::nullopt;
  std::string value = std::move(*text);
  if (blank(value))
    return fail(path + ": empty or white space only; put the secret there or remove the file");
  // Only one line end goes: "k\n\n" becomes "k\n". CRLF is tested first, or its '\r' would stay in
  // the secret.
  if (value.ends_with("\r\n"))
    value.resize(value.size() - 2);
  else if (value.ends_with('\n'))
    value.pop_back();
  return value;
}

Result<Secret> readSecret(const SecretSource& source, const std::string& flagValue,
                          const Env& env) {
  Secret s;
  std::string var(source.envVar);
  if (!flagValue.empty()) {
    s = {flagValue, "--" + std::string(source.flag)};
  } else if (std::string v = var.empty() ? "" : env.getOr(var); !v.empty()) {
    s = {std::move(v), "$" + var};
  } else {
    std::string dir = env.getOr("CREDENTIALS_DIRECTORY");
    // Set nowhere is a success with an empty value, so callers must test value themselves.
    if (dir.empty() || source.credential.empty()) return Secret{};
    std::string name = "credential " + std::string(source.credential);
    auto file = readSecretFile(dir + "/" + std::string(source.credential));
    if (!file) return fail(wrap(name, file.error()));
    if (!*file) return Secret{};
    s = {std::move(**file), std::move(name)};
  }
  // Matters for the flag and the variable; a blank credential file was already refused above, with
  // its path.
  if (blank(s.value)) return fail("the secret from " + s.origin + " is white space only");
  return s;
}

std::string secretPlaces(const SecretSource& source) {
  std::string out = "--" + std::string(source.flag);
  if (!source.envVar.empty()) out += " or " + std::string(source.envVar);
  if (!source.credential.empty()) out += " or credential " + std::string(source.credential);
  return out;
}

std::string maskedSecret(const Secret& s) {
  if (s.value.empty()) return "(not set)";
  return "(set from " + s.origin + ", " + std::to_string(s.value.size()) + " bytes)";
}

}  // namespace tolvex
