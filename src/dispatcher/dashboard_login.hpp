#pragma once
// The dashboard's login: a browser proves the service token once, in a form,
// and gets a session, never the token. A session is a random identifier the
// dispatcher keeps in memory (a restart logs everyone out), good for reading
// what the page shows and nothing else. Wrong tokens are limited per client
// address, and the form is taken only from the dashboard's own pages.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvex {
class Clock;
class Credentials;
class HttpServer;
class ResponseWriter;
struct ServerRequest;
}  // namespace tolvex

namespace tolvex::dispatcher {

// The session cookie: the __Host- prefix binds it to this host and path /.
inline constexpr std::string_view kSessionCookie = "__Host-tolvex_session";
inline constexpr std::chrono::hours kSessionLifetime{12};
// Wrong tokens one client address may send in a minute.
inline constexpr int kMaxWrongLogins = 10;

class DashboardSessions {
 public:
  explicit DashboardSessions(Clock& clock, std::chrono::seconds lifetime = kSessionLifetime);
  // A new session's identifier: 128 random bits as 32 hex digits.
  std::string create();
  bool valid(std::string_view id);
  void end(std::string_view id);
  std::size_t size();

 private:
  Clock& clock_;
  const std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> expires_;
};

// Counts wrong tokens per client address over a sliding minute.
class LoginThrottle {
 public:
  explicit LoginThrottle(Clock& clock, int maxWrong = kMaxWrongLogins,
                         std::chrono::seconds window = std::chrono::seconds(60));
  // Seconds until `address` may try again; 0 when it may now.
  std::int64_t retryAfter(std::string_view address);
  void wrong(std::string_view address);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int wrong = 0;
  };
  Clock& clock_;
  const int maxWrong_;
  const std::chrono::seconds window_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> byAddress_;
};

// The request's session, when it carries a valid one.
bool carriesSession(const ServerRequest& r, DashboardSessions& sessions);

// The IP of "ip:port" or "[ip]:port".
std::string clientAddress(std::string_view remoteAddr);

// The token form: 401, wrong telling whether a wrong token was sent.
void replyLogin(ResponseWriter& w, bool wrong);

struct LoginOptions {
  const Credentials* credentials = nullptr;  // required
  DashboardSessions* sessions = nullptr;     // required
  LoginThrottle* throttle = nullptr;         // required
  // The dispatcher is served over https: the cookie is Secure (as it is
  // anyway for a loopback host).
  bool secureCookie = false;
};

// POST /login and POST /logout.
void installLogin(HttpServer& server, const LoginOptions& opts);

}  // namespace tolvex::dispatcher
