/*
 * Runs a relay, one listener per slot and a dispatcher as child processes of the built binary,
 * wired together over loopback ports. The constructor picks the ports and the shared environment
 * once, so each service can be told the addresses of the others before they run. Tests push signed
 * events in through webhook() and observe the results through the HTTP endpoints and the
 * listeners' wakeup logs. Whether slots are fixed on the dispatcher's command line or join by
 * themselves hangs on joins_, which has to hold the same value when listeners and dispatcher are
 * started.
 */
#include "fakes/tolvex_loop.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <sstream>

#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex::testing {

using namespace std::chrono_literals;

TolvexLoop::TolvexLoop(std::string dir, std::string forgeUrl, std::vector<std::string> slots)
    : dir_(std::move(dir)),
      forgeUrl_(std::move(forgeUrl)),
      slots_(std::move(slots)),
      relayPort_(freePort()),
      dispatcherPort_(freePort()) {
  // The listener's own port and the dispatcher's --slot address both come from this map. Lookups
  // use at(), so a slot not named here throws instead of getting port 0.
  for (const auto& s : slots_) slotPorts_[s] = freePort();
  // Nothing from the machine's own configuration reaches the services.
  env_ = {"HOME=" + dir_,
          "TOLVEX_CREDENTIALS_PATH=" + dir_ + "/none.json",
          "FORGEJO_TOKEN=",
          "MATRIX_SYNC_TOKEN=",
          "MATRIX_BOT_TOKEN=",
          "TOLVEX_RELAY_SECRET=" + std::string(secret()),
          "TOLVEX_SERVICE_TOKEN=" + std::string(serviceToken())};
}

std::string TolvexLoop::relayUrl() const {
  return "http://127.0.0.1:" + std::to_string(relayPort_);
}

std::string TolvexLoop::dispatcherUrl() const {
  return "http://127.0.0.1:" + std::to_string(dispatcherPort_);
}

std::unique_ptr<ChildProcess> TolvexLoop::start(std::vector<std::string> args,
                                                const std::string& log,
                                                std::vector<std::string> env, int nofile) const {
  args.insert(args.begin(), tolvexBinary());
  // The shell lowers its own descriptor limit and then execs the binary, so the limit is inherited
  // and the process ID stays that of the started child. The binary's path, first in args, becomes
  // $0 and the remaining arguments "$@", which spares them any quoting.
  if (nofile > 0)
    args.insert(args.begin(), {"/bin/sh", "-c",
                               "ulimit -n " + std::to_string(nofile) + " && exec \"$0\" \"$@\""});
  // An empty list means the shared defaults, not an empty environment.
  if (env.empty()) env = env_;
  return std::make_unique<ChildProcess>(args, log, log, env);
}

// Derives the token with HKDF-SHA256 from the service token, without a salt and with the slot name
// in the info text. The result is therefore the same on each call for a slot and differs between
// slots. It is 64 hex digits long, or empty when a step in OpenSSL fails.
std::string TolvexLoop::slotToken(const std::string& slot) {
  const std::string key = serviceToken(), info = "tolvex slot " + slot;
  unsigned char out[32];
  std::size_t len = sizeof out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first failing call; the context is freed either way, as
  // EVP_PKEY_CTX_free() accepts null.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out, &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

std::unique_ptr<ChildProcess> TolvexLoop::startRelay(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"relay",     "run",    "--bind",
                                   "127.0.0.1", "--port", std::to_string(relayPort_),
                                   "--state",   relayDb()};
  args.insert(args.end(), extra.begin(), extra.end());
  return start(args, relayLog());
}

// Returns the complete command line with the binary in front, so it can also be run without
// startListener(). The same port goes into --port and --url, which keeps the listener's advertised
// address in step with the one it is given to serve.
std::vector<std::string> TolvexLoop::listenerArgv(const std::string& slot,
                                                  const std::string& onDispatch) const {
  const std::string port = std::to_string(slotPorts_.at(slot));
  std::vector<std::string> args = {
      tolvexBinary(), "agent",  "wakeup", "--all", "--relay",
      relayUrl(),     "--repo", "o/r",    "--url", "http://127.0.0.1:" + port + "/wakeup",
      "--port",       port,     "--slot", slot,    "--log-file",
      wakeupLog(slot)};
  if (!onDispatch.empty()) {
    args.push_back("--on-dispatch");
    args.push_back(onDispatch);
  }
  if (joins_) {
    args.push_back("--join");
    args.push_back("--dispatcher-url");
    args.push_back(dispatcherUrl());
  }
  return args;
}

std::vector<std::string> TolvexLoop::listenerEnv(const std::string& slot) const {
  // A slot holds its own token, never the service token.
  std::vector<std::string> env;
  // The prefix includes "=", so only the variable of exactly that name is dropped. The list stays
  // non-empty, which matters because start() would otherwise fall back to env_ and hand over the
  // service token.
  for (const auto& e : env_)
    if (!e.starts_with("TOLVEX_SERVICE_TOKEN=")) env.push_back(e);
  env.push_back("TOLVEX_SLOT_TOKEN=" + slotToken(slot));
  return env;
}

std::unique_ptr<ChildProcess> TolvexLoop::startListener(const std::string& slot,
                                                        const std::string& onDispatch,
                                                        int nofile) const {
  auto args = listenerArgv(slot, onDispatch);
  // start() puts the binary in front again, so the copy from listenerArgv() has to go.
  args.erase(args.begin());
  return start(args, listenerLog(slot), listenerEnv(slot), nofile);
}

std::unique_ptr<ChildProcess> TolvexLoop::startDispatcher(
    const std::vector<std::string>& extra, const std::vector<std::string>& env) const {
  std::vector<std::string> args = {"dispatcher",      "run",
                                   "--repo",          "o/r",
                                   "--relay",         relayUrl(),
                                   "--port",          std::to_string(dispatcherPort_),
                                   "--url",           dispatcherUrl(),
                                   "--forgejo-url",   forgeUrl_,
                                   "--forgejo-token", "t",
                                   "--state-file",    stateFile()};
  if (joins_) args.push_back("--accept-joins");
  for (const auto& s : slots_) {
    // With joins the dispatcher gets no slot addresses at all; the listeners are given its URL and
    // --join instead.
    if (joins_) break;
    args.push_back("--slot");
    args.push_back(s + "=http://127.0.0.1:" + std::to_string(slotPorts_.at(s)));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // The defaults are copied in first because start() uses env_ only when it is passed an empty
  // list.
  std::vector<std::string> all = env_;
  all.insert(all.end(), env.begin(), env.end());
  return start(args, dispatcherLog(), all);
}

bool TolvexLoop::healthy(const std::string& baseUrl) const {
  // A refused connection or a time-out counts as not healthy rather than as an error, so tests can
  // poll this while a service is still starting.
  auto r = realHttpClient().send({.url = baseUrl + "/healthz", .timeout = 2s});
  return r && r->status == 200;
}

bool TolvexLoop::relayUp() const { return healthy(relayUrl()); }

bool TolvexLoop::listenerUp(const std::string& slot) const {
  return healthy("http://127.0.0.1:" + std::to_string(slotPorts_.at(slot)));
}

bool TolvexLoop::dispatcherUp() const { return healthy(dispatcherUrl()); }

namespace {

// The forge's signature, computed here rather than by the relay's own code.
std::string hmacSha256Hex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 fills 32 bytes of the buffer, which gives 64 hex digits.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace

int TolvexLoop::webhook(const std::string& event, const nlohmann::json& payload,
                        const std::string& deliveryId, std::chrono::milliseconds timeout) const {
  // Serialized once, because the signature covers the exact bytes sent.
  std::string body = payload.dump();
  auto r =
      realHttpClient().send({.method = "POST",
                             .url = relayUrl() + "/hooks/forgejo",
                             .headers = {{"Content-Type", "application/json"},
                                         {"X-Forgejo-Event", event},
                                         {"X-Forgejo-Delivery", deliveryId},
                                         {"X-Forgejo-Signature", hmacSha256Hex(secret(), body)}},
                             .body = body,
                             .timeout = timeout});
  // -1 stands for no HTTP response at all, which keeps it apart from any status the relay answers.
  return r ? r->status : -1;
}

nlohmann::json TolvexLoop::commentPayload(std::int64_t issue, const std::string& title,
                                          std::int64_t commentId, const std::string& user,
                                          const std::string& body) {
  // The repository matches the "o/r" that listeners and dispatcher are started with.
  return {{"action", "created"},
          {"issue", {{"number", issue}, {"title", title}}},
          {"comment", {{"id", commentId}, {"body", body}, {"user", {{"login", user}}}}},
          {"repository", {{"full_name", "o/r"}}}};
}

namespace {

nlohmann::json getJson(const std::string& url) {
  auto r =
      realHttpClient().send({.url = url, .headers = {TolvexLoop::authorization()}, .timeout = 5s});
  // A failed request or another status gives a JSON null, whereas a 200 with an unparsable body
  // gives a discarded value; neither throws.
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

}  // namespace

nlohmann::json TolvexLoop::dispatcherSlots() const { return getJson(dispatcherUrl() + "/slots"); }

nlohmann::json TolvexLoop::dispatcherQueue() const { return getJson(dispatcherUrl() + "/queue"); }

std::string TolvexLoop::metrics(const std::string& baseUrl) const {
  auto r = realHttpClient().send(
      {.url = baseUrl + "/metrics", .headers = {authorization()}, .timeout = 5s});
  return r && r->status == 200 ? r->body : "";
}

// Returns the value of the first line that starts with sample and a space. The space keeps "jobs"
// from matching "jobs_done 5", while "jobs 3" yields 3. Labels are part of the sample and must be
// written as they appear in the text. A missing sample reads as 0, just like one that is present
// with that value.
double TolvexLoop::metric(const std::string& text, const std::string& sample) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(sample + " ")) return std::stod(line.substr(sample.size() + 1));
  return 0;
}

std::vector<nlohmann::json> TolvexLoop::wakeups(const std::string& slot,
                                                const std::string& event) const {
  std::vector<nlohmann::json> out;
  std::istringstream in(slurp(wakeupLog(slot)));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("WAKEUP ")) continue;
    auto j = nlohmann::json::parse(line.substr(7), nullptr, false);
    // The log may be read while a listener is still writing, so a half-written line, which parses
    // to a discarded value, is skipped. The object check must come first, as value() throws on
    // anything else.
    if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

// Collects one "slot: json" entry per matching wakeup over all slots, so a comment delivered twice
// shows up as two entries and the text tells which slots got it. Wakeups without a comment_id
// count as 0, so pass a real, non-zero ID.
std::vector<std::string> TolvexLoop::dispatchesOf(std::int64_t commentId) const {
  std::vector<std::string> out;
  for (const auto& s : slots_)
    for (const auto& j : wakeups(s))
      if (j.value("comment_id", std::int64_t{0}) == commentId) out.push_back(s + ": " + j.dump());
  return out;
}

}  // namespace tolvex::testing
