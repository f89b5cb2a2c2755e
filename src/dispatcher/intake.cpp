// Event intake: the route table, /wakeup, the chat callback and the two
// command grammars.

#include <set>

#include "base/env.hpp"
#include "base/limits.hpp"
#include "base/prometheus.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/forge_reader.hpp"
#include "net/http_server.hpp"

namespace tolvex::dispatcher {
namespace {

// Forge accounts whose comments are never requests: the CI account.
const std::set<std::string, std::less<>> kBotUsers = {"forgejo-actions"};

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Offset of the first case-blind occurrence of needle (lower-case ASCII).
std::size_t findFold(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (equalFoldAscii(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

constexpr std::string_view kCommand = "/claude";
constexpr std::string_view kChatCommand = "!claude";

}  // namespace

ParsedCommand parseClaudeCommand(std::string_view comment) {
  ParsedCommand r;
  std::size_t at = findFold(comment, kCommand);
  if (at == std::string_view::npos) return r;
  r.found = true;
  std::string rest = text::trimSpace(comment.substr(at + kCommand.size()));
  if (auto nl = rest.find('\n'); nl != std::string::npos)
    rest = text::trimSpace(rest.substr(0, nl));
  std::string lowered = text::toLower(rest);
  if (lowered == "stop" || lowered == "cancel") {
    r.stop = true;
    return r;
  }
  r.intent = std::move(rest);
  return r;
}

std::optional<std::string> parseChatCommand(std::string_view body) {
  std::string trimmed = text::trimSpace(body);
  if (trimmed.size() < kChatCommand.size() ||
      !equalFoldAscii(std::string_view(trimmed).substr(0, kChatCommand.size()), kChatCommand)) {
    return std::nullopt;
  }
  std::string intent = text::trimSpace(std::string_view(trimmed).substr(kChatCommand.size()));
  if (intent.empty()) intent = kDefaultIntent;
  return intent;
}

void Dispatcher::install(HttpServer& server) {
  server.handle("/wakeup",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleWakeup(r, w); });
  server.handle("/slot/free",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleSlotFree(r, w); });
  server.handle("/slot/opened-pr",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleSlotOpenedPR(r, w); });
  // Readers take mu_ only briefly: they never wait behind a slot.
  server.handle(
      "/slots", [this](const ServerRequest& r, ResponseWriter& w) { HandleSlots(r, w); },
      HandlerMode::NonBlocking);
  server.handle("/queue", [this](const ServerRequest& r, ResponseWriter& w) { HandleQueue(r, w); });
  server.handle("/broadcast",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleBroadcast(r, w); });
  server.handle("/slots/cordon",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleCordon(r, w, true); });
  server.handle("/slots/uncordon",
                [this](const ServerRequest& r, ResponseWriter& w) { HandleCordon(r, w, false); });
  installJoins(server);
  server.handle(
      "/healthz", [](const ServerRequest&, ResponseWriter& w) { w.setStatus(200); },
      HandlerMode::NonBlocking);
  server.addMetrics([this] {
    namespace p = prometheus;
    std::size_t busy = 0, lost = 0;
    std::size_t depth, bytes;
    std::uint64_t refused;
    DispatcherCounts c;
    std::string backoff = p::family("tolvex_dispatcher_slot_backoff_seconds", "gauge",
                                    "Seconds until an unreachable slot is tried again.");
    std::map<std::string, slotState> table;
    {
      std::lock_guard lock(mu_);
      table = slots_;
      depth = queue_.size();
      bytes = queueBytes_;
      refused = refused_;
      c = counts_;
    }
    auto now = options_.clock->now();
    for (const auto& [name, s] : table) {
      if (s.status != kStatusFree) ++busy;
      if (s.lost) ++lost;
      double left = s.backoff.count() > 0 && now < s.retryAt
                        ? std::chrono::duration<double>(s.retryAt - now).count()
                        : 0;
      backoff += p::sample("tolvex_dispatcher_slot_backoff_seconds", {{"slot", name}}, left);
    }
    return p::gauge("tolvex_dispatcher_queue_depth", "Requests waiting for a slot.",
                    static_cast<double>(depth)) +
           p::gauge("tolvex_dispatcher_queue_bytes", "Bytes the queued requests count for.",
                    static_cast<double>(bytes)) +
           p::counter("tolvex_dispatcher_queue_refused_total",
                      "Requests refused because the queue was full.",
                      static_cast<double>(refused)) +
           p::gauge("tolvex_dispatcher_slots", "Configured slots.",
                    static_cast<double>(table.size())) +
           p::gauge("tolvex_dispatcher_slots_busy", "Slots assigned to work.",
                    static_cast<double>(busy)) +
           p::gauge("tolvex_dispatcher_slots_lost", "Slots out of service until they answer.",
                    static_cast<double>(lost)) +
           p::counter("tolvex_dispatcher_slots_lost_total",
                      "Busy slots declared lost and their requests handed on.",
                      static_cast<double>(c.slotsLost)) +
           p::counter("tolvex_dispatcher_comment_repeats_total",
                      "Comments dropped because they were acted on already.",
                      static_cast<double>(c.repeats)) +
           p::counter("tolvex_dispatcher_resync_runs_total", "Resyncs with the forge.",
                      static_cast<double>(c.resyncRuns)) +
           p::counter("tolvex_dispatcher_resync_recovered_total",
                      "Requests found by a resync that no webhook had brought.",
                      static_cast<double>(c.resyncRecovered)) +
           p::counter("tolvex_dispatcher_resync_failures_total", "Resyncs that the forge failed.",
                      static_cast<double>(c.resyncFailures)) +
           backoff;
  });
}

void Dispatcher::HandleWakeup(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  // The server refuses a body over the loop's event limit; what comes is whole.
  auto evt = agent::decodeWakeupEvent(r.body);
  if (!evt) return replyError(w, 400, "invalid JSON");
  // One dispatcher serves one repository, whoever sends the event; a chat
  // message names none.
  const bool forgeEvent = evt->event == agent::kind::kIssueComment ||
                          evt->event == agent::kind::kPullRequestClosed ||
                          evt->event == agent::kind::kActionRun;
  if (forgeEvent || (evt->event == agent::kind::kMatrixMessage && !evt->repo.empty())) {
    if (!text::equalFold(evt->repo, repo_)) {
      logf("dispatcher: refusing " + evt->event + " on repo=" + evt->repo +
           ": this dispatcher serves " + repo_);
      decided({"refused", "", evt->repo, evt->issue, evt->user, "",
               "the repository is not the dispatcher's"});
      w.setStatus(200);
      return;
    }
    evt->repo = repo_;
  }
  if (evt->event == agent::kind::kIssueComment) {
    handleIssueComment(*evt);
  } else if (evt->event == agent::kind::kMatrixMessage) {
    handleMatrixMessage(*evt);
  } else if (evt->event == agent::kind::kPullRequestClosed) {
    handlePullRequestClosed(*evt);
  } else if (evt->event == agent::kind::kActionRun) {
    logf("dispatcher: action_run event repo=" + evt->repo + " branch=" + evt->branch +
         " status=" + evt->status + " (no action)");
  } else {
    logf("dispatcher: ignoring event type " + text::quote(evt->event));
  }
  w.setStatus(200);
}

void Dispatcher::handleIssueComment(const wakeupEvent& evt) { intakeComment(evt, false); }

void Dispatcher::intakeComment(wakeupEvent evt, bool verified) {
  if (kBotUsers.contains(evt.user)) {
    logf("dispatcher: ignoring issue_comment from bot user " + text::quote(evt.user));
    return;
  }
  ParsedCommand cmd = parseClaudeCommand(evt.comment);
  if (!cmd.found) return;
  // Held while the comment is taken in, so that two copies arriving together
  // cannot both pass; recorded as acted on only together with what it led
  // to (recordActed, in the same save), so a kill in between loses nothing.
  struct Claim {
    Dispatcher* d;
    std::int64_t id;
    ~Claim() {
      if (id == 0) return;
      std::lock_guard lock(d->mu_);
      d->takingIn_.erase(id);
    }
  } claim{this, 0};
  if (evt.commentId != 0) {
    {
      std::lock_guard lock(mu_);
      if (acted_.contains(evt.commentId) || !takingIn_.insert(evt.commentId).second) {
        ++counts_.repeats;
        logf("dispatcher: comment " + std::to_string(evt.commentId) + " on repo=" + evt.repo +
             " issue=" + std::to_string(evt.issue) + " was acted on already — ignoring the repeat");
        return;
      }
    }
    claim.id = evt.commentId;
    // A refusal for good is recorded, so that neither a repeat nor the
    // resync brings the comment back.
    auto refuse = [&](const std::string& why, bool forGood) {
      logf("dispatcher: refusing comment " + std::to_string(evt.commentId) +
           " on repo=" + evt.repo + ": " + why);
      decided({"refused", "", evt.repo, evt.issue, evt.user, "", why});
      if (!forGood) return;
      recordActed(evt.commentId);
      save();
    };
    if (!verified && options_.forge) {
      // The event says who wrote what; the forge knows. An ID the forge does
      // not know yet is not recorded, so it is not spoiled for the comment
      // that gets it; one it could not be asked about is the resync's.
      auto truth = options_.forge->comment(evt.repo, evt.commentId);
      if (!truth) {
        const Error& e = truth.error();
        const int status = e.httpStatus();
        if (status == 404) {
          refuse("the forge does not know it", false);
        } else if (status >= 200 && status < 300) {
          // An answer that cannot be taken (over the reply bound): asking
          // again brings the same.
          refuse(e.message(), true);
        } else {
          logf("dispatcher: reading comment " + std::to_string(evt.commentId) +
               " from the forge failed: " + e.message() + " — left for the resync");
        }
        return;
      }
      // Where the forge says the comment is decides, not the event: a
      // comment of another issue or repository is not this request, and
      // its ID stays free for the resync to find where it belongs.
      if (truth->issue == 0) return refuse("the forge names no issue for it", false);
      if (!text::equalFold(truth->repo, repo_) || truth->issue != evt.issue)
        return refuse("the forge has it on " + truth->repo + "#" + std::to_string(truth->issue) +
                          ", not issue " + std::to_string(evt.issue),
                      false);
      evt.user = std::move(truth->user);
      evt.comment = std::move(truth->body);
      if (kBotUsers.contains(evt.user)) {
        logf("dispatcher: ignoring issue_comment from bot user " + text::quote(evt.user));
        return;
      }
      cmd = parseClaudeCommand(evt.comment);
      if (!cmd.found) return;
    }
    // No slot takes an event this large.
    if (evt.comment.size() > tolvex::kMaxEventBytes)
      return refuse("it is larger than the " + std::to_string(tolvex::kMaxEventBytes >> 20) +
                        " MiB a slot takes",
                    true);
  }
  if (options_.commenterCheck) {
    if (auto st = options_.commenterCheck(evt.repo, evt.user); !st) {
      // An answer of the forge's is a refusal; no answer leaves the comment
      // for the resync.
      int status = st.error().httpStatus();
      bool answered = status >= 200 && status < 500;
      logf(std::string("dispatcher: refusing /claude ") + (cmd.stop ? "stop" : "request") +
           " from " + text::quote(evt.user) + " on repo=" + evt.repo +
           " issue=" + std::to_string(evt.issue) + ": " + st.error().message() +
           (answered || evt.commentId == 0 ? "" : " — left for the resync"));
      decided({"refused", "", evt.repo, evt.issue, evt.user, cmd.stop ? "stop" : cmd.intent,
               st.error().message()});
      if (evt.commentId != 0 && answered) {
        recordActed(evt.commentId);
        save();  // the refusal is not repeated after a restart
      }
      return;
    }
  }
  if (cmd.stop) {
    // Kept before it acts: a stop taken in again after a restart could stop
    // work handed out since.
    if (evt.commentId != 0) {
      recordActed(evt.commentId);
      save();
    }
    stopSlotForIssue(evt.repo, evt.issue);
    if (auto st = commenter_->PostComment(evt.repo, evt.issue, "Stopping work on this issue.");
        !st) {
      logf("dispatcher: post stop-ack comment failed: " + st.error().message());
    }
    return;
  }
  dispatchIssue(cmd.intent.empty() ? std::string(kDefaultIntent) : cmd.intent, evt);
}

void Dispatcher::handleMatrixMessage(const wakeupEvent& evt) {
  if (!options_.allowedSenders.empty() && !options_.allowedSenders.contains(evt.user)) {
    logf("dispatcher: refusing matrix_message from unlisted sender " + text::quote(evt.user) +
         " room=" + evt.matrixRoomId);
    decided({"refused", "", "", 0, evt.user, text::trimSpace(evt.comment),
             "the sender is not allowed"});
    return;
  }
  std::string intent = text::trimSpace(evt.comment);
  if (intent.empty()) intent = kDefaultIntent;
  logf("dispatcher: matrix_message room=" + evt.matrixRoomId + " user=" + evt.user +
       " intent=" + text::quote(intent));
  dispatchIssue(intent, evt);
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  logf("dispatcher: PR#" + std::to_string(evt.issue) + " " + evt.status + " in repo=" + evt.repo +
       " — stopping any assigned slot");
  stopSlotForIssue(evt.repo, evt.issue);
}

void Dispatcher::onChatMessage(const std::string& roomId, const std::string& sender,
                               const std::string& body) {
  auto intent = parseChatCommand(body);
  if (!intent) return;
  wakeupEvent evt;
  evt.event = std::string(agent::kind::kMatrixMessage);
  evt.matrixSource = true;
  evt.title = "Matrix message from " + sender;
  evt.user = sender;
  evt.comment = *intent;
  evt.matrixRoomId = roomId;
  handleMatrixMessage(evt);
}

}  // namespace tolvex::dispatcher
