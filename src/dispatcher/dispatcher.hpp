#pragma once
// The dispatcher: a table of configured agent slots, the queue of requests
// waiting for a free slot, the state file through which both survive a
// restart, and the HTTP endpoints that route requests to slots.
//
// Locks: `decideMu_` serialises routing decisions and drains (no two may
// choose the same slot, and a request never overtakes a hand-off of its
// issue) and is held across their calls to slots; `mu_` guards the slot
// table and the queue and is only held for short reads and writes, never
// across a network call, so readers never wait behind a slow slot;
// `saveMu_` serialises state-file writes. Order: decideMu_, saveMu_, mu_.
// Nothing calls save() while holding `mu_`. A slot leaves the table only
// under decideMu_ and mu_, and only when free and not claimed, with no
// hand-off pending or on its way: code that holds decideMu_ may look a slot
// up again after unlocking mu_; code that does not must expect it gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/relay.hpp"
#include "base/error.hpp"
#include "base/rfc3339.hpp"
#include "dispatcher/acted_comments.hpp"

namespace tolvex {
class Clock;
class Credentials;
class HttpClient;
class HttpServer;
class Logger;
class ResponseWriter;
struct ServerRequest;
}  // namespace tolvex

namespace tolvex::dispatcher {

using agent::wakeupEvent;

inline constexpr std::chrono::milliseconds kSlotTimeout{5000};
inline constexpr std::chrono::milliseconds kForgeTimeout{10000};
inline constexpr const char* kDefaultIntent = "(no specific instructions)";
inline constexpr const char* kStatusFree = "free";
inline constexpr const char* kStatusBusy = "busy";

class ForgeReader;

// Posts comments on forge issues and pull requests.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Status PostComment(const std::string& repo, std::int64_t number,
                             const std::string& body) = 0;
};

// The REST commenter: POST <base>/api/v1/repos/<owner>/<name>/issues/<n>/comments
// with "Authorization: token <token>". Below 300 is success; otherwise
// "Forgejo returned HTTP %d: %s". Each part of the repository is escaped as
// one path segment, so an event's repository cannot address another resource.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseUrl, std::string token, HttpClient& client,
                std::chrono::milliseconds timeout = kForgeTimeout);
  Status PostComment(const std::string& repo, std::int64_t number,
                     const std::string& body) override;

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& token() const { return token_; }
  HttpClient& client() const { return *client_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string baseUrl_;
  std::string token_;
  HttpClient* client_;
  std::chrono::milliseconds timeout_;
};

// Decides whether a forge user may trigger work in a repository; an error
// says why not, and carries an HTTP status (below 500) when it is a refusal
// rather than a check that could not be made.
using CommenterCheck = std::function<Status(const std::string& repo, const std::string& user)>;

// Asks the forge (GET repos/<owner>/<name>/collaborators/<user>/permission)
// and accepts "write", "admin" and "owner". Anything else, including a check
// that cannot be made, is a refusal.
CommenterCheck forgePermissionCheck(std::string baseUrl, std::string token, HttpClient& client,
                                    std::chrono::milliseconds timeout = kForgeTimeout);

struct SlotConfig {
  std::string name;
  std::string url;  // listener base URL; "/healthz" and "/wakeup" are appended as they are
  std::string token;
  std::string matrixRoomId;

  bool operator==(const SlotConfig&) const = default;
};

struct queuedWork {
  wakeupEvent evt;
  std::string intent;

  bool operator==(const queuedWork&) const = default;
};

// One hand-off of a request to a slot, saved before the dispatch is sent and
// dropped once the slot has taken it; one still there after a restart is
// sent again with the same ID, which the slot's listener drops if it has it.
// `sent`: it may have reached the slot, so it never goes to another one
// while this one answers.
struct handoff {
  std::string dispatchId;
  queuedWork work;
  bool sent = false;

  bool operator==(const handoff&) const = default;
};

struct slotState {
  SlotConfig config;
  std::string status = kStatusFree;
  std::int64_t assignedIssue = 0;
  std::string assignedRepo;
  std::chrono::system_clock::time_point assignedAt = text::zeroTime();
  std::int64_t openedPR = 0;
  // Taken between choosing this slot and recording the outcome of a
  // hand-off (or a stop), so that nothing else picks it meanwhile; the
  // issue being handed over is claimedRepo/claimedIssue.
  bool claimed = false;
  std::string claimedRepo;
  std::int64_t claimedIssue = 0;
  // A slot that could not be reached for its identity check or a delivery
  // is passed over until retryAt; the wait doubles from 30 s up to 5 min and
  // ends with a successful check.
  std::chrono::milliseconds backoff{0};
  std::chrono::system_clock::time_point retryAt{};
  std::string lastFailure;
  // The request a busy slot works on (its latest follow-up), handed on if
  // the slot is lost; and its hand-offs not yet taken.
  std::optional<queuedWork> work;
  std::vector<handoff> pending;
  std::set<std::string> sending;  // dispatch IDs of pending hand-offs on their way
  // Failed every check for the lost-slot time: it gets no work until its
  // health check passes again.
  bool lost = false;
  // The first failed check of the current run of failures; zero while the
  // last check passed.
  std::chrono::system_clock::time_point failingSince{};
  // Set by an operator: the slot gets no new request (follow-ups for the
  // issue it works on still go to it).
  bool cordoned = false;
  // The slot reported itself free while a hand-off that may have reached
  // it was unanswered: it stays busy until the hand-off is sent again and
  // its listener says whether it had it.
  bool freeReported = false;
  // Joined through /slots/join rather than given with --slot: it leaves the
  // table when it leaves, or once it has not refreshed its join for the
  // expiry time.
  bool joined = false;
  // Its last join or refresh; zero for a static slot that never joined.
  std::chrono::system_clock::time_point lastRefresh{};
};

struct persistedSlot {
  std::string status = kStatusFree;
  std::int64_t assignedIssue = 0;
  std::string assignedRepo;
  std::chrono::system_clock::time_point assignedAt = text::zeroTime();
  std::int64_t openedPR = 0;
  std::optional<queuedWork> work;
  std::vector<handoff> pending;
  bool lost = false;
  bool cordoned = false;
  bool freeReported = false;
  // Joined slots only: their URL is not in the flags.
  std::string url;
  bool joined = false;
  std::chrono::system_clock::time_point lastRefresh{};

  bool operator==(const persistedSlot&) const = default;
};

struct dispatcherState {
  std::map<std::string, persistedSlot> slots;
  std::vector<queuedWork> queue;
  std::vector<std::pair<std::int64_t, std::chrono::system_clock::time_point>> acted;
  // Comments created before this are not listed by the resync; zero: none yet.
  std::chrono::system_clock::time_point resyncMark{};
  // The replicas the scaler last asked of the slots' StatefulSet.
  std::optional<std::int64_t> scaleReplicas;
};

// A queued entry with its text in the state file, encoded once when queued
// so that a save copies it rather than encoding the whole queue again.
struct queuedEntry {
  explicit queuedEntry(queuedWork w);
  queuedWork work;
  std::shared_ptr<const std::string> text;
};

// The state file text: two-space indent, no trailing newline, "queue" null
// when empty; "acted_comments", "resync_mark" and "scale" only when set; a
// slot's "url", "joined" and "last_refresh" only for a joined slot.
std::string encodeState(const dispatcherState& state);
std::string encodeState(const std::map<std::string, persistedSlot>& slots,
                        const std::vector<std::shared_ptr<const std::string>>& queue,
                        const ActedComments& acted = ActedComments(),
                        std::chrono::system_clock::time_point resyncMark = {},
                        std::optional<std::int64_t> scaleReplicas = {});
// Reads a state file; unknown keys are ignored, wrong types are errors.
Result<dispatcherState> decodeState(const std::string& text);

struct ParsedCommand {
  std::string intent;
  bool stop = false;
  bool found = false;
};
// The "/claude <intent>" grammar of forge comments: the first "/claude"
// (letters case-blind), the rest of its line trimmed; "stop" and "cancel"
// (any case) are stops.
ParsedCommand parseClaudeCommand(std::string_view comment);
// The "!claude" grammar of chat messages: the trimmed body must begin with it
// (case-blind); the rest, trimmed, with all its lines, is the intent (the
// default intent when empty). nullopt when the body is not a command.
std::optional<std::string> parseChatCommand(std::string_view body);

// The JSON bodies the dispatcher sends to slots.
std::string stopMsg(const std::string& repo, std::int64_t issue);

// A decision the dispatcher made, as the operator dashboard reports it.
struct Decision {
  std::string kind;  // assigned, queued, drained, stopped, freed, lost or refused
  std::string slot;
  std::string repo;
  std::int64_t issue = 0;
  std::string user;
  std::string intent;
  std::string reason;  // why a request was refused
};

struct DispatcherOptions {
  HttpClient* http = nullptr;  // required
  Logger* log = nullptr;       // required
  Clock* clock = nullptr;      // required
  std::chrono::milliseconds slotTimeout = kSlotTimeout;
  // Each slot is called with its own token; null or open: none is sent.
  const Credentials* credentials = nullptr;
  // Empty: every forge user may trigger work.
  CommenterCheck commenterCheck;
  // Empty: every chat sender may trigger work.
  std::set<std::string> allowedSenders;
  // Beyond either bound a request is refused, not queued; bytes are those
  // of the entries in the state file.
  std::size_t maxQueueEntries = 1000;
  std::size_t maxQueueBytes = 16 << 20;
  // Told of every decision, never while mu_ is held; must not block.
  std::function<void(const Decision&)> onDecision;
  // Where a comment's author and text are read from; null: the event is
  // taken as written (and there is no resync).
  ForgeReader* forge = nullptr;
  // With no resync mark yet, the first resync reaches this far back.
  std::chrono::milliseconds resyncSince{0};
  // A busy slot that failed every check for this long is lost.
  std::chrono::milliseconds slotLostAfter = std::chrono::minutes(10);
  // A slot busy longer than this is stopped; 0: never.
  std::chrono::milliseconds maxBusy{0};
  // Bounds of the record of comments acted on.
  ActedComments::Limits acted;
  // Makes the ID of each hand-off; empty: 128 random bits in hex.
  std::function<std::string()> newDispatchId;
  // Slots may join and leave the table (/slots/join, /slots/leave); joined
  // slots kept in the state file come back only with it.
  bool acceptJoins = false;
  // A joined slot that has not refreshed its join for this long leaves the
  // table (a busy one is lost first, its request handed on).
  std::chrono::milliseconds slotExpire = std::chrono::minutes(10);
  // The forge token of a slot that joins ("" for none), as --slot-token
  // gives static slots theirs. Called without any lock held.
  std::function<std::string(const std::string& slot)> joinedSlotToken;
};

// Counters the dispatcher reports in /metrics.
struct DispatcherCounts {
  std::uint64_t repeats = 0;  // comments dropped because they were acted on
  std::uint64_t resyncRuns = 0;
  std::uint64_t resyncRecovered = 0;
  std::uint64_t resyncFailures = 0;
  std::uint64_t slotsLost = 0;
  std::uint64_t slotsJoined = 0;   // joins that added a slot
  std::uint64_t slotsLeft = 0;     // slots removed by /slots/leave
  std::uint64_t slotsExpired = 0;  // joined slots removed for not refreshing
};

// Whether `name` may name a joining slot: 1 to 63 letters, digits, '-', '_'
// and '.'. The error says why not.
Status checkSlotName(std::string_view name);

inline constexpr std::size_t kQueueFullPostsPerMinute = 10;
inline constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kMaxBackoff = std::chrono::minutes(5);

class Dispatcher {
 public:
  // NewDispatcher: one free slot per configured slot (a later slot of the
  // same name replaces an earlier one), and a commenter per slot with a
  // token when the default commenter is an HTTPCommenter. Reads no file and
  // contacts no slot.
  Dispatcher(std::string repo, std::string selfUrl, std::string relayUrl,
             std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
             DispatcherOptions options);
  // Waits for running drains.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Merges the state file into the fresh table; call once before serving.
  void load();
  // Writes the table and queue to the state file (no-op without one).
  void save();

  // Router: registers every endpoint on server.
  void install(HttpServer& server);

  void HandleWakeup(const ServerRequest& r, ResponseWriter& w);
  void HandleSlotFree(const ServerRequest& r, ResponseWriter& w);
  void HandleSlotOpenedPR(const ServerRequest& r, ResponseWriter& w);
  void HandleSlots(const ServerRequest& r, ResponseWriter& w);
  void HandleQueue(const ServerRequest& r, ResponseWriter& w);
  void HandleBroadcast(const ServerRequest& r, ResponseWriter& w);
  // POST /slots/cordon and /slots/uncordon, {"slot": NAME}.
  void HandleCordon(const ServerRequest& r, ResponseWriter& w, bool cordon);
  // Cordons or uncordons a slot, on disk before it returns (a restart keeps
  // it); an uncordoned slot may take the queue's head at once. The slot's
  // status, or an error with HTTP status 404 for an unknown slot.
  Result<std::string> setCordoned(const std::string& slot, bool cordon);
  // POST /slots/join, {"slot": NAME, "url": BASE_URL}: adds the slot (free)
  // or refreshes it. POST /slots/leave, {"slot": NAME}: a free joined slot
  // leaves the table; a busy one (409) stays until it is free and expires,
  // or is lost; a static one (409) always stays. Both need the service
  // token or the named slot's own token, and --accept-joins (else 403).
  void HandleJoin(const ServerRequest& r, ResponseWriter& w);
  void HandleLeave(const ServerRequest& r, ResponseWriter& w);

  // The chat-message callback of the sync loop.
  void onChatMessage(const std::string& roomId, const std::string& sender, const std::string& body);

  void handleIssueComment(const wakeupEvent& evt);
  // One resync pass: the comments since the mark that nobody acted on go
  // through intake; busy slots whose pull request the forge says is closed
  // are freed. Never holds a lock across a forge request.
  void resync();
  // One pass over the slots: joined slots that stopped refreshing expired,
  // health of busy and lost slots, hand-offs sent again, lost slots'
  // requests handed on, over-long work stopped.
  void checkSlots();
  // Removes the joined slots not refreshed for options.slotExpire; a busy
  // one is first lost as checkSlots loses a slot. Part of checkSlots.
  void expireJoined();
  void handleMatrixMessage(const wakeupEvent& evt);
  void handlePullRequestClosed(const wakeupEvent& evt);

  // Routes one request: sticky slot, PR-owner slot, a healthy free slot, or
  // the queue; then saves and acknowledges.
  void dispatchIssue(const std::string& intent, const wakeupEvent& evt);
  std::string dispatchMsg(const std::string& intent, const SlotConfig& slot, const wakeupEvent& evt,
                          const std::string& dispatchId = "") const;
  Status verifySlotIdentity(const SlotConfig& slot);
  // `repeat`, when given, is set when the listener says it had the event.
  Status postToSlot(const SlotConfig& slot, const std::string& body, bool* repeat = nullptr);

  void stopSlotForIssue(const std::string& repo, std::int64_t issue);
  // Hands the queue's head to one free slot.
  void tryDrainQueue();
  // tryDrainQueue on a thread of its own.
  void startDrain();
  // Blocks until no drain runs.
  void waitForDrains();

  // Copies for operators and tests.
  std::map<std::string, slotState> slots() const;
  std::vector<std::string> slotNames() const;
  // A slot's listener base URL; nullopt when no slot has that name.
  std::optional<std::string> slotUrl(const std::string& name) const;
  std::vector<queuedWork> queue() const;
  DispatcherCounts counts() const;
  std::chrono::system_clock::time_point resyncMark() const;
  // The replicas the scaler asked for, kept in the state file.
  std::optional<std::int64_t> scaleReplicas() const;
  void setScaleReplicas(std::int64_t replicas);
  const std::string& selfUrl() const { return selfUrl_; }

 private:
  void logf(const std::string& line);
  void decided(Decision d);
  // Shared: a joined slot's commenter goes when the slot leaves, perhaps
  // while an acknowledgement is being posted with it.
  std::shared_ptr<ForgejoCommenter> commenterFor(const std::string& slot);
  // A commenter with the slot's own token, or null when it has none.
  std::shared_ptr<ForgejoCommenter> slotCommenter(const SlotConfig& cfg) const;
  void postAck(ForgejoCommenter& commenter, const std::string& repo, std::int64_t number,
               const std::string& body, const char* failureLine);
  void postAck(const std::shared_ptr<ForgejoCommenter>& commenter, const std::string& repo,
               std::int64_t number, const std::string& body, const char* failureLine) {
    postAck(*commenter, repo, number, body, failureLine);
  }
  // Declares the busy slot `name` lost when `why` (asked under mu_) gives a
  // reason: its request goes back to the head of the queue and its issue is
  // told. False when it was not lost.
  bool loseSlot(const std::string& name,
                const std::function<std::optional<std::string>(const slotState&)>& why);
  // Whether the caller may join or leave as `slot`; otherwise answers 401
  // or 403.
  bool joinAllowed(const ServerRequest& r, const std::string& slot, ResponseWriter& w);
  // Whether a slot can go from the table now without a hand-off, drain or
  // stop still holding it; under mu_ (and decideMu_, which every hand-off
  // holds while it uses the slot).
  static bool removable(const slotState& s);
  // Puts a joined slot from the state file back in the table, under mu_;
  // it has a whole expiry time from `now` to join again.
  Status restoreJoined(const std::string& name, const persistedSlot& p, std::string token,
                       std::chrono::system_clock::time_point now);
  // Installs /slots/join, /slots/leave and their metrics.
  void installJoins(HttpServer& server);
  // Backoff bookkeeping, under mu_. A failure that is not a transport
  // failure (the slot answered) starts no backoff.
  bool backingOff(const slotState& s) const;
  void slotFailed(slotState& s, const Error& e);
  void slotHealthy(slotState& s);
  // The identity check with its backoff bookkeeping.
  Status checkSlot(const SlotConfig& slot);
  // A dispatch delivery with its backoff bookkeeping.
  Status deliver(const SlotConfig& slot, const std::string& body, bool* repeat = nullptr);
  void claim(slotState& s, const std::string& repo, std::int64_t issue);
  static void unclaim(slotState& s);
  // Frees the slot; returns the follow-ups kept for it that were never sent
  // (nor are being sent), for the caller to hand on.
  static std::vector<queuedWork> setFree(slotState& s);
  // Records a comment as acted on (takes mu_); the next save keeps it.
  void recordActed(std::int64_t commentId);
  std::string newDispatchId();
  // Intake of a forge comment; `verified` when its author and text came
  // from the forge already (the resync).
  void intakeComment(wakeupEvent evt, bool verified);
  // The write-ahead hand-off of work to a claimed slot, free (`followUp`
  // false: it becomes busy with the work) or busy with the work's issue:
  // saved, then sent. True when the slot took it, or may have (no answer
  // after the request left): then it stays pending for this slot alone. A
  // first hand-off that certainly did not arrive leaves the slot free
  // again; a failed follow-up stays pending for the slot's next passed
  // check.
  Status handOff(const SlotConfig& cfg, const queuedWork& work, bool followUp);
  // Sends a slot's pending hand-offs again; under decideMu_.
  void redeliverPending(const SlotConfig& cfg);
  // redeliverPending on a thread of its own, counted as a drain.
  void startRedelivery(const SlotConfig& cfg);
  // Whether a queue-full refusal may be told on the forge: once per issue an
  // hour, and a few a minute in all, so that a flood of refusals does not
  // become a flood of comments (each refusal is still logged and counted).
  bool mayPostQueueFull(const std::string& repo, std::int64_t issue);
  // Puts work at the head of the queue, under mu_; an entry already there
  // for its issue stays unless work is a newer comment.
  void requeueFront(queuedWork work);

  const std::string repo_;
  const std::string selfUrl_;
  const std::string relayUrl_;
  const std::string matrixBotToken_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;  // under mu_
  const std::string stateFile_;
  DispatcherOptions options_;

  std::mutex decideMu_;
  std::mutex saveMu_;
  std::uint64_t changes_ = 0;  // under mu_: bumped by every save() request
  std::uint64_t saved_ = 0;    // under saveMu_: the last change on disk
  mutable std::mutex mu_;
  std::map<std::string, slotState> slots_;
  std::deque<queuedEntry> queue_;
  std::size_t queueBytes_ = 0;  // the entries' state-file text
  std::uint64_t refused_ = 0;
  std::minstd_rand shuffle_;         // under mu_
  ActedComments acted_;              // under mu_
  std::set<std::int64_t> takingIn_;  // under mu_: comments being taken in, not yet acted on
  std::chrono::system_clock::time_point resyncMark_{};  // under mu_
  std::optional<std::int64_t> scaleReplicas_;           // under mu_
  DispatcherCounts counts_;                             // under mu_
  std::mutex resyncMu_;                                 // one resync at a time
  std::map<std::string, std::chrono::system_clock::time_point> queueFullByIssue_;  // under mu_
  std::deque<std::chrono::system_clock::time_point> queueFullPosts_;               // under mu_

  std::mutex drainMu_;
  std::condition_variable drainCv_;
  int activeDrains_ = 0;
};

}  // namespace tolvex::dispatcher
