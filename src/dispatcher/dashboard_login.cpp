/*
 * Takes the service token from a posted form and gives the browser a cookie that stands for it.
 * POST /login passes a chain of checks, from method and origin through the throttle to the token
 * itself, before a session is created and its cookie set; a wrong token is counted against the
 * client's address and the form is shown again. Later requests are matched by reading the cookie
 * back and looking its identifier up in the session table. Sessions and throttle are shared
 * between requests and each guards its map with its own mutex. The handlers keep copies of the
 * option pointers, so what these point to must live as long as the server can call them.
 */
#include "dispatcher/dashboard_login.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "base/env.hpp"
#include "base/hex_digits.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "net/http_server.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

using Steady = std::chrono::steady_clock;

// Beyond these, the oldest entries make room: the maps grow with clients.
constexpr std::size_t kMaxSessions = 10000;
constexpr std::size_t kMaxThrottled = 10000;

// The token form posts to its own origin; nothing else changes.
constexpr const char* kLoginPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// The markup stops inside <main>: replyLogin adds the optional error line and then the closing
// tags. The form's action and the asset names are relative, so the page also works below a path
// prefix.
constexpr std::string_view kLoginPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolvex dispatcher</title>
<link rel="icon" href="favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="dashboard.css">
</head>
<body>
<header><h1>tolvex dispatcher</h1></header>
<main>
<form class="login" method="post" action="login">
<label for="token">Service token</label>
<input id="token" name="token" type="password" autocomplete="current-password" required autofocus>
<button type="submit">Open</button>
</form>
)";

// The value of one field of an application/x-www-form-urlencoded body.
std::string formField(std::string_view body, std::string_view name) {
  // The first field of that name wins. Checking for '=' right after the name keeps "tokens=x" from
  // matching "token", and the size test before it keeps that index in range. Names are compared as
  // sent; only the value is unescaped.
  while (!body.empty()) {
    std::size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return text::queryUnescape(pair.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  // A missing field and an empty one ("token=") both give an empty string.
  return {};
}

// Splits the header at ';' and each part at its first '=', so a value may itself hold '='. From
// "a=1; b=2=3", b gives "2=3". The value is returned as sent, and an absent cookie gives an empty
// string.
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string pair = text::trimSpace(header.substr(0, end));
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos && std::string_view(pair).substr(0, eq) == name)
      return pair.substr(eq + 1);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return {};
}

// Returns two hex digits per byte, so 16 bytes make 32 digits. More than 32 bytes do not fit the
// buffer and throw, as does a failing getrandom: no identifier is ever made from a partly filled
// buffer.
std::string randomHex(std::size_t bytes) {
  unsigned char buf[32];
  if (bytes > sizeof buf) throw std::invalid_argument("randomHex");
  std::size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop goes on from
  // what it already has.
  while (got < bytes) {
    ssize_t n = ::getrandom(buf + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) text::appendHexByte(out, "", buf[i]);
  return out;
}

// A browser's form post comes from the dashboard's own page: a browser
// that says where a request comes from says "same-origin", an older one
// sends this server's Origin. Clients that are not browsers send neither.
bool sameOrigin(const ServerRequest& r) {
  // The first header present decides: when Sec-Fetch-Site is there, Origin is not looked at. An
  // "Origin: null" equals neither form of the host and is refused, which is why replyLogin sets
  // its referrer policy.
  std::string site = r.header("Sec-Fetch-Site");
  if (!site.empty()) return site == "same-origin" || site == "none";
  std::string origin = r.header("Origin");
  if (origin.empty()) return true;
  std::string host = r.header("Host");
  return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

// A browser takes a __Host- cookie only with Secure, and a Secure one over
// plain http only from a loopback host (a port-forward, a tunnel): there
// it is set too, or no browser could log in.
bool secureCookie(const ServerRequest& r, bool https) {
  if (https) return true;
  std::string host = r.header("Host");
  // Drops the port: "[::1]:8080" is cut after the bracket to "[::1]", "localhost:8080" at the last
  // colon to "localhost". A name without a port stays whole.
  std::string name =
      host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.rfind(':'));
  return name == "localhost" || name == "[::1]" || name.starts_with("127.");
}

// Logging out uses the same name, path and attributes with Max-Age=0, because a browser drops a
// cookie only when the replacement matches it.
std::string sessionCookie(std::string_view id, bool secure, bool expire) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(id) +
                  "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
  if (expire) c += "; Max-Age=0";
  return c;
}

}  // namespace

DashboardSessions::DashboardSessions(Clock& clock, std::chrono::seconds lifetime)
    : clock_(clock), lifetime_(lifetime) {}

std::string DashboardSessions::create() {
  std::string id = randomHex(16);
  // The identifier and the time are taken before the lock, so the random source is not waited for
  // under it.
  auto now = clock_.monotonic();
  std::lock_guard lock(mu_);
  if (expires_.size() >= kMaxSessions) {
    // The sweep uses the same boundary as valid(): a session whose end equals now is already over.
    for (auto it = expires_.begin(); it != expires_.end();)
      it = it->second <= now ? expires_.erase(it) : std::next(it);
    if (expires_.size() >= kMaxSessions) expires_.erase(expires_.begin());
  }
  expires_[id] = now + lifetime_;
  return id;
}

// The lifetime counts from create() and is not extended by use. An expired entry is removed when
// it is asked for; one that is never asked for stays until the sweep in create().
bool DashboardSessions::valid(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = expires_.find(id);
  if (it == expires_.end()) return false;
  if (it->second > clock_.monotonic()) return true;
  expires_.erase(it);
  return false;
}

void DashboardSessions::end(std::string_view id) {
  std::lock_guard lock(mu_);
  // An unknown or empty identifier changes nothing, so logging out twice is harmless.
  if (auto it = expires_.find(id); it != expires_.end()) expires_.erase(it);
}

std::size_t DashboardSessions::size() {
  // Includes expired sessions that have not been removed yet.
  std::lock_guard lock(mu_);
  return expires_.size();
}

LoginThrottle::LoginThrottle(Clock& clock, int maxWrong, std::chrono::seconds window)
    : clock_(clock), maxWrong_(maxWrong), window_(window) {}

// The window starts with an address's first wrong token and does not move with later ones. Once it
// has ended the entry is dropped, and the count starts afresh.
std::int64_t LoginThrottle::retryAfter(std::string_view address) {
  auto now = clock_.monotonic();
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return 0;
  auto ends = it->second.start + window_;
  if (now >= ends) {
    byAddress_.erase(it);
    return 0;
  }
  if (it->second.wrong < maxWrong_) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ends - now).count();
  // Rounds up to whole seconds, so a client that waits as told does not come back too early: 1500
  // ms left gives (1500 + 999) / 1000 = 2.
  return (left + 999) / 1000;
}

void LoginThrottle::wrong(std::string_view address) {
  auto now = clock_.monotonic();
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  // A window that has run out is replaced and not counted on, or old mistakes would add to new
  // ones.
  if (it != byAddress_.end() && now >= it->second.start + window_) {
    byAddress_.erase(it);
    it = byAddress_.end();
  }
  if (it == byAddress_.end()) {
    if (byAddress_.size() >= kMaxThrottled) {
      for (auto i = byAddress_.begin(); i != byAddress_.end();)
        i = now >= i->second.start + window_ ? byAddress_.erase(i) : std::next(i);
    }
    it = byAddress_.emplace(std::string(address), Window{now, 0}).first;
  }
  ++it->second.wrong;
}

bool carriesSession(const ServerRequest& r, DashboardSessions& sessions) {
  // A request without the cookie yields an empty identifier, which valid() refuses.
  return sessions.valid(cookieValue(r.header("Cookie"), kSessionCookie));
}

std::string clientAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    auto close = remoteAddr.find(']');
    return std::string(remoteAddr.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(remoteAddr.substr(0, remoteAddr.rfind(':')));
}

void replyLogin(ResponseWriter& w, bool wrong) {
  w.setStatus(401);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Content-Security-Policy", kLoginPolicy);
  w.setHeader("X-Content-Type-Options", "nosniff");
  // Not no-referrer: under it a browser sends "Origin: null" with the form.
  w.setHeader("Referrer-Policy", "same-origin");
  w.setHeader("Cache-Control", "no-store");
  w.write(kLoginPage);
  if (wrong)
    w.write("<p class=\"login-error\" role=\"alert\">That is not the service token.</p>\n");
  w.write("</main>\n</body>\n</html>\n");
}

void installLogin(HttpServer& server, const LoginOptions& opts) {
  server.handle(
      "/login",
      [opts](const ServerRequest& r, ResponseWriter& w) {
        if (r.method != "POST") return replyError(w, 405, "method not allowed");
        if (opts.credentials->open()) return replyError(w, 404, "404 page not found");
        if (!sameOrigin(r)) return replyError(w, 403, "a login is taken only from this dashboard");
        std::string address = clientAddress(r.remoteAddr);
        // Asked before the token is compared: an address that has used up its tries gets 429 even
        // with the right token, so the answer tells it nothing about its guess.
        if (auto wait = opts.throttle->retryAfter(address); wait > 0) {
          w.setHeader("Retry-After", std::to_string(wait));
          return replyError(w, 429, "too many wrong tokens from this address; try again later");
        }
        if (!tokenEquals(opts.credentials->serviceToken(), formField(r.body, "token"))) {
          opts.throttle->wrong(address);
          return replyLogin(w, true);
        }
        // 303 makes the browser fetch the target with GET, so a reload does not post the token
        // again. "./" seen from /login is the dashboard page, below a path prefix too.
        w.setStatus(303);
        w.setHeader("Location", "./");
        w.setHeader("Set-Cookie", sessionCookie(opts.sessions->create(),
                                                secureCookie(r, opts.secureCookie), false));
        w.setHeader("Cache-Control", "no-store");
      },
      HandlerMode::NonBlocking);
  server.handle(
      "/logout",
      [opts](const ServerRequest& r, ResponseWriter& w) {
        if (r.method != "POST") return replyError(w, 405, "method not allowed");
        if (!sameOrigin(r)) return replyError(w, 403, "a logout is taken only from this dashboard");
        // No valid session is needed: an unknown one is ignored, and the browser's cookie is
        // cleared either way.
        opts.sessions->end(cookieValue(r.header("Cookie"), kSessionCookie));
        w.setStatus(303);
        w.setHeader("Location", "./");
        w.setHeader("Set-Cookie", sessionCookie("", secureCookie(r, opts.secureCookie), true));
        w.setHeader("Cache-Control", "no-store");
      },
      HandlerMode::NonBlocking);
}

}  // namespace tolvex::dispatcher
