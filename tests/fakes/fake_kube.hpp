#pragma once
// The fake Kubernetes API server (fake_kube_api.mjs) as a child process, and
// the pod's side of it: the service account's directory (token, ca.crt,
// namespace) and the environment that points a client at the fake.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fakes/child_process.hpp"
#include "fakes/test_env.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::testing {

struct FakeKubeOptions {
  std::string ns = "tolvex";
  std::string statefulSet = "kube-slot";
  int replicas = 0;
  // A pod's argv; {ordinal} and {name} are replaced.
  std::vector<std::string> podCommand = {"/bin/sleep", "600"};
  // Asked (GET /slots) before a pod is removed; "" asks nobody.
  std::string dispatcherUrl;
  std::string dispatcherToken;
};

class FakeKube {
 public:
  explicit FakeKube(FakeKubeOptions options = {});
  ~FakeKube();  // stops the fake and its pods
  FakeKube(const FakeKube&) = delete;
  FakeKube& operator=(const FakeKube&) = delete;

  int port() const { return port_; }
  const std::string& serviceAccountDir() const { return saDir_; }
  // KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT and the service
  // account's directory, as NAME=value for a child process.
  std::vector<std::string> environment() const;
  // The same set in an in-process Env.
  void applyTo(Env& env) const;
  // A new token, as the kubelet rotates it: the old one is refused from now on.
  void rotateToken(const std::string& token);

  // The test endpoints: the pods running now ("kube-slot-0", ...), the
  // violations recorded (a JSON array), the API requests (JSON), and a
  // change of the replicas as kubectl scale makes it.
  std::vector<std::string> pods() const;
  std::string violations() const;
  std::string requests() const;
  void setReplicas(int replicas) const;
  // What the fake wrote on stderr.
  std::string log() const;

 private:
  Result<std::string> call(const std::string& method, const std::string& path,
                           const std::string& body = "") const;

  TempDir dir_;
  std::string saDir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tolvex::testing
