/*
 * Reads, derives and checks the bearer tokens that callers present. A token read from its source
 * passes checkToken() before use; Credentials holds the service token and derives slot tokens from
 * it on demand, keeping them in a map behind mu_. On a request, bearerToken() extracts what the
 * caller sent, and identify() or the gate compares it through tokenEquals() to find out who is
 * calling. The refuse helpers write the reply themselves and return the verdict, so a gate can
 * return their result directly.
 */
#include "net/service_token.hpp"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>

#include <algorithm>

#include "base/hex_digits.hpp"
#include "base/strings.hpp"

namespace tolvex {
namespace {

// Derived tokens kept per service; the names come from requests, so the
// memory they take is bounded.
constexpr std::size_t kMaxDerived = 4096;

// An empty token passes, since it means that none is set; a failed read passes through with its
// error. Otherwise 15 bytes are refused and 16 accepted.
Result<Secret> checkToken(Result<Secret> token, std::string_view what) {
  if (!token || token->value.empty()) return token;
  if (token->value.size() < kMinServiceTokenBytes)
    return fail(std::string(what) + " (" + token->origin + ") has " +
                std::to_string(token->value.size()) + " bytes; at least " +
                std::to_string(kMinServiceTokenBytes) + " are needed (e.g. openssl rand -hex 32)");
  // Accepts 0x21 to 0x7e; the unsigned parameter keeps bytes from 0x80 up from turning negative,
  // and they are refused too.
  bool printable = std::all_of(token->value.begin(), token->value.end(),
                               [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!printable)
    return fail(std::string(what) + " (" + token->origin +
                ") holds white space or control characters; use printable ASCII "
                "(e.g. openssl rand -hex 32)");
  return token;
}

}  // namespace

Result<Secret> readServiceToken(const std::string& flagValue, const Env& env) {
  return checkToken(readSecret(kServiceTokenSource, flagValue, env), "the service token");
}

Result<Secret> readSlotToken(const std::string& flagValue, const Env& env) {
  return checkToken(readSecret(kSlotTokenSource, flagValue, env), "the slot token");
}

Result<std::string> readSlotCredential(const Env& env) {
  // TRY hands an error to the caller, so a malformed slot token fails here instead of falling back
  // to the service token.
  auto slot = TRY(readSlotToken("", env));
  if (!slot.value.empty()) return slot.value;
  return TRY(readServiceToken("", env)).value;
}

std::string deriveSlotToken(std::string_view serviceToken, std::string_view slot) {
  std::string info = "tolvex slot " + std::string(slot);
  hmac_sha256_ctx ctx;
  std::uint8_t prk[SHA256_DIGEST_SIZE];
  // An empty salt is a key of no bytes, which HMAC pads to the same block
  // as the zeros RFC 5869 puts in its place.
  hmac_sha256_set_key(&ctx, 0, nullptr);
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               serviceToken.size(), reinterpret_cast<const std::uint8_t*>(serviceToken.data()),
               prk);
  std::uint8_t okm[32];
  // The extract step is finished, so the same context is keyed anew with its result for the expand
  // step.
  hmac_sha256_set_key(&ctx, sizeof prk, prk);
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
              info.size(), reinterpret_cast<const std::uint8_t*>(info.data()), sizeof okm, okm);
  std::string out;
  out.reserve(2 * sizeof okm);
  for (std::uint8_t b : okm) text::appendHexByte(out, "", b);
  return out;
}

bool tokenEquals(std::string_view want, std::string_view got) {
  // Every byte of want is looked at whatever got holds, so the time tells
  // nothing about how much of a guess was right.
  volatile unsigned char diff = want.size() == got.size() ? 0 : 1;
  // Missing bytes of got count as zero: a want of "ab" plus a zero byte and a got of "ab" differ
  // in no byte, and the size check already held in diff still makes them unequal.
  for (std::size_t i = 0; i < want.size(); ++i)
    diff = diff | static_cast<unsigned char>(want[i] ^ (i < got.size() ? got[i] : 0));
  return diff == 0;
}

std::string bearerToken(const ServerRequest& r) {
  std::string auth = r.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme and its space take 7 characters, so a value of 7 or fewer holds no token.
  if (auth.size() <= kBearer.size() ||
      !text::equalFold(std::string_view(auth).substr(0, kBearer.size()), kBearer))
    return {};
  return auth.substr(kBearer.size());
}

void addBearer(HeaderList& headers, const std::string& token) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
}

Credentials::Credentials(std::string serviceToken) : service_(std::move(serviceToken)) {}

const std::string& Credentials::derivedLocked(std::string_view slot) const {
  if (auto it = derived_.find(slot); it != derived_.end()) return it->second;
  // The whole map goes at once when full, which ends references returned earlier; callers
  // therefore copy or compare the result while they still hold mu_.
  if (derived_.size() >= kMaxDerived) derived_.clear();
  return derived_.emplace(std::string(slot), deriveSlotToken(service_, slot)).first->second;
}

std::string Credentials::slotToken(std::string_view slot) const {
  if (service_.empty()) return {};
  std::lock_guard lock(mu_);
  return derivedLocked(slot);
}

Caller Credentials::identify(std::string_view bearer, const std::vector<std::string>& slots) const {
  if (service_.empty() || bearer.empty()) return {};
  // service_ is const, so this comparison needs no lock.
  if (tokenEquals(service_, bearer)) return {"service", ""};
  // One lock and no copies: this runs for every request of a slot.
  std::lock_guard lock(mu_);
  for (const auto& slot : slots)
    if (tokenEquals(derivedLocked(slot), bearer)) return {"slot", slot};
  return {};
}

Admission refuseUnauthenticated(ResponseWriter& w) {
  w.setHeader("WWW-Authenticate", "Bearer realm=\"tolvex\"");
  replyError(w, 401, "a valid token is required (Authorization: Bearer <token>)");
  return Admission::kRefused;
}

Admission refuseForbidden(ResponseWriter& w, std::string_view reason) {
  replyError(w, 403, reason);
  return Admission::kRefused;
}

std::function<Admission(ServerRequest&, ResponseWriter&)> tokenGate(
    std::vector<AcceptedToken> accepted, std::vector<std::string> openPaths) {
  // Joined to the caller's list, so /healthz needs no check of its own.
  openPaths.push_back("/healthz");
  return [accepted = std::move(accepted), open = std::move(openPaths)](ServerRequest& r,
                                                                       ResponseWriter& w) {
    // Comes before the path check, so without accepted tokens even /healthz counts as proven.
    if (accepted.empty()) return Admission::kProven;
    if (std::find(open.begin(), open.end(), r.path) != open.end()) return Admission::kUnproven;
    std::string bearer = bearerToken(r);
    for (const auto& a : accepted)
      if (tokenEquals(a.token, bearer)) {
        r.caller = a.caller;
        return Admission::kProven;
      }
    return refuseUnauthenticated(w);
  };
}

std::string openServiceWarning(std::string_view bindHost, int port, const std::string& token) {
  if (!token.empty()) return {};
  // Compares text and resolves nothing: another name for this host still brings the warning.
  if (bindHost == "127.0.0.1" || bindHost == "::1" || bindHost == "localhost" ||
      bindHost.starts_with("127."))
    return {};
  return "warning: no service token is set (" + secretPlaces(kServiceTokenSource) +
         "): anyone who reaches port " + std::to_string(port) + " may act on this service";
}

}  // namespace tolvex
