#include "agent/listener.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/dispatch_router.hpp"
#include "agent/raw_json.hpp"
#include "agent/relay.hpp"
#include "agent/seen_ids.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/logger.hpp"
#include "base/prometheus.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "matrix/sync.hpp"
#include "net/http_server.hpp"

namespace tolvex::agent {
namespace {

struct EventFields {
  std::string kind;
  std::string workflow;
  std::string roomId;
  RepeatKey repeat;
};

// The members the listener looks at; a string member of another type reads as "".
EventFields eventFields(std::string_view body) {
  EventFields f;
  auto members = objectMembers(
      body, {key::kEvent, key::kWorkflow, key::kMatrixRoomId, key::kCommentId, key::kDispatchId});
  if (!members) return f;
  auto get = [&](std::string_view key) {
    auto it = members->find(key);
    if (it == members->end()) return std::string();
    return decodeJsonString(it->second).value_or(std::string());
  };
  f.kind = get(key::kEvent);
  f.workflow = get(key::kWorkflow);
  f.roomId = get(key::kMatrixRoomId);
  f.repeat = repeatKey(f.kind, *members);
  return f;
}

}  // namespace

std::set<std::string> parseFilter(const std::string& flag) {
  std::set<std::string> out;
  for (const auto& piece : text::split(flag, ",")) {
    std::string t = text::trimSpace(piece);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

Result<std::string> wakeupLine(std::string_view body) {
  // The session's log follower drops a line that is not UTF-8, and with it
  // the event.
  if (!text::validUtf8(body)) return fail("invalid wakeup event: not valid UTF-8");
  if (auto compact = stripJsonSpace(body)) return "WAKEUP " + *compact + "\n";
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return fail("invalid wakeup event: empty body");
  bool structured = body[first] == '{' || body[first] == '[';
  // An object or array with more after it is no one event; a bare scalar
  // there (`200 OK`) is plain text like any other.
  if (structured && leadingJsonValueEnd(body))
    return fail("invalid wakeup event: unexpected data after the JSON value");
  if (body.find_first_of("\r\n") != std::string_view::npos)
    return fail("invalid wakeup event: not JSON and more than one line");
  // Raw control characters are not JSON either (a string must escape them),
  // and the session follows the log with grep, which takes a NUL for a
  // binary file and drops every line after it.
  for (unsigned char c : body)
    if (c < 0x20) return fail("invalid wakeup event: raw control character");
  return "WAKEUP " + std::string(body) + "\n";
}

std::string encodePending(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i) out += ',';
    if (auto compact = compactJson(bodies[i])) {
      out += *compact;
    } else {
      out += text::jsonString(bodies[i]);
    }
  }
  out += "]\n";
  return out;
}

std::string chatMessageEvent(const std::string& roomId, const std::string& sender,
                             const std::string& body) {
  using text::jsonString;
  return "{\"comment\":" + jsonString(body) +
         ",\"event\":\"matrix_message\",\"matrix_room_id\":" + jsonString(roomId) +
         ",\"matrix_source\":true,\"user\":" + jsonString(sender) + "}";
}

struct Listener::Core {
  Core(ListenerSettings s, Env& env, std::shared_ptr<Logger> l, LineSink o)
      : settings(std::move(s)),
        log(std::move(l)),
        out(std::move(o)),
        queue(settings.pendingTtl, {}, settings.pendingLimits),
        router(settings.eventPipe, settings.onDispatch, env, *log, settings.pipeWait) {
    router.setSlotToken(settings.slotToken);
  }

  ListenerSettings settings;
  std::shared_ptr<Logger> log;
  LineSink out;
  PendingQueue queue;
  DispatchRouter router;
  SeenEvents seen;
  std::atomic<std::uint64_t> duplicates{0};

  std::mutex syncerMu;  // guards only the pointer, never held across a call
  std::shared_ptr<matrix::MatrixSyncer> syncer;

  std::shared_ptr<matrix::MatrixSyncer> currentSyncer() {
    std::lock_guard lock(syncerMu);
    return syncer;
  }

  // Warned once per overflow rather than per event, so that a flood of
  // events does not also become a flood of diagnostics; a drain re-arms it.
  std::atomic<bool> overflowWarned{false};

  void keep(std::string body) {
    if (queue.enqueue(std::move(body)) > 0 && !overflowWarned.exchange(true)) {
      log->log(
          "warning: pending queue full — dropping the oldest events until the next /pending read");
    }
  }

  void handleWakeup(const ServerRequest& req, ResponseWriter& w) {
    if (req.method != "POST") return replyError(w, 405, "method not allowed");
    const std::string& body = req.body;
    // Refused before anything is kept or routed, so a refused event leaves
    // no trace.
    auto line = wakeupLine(body);
    if (!line) return replyError(w, 400, line.error().message());
    EventFields f = eventFields(body);
    const auto& events = settings.eventFilter;
    const auto& workflows = settings.workflowFilter;
    bool passes = (events.empty() || events.contains(f.kind)) &&
                  (workflows.empty() || f.workflow.empty() || workflows.contains(f.workflow));
    // Only what is written is claimed: the log is all a restart can read back.
    const bool repeat = passes && f.repeat && !seen.claim(f.repeat);
    if (repeat) {
      duplicates.fetch_add(1, std::memory_order_relaxed);
      log->log("duplicate " + f.kind + " " + shownId(f.repeat) + " ignored");
    } else {
      keep(body);
      if (passes) {
        out(*line);
        router.route(f.kind, body);
      }
    }
    // Also for a repeat: a restarted listener learns the room again from it.
    if (!f.roomId.empty()) {
      if (auto s = currentSyncer()) s->addRoom(f.roomId);
    }
    if (repeat) return replyJson(w, 200, kRepeatReply);
    w.setStatus(200);
  }

  static std::string shownId(const RepeatKey& k) {
    return k.space == RepeatKey::Space::kComment ? k.id : text::quote(k.id);
  }

  void handlePending(const ServerRequest& req, ResponseWriter& w) {
    if (req.method != "GET") return replyError(w, 405, "method not allowed");
    overflowWarned = false;
    replyJson(w, 200, encodePending(queue.drain()));
  }

  void handleHealthz(const ServerRequest&, ResponseWriter& w) {
    if (settings.slot.empty()) {
      w.setStatus(200);
      return;
    }
    nlohmann::ordered_json v;
    v["slot"] = settings.slot;
    v["status"] = "ok";
    replyJson(w, 200, toJson(v) + "\n");
  }

  void handleChatMessage(const std::string& roomId, const std::string& sender,
                         const std::string& body) {
    std::string event = chatMessageEvent(roomId, sender, body);
    keep(event);
    out("WAKEUP " + event + "\n");
    router.route(kind::kMatrixMessage, event);
  }
};

Listener::Listener(ListenerSettings settings, Env& env, std::shared_ptr<Logger> log,
                   LineSink wakeupOut)
    : core_(
          std::make_shared<Core>(std::move(settings), env, std::move(log), std::move(wakeupOut))) {}

DispatchRouter& Listener::router() { return core_->router; }

std::size_t Listener::recall(std::string_view wakeupLogText) {
  return core_->seen.recall(wakeupLogText);
}

void Listener::install(HttpServer& server) {
  auto core = core_;
  // Only the event pipe can make /wakeup wait; the rest never does.
  server.handle(
      "/wakeup", [core](const ServerRequest& r, ResponseWriter& w) { core->handleWakeup(r, w); },
      core->router.mayWait() ? HandlerMode::Blocking : HandlerMode::NonBlocking);
  server.handle(
      "/pending", [core](const ServerRequest& r, ResponseWriter& w) { core->handlePending(r, w); },
      HandlerMode::NonBlocking);
  server.handle(
      "/healthz", [core](const ServerRequest& r, ResponseWriter& w) { core->handleHealthz(r, w); },
      HandlerMode::NonBlocking);
  server.addMetrics([core] {
    return prometheus::gauge("tolvex_listener_pending_events", "Events kept for /pending.",
                             static_cast<double>(core->queue.size())) +
           prometheus::counter("tolvex_listener_duplicates_total",
                               "Repeated deliveries answered 200 and not written again.",
                               static_cast<double>(core->duplicates.load()));
  });
  server.handle(
      "/thoughts",
      [core](const ServerRequest& r, ResponseWriter& w) {
        serveThoughts(r, w, core->settings.sessionLogPath, core->settings.thoughts);
      },
      HandlerMode::NonBlocking);
}

std::function<void(std::stop_token)> Listener::matrixSync(MatrixSyncSettings s, HttpClient& http) {
  std::weak_ptr<Core> weak = core_;
  auto log = core_->log;
  s.watchAll = false;
  std::string mxid = s.mxid;
  auto loop = matrix::makeSyncLoop(
      std::move(s), http,
      [weak](const std::string& room, const std::string& sender, const std::string& body) {
        if (auto core = weak.lock()) core->handleChatMessage(room, sender, body);
      },
      [log](const std::string& line) { log->log(line); });
  {
    std::lock_guard lock(core_->syncerMu);
    core_->syncer = loop.syncer;
  }
  log->log("matrix sync started as " + mxid);
  return std::move(loop.body);
}

}  // namespace tolvex::agent
