#pragma once
// Who may call which of the dispatcher's endpoints, decided on the head of
// each request:
// - the service token: everything;
// - a slot's token: /slot/free and /slot/opened-pr, for that slot only
//   (the handlers hold the body's slot to the caller's); /slots/join and
//   /slots/leave, whose slot is in the body, are let in unproven with any
//   bearer and the handler proves it for the named slot (without
//   acceptJoins they are refused at once, 403);
// - a dashboard session: reading what the page shows (GET of the page,
//   /slots, /queue, /events, the relayed thoughts), never a POST or
//   /metrics;
// - nobody: /healthz, the page's public files, the login form and POST
//   /login and /logout, which prove themselves.

#include <functional>
#include <string>
#include <vector>

#include "net/http_server.hpp"

namespace tolvex {
class Credentials;
}

namespace tolvex::dispatcher {

class DashboardSessions;

struct AccessRules {
  const Credentials* credentials = nullptr;  // required
  DashboardSessions* sessions = nullptr;     // required
  // The names of the slots in the table now.
  std::function<std::vector<std::string>()> slotNames;
  // Paths anyone may reach (the page's public files).
  std::vector<std::string> openPaths;
  // Slots may join: /slots/join and /slots/leave are open to slot tokens.
  bool acceptJoins = false;
};

std::function<Admission(ServerRequest&, ResponseWriter&)> dispatcherGate(AccessRules rules);

}  // namespace tolvex::dispatcher
