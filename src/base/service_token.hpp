#pragma once
// The service token: one shared secret that every caller of a service's
// endpoints (the relay's deliveries, the dispatcher's hand-offs, the
// registrations, the completion commands, the dashboard) presents as
// "Authorization: Bearer <token>". Without one the services stay open, as
// on a single trusted host.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/secrets.hpp"

namespace tolvex {

struct ServerRequest;
class ResponseWriter;

inline constexpr SecretSource kServiceTokenSource{"service-token", "TOLVEX_SERVICE_TOKEN",
                                                  "service-token"};
inline constexpr std::size_t kMinServiceTokenBytes = 16;

// The token from --service-token, TOLVEX_SERVICE_TOKEN or the credential;
// empty when none is set. Refused when shorter than kMinServiceTokenBytes or
// when it holds what cannot travel in a header (white space, controls).
Result<Secret> readServiceToken(const std::string& flagValue, const Env& env);

// Equal contents, in a time that depends only on want's length.
bool tokenEquals(std::string_view want, std::string_view got);

// The request carries the token: as a bearer credential or, when cookie is
// not empty, in the cookie of that name (as tokenCookie() set it).
bool carriesToken(const ServerRequest& r, std::string_view token, std::string_view cookie = {});

// The Set-Cookie value that keeps the token in a browser: hex-encoded (any
// printable token fits a cookie), out of scripts' reach (HttpOnly) and
// never sent by another site's page (SameSite=Strict).
std::string tokenCookie(std::string_view name, std::string_view token);

// Adds "Authorization: Bearer <token>" unless token is empty.
void addBearer(HeaderList& headers, const std::string& token);

// An HttpServerOptions::admit that asks every request for the token except
// those to /healthz and to openPaths; the others get 401. Passes everything
// when token is empty.
std::function<bool(const ServerRequest&, ResponseWriter&)> tokenGate(
    std::string token, std::vector<std::string> openPaths = {}, std::string cookie = {});

// The start-up warning ("warning: ...") of a service without a token bound
// beyond loopback, or "" when there is nothing to say.
std::string openServiceWarning(std::string_view bindHost, int port, const std::string& token);

}  // namespace tolvex
