/*
 * Builds a pod's connection settings for the Kubernetes API from two environment variables and
 * three mounted files. inClusterConfig checks the variables first, then the files, and stops at
 * the first problem. The token and CA are read there just to prove them usable: their paths are
 * kept, not their contents, and callers fetch the current token through readToken.
 */
#include "kube/in_cluster.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace tolvex::kube {
namespace {

// A projected token is a JWT of a few KiB; a CA bundle may hold several.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Two layers are unwrapped: the outer result fails on a read error, and the inner value is absent
// when the file does not exist.
Result<std::string> readNonEmpty(const std::string& path, const char* what) {
  auto text = files::readRegularFile(path, kMaxFileBytes);
  if (!text) return failWrap(std::string("reading the service account's ") + what, text.error());
  if (!*text)
    return fail(std::string("not running in a Kubernetes pod: the service account's ") + what +
                " " + text::quote(path) + " does not exist");
  std::string value = text::trimSpace(**text);
  if (value.empty())
    return fail(std::string("the service account's ") + what + " " + text::quote(path) +
                " is empty");
  return value;
}

}  // namespace

Result<std::string> readToken(const std::string& tokenFile) {
  return readNonEmpty(tokenFile, "token");
}

Result<InCluster> inClusterConfig(const Env& env) {
  std::string host = env.getOr("KUBERNETES_SERVICE_HOST");
  std::string port = env.getOr("KUBERNETES_SERVICE_PORT");
  if (host.empty())
    return fail("not running in a Kubernetes pod: KUBERNETES_SERVICE_HOST is not set");
  if (port.empty())
    return fail("not running in a Kubernetes pod: KUBERNETES_SERVICE_PORT is not set");
  std::string dir = env.getOr(kServiceAccountDirVar, kServiceAccountDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  InCluster c;
  c.apiUrl =
      "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  c.tokenFile = dir + "/token";
  c.caFile = dir + "/ca.crt";
  TRY(readToken(c.tokenFile));
  TRY(readNonEmpty(c.caFile, "CA certificate"));
  c.ns = TRY(readNonEmpty(dir + "/namespace", "namespace"));
  return c;
}

}  // namespace tolvex::kube
