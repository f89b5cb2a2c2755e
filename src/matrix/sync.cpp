#include "matrix/sync.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"

namespace tolvex::matrix {
namespace {

constexpr const char* kSyncPath = "/_matrix/client/v3/sync";
constexpr const char* kJoinPath = "/_matrix/client/v3/join/";
constexpr const char* kWhoamiPath = "/_matrix/client/v3/account/whoami";

Error mismatch(const nlohmann::json& v, const std::string& field, const char* want) {
  return unmarshalTypeError(v, field, want);
}

// Null counts as absent, as it does for every member the loop reads.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readString(const nlohmann::json& obj, const char* key, std::string* out) {
  const auto* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(mismatch(*v, key, "string"));
  *out = v->get<std::string>();
  return {};
}

// The sender of the invitation in an invited room's stripped state; "" when
// the homeserver does not say. Read leniently: it only narrows which
// invitations an allow-list accepts.
std::string inviterOf(const nlohmann::json& room) {
  if (!room.is_object()) return "";
  auto state = room.find("invite_state");
  if (state == room.end() || !state->is_object()) return "";
  auto events = state->find("events");
  if (events == state->end() || !events->is_array()) return "";
  for (const auto& ev : *events) {
    if (!ev.is_object() || ev.value("type", nlohmann::json()) != "m.room.member") continue;
    auto content = ev.find("content");
    if (content == ev.end() || !content->is_object()) continue;
    if (content->value("membership", nlohmann::json()) != "invite") continue;
    auto sender = ev.find("sender");
    if (sender != ev.end() && sender->is_string()) return sender->get<std::string>();
  }
  return "";
}

Status decodeSync(const nlohmann::json& doc, MatrixSyncResponse* r) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return std::unexpected(mismatch(doc, "sync response", "object"));
  TRY(readString(doc, "next_batch", &r->nextBatch));
  const auto* rooms = member(doc, "rooms");
  if (!rooms) return {};
  if (!rooms->is_object()) return std::unexpected(mismatch(*rooms, "rooms", "object"));
  if (const auto* join = member(*rooms, "join")) {
    if (!join->is_object()) return std::unexpected(mismatch(*join, "rooms.join", "object"));
    for (const auto& [roomId, room] : join->items()) {
      auto& events = r->join[roomId];
      if (room.is_null()) continue;
      if (!room.is_object()) return std::unexpected(mismatch(room, "rooms.join", "object"));
      const auto* timeline = member(room, "timeline");
      if (!timeline) continue;
      if (!timeline->is_object()) return std::unexpected(mismatch(*timeline, "timeline", "object"));
      const auto* list = member(*timeline, "events");
      if (!list) continue;
      if (!list->is_array()) return std::unexpected(mismatch(*list, "timeline.events", "array"));
      for (const auto& ev : *list) {
        MatrixRoomEvent e;
        if (!ev.is_null()) {
          if (!ev.is_object()) return std::unexpected(mismatch(ev, "timeline.events", "object"));
          TRY(readString(ev, "type", &e.type));
          TRY(readString(ev, "sender", &e.sender));
          if (auto it = ev.find("content"); it != ev.end()) e.content = it->dump();
        }
        events.push_back(std::move(e));
      }
    }
  }
  if (const auto* invite = member(*rooms, "invite")) {
    if (!invite->is_object()) return std::unexpected(mismatch(*invite, "rooms.invite", "object"));
    for (const auto& [roomId, room] : invite->items()) {
      r->invite.push_back(roomId);
      if (auto inviter = inviterOf(room); !inviter.empty()) r->inviters[roomId] = inviter;
    }
  }
  return {};
}

}  // namespace

Result<MatrixSyncResponse> parseSyncResponse(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc) return failWrap("parsing sync response", doc.error());
  MatrixSyncResponse r;
  if (auto s = decodeSync(*doc, &r); !s) return failWrap("parsing sync response", s.error());
  return r;
}

MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token, HttpClient& http,
                                   std::chrono::milliseconds timeout)
    : homeserver_(std::move(homeserver)),
      token_(std::move(token)),
      http_(http),
      timeout_(timeout) {}

Result<std::string> MatrixSyncClient::do_(const std::string& method, const std::string& path,
                                          const std::map<std::string, std::string>& query,
                                          const std::optional<std::string>& body) {
  HttpRequest req;
  req.method = method;
  req.url = homeserver_ + path;
  if (!query.empty()) req.url += "?" + text::formEncode({query.begin(), query.end()});
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.timeout = timeout_;
  auto resp = TRY(http_.send(req));
  if (resp.status >= 300) {
    return fail(Error("Matrix " + method + " " + path + ": HTTP " + std::to_string(resp.status) +
                      ": " + text::trimSpace(resp.body))
                    .setHttpStatus(resp.status));
  }
  return std::move(resp.body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since) {
  std::map<std::string, std::string> query{{"timeout", "8000"}};
  if (!since.empty()) query["since"] = since;
  auto body = TRY(do_("GET", kSyncPath, query));
  return parseSyncResponse(body);
}

Status MatrixSyncClient::joinRoom(const std::string& roomId) {
  auto body = TRY(do_("POST", kJoinPath + text::pathEscape(roomId), {}, std::string("{}")));
  return {};
}

Result<std::string> MatrixSyncClient::whoami() {
  auto body = TRY(do_("GET", kWhoamiPath));
  auto doc = TRY(parseJson(body));
  std::string userId;
  if (doc.is_object()) {
    TRY(readString(doc, "user_id", &userId));
  } else if (!doc.is_null()) {
    return fail(mismatch(doc, "whoami response", "object"));
  }
  return userId;
}

MatrixSyncer::MatrixSyncer(MatrixSyncClient client, std::string mxid, bool watchAll,
                           MessageFn onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      logf_([](const std::string&) {}) {}

void MatrixSyncer::addRoom(const std::string& roomId) {
  if (roomId.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.insert(roomId);
}

bool MatrixSyncer::shouldProcess(const std::string& roomId) const {
  if (watchAll_) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(roomId);
}

bool MatrixSyncer::senderAllowed(const std::string& userId) const {
  return allowedSenders_.empty() || allowedSenders_.contains(userId);
}

void MatrixSyncer::acceptInvites(const MatrixSyncResponse& r, const char* what) {
  for (const auto& roomId : r.invite) {
    if (!allowedSenders_.empty()) {
      auto it = r.inviters.find(roomId);
      std::string inviter = it == r.inviters.end() ? "" : it->second;
      if (!allowedSenders_.contains(inviter)) {
        logf_("matrix sync: declining invite to " + roomId + " from unlisted sender " +
              (inviter.empty() ? "(unknown)" : inviter));
        continue;
      }
    }
    logf_(std::string("matrix sync: ") + what + " " + roomId);
    if (auto s = client_.joinRoom(roomId); !s) {
      logf_("matrix sync: join " + roomId + " failed: " + s.error().message());
      continue;
    }
    addRoom(roomId);
  }
}

Status MatrixSyncer::run(std::stop_token stop) {
  if (mxid_.empty()) {
    auto id = client_.whoami();
    if (!id) return failWrap("whoami", id.error());
    mxid_ = *id;
  }
  logf_("matrix sync: running as " + mxid_);

  auto initial = client_.sync("");
  if (!initial) return failWrap("initial sync", initial.error());
  std::string since = initial->nextBatch;
  if (!watchAll_) {
    for (const auto& [roomId, events] : initial->join) addRoom(roomId);
  }
  acceptInvites(*initial, "accepting pending invite to");
  logf_("matrix sync: initial sync complete, entering loop");

  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    auto r = client_.sync(since);
    if (!r) {
      logf_("matrix sync: sync error: " + r.error().message() + " — retrying in 5s");
      std::unique_lock lock(waitMu);
      if (waitCv.wait_for(lock, stop, retryDelay_, [] { return false; }) || stop.stop_requested()) {
        return {};
      }
      continue;
    }
    since = r->nextBatch;
    acceptInvites(*r, "accepting invite to");
    for (const auto& [roomId, events] : r->join) {
      if (!shouldProcess(roomId)) continue;
      for (const auto& ev : events) {
        if (ev.type != "m.room.message") continue;
        if (ev.sender == mxid_) continue;
        if (!senderAllowed(ev.sender)) {
          logf_("matrix sync: dropping message from unlisted sender " + ev.sender);
          continue;
        }
        auto content = nlohmann::json::parse(ev.content, nullptr, false);
        if (content.is_discarded() || !content.is_object()) continue;
        std::string msgtype, body;
        if (!readString(content, "msgtype", &msgtype) || !readString(content, "body", &body))
          continue;
        if (msgtype != "m.text" || body.empty()) continue;
        onMessage_(roomId, ev.sender, body);
      }
    }
  }
  return {};
}

SyncLoop makeSyncLoop(SyncSettings s, HttpClient& http, MatrixSyncer::MessageFn onMessage,
                      MatrixSyncer::LogFn log, const std::string& exitPrefix) {
  while (!s.homeserver.empty() && s.homeserver.back() == '/') s.homeserver.pop_back();
  auto syncer = std::make_shared<MatrixSyncer>(MatrixSyncClient(s.homeserver, s.token, http, s.timeout),
                                               s.mxid, s.watchAll, std::move(onMessage));
  // Senders, rooms and homeserver errors are outside text.
  syncer->setLog([log](const std::string& line) {
    if (log) log(text::escapeControls(line));
  });
  syncer->setAllowedSenders({s.allowedSenders.begin(), s.allowedSenders.end()});
  syncer->setRetryDelay(s.retryDelay);
  // The loop owns what it touches: a sync still inside a request at stop is
  // left to end on its own.
  auto body = [syncer, log = std::move(log), exitPrefix](std::stop_token stop) {
    if (auto st = syncer->run(stop); !st && log)
      log(exitPrefix + "matrix sync exited: " + st.error().message());
  };
  return {syncer, std::move(body)};
}

}  // namespace tolvex::matrix
