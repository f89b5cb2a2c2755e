#pragma once
// Telling a supervisor (systemd's Type=notify) what state the service is in:
// one datagram per message to the socket the supervisor names in
// NOTIFY_SOCKET. Short enough to speak directly; libsystemd is not needed.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {

// Sends state ("READY=1", "STOPPING=1") to socketPath, an absolute path or,
// with a leading '@', a name in the abstract namespace. An empty socketPath
// means no supervisor listens: nothing is sent and the call succeeds.
Status sdNotify(const std::string& socketPath, std::string_view state);

}  // namespace tolvex
