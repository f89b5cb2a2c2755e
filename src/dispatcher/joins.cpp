// Slots that join and leave the table by themselves: /slots/join,
// /slots/leave, the expiry of joined slots that stopped refreshing, and
// their metrics.

#include <nlohmann/json.hpp>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/prometheus.hpp"
#include "base/quote.hpp"
#include "base/url_escape.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/config_check.hpp"
#include "net/http_server.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

// A join names a slot and a URL; anything longer is not one.
constexpr std::size_t kMaxJoinBytes = 4096;
constexpr std::size_t kMaxSlotName = 63;

struct JoinBody {
  std::string slot;
  std::string url;
};

Result<JoinBody> decodeJoinBody(const std::string& body) {
  auto doc = TRY(parseFirstJson(body));
  JsonFields f(doc, "slotJoin");
  JoinBody j{f.str("slot"), f.str("url")};
  TRY(f.status());
  return j;
}

// The slot's base URL as it will be used: "/healthz" and "/wakeup" are
// appended to it, so it holds no query or fragment and ends in no "/".
Result<std::string> joinUrl(const std::string& url) {
  TRY(checkHttpUrl("url", url));
  if (url.find_first_of("?#") != std::string::npos)
    return fail("url: " + text::quote(maskUrl(url)) + " has a query or fragment");
  return text::trimBaseUrl(url);
}

// The request's slot and, for a join, its URL; answers 400 (or 403, 413)
// and returns nullopt when there is none to act on.
std::optional<JoinBody> readJoinBody(const ServerRequest& r, ResponseWriter& w, bool accepting,
                                     bool withUrl) {
  if (r.method != "POST") {
    replyError(w, 405, "method not allowed");
    return std::nullopt;
  }
  if (!accepting) {
    replyError(w, 403, "joins are not accepted");
    return std::nullopt;
  }
  if (r.body.size() > kMaxJoinBytes) {
    replyError(w, 413, "request body too large");
    return std::nullopt;
  }
  auto body = decodeJoinBody(r.body);
  if (!body) {
    replyError(w, 400, "invalid JSON: " + body.error().message());
    return std::nullopt;
  }
  if (auto st = checkSlotName(body->slot); !st) {
    replyError(w, 400, st.error().message());
    return std::nullopt;
  }
  if (withUrl) {
    auto url = joinUrl(body->url);
    if (!url) {
      replyError(w, 400, url.error().message());
      return std::nullopt;
    }
    body->url = *url;
  }
  return *body;
}

}  // namespace

Status checkSlotName(std::string_view name) {
  if (name.empty()) return fail("slot is required");
  if (name.size() > kMaxSlotName)
    return fail("slot name is longer than " + std::to_string(kMaxSlotName) + " characters");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok)
      return fail("slot name " + text::quote(name) +
                  " may hold only letters, digits, '-', '_' and '.'");
  }
  return {};
}

bool Dispatcher::removable(const slotState& s) {
  return s.status == kStatusFree && !s.claimed && s.pending.empty() && s.sending.empty();
}

bool Dispatcher::joinAllowed(const ServerRequest& r, const std::string& slot, ResponseWriter& w) {
  const Credentials* creds = options_.credentials;
  if (!creds || creds->open() || r.caller.is("service")) return true;
  const std::string bearer = bearerToken(r);
  if (bearer.empty()) {
    refuseUnauthenticated(w);
    return false;
  }
  if (creds->identify(bearer).is("service")) return true;  // no gate in front
  // Derived here, not through the credentials' cache of the table's slots:
  // a wrong bearer naming made-up slots costs one derivation and churns
  // nothing.
  if (tokenEquals(deriveSlotToken(creds->serviceToken(), slot), bearer)) return true;
  if (creds->identify(bearer, slotNames()).is("slot")) {
    refuseForbidden(w, "the token is not the token of slot " + text::quote(slot));
  } else {
    refuseUnauthenticated(w);
  }
  return false;
}

Status Dispatcher::restoreJoined(const std::string& name, const persistedSlot& p, std::string token,
                                 std::chrono::system_clock::time_point now) {
  TRY(checkSlotName(name));
  std::string url = TRY(joinUrl(p.url));
  slotState s;
  s.config = {name, url, std::move(token), ""};
  s.joined = true;
  // The dispatcher was away: its slots could not refresh meanwhile.
  s.lastRefresh = now;
  if (auto c = slotCommenter(s.config)) slotCommenters_[name] = std::move(c);
  slots_[name] = std::move(s);
  logf("dispatcher: load: restored joined slot " + name + " url=" + maskUrl(url));
  return {};
}

void Dispatcher::HandleJoin(const ServerRequest& r, ResponseWriter& w) {
  auto body = readJoinBody(r, w, options_.acceptJoins, true);
  if (!body || !joinAllowed(r, body->slot, w)) return;
  const std::string& name = body->slot;
  bool known;
  {
    std::lock_guard lock(mu_);
    known = slots_.contains(name);
  }
  // Read outside the lock: the hook may read a file.
  std::string token =
      known || !options_.joinedSlotToken ? std::string() : options_.joinedSlotToken(name);
  enum class Outcome { kRefreshed, kAdded, kMoved } outcome = Outcome::kRefreshed;
  std::string oldUrl;
  bool joined = true;
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(mu_);
    const auto now = options_.clock->now();
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      slotState s;
      s.config = {name, body->url, token, ""};
      s.joined = true;
      s.lastRefresh = now;
      if (auto c = slotCommenter(s.config)) slotCommenters_[name] = std::move(c);
      it = slots_.emplace(name, std::move(s)).first;
      ++counts_.slotsJoined;
      outcome = Outcome::kAdded;
    } else {
      slotState& s = it->second;
      // The token proved the name: the slot is where it says it is now.
      if (s.config.url != body->url) {
        oldUrl = s.config.url;
        s.config.url = body->url;
        outcome = Outcome::kMoved;
      }
      s.lastRefresh = now;
      joined = s.joined;
    }
    reply["slot"] = name;
    reply["url"] = it->second.config.url;
    reply["status"] = it->second.status;
    reply["joined"] = joined;
  }
  const std::string kind = joined ? "joined slot " : "static slot ";
  switch (outcome) {
    case Outcome::kAdded:
      logf("dispatcher: slot " + name + " joined url=" + maskUrl(body->url));
      break;
    case Outcome::kMoved:
      logf("dispatcher: " + kind + name + " moved from url=" + maskUrl(oldUrl) +
           " to url=" + maskUrl(body->url));
      break;
    case Outcome::kRefreshed:
      break;
  }
  // A refresh changes nothing that must survive a restart.
  if (outcome != Outcome::kRefreshed) save();
  replyJson(w, 200, toJson(reply) + "\n");
  if (outcome == Outcome::kAdded) startDrain();
}

void Dispatcher::HandleLeave(const ServerRequest& r, ResponseWriter& w) {
  auto body = readJoinBody(r, w, options_.acceptJoins, false);
  if (!body || !joinAllowed(r, body->slot, w)) return;
  const std::string& name = body->slot;
  {
    // No hand-off holds the slot meanwhile.
    std::lock_guard decide(decideMu_);
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return replyError(w, 404, "unknown slot");
    const slotState& s = it->second;
    if (!s.joined)
      return replyError(w, 409, "slot " + name + " was given with --slot and stays in the table");
    // Its work is not dropped: the slot stays until it is free and expires,
    // or is lost and its request handed on.
    if (!removable(s))
      return replyError(w, 409,
                        "slot " + name + " is busy" +
                            (s.assignedIssue != 0 ? " with issue " + s.assignedRepo + "#" +
                                                        std::to_string(s.assignedIssue)
                                                  : std::string()) +
                            "; it stays until it is free and expires, or is lost");
    slots_.erase(it);
    slotCommenters_.erase(name);
    ++counts_.slotsLeft;
  }
  save();
  logf("dispatcher: slot " + name + " left");
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["slot"] = name;
  reply["left"] = true;
  replyJson(w, 200, toJson(reply) + "\n");
}

void Dispatcher::expireJoined() {
  if (!options_.acceptJoins) return;
  const auto now = options_.clock->now();
  auto expired = [&](const slotState& s) {
    return s.joined && now - s.lastRefresh >= options_.slotExpire;
  };
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_)
      if (expired(s)) names.push_back(name);
  }
  if (names.empty()) return;
  for (const auto& name : names) {
    loseSlot(name, [&](const slotState& s) -> std::optional<std::string> {
      if (!expired(s)) return std::nullopt;
      return "it has not refreshed its join for " + text::formatDuration(now - s.lastRefresh);
    });
  }
  std::vector<std::string> removed;
  {
    std::lock_guard decide(decideMu_);
    std::lock_guard lock(mu_);
    for (const auto& name : names) {
      auto it = slots_.find(name);
      // A slot still being handed a request goes at the next pass.
      if (it == slots_.end() || !expired(it->second) || !removable(it->second)) continue;
      removed.push_back(name + " (last refresh " + text::formatRFC3339(it->second.lastRefresh) +
                        ")");
      slots_.erase(it);
      slotCommenters_.erase(name);
      ++counts_.slotsExpired;
    }
  }
  if (removed.empty()) return;
  for (const auto& line : removed)
    logf("dispatcher: joined slot " + line + " expired: it left the table");
  save();
}

void Dispatcher::installJoins(HttpServer& server) {
  server.handle("/slots/join",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleJoin(r, w); });
  server.handle("/slots/leave",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleLeave(r, w); });
  server.addMetrics([this] {
    namespace p = prometheus;
    std::size_t joined = 0;
    DispatcherCounts c;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, s] : slots_)
        if (s.joined) ++joined;
      c = counts_;
    }
    return p::gauge("tolvex_dispatcher_slots_joined",
                    "Slots in the table that joined by themselves.", static_cast<double>(joined)) +
           p::counter("tolvex_dispatcher_slot_joins_total", "Joins that added a slot to the table.",
                      static_cast<double>(c.slotsJoined)) +
           p::counter("tolvex_dispatcher_slot_leaves_total", "Joined slots that left the table.",
                      static_cast<double>(c.slotsLeft)) +
           p::counter("tolvex_dispatcher_slot_expiries_total",
                      "Joined slots removed because they stopped refreshing their join.",
                      static_cast<double>(c.slotsExpired));
  });
}

}  // namespace tolvex::dispatcher
