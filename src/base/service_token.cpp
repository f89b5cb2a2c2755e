/*
 * Guards a service with a shared token and attaches that token to outgoing requests.
 * readServiceToken() vets the configured value; tokenGate() wraps a token in a callback that hands
 * each guarded request to carriesToken(), which compares through tokenEquals(). The bearer header
 * carries the token as it is and the cookie carries it in hex, so tokenCookie() and carriesToken()
 * must keep the same encoding. With an empty token the gate admits every request and addBearer()
 * adds nothing.
 */
#include "base/service_token.hpp"

#include <algorithm>

#include "base/hex_digits.hpp"
#include "base/http_server.hpp"
#include "base/strings.hpp"

namespace tolvex {

Result<Secret> readServiceToken(const std::string& flagValue, const Env& env) {
  auto token = TRY(readSecret(kServiceTokenSource, flagValue, env));
  // An unset token is no error and skips the checks below.
  if (token.value.empty()) return token;
  if (token.value.size() < kMinServiceTokenBytes)
    return fail("the service token (" + token.origin + ") has " +
                std::to_string(token.value.size()) + " bytes; at least " +
                std::to_string(kMinServiceTokenBytes) + " are needed (e.g. openssl rand -hex 32)");
  // Accepts 0x21 to 0x7e, so non-ASCII bytes are refused as well.
  bool printable = std::all_of(token.value.begin(), token.value.end(),
                               [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!printable)
    return fail("the service token (" + token.origin +
                ") holds white space or control characters; use printable ASCII "
                "(e.g. openssl rand -hex 32)");
  return token;
}

bool tokenEquals(std::string_view want, std::string_view got) {
  // Every byte of want is looked at whatever got holds, so the time tells
  // nothing about how much of a guess was right.
  volatile unsigned char diff = want.size() == got.size() ? 0 : 1;
  // Bytes that got lacks are read as 0, and bytes past want's end are not compared. A longer got
  // therefore fails only through the size test that seeds diff: "ab" against "ab\0" starts at 1.
  for (std::size_t i = 0; i < want.size(); ++i)
    diff = diff | static_cast<unsigned char>(want[i] ^ (i < got.size() ? got[i] : 0));
  return diff == 0;
}

namespace {

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) text::appendHexByte(out, "", c);
  return out;
}

// Returns the value of the first pair whose name matches exactly, case included. A missing cookie
// and one with an empty value both give "".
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

}  // namespace

// A bearer header settles the answer: with a wrong token in it, the cookie is not tried. Another
// scheme falls through to the cookie.
bool carriesToken(const ServerRequest& r, std::string_view token, std::string_view cookie) {
  std::string auth = r.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() > kBearer.size() &&
      text::equalFold(std::string_view(auth).substr(0, kBearer.size()), kBearer))
    return tokenEquals(token, std::string_view(auth).substr(kBearer.size()));
  if (cookie.empty()) return false;
  std::string cookies = r.header("Cookie");
  std::string value = cookieValue(cookies, cookie);
  return !value.empty() && tokenEquals(hexOf(token), value);
}

std::string tokenCookie(std::string_view name, std::string_view token) {
  return std::string(name) + "=" + hexOf(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

void addBearer(HeaderList& headers, const std::string& token) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
}

std::function<bool(const ServerRequest&, ResponseWriter&)> tokenGate(
    std::string token, std::vector<std::string> openPaths, std::string cookie) {
  openPaths.push_back("/healthz");
  return [token = std::move(token), open = std::move(openPaths), cookie = std::move(cookie)](
             const ServerRequest& r, ResponseWriter& w) {
    // Paths are compared whole, so opening /open does not open /open/x.
    if (token.empty() || std::find(open.begin(), open.end(), r.path) != open.end()) return true;
    if (carriesToken(r, token, cookie)) return true;
    w.setHeader("WWW-Authenticate", "Bearer realm=\"tolvex\"");
    replyError(w, 401, "a service token is required (Authorization: Bearer <token>)");
    return false;
  };
}

std::string openServiceWarning(std::string_view bindHost, int port, const std::string& token) {
  if (!token.empty()) return {};
  if (bindHost == "127.0.0.1" || bindHost == "::1" || bindHost == "localhost" ||
      bindHost.starts_with("127."))
    return {};
  return "warning: no service token is set (" + secretPlaces(kServiceTokenSource) +
         "): anyone who reaches port " + std::to_string(port) + " may act on this service";
}

}  // namespace tolvex
