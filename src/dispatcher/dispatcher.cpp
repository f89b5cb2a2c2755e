// The Dispatcher object: slot table, queue, state file.

#include "dispatcher/dispatcher.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/logger.hpp"
#include "base/quote.hpp"
#include "base/rfc3339.hpp"

namespace tolvex::dispatcher {
namespace {

// Declared ahead because handoffs and slots both contain queued work.
Result<queuedWork> decodeQueued(const nlohmann::json& item);

// The one encoding of a piece of work, used for queue entries, a slot's request and its handoffs;
// decodeQueued reads it back.
nlohmann::ordered_json workToJson(const queuedWork& w) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["evt"] = agent::wakeupEventToJson(w.evt);
  o["intent"] = w.intent;
  return o;
}

// A handoff is stored flat: evt and intent lie beside dispatch_id and sent in one object, so
// decodeQueued is given the same item. Null is refused here, although decodeQueued itself would
// take it as empty work.
Result<handoff> decodeHandoff(const nlohmann::json& item) {
  if (!item.is_object())
    return fail(unmarshalTypeError(item, "field persistedSlot.handoffs", "handoff"));
  handoff h;
  h.work = TRY(decodeQueued(item));
  JsonFields f(item, "handoff");
  h.dispatchId = f.str("dispatch_id");
  h.sent = f.boolean("sent");
  TRY(f.status());
  // An empty id is refused because the id is what tells handoffs apart, for example in setFree.
  if (h.dispatchId.empty()) return fail("handoff: dispatch_id is required");
  return h;
}

Result<persistedSlot> decodeSlot(const nlohmann::json& v) {
  persistedSlot s;
  // Cleared so that a slot without a status reads as empty, not as the type's default. load()
  // treats whatever is not busy as free.
  s.status.clear();
  if (v.is_null()) return s;
  if (!v.is_object())
    return fail(unmarshalTypeError(v, "field dispatcherState.slots", "persistedSlot"));
  JsonFields f(v, "dispatcherState.slots");
  s.status = f.str("status");
  s.assignedIssue = f.i64("assigned_issue");
  s.assignedRepo = f.str("assigned_repo");
  std::string at = f.str("assigned_at");
  // Field errors are collected and surface at status(). Checking before the time is parsed makes a
  // value of the wrong type report as that, and not as a bad time.
  TRY(f.status());
  // A present but empty assigned_at fails to parse and fails the slot; an empty last_refresh
  // further down counts as absent.
  if (f.has("assigned_at")) s.assignedAt = TRY(text::parseRFC3339(at));
  s.openedPR = f.i64("opened_pr");
  s.lost = f.boolean("lost");
  s.cordoned = f.boolean("cordoned");
  s.freeReported = f.boolean("free_reported");
  s.url = f.str("url");
  s.joined = f.boolean("joined");
  std::string refreshed = f.str("last_refresh");
  TRY(f.status());
  if (!refreshed.empty()) s.lastRefresh = TRY(text::parseRFC3339(refreshed));
  if (const auto* work = f.object("request", "queuedWork")) s.work = TRY(decodeQueued(*work));
  s.pending = f.list<handoff>("handoffs", "handoff", &decodeHandoff);
  TRY(f.status());
  return s;
}

Result<queuedWork> decodeQueued(const nlohmann::json& item) {
  queuedWork w;
  // Null is accepted as empty work, as is an object that lacks evt or intent.
  if (item.is_null()) return w;
  if (!item.is_object())
    return fail(unmarshalTypeError(item, "field dispatcherState.queue", "queuedWork"));
  JsonFields f(item, "queuedWork");
  if (const auto* evt = f.object("evt", "wakeupEvent"))
    w.evt = TRY(agent::wakeupEventFromJson(*evt));
  w.intent = f.str("intent");
  TRY(f.status());
  return w;
}

// "20261216T010203Z": a name-safe time for a file set aside.
std::string rejectedStamp(std::chrono::system_clock::time_point t) {
  std::string s = text::formatRFC3339(t, true);  // 2026-12-16T01:02:03Z
  std::string out;
  for (char c : s)
    if (c != '-' && c != ':') out += c;
  return out;
}

}  // namespace

// The entry's JSON is made once, here, and kept with it: save() then only joins finished texts and
// does not encode the queue again. Being shared, the text is copied into a snapshot as a pointer.
// Work changed afterwards would not show in it.
queuedEntry::queuedEntry(queuedWork w) : work(std::move(w)) {
  nlohmann::ordered_json o = workToJson(work);
  // As an element of the queue array: four spaces in. Strings hold no raw
  // newline, so every line break is the indenter's.
  std::string flat = toJsonIndent(o);
  std::string indented = "    ";
  indented.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    // Each line break is followed by four more spaces, so an inner line indented by two ends up
    // indented by six.
    indented += c;
    if (c == '\n') indented += "    ";
  }
  text = std::make_shared<const std::string>(std::move(indented));
}

// Fields that are zero, empty or false are left out, and decodeState gives the same values for
// absent ones. assigned_at is written even when zero. A key renamed here must be renamed in the
// decoders too.
std::string encodeState(const std::map<std::string, persistedSlot>& slotStates,
                        const std::vector<std::shared_ptr<const std::string>>& queue,
                        const ActedComments& acted,
                        std::chrono::system_clock::time_point resyncMark,
                        std::optional<std::int64_t> scaleReplicas) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json slots = nlohmann::ordered_json::object();
  for (const auto& [name, s] : slotStates) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["status"] = s.status;
    if (s.assignedIssue != 0) o["assigned_issue"] = s.assignedIssue;
    if (!s.assignedRepo.empty()) o["assigned_repo"] = s.assignedRepo;
    o["assigned_at"] = text::formatRFC3339Nano(s.assignedAt);
    if (s.openedPR != 0) o["opened_pr"] = s.openedPR;
    if (s.work) o["request"] = workToJson(*s.work);
    if (!s.pending.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& h : s.pending) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["dispatch_id"] = h.dispatchId;
        // Merges evt and intent into the same object, the flat form decodeHandoff expects.
        e.update(workToJson(h.work));
        if (h.sent) e["sent"] = true;
        list.push_back(std::move(e));
      }
      o["handoffs"] = std::move(list);
    }
    if (s.lost) o["lost"] = true;
    if (s.cordoned) o["cordoned"] = true;
    if (s.freeReported) o["free_reported"] = true;
    // Only joined slots keep their URL in the file; for the others the configuration has it.
    if (s.joined) {
      o["url"] = s.url;
      o["joined"] = true;
      o["last_refresh"] = text::formatRFC3339Nano(s.lastRefresh);
    }
    slots[name] = std::move(o);
  }
  doc["slots"] = std::move(slots);
  if (acted.size() > 0) acted.toJson(doc["acted_comments"]);
  // A default time point stands for no mark and is not written.
  if (resyncMark != std::chrono::system_clock::time_point{})
    doc["resync_mark"] = text::formatRFC3339Nano(resyncMark);
  if (scaleReplicas) doc["scale"] = {{"replicas", *scaleReplicas}};
  // Last, so that its text can be spliced in below.
  doc["queue"] = nullptr;
  std::string out = toJsonIndent(doc);
  // An empty queue stays null in the file.
  if (queue.empty()) return out;
  // `"queue": null\n}` becomes the array of the entries' own text.
  constexpr std::string_view kNull = "null\n}";
  // The 8 covers the opening "[\n" (2) and the closing "\n  ]\n}" (6); each entry adds 2 for its
  // ",\n". The text therefore does not reallocate while a long queue is appended.
  std::size_t size = out.size() + 8;
  for (const auto& t : queue) size += t->size() + 2;
  // Cuts off the last six characters. This holds only while queue is the last key and the encoder
  // ends its text right at the closing brace.
  out.resize(out.size() - kNull.size());
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (i > 0) out += ",\n";
    out += *queue[i];
  }
  out += "\n  ]\n}";
  return out;
}

// Encodes a whole state through the same function that save() uses, so both give the same format.
std::string encodeState(const dispatcherState& state) {
  std::vector<std::shared_ptr<const std::string>> queue;
  for (const auto& w : state.queue) queue.push_back(queuedEntry(w).text);
  // The limits lie beyond what the state holds, so that its entries all fit.
  ActedComments acted(ActedComments::Limits{.maxCount = state.acted.size() + 1,
                                            .maxAge = std::chrono::hours(24 * 365 * 100)});
  for (const auto& [id, at] : state.acted) acted.insert(id, at);
  return encodeState(state.slots, queue, acted, state.resyncMark, state.scaleReplicas);
}

// The first error fails the whole decode and no partial state is returned. A null document is an
// empty state.
Result<dispatcherState> decodeState(const std::string& text) {
  auto doc = TRY(parseJson(text));
  dispatcherState state;
  if (doc.is_null()) return state;
  if (!doc.is_object())
    return fail(unmarshalTypeError(doc, "field dispatcherState", "dispatcherState"));
  JsonFields f(doc, "dispatcherState");
  if (const auto* slots = f.object("slots", "map[string]persistedSlot")) {
    for (const auto& [name, v] : slots->items()) state.slots[name] = TRY(decodeSlot(v));
  }
  state.queue = f.list<queuedWork>("queue", "queuedWork", &decodeQueued);
  std::string mark = f.str("resync_mark");
  // Without a scale object the count stays unset, which is different from a stored 0.
  if (f.object("scale", "scaleState")) {
    state.scaleReplicas = f.i64At({"scale", "replicas"});
    if (*state.scaleReplicas < 0)
      return fail("dispatcherState.scale: replicas must not be negative");
  }
  TRY(f.status());
  // Parsed after status(), so a mark of the wrong type is reported as such.
  if (!mark.empty()) state.resyncMark = TRY(text::parseRFC3339(mark));
  if (auto it = doc.find("acted_comments"); it != doc.end()) {
    // Read without bounds: the dispatcher applies its own when it loads.
    auto acted = TRY(ActedComments::fromJson(
        *it, std::chrono::system_clock::time_point{},
        {.maxCount = static_cast<std::size_t>(-1), .maxAge = std::chrono::hours(24 * 365 * 100)}));
    state.acted = acted.entries();
  }
  return state;
}

// acted_ reads the member options_, since the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so options_ must be declared before acted_.
Dispatcher::Dispatcher(std::string repo, std::string selfUrl, std::string relayUrl,
                       std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                       DispatcherOptions options)
    : repo_(std::move(repo)),
      selfUrl_(std::move(selfUrl)),
      relayUrl_(std::move(relayUrl)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      stateFile_(std::move(stateFile)),
      options_(std::move(options)),
      shuffle_(std::random_device{}()),
      acted_(options_.acted) {
  for (const auto& cfg : slots) {
    slotState s;
    s.config = cfg;
    // If two configurations share a name, the later one replaces the earlier.
    slots_[cfg.name] = std::move(s);
  }
  for (const auto& [name, s] : slots_)
    if (auto c = slotCommenter(s.config)) slotCommenters_[name] = std::move(c);
}

// Gives a slot with its own token a commenter that differs from the shared one only in that token.
// Null means there is none, and commenterFor falls back to the shared one.
std::shared_ptr<ForgejoCommenter> Dispatcher::slotCommenter(const SlotConfig& cfg) const {
  auto* http = dynamic_cast<HTTPCommenter*>(commenter_.get());
  if (!http || cfg.token.empty()) return nullptr;
  return std::make_shared<HTTPCommenter>(http->baseUrl(), cfg.token, http->client(),
                                         http->timeout());
}

// Drain and redelivery threads are detached and use this object, so it must not go before the last
// of them has finished.
Dispatcher::~Dispatcher() { waitForDrains(); }

// Event fields, slot replies and forge errors reach these lines: a control
// character in them must not start a line of its own.
void Dispatcher::logf(const std::string& line) { options_.log->log(text::escapeControls(line)); }

void Dispatcher::decided(Decision d) {
  if (options_.onDecision) options_.onDecision(d);
}

// The caller gets its own reference, so it can post after the lock is released even if the table
// changes meanwhile.
std::shared_ptr<ForgejoCommenter> Dispatcher::commenterFor(const std::string& slot) {
  std::lock_guard lock(mu_);
  if (auto it = slotCommenters_.find(slot); it != slotCommenters_.end()) return it->second;
  return commenter_;
}

void Dispatcher::postAck(ForgejoCommenter& commenter, const std::string& repo, std::int64_t number,
                         const std::string& body, const char* failureLine) {
  // A failed acknowledgement is logged and goes no further; the caller is not told.
  if (auto st = commenter.PostComment(repo, number, body); !st) {
    logf(std::string(failureLine) + st.error().message());
  }
}

// A copy made under the lock: consistent in itself, but possibly out of date once returned.
std::map<std::string, slotState> Dispatcher::slots() const {
  std::lock_guard lock(mu_);
  return slots_;
}

std::vector<std::string> Dispatcher::slotNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(slots_.size());
  for (const auto& [name, s] : slots_) names.push_back(name);
  return names;
}

std::optional<std::string> Dispatcher::slotUrl(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::nullopt;
  return it->second.config.url;
}

DispatcherCounts Dispatcher::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::chrono::system_clock::time_point Dispatcher::resyncMark() const {
  std::lock_guard lock(mu_);
  return resyncMark_;
}

std::optional<std::int64_t> Dispatcher::scaleReplicas() const {
  std::lock_guard lock(mu_);
  return scaleReplicas_;
}

void Dispatcher::setScaleReplicas(std::int64_t replicas) {
  {
    std::lock_guard lock(mu_);
    // An unchanged count costs no write. The inner scope ends before save(), which takes mu_
    // itself and would otherwise deadlock.
    if (scaleReplicas_ == replicas) return;
    scaleReplicas_ = replicas;
  }
  save();
}

std::string Dispatcher::newDispatchId() {
  if (options_.newDispatchId) return options_.newDispatchId();
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Two 64-bit numbers give 16 hex digits each, 32 together, lowest four bits first: a value
  // ending in 0x1a starts with "a1".
  for (int i = 0; i < 2; ++i) {
    std::uint64_t v = rng();
    for (int j = 0; j < 16; ++j, v >>= 4) id += kHex[v & 15];
  }
  return id;
}

// Clears the assignment and returns the pending work that is not being sent right now; placing it
// elsewhere is up to the caller. Work in s.sending is left out, since its delivery may still
// succeed and it would then run twice. lost, cordoned and openedPR are kept. Takes no lock itself.
std::vector<queuedWork> Dispatcher::setFree(slotState& s) {
  std::vector<queuedWork> unsent;
  for (auto& h : s.pending)
    if (!s.sending.contains(h.dispatchId)) unsent.push_back(std::move(h.work));
  s.status = kStatusFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedAt = text::zeroTime();
  s.work.reset();
  s.pending.clear();
  s.freeReported = false;
  return unsent;
}

void Dispatcher::recordActed(std::int64_t commentId) {
  // 0 stands for no comment and is not recorded.
  if (commentId == 0) return;
  auto now = options_.clock->now();
  std::lock_guard lock(mu_);
  acted_.insert(commentId, now);
}

std::vector<queuedWork> Dispatcher::queue() const {
  std::lock_guard lock(mu_);
  std::vector<queuedWork> out;
  for (const auto& e : queue_) out.push_back(e.work);
  return out;
}

// Group commit: a caller whose change is already in a snapshot written by
// someone else (while it waited for saveMu_) returns at once; otherwise it
// writes a snapshot holding every change made so far.
void Dispatcher::save() {
  if (stateFile_.empty()) return;
  std::uint64_t mine;
  {
    std::lock_guard lock(mu_);
    // Numbers the caller's change, so the table must be changed before save() is called. With an
    // empty stateFile_ nothing is kept on disk.
    mine = ++changes_;
  }
  std::lock_guard saveLock(saveMu_);
  // Say three callers got 1, 2 and 3 and the first enters: its snapshot is taken at 3 and saved_
  // becomes 3, so the other two return here without writing. saveMu_ guards saved_ and is taken
  // before mu_, an order to keep.
  if (saved_ >= mine) return;
  std::map<std::string, persistedSlot> slots;
  std::vector<std::shared_ptr<const std::string>> queue;
  std::uint64_t snapshot;
  std::optional<ActedComments> acted;
  std::chrono::system_clock::time_point mark;
  std::optional<std::int64_t> scaleReplicas;
  {
    std::lock_guard lock(mu_);
    // Read under the same lock as the table, so the number matches exactly the changes this
    // snapshot holds. Encoding and writing come after mu_ is released and do not hold up
    // dispatching.
    snapshot = changes_;
    for (const auto& [name, s] : slots_) {
      // The values are assigned by position: their order must follow the fields of persistedSlot.
      slots[name] = {s.status,
                     s.assignedIssue,
                     s.assignedRepo,
                     s.assignedAt,
                     s.openedPR,
                     s.work,
                     s.pending,
                     s.lost,
                     s.cordoned,
                     s.freeReported,
                     s.joined ? s.config.url : std::string(),
                     s.joined,
                     s.joined ? s.lastRefresh : std::chrono::system_clock::time_point{}};
    }
    queue.reserve(queue_.size());
    for (const auto& e : queue_) queue.push_back(e.text);
    acted.emplace(acted_);
    mark = resyncMark_;
    scaleReplicas = scaleReplicas_;
  }
  std::string data = encodeState(slots, queue, *acted, mark, scaleReplicas);
  auto st = files::writeFileAtomic(stateFile_, data, 0644);
  // On failure saved_ stays as it was, so a caller waiting for saveMu_ makes its own attempt
  // instead of believing its change is on disk.
  if (!st) {
    const std::string& msg = st.error().message();
    bool renaming = msg.rfind("rename ", 0) == 0;
    logf(std::string("dispatcher: save: ") + (renaming ? "rename" : "write") + " failed: " + msg);
    return;
  }
  // The snapshot's number and not the caller's own, since later changes were written with it.
  saved_ = snapshot;
}

// Fills the table from the state file, one slot after the other, then the queue, and last delivers
// handoffs that were still pending. A file that is missing, unreadable, refused or undecodable
// leaves the configured slots as the constructor made them.
void Dispatcher::load() {
  if (stateFile_.empty()) return;
  if (int n = files::removeAtomicLeftovers(stateFile_); n > 0)
    logf("dispatcher: load: removed " + std::to_string(n) + " temp file(s) of an unfinished save");
  // The file decides what is dispatched: one that someone else could have
  // planted or changed is set aside, not trusted.
  auto file = files::readOwnFile(stateFile_);
  using State = files::OwnFile::State;
  if (file.state == State::kMissing) return;
  if (file.state == State::kUnreadable) {
    logf("dispatcher: load: read failed: " + file.text);
    return;
  }
  if (file.state == State::kRefused) {
    // Gives a name such as "<state file>.rejected-20261216T010203Z". Once moved, the refused file
    // is not overwritten by the next save.
    std::string aside = stateFile_ + ".rejected-" + rejectedStamp(options_.clock->now());
    bool moved = ::rename(stateFile_.c_str(), aside.c_str()) == 0;
    logf("dispatcher: load: refusing state file " + text::quote(stateFile_) + ": " + file.text +
         "; starting with an empty table" +
         (moved ? ", the file kept as " + text::quote(aside)
                : std::string(", the file left in place")));
    return;
  }
  auto state = decodeState(file.text);
  // Decoding is complete before any member is touched, so a bad file cannot leave a half-restored
  // table.
  if (!state) {
    logf("dispatcher: load: unmarshal failed: " + state.error().message());
    return;
  }
  // Joined slots come back with their forge tokens, looked up before the
  // table is locked.
  std::map<std::string, std::string> joinedTokens;
  // When joins are not accepted the map stays empty, and joined slots in the file are then handled
  // as unknown ones.
  if (options_.acceptJoins)
    for (const auto& [name, p] : state->slots)
      if (p.joined)
        joinedTokens[name] = options_.joinedSlotToken ? options_.joinedSlotToken(name) : "";
  std::unique_lock lock(mu_);
  const auto now = options_.clock->now();
  // Built again with the configured limits, since decodeState reads without bounds; entries that
  // are too old are dropped right away.
  acted_ = ActedComments(options_.acted);
  for (const auto& [id, at] : state->acted) acted_.insert(id, at);
  acted_.expire(now);
  resyncMark_ = state->resyncMark;
  scaleReplicas_ = state->scaleReplicas;
  std::vector<SlotConfig> withPending;
  for (const auto& [name, p] : state->slots) {
    auto it = slots_.find(name);
    // A failed restore leaves the iterator at the end, so the slot falls through to the unknown
    // case below.
    if (it == slots_.end() && joinedTokens.contains(name)) {
      if (auto st = restoreJoined(name, p, joinedTokens[name], now); !st)
        logf("dispatcher: load: not restoring joined slot " + text::quote(name) + ": " +
             st.error().message());
      else
        it = slots_.find(name);
    }
    if (it == slots_.end()) {
      logf("dispatcher: load: ignoring state for unknown slot " + text::quote(name));
      // Its request is not lost with it.
      if (p.status == kStatusBusy && p.work) requeueFront(*p.work);
      continue;
    }
    // These three apply to free slots as well. The rest matters only for a busy one, so other
    // slots stay as the constructor or restoreJoined left them.
    it->second.openedPR = p.openedPR;
    it->second.lost = p.lost;
    it->second.cordoned = p.cordoned;
    if (p.status != kStatusBusy) continue;
    SlotConfig cfg = it->second.config;
    // The check asks the slot itself and may take long, so mu_ is not held during it. The table
    // may change meanwhile: cfg is a copy, and the slot is looked up again afterwards because the
    // old iterator may no longer be valid.
    lock.unlock();
    auto check = verifySlotIdentity(cfg);
    lock.lock();
    auto found = slots_.find(name);
    if (found == slots_.end()) {
      // Only a leave takes a slot out, and none is served yet; its request
      // would not be lost with it.
      if (p.work) requeueFront(*p.work);
      continue;
    }
    slotState& s = found->second;
    // The assignment is restored whether or not the check succeeded; the result only decides how
    // the slot's health is recorded and whether its handoffs are redelivered now.
    s.status = kStatusBusy;
    s.assignedIssue = p.assignedIssue;
    s.assignedRepo = p.assignedRepo;
    s.assignedAt = p.assignedAt;
    s.work = p.work;
    s.pending = p.pending;
    s.freeReported = p.freeReported;
    if (check) {
      slotHealthy(s);
      logf("dispatcher: load: restored slot " + name +
           " busy (issue=" + std::to_string(p.assignedIssue) + " repo=" + p.assignedRepo + ")");
      // Only noted here, as redelivery needs mu_ to be free.
      if (!s.pending.empty()) withPending.push_back(cfg);
    } else {
      // Its agent may still be at work: the slot stays busy, and is handed
      // on only once it has failed every check for the lost-slot time.
      slotFailed(s, check.error());
      logf("dispatcher: load: slot " + name +
           " was busy (issue=" + std::to_string(p.assignedIssue) + ") but healthz failed (" +
           check.error().message() + ") — kept busy until it answers or is lost");
    }
  }
  for (const auto& w : state->queue) {
    // Appended after the loop over the slots, so requests taken back from vanished slots stay
    // ahead: with r taken back and a, b in the file, the queue is r, a, b. queueBytes_ must grow
    // with each entry's text to stay in step with queue_.
    queue_.emplace_back(w);
    queueBytes_ += queue_.back().text->size();
  }
  if (!state->queue.empty()) {
    logf("dispatcher: load: restored " + std::to_string(state->queue.size()) + " queued items");
  }
  // redeliverPending runs with decideMu_ held and mu_ released, as in startRedelivery.
  lock.unlock();
  if (!withPending.empty()) {
    std::lock_guard decide(decideMu_);
    for (const auto& cfg : withPending) redeliverPending(cfg);
  }
}

void Dispatcher::startDrain() {
  {
    std::lock_guard lock(drainMu_);
    // Counted before the thread exists; counting inside it would let waitForDrains see 0 and
    // return while the thread is just starting.
    ++activeDrains_;
  }
  std::thread([this] {
    tryDrainQueue();
    // The notification is sent with the lock held. Otherwise a waiting destructor could see 0 and
    // destroy drainCv_ before it is used here.
    std::lock_guard lock(drainMu_);
    --activeDrains_;
    drainCv_.notify_all();
  }).detach();
}

void Dispatcher::startRedelivery(const SlotConfig& cfg) {
  {
    std::lock_guard lock(drainMu_);
    ++activeDrains_;
  }
  // cfg is captured by value, because the caller's reference may be gone by the time the thread
  // runs.
  std::thread([this, cfg] {
    {
      // The inner scope releases decideMu_ before the count drops: after that the dispatcher may
      // be destroyed, and its mutex must not still be held.
      std::lock_guard decide(decideMu_);
      redeliverPending(cfg);
    }
    std::lock_guard lock(drainMu_);
    --activeDrains_;
    drainCv_.notify_all();
  }).detach();
}

void Dispatcher::waitForDrains() {
  std::unique_lock lock(drainMu_);
  // The condition is checked again at each wake-up, so with several threads running it returns
  // after the last one, not the first.
  drainCv_.wait(lock, [this] { return activeDrains_ == 0; });
}

}  // namespace tolvex::dispatcher
