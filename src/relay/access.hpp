#pragma once
// Who may call which of the relay's endpoints. With a service token:
// - the service token: everything (the dispatcher, operators);
// - a slot's token: /register, adding or removing that slot's own
//   registrations. The slot is named in the body, so such a request is
//   admitted unproven on its head and held to the body by
//   registrationCredential();
// - nobody: /healthz, and /hooks/forgejo, which proves itself with the
//   signature over its body: without a signature header, when a webhook
//   secret is set, it is refused on its head.
// Without one, every endpoint is open (the handlers keep their address
// ranges), the webhook's signature rule aside.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.hpp"

namespace tolvex {
class Credentials;
}

namespace tolvex::relay {

struct RelayAccess {
  const Credentials* credentials = nullptr;  // required
  bool signatureRequired = false;            // a webhook secret is set
  // The slots that hold registrations: a token of one of them, presented
  // where only the service token goes, is told so (403) rather than
  // taken for no credential (401).
  std::function<std::vector<std::string>()> slotNames;
  // Without a service token, whether the address may read /metrics.
  std::function<bool(const ServerRequest&)> operatorAllowed;
  // A webhook refused on its head (reason: "missing signature").
  std::function<void(const ServerRequest&, const std::string& reason)> webhookRefused;
};

std::function<Admission(ServerRequest&, ResponseWriter&)> relayGate(RelayAccess access);

// Whether the headers carry one of the signatures verifySignature() reads.
bool hasSignatureHeader(const ServerRequest& r);

// The credential a /register request was made with (Registration::credential):
// "" on a relay without a service token, kServiceCredential for the service
// token, slotCredential(slot) for the token of the body's slot; or nothing,
// the refusal (401, or 403 with a one-line reason) written to w.
std::optional<std::string> registrationCredential(const Credentials& credentials,
                                                  const ServerRequest& r, const std::string& slot,
                                                  ResponseWriter& w);

}  // namespace tolvex::relay
