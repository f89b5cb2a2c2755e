/*
 * Decides who may reach which path of the relay. relayGate() settles what the path and headers can
 * tell; for a registration, whose slot is named in the body, it admits a bearer it does not know
 * as unproven. registrationCredential() then completes that check once the slot's name is known,
 * relying on the caller that the gate stored.
 */
#include "relay/access.hpp"

#include "base/quote.hpp"
#include "net/service_token.hpp"
#include "relay/webhook.hpp"

namespace tolvex::relay {

bool hasSignatureHeader(const ServerRequest& r) {
  for (const char* h : {"X-Forgejo-Signature", "X-Gitea-Signature", "X-Hub-Signature-256"})
    if (!r.header(h).empty()) return true;
  return false;
}

std::function<Admission(ServerRequest&, ResponseWriter&)> relayGate(RelayAccess access) {
  return [a = std::move(access)](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/hooks/forgejo") {
      // Other methods get their 405 from the route.
      if (a.signatureRequired && r.method == "POST" && !hasSignatureHeader(r)) {
        if (a.webhookRefused) a.webhookRefused(r, "missing signature");
        replyError(w, 401, "invalid signature");
        return Admission::kRefused;
      }
      return Admission::kUnproven;
    }
    const Credentials& c = *a.credentials;
    if (c.open()) {
      if (r.path == "/metrics" && !a.operatorAllowed(r))
        return refuseForbidden(w, "not allowed from this address");
      return Admission::kProven;
    }
    if (r.path == "/healthz") return Admission::kUnproven;
    const std::string bearer = bearerToken(r);
    if (bearer.empty()) return refuseUnauthenticated(w);
    // Without a slot list identify() can prove the service token alone.
    if (Caller caller = c.identify(bearer); caller.is("service")) {
      r.caller = caller;
      return Admission::kProven;
    }
    // Perhaps a slot's token: which slot the body says.
    if (r.path == "/register") return Admission::kUnproven;
    // A known slot's token in the wrong place gets 403, an unknown token 401; without slotNames
    // both get 401.
    if (a.slotNames && c.identify(bearer, a.slotNames()).is("slot"))
      return refuseForbidden(w, "a slot's token does not reach " + r.path);
    return refuseUnauthenticated(w);
  };
}

// An empty string means an open relay, while nullopt means that a refusal has already been written
// to w.
std::optional<std::string> registrationCredential(const Credentials& credentials,
                                                  const ServerRequest& r, const std::string& slot,
                                                  ResponseWriter& w) {
  if (credentials.open()) return "";
  if (r.caller.is("service")) return std::string(kServiceCredential);
  // The gate let it through unproven: a bearer that may be this slot's token.
  if (slot.empty()) {
    refuseUnauthenticated(w);
    return std::nullopt;
  }
  // Checked against the named slot alone, so the token of slot-1 cannot register slot-2.
  if (!credentials.identify(bearerToken(r), {slot}).is("slot")) {
    refuseForbidden(w, "the token is not the token of slot " + text::quote(slot));
    return std::nullopt;
  }
  return slotCredential(slot);
}

}  // namespace tolvex::relay
