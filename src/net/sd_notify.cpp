#include "net/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/fd.hpp"
#include "base/quote.hpp"

namespace tolvex {

Status sdNotify(const std::string& socketPath, std::string_view state) {
  if (socketPath.empty()) return {};
  const std::string what = "notify socket " + text::quote(socketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = socketPath[0] == '@';
  if (!abstract && socketPath[0] != '/')
    return fail(what + ": neither an absolute path nor an abstract name (@...)");
  // A path keeps room for its terminating NUL; an abstract name has none.
  if (socketPath.size() > sizeof addr.sun_path - (abstract ? 0 : 1))
    return fail(what + ": longer than a socket address holds");
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(what + ": socket: " + std::strerror(errno));
  // A supervisor that stopped reading fills its queue; the service must
  // still start and stop, so a send waits a little and then gives up.
  timeval timeout{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), addrLen);
  if (n < 0) return fail(what + ": " + std::strerror(errno));
  if (static_cast<std::size_t>(n) != state.size()) return fail(what + ": message cut short");
  return {};
}

}  // namespace tolvex
