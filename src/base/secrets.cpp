/*
 * Looks a secret up in a fixed order of places and keeps the name of the place beside the value,
 * so that messages can say where a secret came from without printing it. An empty flag or variable
 * counts as not set and the search moves on.
 */
#include "base/secrets.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/env.hpp"
#include "base/files.hpp"

namespace tolvex {

Result<Secret> readSecret(const SecretSource& source, const std::string& flagValue,
                          const Env& env) {
  if (!flagValue.empty()) return Secret{flagValue, "--" + std::string(source.flag)};
  std::string var(source.envVar);
  if (!var.empty()) {
    if (std::string v = env.getOr(var); !v.empty()) return Secret{v, "$" + var};
  }
  std::string dir = env.getOr("CREDENTIALS_DIRECTORY");
  if (dir.empty() || source.credential.empty()) return Secret{};
  std::string path = dir + "/" + std::string(source.credential);
  struct stat st {};
  // Only ENOENT ends as no value. Another stat failure goes on to the read, whose error then names
  // the credential.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Secret{};
  auto text = files::readFile(path);
  if (!text) return fail(wrap("credential " + std::string(source.credential), text.error()));
  std::string value = std::move(*text);
  // The two-byte ending is tested first; the other branch alone would leave a '\r' on the value.
  if (value.ends_with("\r\n"))
    value.resize(value.size() - 2);
  else if (value.ends_with('\n'))
    value.pop_back();
  if (value.empty()) return Secret{};
  return Secret{std::move(value), "credential " + std::string(source.credential)};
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
