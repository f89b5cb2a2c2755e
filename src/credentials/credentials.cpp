/*
 * Keeps Forgejo and Matrix credentials per slot in one JSON file and finds the token a command
 * should use. Saving loads the whole file, merges the new values into one slot and writes
 * everything back under a lock held throughout. The resolvers try their sources in a fixed order,
 * with the environment first, and take the first token that is not empty. For Forgejo, the
 * configuration files of the tea client are the last source, matched by host name.
 */
#include "credentials/credentials.hpp"

#include <yaml-cpp/yaml.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "slot/identity.hpp"

namespace tolvex::credentials {

namespace {

// The decoder and the encoder share these names, so what is saved is found again.
constexpr const char* kForgejoTokenKey = "forgejo_token";
constexpr const char* kForgejoUsernameKey = "forgejo_username";
constexpr const char* kMatrixTokenKey = "matrix_token";
constexpr const char* kMatrixMxidKey = "matrix_mxid";
// Far above any number of slots; what is larger, or not a regular file (a
// FIFO would hang every command), is refused rather than read.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// Serialises saves within this process; there is no lock between processes.
std::mutex& saveMutex() {
  // A local static is created on first use, and the language makes that safe between threads.
  static std::mutex mu;
  return mu;
}

// Messages name types and keys only, never values: the file holds tokens.
Result<CredentialsMap> decodeCredentials(const nlohmann::json& v) {
  CredentialsMap all;
  // A file holding just null reads as no credentials.
  if (v.is_null()) return all;
  if (!v.is_object()) {
    return fail(unmarshalTypeError(v, "value", "map[string]slotCredentials"));
  }
  struct Field {
    const char* key;
    std::string slotCredentials::*member;
  };
  // Pairs each key with the member it fills. A new credential needs a row here, a line in
  // encodeCredentials() and one in mergeInto(); otherwise a load and save would lose it.
  static constexpr Field kFields[] = {
      {kForgejoTokenKey, &slotCredentials::forgejoToken},
      {kForgejoUsernameKey, &slotCredentials::forgejoUsername},
      {kMatrixTokenKey, &slotCredentials::matrixToken},
      {kMatrixMxidKey, &slotCredentials::matrixMxid},
  };
  for (const auto& [slot, entry] : v.items()) {
    slotCredentials c;
    JsonFields f(entry, "slotCredentials");
    for (const auto& field : kFields) c.*field.member = f.str(field.key);
    // Checked once after the four reads and before the entry is stored, so one malformed slot
    // fails the whole load.
    TRY(f.status());
    all[slot] = std::move(c);
  }
  return all;
}

// An empty value means "not given" and keeps the old one: saving just a Matrix token leaves the
// Forgejo token alone. A field therefore cannot be cleared this way.
slotCredentials mergeInto(slotCredentials old, const slotCredentials& update) {
  auto take = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  take(old.forgejoToken, update.forgejoToken);
  take(old.forgejoUsername, update.forgejoUsername);
  take(old.matrixToken, update.matrixToken);
  take(old.matrixMxid, update.matrixMxid);
  return old;
}

}  // namespace

std::string credentialsPath(const Env& env) {
  std::string fromEnv = env.getOr("TOLVEX_CREDENTIALS_PATH");
  // The override is taken as it stands, without regard to the home directory.
  if (!fromEnv.empty()) return fromEnv;
  const std::string tail = ".config/tolvex/credentials.json";
  // Without a home directory the path is relative to the working directory.
  if (env.home.empty()) return tail;
  std::string home = env.home;
  if (home.back() != '/') home += '/';
  return home + tail;
}

Result<CredentialsMap> loadAllCredentials(const Env& env) {
  const std::string path = credentialsPath(env);
  auto text = TRY(files::readRegularFile(path, kMaxFileBytes));
  // No file yet is not an error but an empty map; a failed read has already returned above.
  if (!text) return CredentialsMap{};
  return decodeParsed(parseFirstJson(*text), &decodeCredentials, "parsing " + path);
}

// Empty fields are left out, while a slot with no values still gets an empty object. ordered_json
// keeps the order of insertion, so equal maps give equal text.
std::string encodeCredentials(const CredentialsMap& all) {
  // std::map iterates in byte order, which is the order the file keeps.
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (const auto& [slot, c] : all) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!c.forgejoToken.empty()) entry[kForgejoTokenKey] = c.forgejoToken;
    if (!c.forgejoUsername.empty()) entry[kForgejoUsernameKey] = c.forgejoUsername;
    if (!c.matrixToken.empty()) entry[kMatrixTokenKey] = c.matrixToken;
    if (!c.matrixMxid.empty()) entry[kMatrixMxidKey] = c.matrixMxid;
    top[slot] = std::move(entry);
  }
  return toJsonIndent(top) + "\n";
}

Status saveSlotCredentials(const Env& env, const std::string& slot, const std::string& forgejoToken,
                           const std::string& forgejoUsername, const std::string& matrixToken,
                           const std::string& matrixMxid) {
  // Held from loading to writing. If two threads loaded the same state, the later write would drop
  // the slot the earlier one had saved.
  std::lock_guard<std::mutex> lock(saveMutex());
  // A file that cannot be read or parsed ends the save here, before it could be overwritten with
  // less than it held.
  auto all = TRY(loadAllCredentials(env));
  auto& entry = all[slot];
  entry = mergeInto(entry, {forgejoToken, forgejoUsername, matrixToken, matrixMxid});
  const std::string path = credentialsPath(env);
  TRY(files::makeParentDirs(path, 0700));
  // Through a temp file and a rename: a failed write leaves the old file whole.
  return files::writeFileAtomic(path, encodeCredentials(all), 0600, /*keepExistingMode=*/true);
}

namespace {

struct TeaLogin {
  std::string url;
  std::string token;
};

// A scalar's text; null reads as empty. Anything else does not decode.
std::optional<std::string> scalarText(const YAML::Node& n) {
  // A missing key and an explicit null both read as empty; a list or map gives nullopt, on which
  // readTeaLogins() rejects the file.
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return std::nullopt;
  return n.Scalar();
}

// The logins of one tea configuration, or nullopt when it is unreadable or
// not of the expected shape.
std::optional<std::vector<TeaLogin>> readTeaLogins(const std::string& path) {
  auto text = files::readRegularFile(path, kMaxFileBytes);
  // The outer test is for a failed read, the inner one for a missing file; both leave the caller
  // to try its next path.
  if (!text || !*text) return std::nullopt;
  YAML::Node doc;
  try {
    doc = YAML::Load(**text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  std::vector<TeaLogin> logins;
  // An empty document, or one without logins, is valid and gives an empty list, unlike nullopt.
  if (!doc || doc.IsNull()) return logins;
  if (!doc.IsMap()) return std::nullopt;
  YAML::Node list = doc["logins"];
  if (!list || list.IsNull()) return logins;
  if (!list.IsSequence()) return std::nullopt;
  for (const auto& item : list) {
    TeaLogin login;
    if (item.IsNull()) {
      logins.push_back(login);
      continue;
    }
    if (!item.IsMap()) return std::nullopt;
    auto url = scalarText(item["url"]);
    auto token = scalarText(item["token"]);
    if (!url || !token) return std::nullopt;
    login.url = *url;
    login.token = *token;
    logins.push_back(std::move(login));
  }
  return logins;
}

// True for an empty string, so a URL with a colon but no port number, as in "host:", is accepted.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of a URL without port or IPv6 brackets, as a URL parser would
// report it; nullopt when the URL does not parse. A URL without "//" has no
// host.
std::optional<std::string> urlHostname(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first and the query before the host is read, so a ":" or "@" in either is
  // not mistaken for part of the host.
  std::string_view rest = url.substr(0, url.find('#'));
  bool hasScheme = false;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ending in ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and signs count only after the first character. Whatever else comes before a colon,
    // such as "/", ends the search without a scheme.
    if (alpha || (i > 0 && other)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      rest = rest.substr(i + 1);
      hasScheme = true;
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") {
    // "host_name:3000" is a relative path whose first segment holds a colon.
    if (!hasScheme && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string();
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" ends the user part, so one inside a password does not cut the host short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // An IPv6 address holds colons itself, so the brackets mark its end: "[::1]:3000" gives "::1".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !isDigits(after.substr(1)))) {
      return std::nullopt;
    }
    return std::string(authority.substr(1, close - 1));
  }
  // "git.example.org:3000" gives "git.example.org"; anything but digits after the last colon fails
  // the parse.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!isDigits(authority.substr(colon + 1))) return std::nullopt;  // invalid port
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

}  // namespace

// Tries the Linux location, then the macOS one; an unreadable file is passed over. The first login
// whose host equals the given one exactly decides, even if its token is empty, which callers treat
// as not found.
std::string tokenFromTeaConfig(const Env& env, const std::string& host) {
  if (env.home.empty()) return "";
  const std::string paths[] = {
      env.home + "/.config/tea/config.yml",
      env.home + "/Library/Application Support/tea/config.yml",
  };
  for (const auto& path : paths) {
    auto logins = readTeaLogins(path);
    if (!logins) continue;
    for (const auto& login : *logins) {
      auto h = urlHostname(login.url);
      if (h && *h == host) return login.token;
    }
  }
  return "";
}

// Gives empty credentials when there is no named slot, the file does not load or it has no such
// entry. The resolvers then move on to their next source instead of failing.
slotCredentials currentSlotCredentials(const Env& env) {
  auto slot = slot::currentSlotInfo(env);
  if (!slot || slot->name.empty()) return {};
  auto all = loadAllCredentials(env);
  if (!all) return {};
  auto it = all->find(slot->name);
  return it == all->end() ? slotCredentials{} : it->second;
}

// Does not look at the slot's saved credentials, unlike resolveForgejoToken().
Result<std::string> resolveToken(const Env& env, const std::string& host) {
  if (auto t = env.getOr("FORGEJO_TOKEN"); !t.empty()) return t;
  if (auto t = tokenFromTeaConfig(env, host); !t.empty()) return t;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

// The slot's own token goes before the tea configuration, so a login there does not override what
// was saved for the slot.
Result<std::string> resolveForgejoToken(const Env& env, const std::string& host) {
  if (auto t = env.getOr("FORGEJO_TOKEN"); !t.empty()) return t;
  if (auto c = currentSlotCredentials(env); !c.forgejoToken.empty()) return c.forgejoToken;
  if (auto t = tokenFromTeaConfig(env, host); !t.empty()) return t;
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvex forgejo provision --save', or "
      "configure tea");
}

// MATRIX_TOKEN overrides the slot's saved token, while MATRIX_BOT_TOKEN is used only when the slot
// has none.
Result<std::string> resolveMatrixToken(const Env& env) {
  if (auto t = env.getOr("MATRIX_TOKEN"); !t.empty()) return t;
  if (auto c = currentSlotCredentials(env); !c.matrixToken.empty()) return c.matrixToken;
  if (auto t = env.getOr("MATRIX_BOT_TOKEN"); !t.empty()) return t;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvex matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

}  // namespace tolvex::credentials
