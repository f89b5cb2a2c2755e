/*
 * Decides whether a request to the dispatcher is admitted and whether its caller is already
 * proven. The gate tries open credentials, open paths, the bearer token, the dashboard session and
 * finally the login page, and the first step that applies settles the request. A request with a
 * bearer token therefore never falls back to its session.
 */
#include "dispatcher/access.hpp"

#include <algorithm>

#include "dispatcher/dashboard_login.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

bool reads(const ServerRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// What a dashboard session may read.
bool sessionMayRead(const ServerRequest& r) {
  if (!reads(r)) return false;
  const std::string& p = r.path;
  return p == "/" || p == "/slots" || p == "/queue" || p == "/events" ||
         (p.starts_with("/slots/") && p.ends_with("/thoughts"));
}

bool slotMayCall(const ServerRequest& r) {
  return r.path == "/slot/free" || r.path == "/slot/opened-pr";
}

bool joinPath(const ServerRequest& r) {
  return r.path == "/slots/join" || r.path == "/slots/leave";
}

}  // namespace

std::function<Admission(ServerRequest&, ResponseWriter&)> dispatcherGate(AccessRules rules) {
  // Added once, when the gate is built, to the paths the caller configured. Matching is exact, so
  // "/login/" is not open.
  rules.openPaths.insert(rules.openPaths.end(), {"/healthz", "/login", "/logout"});
  return [rules = std::move(rules)](ServerRequest& r, ResponseWriter& w) {
    // Dereferenced on each request, so credentials must not be null; the same holds for sessions
    // below.
    const Credentials& creds = *rules.credentials;
    if (creds.open()) return Admission::kProven;
    const auto& open = rules.openPaths;
    if (std::find(open.begin(), open.end(), r.path) != open.end()) return Admission::kUnproven;
    if (std::string bearer = bearerToken(r); !bearer.empty()) {
      // Slot names are supplied only on the two slot paths; elsewhere the empty list keeps a slot
      // token from being admitted here.
      r.caller =
          creds.identify(bearer, slotMayCall(r) ? rules.slotNames() : std::vector<std::string>{});
      if (r.caller.is("service") || r.caller.is("slot")) return Admission::kProven;
      if (joinPath(r)) {
        if (!rules.acceptJoins) return refuseForbidden(w, "joins are not accepted");
        // Perhaps the token of the slot the body names; the handler proves it.
        return Admission::kUnproven;
      }
      // A slot's token anywhere else is known for what it is, and refused.
      if (!slotMayCall(r) && !creds.identify(bearer, rules.slotNames()).role.empty())
        return refuseForbidden(w,
                               "a slot token may only report its own slot (/slot/free, "
                               "/slot/opened-pr)");
      // Reached by an unrecognised token, including one sent to a slot path.
      return refuseUnauthenticated(w);
    }
    if (carriesSession(r, *rules.sessions)) {
      if (!sessionMayRead(r))
        return refuseForbidden(w,
                               "a dashboard session may only read; this needs the service "
                               "token");
      r.caller = {"session", ""};
      return Admission::kProven;
    }
    // The page itself answers with the login form.
    if (r.path == "/" && reads(r)) return Admission::kUnproven;
    return refuseUnauthenticated(w);
  };
}

}  // namespace tolvex::dispatcher
