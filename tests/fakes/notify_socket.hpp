#pragma once
// The supervisor's end of the readiness notifications, for tests: a datagram
// socket bound to a path or an abstract name, read one message at a time
// together with the process ID the kernel vouches for.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/fd.hpp"

namespace tolvex::testing {

struct Notification {
  std::string text;
  pid_t pid = 0;  // the sender
};

class NotifySocket {
 public:
  // address: a path, or "@name" for the abstract namespace. Throws when it
  // cannot be bound.
  explicit NotifySocket(std::string address);
  const std::string& address() const { return address_; }
  // The next message, nullopt when none arrives within timeout.
  std::optional<Notification> next(std::chrono::milliseconds timeout);

 private:
  std::string address_;
  Fd fd_;
};

// An abstract name no other test process uses.
std::string uniqueAbstractName();

}  // namespace tolvex::testing
