#pragma once
// A small embedded Matrix client: follows the account's rooms through the
// long-polling /sync endpoint, accepts room invitations, and hands each new
// plain-text message from an acceptable sender to a callback. Shared by the
// dispatcher and the per-slot wakeup listener.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
class HttpClient;
}

namespace tolvex::matrix {

struct MatrixRoomEvent {
  std::string type;
  std::string sender;
  std::string content;  // raw JSON text; "" when absent
};

// The members of a /sync reply that the loop reads.
struct MatrixSyncResponse {
  std::string nextBatch;
  // rooms.join: room ID -> timeline events in the homeserver's order.
  std::map<std::string, std::vector<MatrixRoomEvent>> join;
  // rooms.invite: the invited room IDs.
  std::vector<std::string> invite;
  // Who sent each invitation (the sender of the m.room.member "invite" event
  // in the room's invite_state), when the homeserver says so.
  std::map<std::string, std::string> inviters;
};

// Decodes a /sync reply; "parsing sync response: ..." when it is not one.
Result<MatrixSyncResponse> parseSyncResponse(const std::string& body);

class MatrixSyncClient {
 public:
  // homeserver is used as given (callers strip trailing "/"); timeout bounds
  // each whole request.
  MatrixSyncClient(std::string homeserver, std::string token, HttpClient& http,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends method to homeserver + path (+ "?" and the parameters, keys in
  // ascending order, when any) with the bearer token and, when body is given,
  // Content-Type application/json. Returns the reply body of a status below
  // 300; otherwise "Matrix <method> <path>: HTTP <status>: <trimmed body>".
  // Transport failures are returned unchanged.
  Result<std::string> do_(const std::string& method, const std::string& path,
                          const std::map<std::string, std::string>& query = {},
                          const std::optional<std::string>& body = std::nullopt);
  // GET /_matrix/client/v3/sync with timeout=8000 and since (when not empty).
  Result<MatrixSyncResponse> sync(const std::string& since);
  // POST /_matrix/client/v3/join/<room, path-escaped> with {}.
  Status joinRoom(const std::string& roomId);
  // The user_id of GET /_matrix/client/v3/account/whoami.
  Result<std::string> whoami();

 private:
  std::string homeserver_;
  std::string token_;
  HttpClient& http_;
  std::chrono::milliseconds timeout_;
};

class MatrixSyncer {
 public:
  using MessageFn = std::function<void(const std::string& roomId, const std::string& sender,
                                       const std::string& body)>;
  using LogFn = std::function<void(const std::string& line)>;

  // mxid may be empty (run() then asks whoami). With watchAll, messages from
  // every joined room are delivered; otherwise only from watched rooms (those
  // of the initial sync, accepted invites and addRoom). Starts with no
  // allowed-sender set and a log function that discards.
  MatrixSyncer(MatrixSyncClient client, std::string mxid, bool watchAll, MessageFn onMessage);

  // Set before run(); not changed while it runs.
  void setLog(LogFn logf) { logf_ = std::move(logf); }
  // An empty set allows every sender. A non-empty set also limits which
  // invitations are accepted: only those sent by a listed user.
  void setAllowedSenders(std::set<std::string> senders) { allowedSenders_ = std::move(senders); }
  // The pause after a failed sync (5 s).
  void setRetryDelay(std::chrono::milliseconds d) { retryDelay_ = d; }

  // Watches a room; "" is ignored. Safe from any thread while run() runs.
  void addRoom(const std::string& roomId);
  bool shouldProcess(const std::string& roomId) const;
  bool senderAllowed(const std::string& userId) const;
  const std::string& mxid() const { return mxid_; }

  // Start-up (whoami when needed, initial sync whose messages are not
  // delivered, pending invites), then long-polls until stop is requested,
  // retrying failed syncs after the retry delay. Calls onMessage and the log
  // function on this thread. Errors only when start-up fails ("whoami: ...",
  // "initial sync: ..."). A sync in flight is not interrupted by stop.
  Status run(std::stop_token stop);

 private:
  void acceptInvites(const MatrixSyncResponse& r, const char* what);

  MatrixSyncClient client_;
  std::string mxid_;
  bool watchAll_;
  MessageFn onMessage_;
  LogFn logf_;
  std::set<std::string> allowedSenders_;
  std::chrono::milliseconds retryDelay_{5000};
  mutable std::shared_mutex mu_;
  std::set<std::string> rooms_;
};

// How a service syncs chat: what differs between the services.
struct SyncSettings {
  std::string homeserver;  // a trailing "/" is dropped
  std::string token;
  std::string mxid;                         // "" asks the homeserver
  bool watchAll = false;                    // every joined room, not only watched ones
  std::vector<std::string> allowedSenders;  // none: every sender
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds retryDelay{5000};
};

// The one start-up of a service's chat sync: the syncer (for addRoom) and
// the body of the background loop that runs it. A start-up failure is
// logged as exitPrefix + "matrix sync exited: <why>".
struct SyncLoop {
  std::shared_ptr<MatrixSyncer> syncer;
  std::function<void(std::stop_token)> body;
};
SyncLoop makeSyncLoop(SyncSettings settings, HttpClient& http, MatrixSyncer::MessageFn onMessage,
                      MatrixSyncer::LogFn log, const std::string& exitPrefix = "");

}  // namespace tolvex::matrix
