#pragma once
// The scale subresource of a StatefulSet (autoscaling/v1 Scale): read it,
// and set its replicas with a JSON merge patch. Nothing else of the API.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "kube/in_cluster.hpp"

namespace tolvex {
class HttpClient;
}

namespace tolvex::kube {

struct Scale {
  std::int64_t specReplicas = 0;    // what is asked for
  std::int64_t statusReplicas = 0;  // pods that exist now

  bool operator==(const Scale&) const = default;
};

// The seam the scaler uses; ScaleClient is the real one.
class ScaleApi {
 public:
  virtual ~ScaleApi() = default;
  virtual Result<Scale> getScale(const std::string& statefulSet) = 0;
  // Sets the replicas asked for; the Scale as the API server answers it.
  virtual Result<Scale> patchReplicas(const std::string& statefulSet, std::int64_t replicas) = 0;
};

// Replies are read to this many bytes; a Scale is a few hundred.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 10;
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// Each request reads the token file again (the kubelet rotates it) and
// trusts only the service account's CA. A 401 is retried once, with the
// token read once more. Errors read "kubernetes: GET URL: HTTP 403: <the
// message of the API server's Status>" and carry the HTTP status.
class ScaleClient final : public ScaleApi {
 public:
  ScaleClient(InCluster cluster, HttpClient& http,
              std::chrono::milliseconds timeout = kRequestTimeout);
  Result<Scale> getScale(const std::string& statefulSet) override;
  Result<Scale> patchReplicas(const std::string& statefulSet, std::int64_t replicas) override;
  // The scale subresource's URL.
  std::string scaleUrl(const std::string& statefulSet) const;

 private:
  Result<Scale> send(const std::string& method, const std::string& statefulSet, std::string body);

  InCluster cluster_;
  HttpClient* http_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tolvex::kube
