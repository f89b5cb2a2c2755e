#include "net/plain_http.hpp"

// Which URLs the plain client serves, and the connection it makes to one:
// plain sockets and poll, no Beast.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.hpp"

namespace tolvex::plain_http {

using Steady = std::chrono::steady_clock;

namespace {

// A variable that is present but empty counts as unset.
bool proxySet() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

bool isLoopbackHost(std::string_view host) {
  return text::equalFold(host, "localhost") || host.starts_with("127.") || host == "::1";
}

// The timeout for poll: -1, no limit, for Deadline::max(). Rounding up keeps 0.4 ms left from
// becoming 0, which would end the wait early; a passed deadline gives 0, one check without
// waiting.
int msUntil(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

}  // namespace

std::string lowerFirst(std::string m) {
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    // Errors and hang-ups also land here, since poll reports them unasked, so true does not mean
    // success.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the timeout is worked out afresh, so interruptions do not stretch the
    // deadline.
    if (errno != EINTR) return false;
  }
}

std::string notAllowed(std::string_view address) {
  return "address " + std::string(address) + " is not an allowed target";
}

bool addressAllowed(const AddressFilter& allow, const sockaddr* a, unsigned len,
                    std::string* refused) {
  char ip[NI_MAXHOST] = "";
  ::getnameinfo(a, len, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
  if (allow(ip)) return true;
  *refused = ip;
  return false;
}

Result<Fd> connect(const Url& url, Deadline deadline, const AddressFilter& allow) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // parseUrl admits only digits as a port, so no service name needs looking up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0)
    return fail("dial tcp: lookup " + url.host + ": " + lowerFirst(::gai_strerror(rc)));
  // Overwritten by each failed or refused address, so the final message gives the last reason.
  std::string lastError = "no address";
  Fd result;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (std::string refused; allow && !addressAllowed(allow, a->ai_addr, a->ai_addrlen, &refused)) {
      lastError = notAllowed(refused);
      continue;
    }
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      lastError = lowerFirst(std::strerror(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A timeout ends the whole call, as the later addresses share the same deadline.
        if (!waitFor(fd.get(), POLLOUT, deadline)) {
          ::freeaddrinfo(found);
          return fail("dial tcp " + url.hostPort + ": i/o timeout");
        }
        // Writable only means the attempt has finished; SO_ERROR holds its outcome, 0 for
        // connected.
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = std::move(fd);
      break;
    }
    lastError = lowerFirst(std::strerror(err));
  }
  ::freeaddrinfo(found);
  if (result.get() < 0) return fail("dial tcp " + url.hostPort + ": connect: " + lastError);
  return result;
}

std::optional<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !text::equalFold(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // Credentials in the URL are left to the full client.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Url u;
  u.hostPort = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    // Splitting at the first colon leaves ":1" as the port of an unbracketed fe80::1, which the
    // digit check below refuses.
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = port.empty() ? "80" : std::string(port);
  for (char c : u.port)
    if (c < '0' || c > '9') return std::nullopt;
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.starts_with("?")) u.target.insert(0, "/");
  return u;
}

bool applies(std::string_view url, bool noProxy) {
  auto u = parseUrl(url);
  return u && (noProxy || isLoopbackHost(u->host) || !proxySet());
}

}  // namespace tolvex::plain_http
