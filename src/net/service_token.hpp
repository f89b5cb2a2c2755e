#pragma once
// The loop's credentials. The service token is the one secret an operator
// keeps: the relay, the dispatcher and operators hold it. Each slot holds
// only its slot token, derived from the service token, which proves that
// slot's name and nothing more; the relay and the dispatcher derive any
// slot's token when they need it, so rotating the service token rotates
// every slot token. Presented as "Authorization: Bearer <token>". Without a
// service token the services stay open, as on a single trusted host.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/secrets.hpp"

namespace tolvex {

inline constexpr SecretSource kServiceTokenSource{"service-token", "TOLVEX_SERVICE_TOKEN",
                                                  "service-token"};
inline constexpr SecretSource kSlotTokenSource{"slot-token", "TOLVEX_SLOT_TOKEN", "slot-token"};
inline constexpr std::size_t kMinServiceTokenBytes = 16;

// The token from --service-token, TOLVEX_SERVICE_TOKEN or the credential;
// empty when none is set. Refused when shorter than kMinServiceTokenBytes or
// when it holds what cannot travel in a header (white space, controls).
Result<Secret> readServiceToken(const std::string& flagValue, const Env& env);
// A slot's own token, from --slot-token, TOLVEX_SLOT_TOKEN or the credential
// slot-token, checked as the service token is.
Result<Secret> readSlotToken(const std::string& flagValue, const Env& env);

// The credential a slot's commands present: its slot token, else (a set-up
// that gives the slot the service token) the service token; "" when
// neither is set.
Result<std::string> readSlotCredential(const Env& env);

// The slot token of `slot`: HKDF-SHA256 (RFC 5869) with the service token
// as input key, an empty salt and the info "tolvex slot <slot>", 32 bytes
// as 64 lower-case hex digits.
std::string deriveSlotToken(std::string_view serviceToken, std::string_view slot);

// Equal contents, in a time that depends only on want's length.
bool tokenEquals(std::string_view want, std::string_view got);

// The request's bearer credential ("Authorization: Bearer <token>", the
// scheme in any case); "" when there is none.
std::string bearerToken(const ServerRequest& r);

// Adds "Authorization: Bearer <token>" unless token is empty.
void addBearer(HeaderList& headers, const std::string& token);

// What a service accepts: the service token and the tokens of slots, each
// slot's derived once and kept.
class Credentials {
 public:
  explicit Credentials(std::string serviceToken = {});
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // No service token: the service asks nobody for anything.
  bool open() const { return service_.empty(); }
  const std::string& serviceToken() const { return service_; }
  // The slot's token ("" when open).
  std::string slotToken(std::string_view slot) const;
  // The caller a bearer credential proves: role "service" for the service
  // token, "slot" (with the name) for the token of one of `slots`.
  Caller identify(std::string_view bearer, const std::vector<std::string>& slots = {}) const;

 private:
  // The slot's token, derived on first use; mu_ held.
  const std::string& derivedLocked(std::string_view slot) const;
  const std::string service_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string, std::less<>> derived_;
};

// The refusals of a gate: 401 with WWW-Authenticate when there is no
// credential or it is wrong, 403 with the reason when it holds but is not
// allowed here. Both return Admission::kRefused.
Admission refuseUnauthenticated(ResponseWriter& w);
Admission refuseForbidden(ResponseWriter& w, std::string_view reason);

// An HttpServerOptions::admit that asks every request but those to /healthz
// and openPaths for one of `accepted` (each with the caller it proves); the
// others get 401. Open paths are admitted unproven. Passes everything when
// accepted is empty.
struct AcceptedToken {
  std::string token;
  Caller caller;
};
std::function<Admission(ServerRequest&, ResponseWriter&)> tokenGate(
    std::vector<AcceptedToken> accepted, std::vector<std::string> openPaths = {});

// The start-up warning ("warning: ...") of a service without a token bound
// beyond loopback, or "" when there is nothing to say.
std::string openServiceWarning(std::string_view bindHost, int port, const std::string& token);

}  // namespace tolvex
