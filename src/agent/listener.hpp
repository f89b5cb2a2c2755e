#pragma once
// The wakeup listener of one slot as a service: it serves /wakeup, /pending,
// /healthz and /thoughts on a server it is given, writes one WAKEUP line per
// accepted event, keeps events for session recovery, hands them to the
// dispatch router and, when started, turns Matrix chat messages into events.
// Senders deliver at least once, so a repeat of an issue_comment or dispatch
// already written (same comment_id or dispatch_id) is answered 200 and
// dropped.
// Start-up, registration and signals belong to `agent wakeup`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pending_queue.hpp"
#include "agent/thoughts.hpp"
#include "base/error.hpp"
#include "matrix/sync.hpp"

namespace tolvex {
struct Env;
class HttpClient;
class HttpServer;
class Logger;
}  // namespace tolvex

namespace tolvex::agent {

class DispatchRouter;

struct ListenerSettings {
  std::string slot;                      // "" when unknown: /healthz answers an empty 200
  std::set<std::string> eventFilter;     // empty: every kind passes
  std::set<std::string> workflowFilter;  // empty: every workflow passes
  std::string eventPipe;                 // --event-pipe
  std::string onDispatch;                // --on-dispatch
  std::string slotToken;                 // given to the on-dispatch command
  std::string sessionLogPath;            // followed by /thoughts
  std::chrono::nanoseconds pendingTtl = std::chrono::minutes(10);
  PendingQueue::Limits pendingLimits;
  ThoughtsTiming thoughts;
  std::chrono::milliseconds pipeWait{500};
};

// The slot's chat sync; watchAll stays false (only rooms it is told of).
using MatrixSyncSettings = matrix::SyncSettings;

// Receives each WAKEUP line (with its newline); must write it whole, in one
// write, and be safe to call from several threads.
using LineSink = std::function<void(const std::string& line)>;

// Splits at ",", trims white space and drops empty pieces.
std::set<std::string> parseFilter(const std::string& flag);

// The WAKEUP line of a posted body, with its newline; always one line. A
// JSON body is written with the white space between its tokens removed (a
// compact body byte for byte), any other body as it is. An error when the
// body cannot be one line as such: an object or array followed by anything
// but white space, a body that is not JSON and holds a CR or LF, or one that
// is not valid UTF-8.
Result<std::string> wakeupLine(std::string_view body);

// The GET /pending body: the kept bodies as a JSON array plus a newline.
// Bodies that are JSON are embedded compactly (as written, with <, >, &
// escaped); any other body, the empty one included, is embedded as a JSON
// string of its bytes so the reply is always valid JSON.
std::string encodePending(const std::vector<std::string>& bodies);

// Builds the matrix_message event of one chat message:
// {"comment","event","matrix_room_id","matrix_source":true,"user"}.
std::string chatMessageEvent(const std::string& roomId, const std::string& sender,
                             const std::string& body);

class Listener {
 public:
  // env gives the on-dispatch command its runner and environment; log takes
  // the diagnostics (plain lines on standard error); wakeupOut the WAKEUP lines.
  Listener(ListenerSettings settings, Env& env, std::shared_ptr<Logger> log, LineSink wakeupOut);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Registers the four routes.
  void install(HttpServer& server);

  // The chat sync: each accepted message becomes a matrix_message event, and
  // rooms named by events are watched. Logs "matrix sync started as %s" and
  // returns the loop body that runs it ("matrix sync exited: %v" if it fails)
  // for the service to run on a background thread.
  std::function<void(std::stop_token)> matrixSync(MatrixSyncSettings settings, HttpClient& http);

  // Learns the events in text, the WAKEUP log this listener appends to as it
  // stood at start-up, so that an issue_comment (by comment_id) or a
  // dispatch (by dispatch_id) delivered again after a restart is still
  // answered 200 without being written, kept or routed. Returns how many
  // events it learnt. Call before serving.
  std::size_t recall(std::string_view wakeupLogText);

  DispatchRouter& router();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tolvex::agent
