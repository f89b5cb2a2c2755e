#pragma once
// relay run: the webhook relay service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/secrets.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::relay {

inline constexpr int kDefaultPort = 19990;
// A shorter webhook secret can be guessed; one from `openssl rand -hex 32` is 64.
inline constexpr std::size_t kMinSecretBytes = 16;
inline constexpr SecretSource kRelaySecretSource{"secret", "TOLVEX_RELAY_SECRET", "relay-secret"};
// A receiver such as the dispatcher answers a delivery only after acting on
// it (a forge read, a health check and a dispatch per slot); a shorter wait
// turns each slow answer into a second delivery.
inline constexpr std::chrono::seconds kDefaultDeliveryTimeout{30};

struct RelayOptions {
  int port = kDefaultPort;
  std::string bind = "0.0.0.0";
  std::string secret;        // else TOLVEX_RELAY_SECRET or credential relay-secret
  std::string serviceToken;  // else TOLVEX_SERVICE_TOKEN or credential service-token
  bool insecureNoSignature = false;
  bool insecureWeakSecret = false;
  std::string state;                      // "" = the default under the user's state directory
  std::vector<std::string> registerFrom;  // CIDRs; empty = loopback and private ranges
  std::vector<std::string> allowTarget;   // CIDRs; empty = loopback and private ranges
  std::int64_t maxBodyBytes = 5 << 20;
  std::int64_t maxPerSource = 100;  // registrations one address may hold
  bool fsync = false;               // flush every commit to the disk (survives a power loss)
  std::chrono::nanoseconds retryFor = std::chrono::minutes(10);
  std::chrono::nanoseconds deliveryTimeout = kDefaultDeliveryTimeout;  // must be positive

  bool check = false;  // --check: report the configuration and its problems, start nothing

  // Not flags (tests).
  std::stop_token stop;
  std::function<void(int port)> onReady;
};

// The database path when none is given: $XDG_STATE_HOME/tolvex/relay.db,
// else ~/.local/state/tolvex/relay.db.
std::string defaultStatePath(const Env& env);

// Serves until SIGINT/SIGTERM (or opts.stop).
Status runRelay(const RelayOptions& opts, Env& env);

}  // namespace tolvex::relay
