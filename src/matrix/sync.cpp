/*
 * Follows a Matrix account's rooms through repeated sync requests and hands text messages to a
 * callback. MatrixSyncClient makes the HTTP calls and parseSyncResponse turns the body into rooms,
 * events and invitations, which MatrixSyncer::run then filters. The batch token from each response
 * goes into the next request, so the sequence continues where the last one ended. The set of
 * watched rooms is shared state behind a mutex, and makeSyncLoop ties client, syncer and logging
 * into one callable that takes a stop token.
 */
#include "matrix/sync.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "net/http_client.hpp"

namespace tolvex::matrix {
namespace {

// These paths are appended directly to the homeserver address, which therefore must not end in
// '/'; makeSyncLoop trims it. The join path ends in '/' because the escaped room id follows it.
constexpr const char* kSyncPath = "/_matrix/client/v3/sync";
constexpr const char* kJoinPath = "/_matrix/client/v3/join/";
constexpr const char* kWhoamiPath = "/_matrix/client/v3/account/whoami";

// The sender of the invitation in an invited room's stripped state; "" when
// the homeserver does not say. Read leniently: it only narrows which
// invitations an allow-list accepts.
std::string inviterOf(const nlohmann::json& room) {
  const auto* state = JsonFields::lenient(room).object("invite_state");
  const auto* events = state ? JsonFields::lenient(*state).array("events") : nullptr;
  if (!events) return "";
  // An event must be a membership event and carry "invite" to count, since the stripped state also
  // describes other members and the room itself. An event without a sender is passed over and the
  // search goes on.
  for (const auto& ev : *events) {
    auto e = JsonFields::lenient(ev);
    if (e.str("type") != "m.room.member" || e.strAt({"content", "membership"}) != "invite")
      continue;
    if (auto sender = e.str("sender"); !sender.empty()) return sender;
  }
  return "";
}

Result<MatrixRoomEvent> decodeTimelineEvent(const nlohmann::json& ev) {
  JsonFields f(ev, "syncEvent");
  MatrixRoomEvent e;
  e.type = f.str("type");
  e.sender = f.str("sender");
  TRY(f.status());
  // Content is kept as JSON text and parsed again in MatrixSyncer::run, only for events that pass
  // the type and sender filters. A null content becomes the text "null", which is dropped there
  // for not being an object.
  if (auto it = ev.find("content"); ev.is_object() && it != ev.end()) e.content = it->dump();
  return e;
}

// Null counts as absent, as it does for every member the loop reads.
Status decodeSync(const nlohmann::json& doc, MatrixSyncResponse* r) {
  JsonFields f(doc, "syncResponse");
  r->nextBatch = f.str("next_batch");
  const auto* rooms = f.object("rooms");
  TRY(f.status());
  // A response without rooms is a normal quiet poll; next_batch has already been stored by then.
  if (!rooms) return {};
  JsonFields rf(*rooms, "syncRooms");
  if (const auto* join = rf.object("join")) {
    for (const auto& [roomId, room] : join->items()) {
      // The entry is created before the timeline is looked at, so a joined room without one still
      // appears in the map. MatrixSyncer::run needs that, because it takes its watched rooms from
      // the keys of the first response.
      auto& events = r->join[roomId];
      JsonFields roomFields(room, "joinedRoom");
      const auto* timeline = roomFields.object("timeline");
      TRY(roomFields.status());
      if (!timeline) continue;
      JsonFields tf(*timeline, "timeline");
      events = tf.list<MatrixRoomEvent>("events", "syncEvent", &decodeTimelineEvent);
      TRY(tf.status());
    }
  }
  const auto* invite = rf.object("invite");
  // One check covers the reads of both "join" and "invite", since rf gathers the errors of the
  // two.
  TRY(rf.status());
  if (invite) {
    for (const auto& [roomId, room] : invite->items()) {
      r->invite.push_back(roomId);
      if (auto inviter = inviterOf(room); !inviter.empty()) r->inviters[roomId] = inviter;
    }
  }
  return {};
}

}  // namespace

// One badly shaped joined room fails the whole response, so callers never see a half-filled
// result.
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
  // Redirects count as failures too, as everything from 300 up does. The status is attached to the
  // error as a number so that callers need not read it out of the message.
  if (resp.status >= 300) {
    return fail(Error("Matrix " + method + " " + path + ": HTTP " + std::to_string(resp.status) +
                      ": " + text::trimSpace(resp.body))
                    .setHttpStatus(resp.status));
  }
  return std::move(resp.body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since) {
  // The value is in milliseconds: the server may hold a quiet request for up to 8 seconds. The
  // client's own timeout has to be longer, or idle polls would end as errors.
  std::map<std::string, std::string> query{{"timeout", "8000"}};
  // Leaving out "since" asks for the current state from scratch, which is what the first sync
  // does.
  if (!since.empty()) query["since"] = since;
  auto body = TRY(do_("GET", kSyncPath, query));
  return parseSyncResponse(body);
}

Status MatrixSyncClient::joinRoom(const std::string& roomId) {
  // Room ids contain characters such as '!' and ':', so the id is escaped before it becomes a path
  // segment. The reply body is not used; success is all that matters.
  auto body = TRY(do_("POST", kJoinPath + text::pathEscape(roomId), {}, std::string("{}")));
  return {};
}

Result<std::string> MatrixSyncClient::whoami() {
  auto body = TRY(do_("GET", kWhoamiPath));
  auto doc = TRY(parseJson(body));
  JsonFields f(doc, "whoamiResponse");
  std::string userId = f.str("user_id");
  TRY(f.status());
  return userId;
}

// An empty mxid is allowed and is looked up when run starts. The log function starts as a no-op,
// so logf_ can be called without a setLog.
MatrixSyncer::MatrixSyncer(MatrixSyncClient client, std::string mxid, bool watchAll,
                           MessageFn onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      logf_([](const std::string&) {}) {}

// Takes the lock exclusively, while shouldProcess takes it shared, so rooms can be added while run
// is reading the set.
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

// An empty list means no restriction, not that nobody is allowed.
bool MatrixSyncer::senderAllowed(const std::string& userId) const {
  return allowedSenders_.empty() || allowedSenders_.contains(userId);
}

void MatrixSyncer::acceptInvites(const MatrixSyncResponse& r, const char* what) {
  for (const auto& roomId : r.invite) {
    if (!allowedSenders_.empty()) {
      auto it = r.inviters.find(roomId);
      // An unknown inviter becomes "", which is not on a list of real user ids, so with an
      // allow-list in force such an invitation is passed over. Passing over means not joining;
      // nothing is sent to the homeserver.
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
    // Added only after the join succeeded, so a failed join leaves the room unwatched and the
    // remaining invitations are still handled.
    addRoom(roomId);
  }
}

Status MatrixSyncer::run(std::stop_token stop) {
  // The account's own id is needed before the loop, because it is what keeps its own messages from
  // reaching the callback.
  if (mxid_.empty()) {
    auto id = client_.whoami();
    if (!id) return failWrap("whoami", id.error());
    mxid_ = *id;
  }
  logf_("matrix sync: running as " + mxid_);

  // A failure here ends run with an error, whereas failures inside the loop are retried. The
  // messages in this first response are not delivered; only its batch token, joined rooms and
  // invitations are used.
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
      // The predicate never holds, so the wait ends by timeout or by a stop request, and the
      // second test tells the two apart. The batch token is unchanged on a retry, so the same
      // position is asked for again.
      if (waitCv.wait_for(lock, stop, retryDelay_, [] { return false; }) || stop.stop_requested()) {
        return {};
      }
      continue;
    }
    since = r->nextBatch;
    // Invitations come before messages, so a room joined here already counts as watched when the
    // loop below checks it.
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
        // Parsing with exceptions turned off gives a discarded value on bad input, so one broken
        // event is skipped instead of ending the loop.
        auto content = nlohmann::json::parse(ev.content, nullptr, false);
        if (content.is_discarded() || !content.is_object()) continue;
        JsonFields cf(content, "messageContent");
        std::string msgtype = cf.str("msgtype");
        std::string body = cf.str("body");
        // A msgtype or body of the wrong type drops this message only.
        if (!cf.status()) continue;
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
  // Shared between the returned SyncLoop and the loop body, so a caller can still use the syncer
  // while the body runs, and the last holder frees it.
  auto syncer =
      std::make_shared<MatrixSyncer>(MatrixSyncClient(s.homeserver, s.token, http, s.timeout),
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
    // A requested stop returns success and logs nothing here; the exit line appears when the
    // whoami lookup or the initial sync fails.
    if (auto st = syncer->run(stop); !st && log)
      log(exitPrefix + "matrix sync exited: " + st.error().message());
  };
  return {syncer, std::move(body)};
}

}  // namespace tolvex::matrix
