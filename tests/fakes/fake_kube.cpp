/*
 * Starts the fake Kubernetes API, a Node script, and lays out the files a pod would find in its
 * service account directory. The constructor writes a config file, launches the script and waits
 * until the script's port shows up in a file; later calls depend on that port. Clients under test
 * are pointed at the fake through environment() or applyTo(), while the test itself asks the
 * /fake/ endpoints through call(). A failed call is recorded as a test failure and yields an empty
 * result instead of throwing.
 */
#include "fakes/fake_kube.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "fakes/fake_server.hpp"
#include "net/http_client.hpp"

namespace tolvex::testing {

FakeKube::FakeKube(FakeKubeOptions o) {
  const TestPkiFiles& pki = testPkiFiles();
  saDir_ = dir_.mkdir("serviceaccount");
  dir_.write("serviceaccount/token", "token-1\n", 0600);
  dir_.write("serviceaccount/ca.crt", slurp(pki.ca));
  dir_.write("serviceaccount/namespace", o.ns);
  std::string dispatcherTokenFile = dir_.write("dispatcher-token", o.dispatcherToken, 0600);
  std::string portFile = dir_.path() + "/port";
  nlohmann::json config = {{"cert", pki.cert},
                           {"key", pki.key},
                           {"tokenFile", saDir_ + "/token"},
                           {"namespace", o.ns},
                           {"name", o.statefulSet},
                           {"replicas", o.replicas},
                           {"podCommand", o.podCommand},
                           {"podLogDir", dir_.mkdir("pods")},
                           {"dispatcherUrl", o.dispatcherUrl},
                           {"dispatcherTokenFile", dispatcherTokenFile},
                           {"portFile", portFile}};
  std::string configFile = dir_.write("config.json", config.dump());
  // The child is started with execve, which does not search PATH, so /usr/bin/env is what finds
  // node.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/env", "node",
                               std::string(TOLVEX_SOURCE_DIR) + "/tests/fakes/fake_kube_api.mjs",
                               configFile},
      dir_.path() + "/stdout", dir_.path() + "/stderr");
  // Also ends when the process has exited, so a script that fails at start is reported at once and
  // not after the full time-out.
  bool up = waitFor([&] { return !slurp(portFile).empty() || process_->poll().has_value(); });
  std::string text = slurp(portFile);
  // up is also true when the script exited early, so the text decides. On failure port_ stays 0
  // and the test goes on with its failure recorded.
  if (!up || text.empty()) {
    ADD_FAILURE() << "the fake Kubernetes API did not start:\n" << log();
    return;
  }
  port_ = std::stoi(text);
}

FakeKube::~FakeKube() {
  if (!process_) return;
  // SIGTERM comes first because a process can act on it and clean up, which SIGKILL does not
  // allow. After a nonzero exit kill() finds the process reaped and does nothing.
  process_->signal(SIGTERM);
  if (process_->wait(std::chrono::seconds(10)) != 0) process_->kill(SIGKILL);
}

std::vector<std::string> FakeKube::environment() const {
  return {"KUBERNETES_SERVICE_HOST=127.0.0.1", "KUBERNETES_SERVICE_PORT=" + std::to_string(port_),
          "TOLVEX_KUBE_SERVICEACCOUNT_DIR=" + saDir_};
}

void FakeKube::applyTo(Env& env) const {
  for (const auto& kv : environment()) {
    // Split at the first "=", so a value may contain more of them.
    auto eq = kv.find('=');
    env.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
}

void FakeKube::rotateToken(const std::string& token) {
  // Renamed into place as the kubelet's atomic writer does.
  dir_.write("serviceaccount/token.new", token + "\n", 0600);
  // The rename swaps the file in one step: a client that opens token meanwhile gets the old or the
  // new one, never a missing or half-written file.
  std::rename((saDir_ + "/token.new").c_str(), (saDir_ + "/token").c_str());
}

// Sends no token. Any status but 200 becomes an error carrying the path and the response body, and
// a failed connection returns early through TRY.
Result<std::string> FakeKube::call(const std::string& method, const std::string& path,
                                   const std::string& body) const {
  HttpRequest r;
  r.method = method;
  r.url = "https://127.0.0.1:" + std::to_string(port_) + path;
  r.body = body;
  r.caFile = testPkiFiles().ca;
  r.timeout = std::chrono::seconds(30);
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  auto resp = TRY(realHttpClient().send(r));
  if (resp.status != 200)
    return fail(path + ": HTTP " + std::to_string(resp.status) + ": " + resp.body);
  return resp.body;
}

std::vector<std::string> FakeKube::pods() const {
  auto body = call("GET", "/fake/pods");
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(body) << body.error().message();
  // An empty list can also mean that the call failed; the recorded failure tells the two apart.
  return body ? nlohmann::json::parse(*body).get<std::vector<std::string>>()
              : std::vector<std::string>{};
}

std::string FakeKube::violations() const {
  auto body = call("GET", "/fake/violations");
  EXPECT_TRUE(body) << body.error().message();
  // A failed call gives "", while a list without violations would still be JSON text.
  return body ? *body : "";
}

std::string FakeKube::requests() const {
  auto body = call("GET", "/fake/requests");
  EXPECT_TRUE(body) << body.error().message();
  return body ? *body : "";
}

void FakeKube::setReplicas(int replicas) const {
  auto body = call("PUT", "/fake/replicas", "{\"replicas\":" + std::to_string(replicas) + "}");
  EXPECT_TRUE(body) << body.error().message();
}

// Read anew from the file each time, so it includes what was written up to now.
std::string FakeKube::log() const { return slurp(dir_.path() + "/stderr"); }

}  // namespace tolvex::testing
