#pragma once
// Where a pod finds the Kubernetes API and the credentials for it: the
// service's address in KUBERNETES_SERVICE_HOST / KUBERNETES_SERVICE_PORT, and
// the service account's token, CA and namespace in the files the kubelet
// mounts (/var/run/secrets/kubernetes.io/serviceaccount). The token is
// rotated by the kubelet, so it is read again for each request.

#include <string>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::kube {

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
// Moves the service account's files elsewhere (tests; a pod has no need).
inline constexpr const char* kServiceAccountDirVar = "TOLVEX_KUBE_SERVICEACCOUNT_DIR";

struct InCluster {
  std::string apiUrl;  // https://HOST:PORT, an IPv6 host in brackets
  std::string ns;      // the pod's namespace
  std::string tokenFile;
  std::string caFile;
};

// The API's address and the service account's files, each checked readable
// (the token and namespace not empty). Errors name what is missing:
// "not running in a Kubernetes pod: KUBERNETES_SERVICE_HOST is not set".
Result<InCluster> inClusterConfig(const Env& env);

// The token as the file holds it now, without its line end.
Result<std::string> readToken(const std::string& tokenFile);

}  // namespace tolvex::kube
