// Assignment of requests to slots: sticky, PR-owner and free-slot routing,
// the health and identity check, delivery, and the forge commenters.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "dispatcher/dispatcher.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {

// Takes a request to a slot or into the queue, and holds the clients that talk to the forge and
// the slots. A request goes to the slot already busy with its issue, else to a free slot that
// passes the identity check, else into the queue. A hand-off is recorded as pending and saved
// before it is sent, and one left unanswered is sent again later under the same ID. mu_ guards the
// slot table and the queue and is released around network calls, so state is looked up again
// afterwards; decideMu_ is held for a whole routing decision, so that two requests cannot pick
// against each other.
HTTPCommenter::HTTPCommenter(std::string baseUrl, std::string token, HttpClient& client,
                             std::chrono::milliseconds timeout)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(&client), timeout_(timeout) {}

// A missing answer is passed back as the error it came with; a status of 300 or above is turned
// into a forge error built from the status and the body.
Status HTTPCommenter::PostComment(const std::string& repo, std::int64_t number,
                                  const std::string& body) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["body"] = body;
  HttpRequest req;
  req.method = "POST";
  req.url =
      baseUrl_ + std::string(forge::api::kApiPrefix) + forge::api::issueComments(repo, number);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + token_}};
  req.body = toJson(j);
  req.timeout = timeout_;
  auto resp = TRY(forge::sendToForge(*client_, std::move(req)));
  if (resp.status < 300) return {};
  return fail(forge::forgeError(resp.status, resp.body));
}

// The returned function owns copies of the URL and token but keeps a bare pointer to the client,
// so the client must outlive it.
CommenterCheck forgePermissionCheck(std::string baseUrl, std::string token, HttpClient& client,
                                    std::chrono::milliseconds timeout) {
  return [baseUrl = std::move(baseUrl), token = std::move(token), http = &client, timeout](
             const std::string& repo, const std::string& user) -> Status {
    // A refusal carries the status it rests on; one without (no answer, or
    // the forge failing) may be asked again later.
    if (user.empty()) return fail(Error("the comment has no author").setHttpStatus(400));
    // Exactly one slash with text on both sides is accepted: "o/r" passes, while "o", "/r", "o/"
    // and "a/b/c" are refused before a request is made.
    auto slash = repo.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
        repo.find('/', slash + 1) != std::string::npos) {
      return fail(Error("invalid repository " + text::quote(repo)).setHttpStatus(400));
    }
    HttpRequest req;
    req.url = baseUrl + std::string(forge::api::kApiPrefix) +
              forge::api::collaborator(repo.substr(0, slash), repo.substr(slash + 1), user) +
              "/permission";
    req.headers = forge::forgeHeaders(token, false);
    req.timeout = timeout;
    auto resp = forge::sendToForge(*http, std::move(req));
    if (!resp) return failWrap("checking permission", resp.error());
    if (resp->status == 404) {
      return fail(
          Error(text::quote(user) + " is not a collaborator of " + repo).setHttpStatus(404));
    }
    if (resp->status >= 300) {
      return failWrap("checking permission", forge::forgeError(resp->status, resp->body));
    }
    // A body that cannot be decoded gives an empty permission and so ends in a refusal below, not
    // in access.
    auto doc = forge::decodeFirstJson(resp->body);
    std::string permission = doc ? JsonFields::lenient(*doc).str("permission") : "";
    if (permission == "write" || permission == "admin" || permission == "owner") return {};
    if (permission.empty())
      return fail(Error("checking permission: the forge named no permission").setHttpStatus(200));
    return fail(Error(text::quote(user) + " has " + permission + " permission on " + repo +
                      "; write is required")
                    .setHttpStatus(200));
  };
}

// Insertion order is kept here, so the keys have to be added in the order wanted: issue 7 of o/r
// gives {"event":"stop","issue":7,"repo":"o/r"}.
std::string stopMsg(const std::string& repo, std::int64_t issue) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = "stop";
  j["issue"] = issue;
  j["repo"] = repo;
  return toJson(j);
}

// Optional values are left out when they are missing, not sent empty, so a slot can tell "none" by
// the absent key. The dispatch ID is the same when a hand-off is sent again, which lets the slot
// recognise a repeat.
std::string Dispatcher::dispatchMsg(const std::string& intent, const SlotConfig& slot,
                                    const wakeupEvent& evt, const std::string& dispatchId) const {
  nlohmann::json j = nlohmann::json::object();  // keys in ascending order
  if (evt.commentId != 0) j[std::string(agent::key::kCommentId)] = evt.commentId;
  if (!dispatchId.empty()) j[std::string(agent::key::kDispatchId)] = dispatchId;
  j["dispatcher_url"] = selfUrl_;
  j["event"] = "dispatch";
  if (!slot.token.empty()) j["forgejo_token"] = slot.token;
  j["intent"] = intent;
  j["issue"] = evt.issue;
  // A room named by the event wins over the slot's own. The bot token goes along just when there
  // is a room to use it in, and matrix_source is set when the event itself brought the room, not
  // when the slot's default filled in.
  std::string room = evt.matrixRoomId.empty() ? slot.matrixRoomId : evt.matrixRoomId;
  if (!room.empty()) {
    j["matrix_room_id"] = room;
    if (!matrixBotToken_.empty()) j["matrix_bot_token"] = matrixBotToken_;
  }
  if (!evt.matrixRoomId.empty()) j["matrix_source"] = true;
  j["repo"] = evt.repo;
  j["title"] = evt.title;
  j["user"] = evt.user;
  return toJson(j);
}

// Asks the slot at this URL for its name, to catch a URL that leads to a different slot. A reply
// with no name, or one that does not parse, passes; a different name fails. The mismatch carries
// status 200 because the slot did answer, which keeps slotFailed from backing it off.
Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) {
  HttpRequest req;
  req.url = slot.url + "/healthz";
  req.timeout = options_.slotTimeout;
  auto resp = options_.http->send(req);
  if (!resp) return failWrap("healthz unreachable", resp.error());
  // An answer that is not the slot's is its own kind of failure: the slot was
  // reached (the status marks that), it is not backed off.
  if (resp->status != 200)
    return fail(
        Error("healthz returned " + std::to_string(resp->status)).setHttpStatus(resp->status));
  auto doc = parseFirstJson(resp->body);
  const std::string reported = doc ? JsonFields::lenient(*doc).str("slot") : "";
  if (reported.empty() || reported == slot.name) return {};
  return fail(Error("identity mismatch: expected " + text::quote(slot.name) + ", got " +
                    text::quote(reported))
                  .setHttpStatus(200));
}

// repeat is written on success alone, so a caller that reads it must set it beforehand. It may be
// null when the caller does not care.
Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& body, bool* repeat) {
  HttpRequest req;
  req.method = "POST";
  req.url = slot.url + "/wakeup";
  req.headers = {{"Content-Type", "application/json"}};
  if (options_.credentials) addBearer(req.headers, options_.credentials->slotToken(slot.name));
  req.body = body;
  req.timeout = options_.slotTimeout;
  auto resp = TRY(options_.http->send(req));
  if (resp.status < 300) {
    if (repeat) *repeat = agent::saysRepeat(resp.body);
    return {};
  }
  // The status marks this as an answer; slotFailed starts no backoff for errors that have one.
  return fail(
      Error("slot returned HTTP " + std::to_string(resp.status) + ": " + text::trimSpace(resp.body))
          .setHttpStatus(resp.status));
}

// The limit is exclusive: at retryAt itself the slot may be tried again. The backoff length stays
// set after that, so that another failure can double it.
bool Dispatcher::backingOff(const slotState& s) const {
  return s.backoff.count() > 0 && options_.clock->now() < s.retryAt;
}

// The caller holds mu_. failingSince is set by the first failure of a run and left alone by later
// ones, since loseSlot's callback in checkSlots measures the whole outage from it.
void Dispatcher::slotFailed(slotState& s, const Error& e) {
  if (s.failingSince == std::chrono::system_clock::time_point{})
    s.failingSince = options_.clock->now();
  if (e.httpStatus() != 0) return;  // it answered: nothing to wait out
  // Successive unreachable attempts wait one, two, then four times kFirstBackoff and so on, capped
  // at kMaxBackoff.
  s.backoff = s.backoff.count() == 0 ? kFirstBackoff : std::min(s.backoff * 2, kMaxBackoff);
  s.retryAt = options_.clock->now() + s.backoff;
  s.lastFailure = e.message();
  logf("dispatcher: slot " + s.config.name + " unreachable, passed over for " +
       text::formatDuration(s.backoff));
}

// The caller holds mu_. Ends the run of failures, so the next one starts again from kFirstBackoff,
// and makes a lost slot eligible for new work.
void Dispatcher::slotHealthy(slotState& s) {
  s.failingSince = {};
  if (s.lost) {
    s.lost = false;
    logf("dispatcher: lost slot " + s.config.name + " answers again — back in service");
  }
  // Without a backoff there is nothing to announce, so routine checks of a healthy slot do not
  // fill the log.
  if (s.backoff.count() == 0) return;
  s.backoff = {};
  s.lastFailure.clear();
  logf("dispatcher: slot " + s.config.name + " reachable again");
}

// The request is sent before mu_ is taken, so a slow slot does not block readers of the table. The
// slot is then looked up by name, because it may have left in the meantime; the result is returned
// either way.
Status Dispatcher::checkSlot(const SlotConfig& slot) {
  auto st = verifySlotIdentity(slot);
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(slot.name); it != slots_.end()) {
    if (st) {
      slotHealthy(it->second);
    } else {
      slotFailed(it->second, st.error());
    }
  }
  return st;
}

// A failure is entered in the slot's record, but a success does not clear an earlier one: that is
// left to checkSlot. Must be called without mu_, which it takes itself.
Status Dispatcher::deliver(const SlotConfig& slot, const std::string& body, bool* repeat) {
  auto st = postToSlot(slot, body, repeat);
  if (!st) {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(slot.name); it != slots_.end()) slotFailed(it->second, st.error());
  }
  return st;
}

// Reserves a free slot while it is being checked and handed its work. Until unclaim, routing
// passes it over and checkSlots and loseSlot leave it alone. The caller holds mu_.
void Dispatcher::claim(slotState& s, const std::string& repo, std::int64_t issue) {
  s.claimed = true;
  s.claimedRepo = repo;
  s.claimedIssue = issue;
}

void Dispatcher::unclaim(slotState& s) {
  s.claimed = false;
  s.claimedRepo.clear();
  s.claimedIssue = 0;
}

// Puts work that a slot did not finish back at the head, ahead of requests that came later. The
// caller holds mu_. If comment 12 is queued for the issue and comment 9 comes back, 12 stays where
// it is; the other way round, 9 is removed and 12 goes to the head. The queue limits are not
// applied here, so returned work is not refused for lack of room.
void Dispatcher::requeueFront(queuedWork work) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const queuedEntry& e) {
    return e.work.evt.repo == work.evt.repo && e.work.evt.issue == work.evt.issue;
  });
  if (it != queue_.end()) {
    // One entry an issue: the newer comment's stays.
    if (work.evt.commentId == 0 || it->work.evt.commentId >= work.evt.commentId) return;
    // The sizes are unsigned; taking the smaller value keeps the total from wrapping below zero.
    queueBytes_ -= std::min(queueBytes_, it->text->size());
    queue_.erase(it);
  }
  queue_.emplace_front(std::move(work));
  queueBytes_ += queue_.front().text->size();
}

// Limits the "queue is full" notices to one an hour for an issue and kQueueFullPostsPerMinute a
// minute overall. A true result also records the post, so call this only when the notice will
// really be sent. An issue told at 10:00 can be told again from 11:00.
bool Dispatcher::mayPostQueueFull(const std::string& repo, std::int64_t issue) {
  const auto now = options_.clock->now();
  std::lock_guard lock(mu_);
  // Times are appended in order, so the oldest is in front and the loop can stop at the first one
  // less than a minute old.
  while (!queueFullPosts_.empty() && now - queueFullPosts_.front() >= std::chrono::minutes(1))
    queueFullPosts_.pop_front();
  // With expired entries gone, mere presence in the map means "told within the hour", and the map
  // does not keep old issues.
  std::erase_if(queueFullByIssue_,
                [&](const auto& e) { return now - e.second >= std::chrono::hours(1); });
  const std::string key = repo + "#" + std::to_string(issue);
  if (queueFullByIssue_.contains(key) || queueFullPosts_.size() >= kQueueFullPostsPerMinute)
    return false;
  queueFullByIssue_[key] = now;
  queueFullPosts_.push_back(now);
  return true;
}

// Sends work to a slot, either as its new assignment or as a follow-up to what it is busy with.
// The slot must be in the table, and mu_ must not be held. Success means the slot took it or may
// have taken it; an error means it surely did not.
Status Dispatcher::handOff(const SlotConfig& cfg, const queuedWork& work, bool followUp) {
  const std::string id = newDispatchId();
  {
    std::lock_guard lock(mu_);
    slotState& s = slots_.at(cfg.name);
    if (!followUp) {
      // Busy before the dispatch leaves, so that an `agent done` racing it
      // frees the slot rather than being undone by it.
      s.status = kStatusBusy;
      s.assignedRepo = work.evt.repo;
      s.assignedIssue = work.evt.issue;
      s.assignedAt = options_.clock->now();
    }
    // The newest request becomes the slot's current work; loseSlot hands this on when nothing is
    // pending.
    s.work = work;
    // The true marks it as sent already, before it leaves: from here on it has to be treated as
    // possibly delivered.
    s.pending.push_back({id, work, true});
    s.sending.insert(id);
    if (work.evt.commentId != 0) acted_.insert(work.evt.commentId, options_.clock->now());
  }
  // On disk before it is sent, with the comment it answers: after a crash
  // it goes again to this slot with this ID, never to another.
  save();
  auto st = deliver(cfg, dispatchMsg(work.intent, cfg, work.evt, id));
  const bool uncertain = !st && !certainlyNotTaken(st.error());
  {
    std::lock_guard lock(mu_);
    slotState& s = slots_.at(cfg.name);
    s.sending.erase(id);
    // Searched by ID again, because the lock was released during the send and the list may have
    // changed.
    auto it = std::find_if(s.pending.begin(), s.pending.end(),
                           [&](const handoff& h) { return h.dispatchId == id; });
    // A missing entry means the slot was freed while the message travelled. A follow-up that was
    // surely not taken but is still listed matches no branch below: it stays pending, to be sent
    // again by redeliverPending.
    const bool stillOurs = it != s.pending.end();
    if (st) {
      if (stillOurs) s.pending.erase(it);
    } else if (uncertain) {
      // Kept for this slot: it may be acting on it already.
    } else if (!followUp) {
      // A slot freed while the dispatch travelled stays free.
      if (stillOurs) {
        s.pending.erase(it);
        setFree(s);
      }
    } else if (!stillOurs) {
      // The slot was freed meanwhile: the follow-up goes on to the next one.
      requeueFront(work);
    }
  }
  if (uncertain) {
    logf("dispatcher: hand-off " + id + " to slot " + cfg.name + " went unanswered (" +
         st.error().message() + "); it is sent again to this slot until it answers or is lost");
    // Reported as success so that dispatchIssue stops here. An error would make it try the next
    // slot, and two slots could then work on the same request.
    return {};
  }
  // So that a restart does not send it again, nor a free hand it on.
  if (st) save();
  return st;
}

// Sends what the slot has not confirmed, oldest first. It works on a copy because mu_ is released
// during each send, and checks each entry against the table before sending it. checkSlots calls it
// with decideMu_ held, which keeps the slot in the table for the at() lookups.
void Dispatcher::redeliverPending(const SlotConfig& cfg) {
  std::vector<handoff> pending;
  {
    std::lock_guard lock(mu_);
    pending = slots_.at(cfg.name).pending;
  }
  auto ours = [](slotState& s, const handoff& h) {
    return std::find(s.pending.begin(), s.pending.end(), h) != s.pending.end();
  };
  bool freed = false;
  for (handoff h : pending) {
    bool firstSend = false;
    {
      // On its way: a slot freed meanwhile does not hand it on as unsent.
      std::lock_guard lock(mu_);
      slotState& s = slots_.at(cfg.name);
      auto it = std::find(s.pending.begin(), s.pending.end(), h);
      // No longer pending, so it was settled in the meantime and must not be sent again.
      if (it == s.pending.end()) continue;
      // Just the first attempt changes the sent flag, so just that one needs a save before
      // sending.
      firstSend = !it->sent;
      it->sent = true;
      // Keeps the copy in step with the table entry, since the erase and lookup below compare
      // whole handoff values.
      h.sent = true;
      s.sending.insert(h.dispatchId);
    }
    // Once it may have arrived, a crash must not let a free hand it on.
    if (firstSend) save();
    bool repeat = false;
    auto st = deliver(cfg, dispatchMsg(h.work.intent, cfg, h.work.evt, h.dispatchId), &repeat);
    bool handOn = false;
    {
      std::lock_guard lock(mu_);
      slotState& s = slots_.at(cfg.name);
      s.sending.erase(h.dispatchId);
      if (st) {
        std::erase(s.pending, h);
        // The slot said it was free while hand-offs were open, so that report can be judged only
        // once the last one is answered. With two pending, the first answer decides nothing; after
        // the second, a repeat frees the slot and a new delivery keeps it busy.
        if (s.freeReported && s.pending.empty()) {
          if (repeat) {
            // It had it before it said it was free: that work is done.
            setFree(s);
            freed = true;
          } else {
            s.freeReported = false;  // busy with it from now on
          }
        }
      } else if (!ours(s, h) && certainlyNotTaken(st.error())) {
        // The slot was freed while it travelled: it goes on to the next one.
        requeueFront(h.work);
        // Saving and draining take locks of their own, so they wait until mu_ is released.
        handOn = true;
      }
    }
    if (!st) {
      logf("dispatcher: hand-off " + h.dispatchId + " to slot " + cfg.name +
           " not delivered again: " + st.error().message());
      if (handOn) {
        save();
        startDrain();
      }
      // Stops at the first failure: the later hand-offs stay pending, and the slot gets them in
      // order on another call.
      return;
    }
    logf("dispatcher: " + std::string(repeat ? "slot " + cfg.name + " already had" : "delivered") +
         " hand-off " + h.dispatchId + " (issue=" + std::to_string(h.work.evt.issue) +
         " repo=" + h.work.evt.repo + ")" + (repeat ? "" : " again to slot " + cfg.name));
  }
  save();
  if (freed) {
    logf("dispatcher: slot " + cfg.name + " marked free");
    startDrain();
  }
}

// Decides under decideMu_ where a request goes, then saves, logs and posts the acknowledgement
// after releasing it, so that a slow forge does not hold up the next decision.
void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  enum class Outcome { kKept, kSticky, kPrOwner, kAssigned, kQueued, kUpdated, kMerged, kRefused };
  // kKept doubles as "not settled yet": after the candidate loop it means no slot took the
  // request, and after the sticky branch it means the follow-up waits for its slot.
  Outcome outcome = Outcome::kKept;
  std::string slotName;
  std::size_t queueLen = 0;
  const queuedWork work{evt, intent};
  {
    // One decision at a time; the table itself stays readable meanwhile.
    std::lock_guard decide(decideMu_);
    // Configs are copied out so that they can be used for network calls once mu_ is released.
    std::optional<SlotConfig> sticky;
    std::string stickyFailure;
    std::vector<SlotConfig> candidates;  // the PR-owner slot first
    bool ownerFirst = false;
    {
      std::lock_guard lock(mu_);
      for (auto& [name, s] : slots_) {
        // Follow-ups belong to the slot already working on the issue, even if others are free. If
        // that slot is backing off, its last failure is noted and no send is attempted.
        if (s.status == kStatusBusy && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue) {
          sticky = s.config;
          if (backingOff(s)) stickyFailure = s.lastFailure;
          break;
        }
      }
      if (!sticky) {
        // A free slot can still be unusable: reserved by another step, lost, cordoned, or waiting
        // out a backoff.
        auto usable = [&](const slotState& s) {
          return s.status == kStatusFree && !s.claimed && !s.lost && !s.cordoned && !backingOff(s);
        };
        for (auto& [name, s] : slots_) {
          // An openedPR of 0 means the slot has none, so issue 0 must be excluded or it would
          // match such slots.
          if (evt.issue != 0 && usable(s) && s.openedPR == evt.issue) {
            candidates.push_back(s.config);
            ownerFirst = true;
            break;
          }
        }
        std::vector<SlotConfig> others;
        for (auto& [name, s] : slots_)
          if (usable(s) && !(ownerFirst && name == candidates.front().name))
            others.push_back(s.config);
        // No slot is preferred: the order changes from one request to the next.
        std::shuffle(others.begin(), others.end(), shuffle_);
        candidates.insert(candidates.end(), others.begin(), others.end());
      }
    }
    if (sticky) {
      const SlotConfig& cfg = *sticky;
      if (!stickyFailure.empty()) {
        logf("dispatcher: sticky slot " + cfg.name + " unreachable: " + stickyFailure);
        // Kept for the slot: sent when it answers again, handed on if it is lost.
        {
          std::lock_guard lock(mu_);
          slotState& s = slots_.at(cfg.name);
          s.work = work;
          // Stored without the sent mark, since nothing has left yet; redeliverPending sets and
          // saves it at the first send.
          s.pending.push_back({newDispatchId(), work});
          if (evt.commentId != 0) acted_.insert(evt.commentId, options_.clock->now());
        }
        save();
      } else if (auto st = handOff(cfg, work, true); !st) {
        logf("dispatcher: sticky slot " + cfg.name + " unreachable: " + st.error().message());
      } else {
        outcome = Outcome::kSticky;
        slotName = cfg.name;
      }
      if (outcome == Outcome::kKept)
        logf("dispatcher: follow-up for issue=" + std::to_string(evt.issue) + " repo=" + evt.repo +
             " kept for slot " + cfg.name + " until it answers");
    } else {
      // Tried in order until one takes the request. With an owner b the list may be b, c, a; a
      // failure at b moves on to c, and when all fail the request is queued.
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const SlotConfig& cfg = candidates[i];
        const bool owner = ownerFirst && i == 0;
        const char* what = owner ? "PR-owner slot " : "slot ";
        {
          std::lock_guard lock(mu_);
          slotState& s = slots_.at(cfg.name);
          // Freed slots stay free, but a stop may have claimed this one since.
          if (s.claimed || s.status != kStatusFree) continue;
          claim(s, evt.repo, evt.issue);
        }
        // The check comes before the hand-off, so that a request does not go to a slot answering
        // under another name. st is then reused for the hand-off and ends up holding the result of
        // the last step that ran.
        Status st = checkSlot(cfg);
        if (!st) {
          logf("dispatcher: " + std::string(what) + cfg.name +
               " identity check failed: " + st.error().message());
        } else if (st = handOff(cfg, work, false); !st) {
          logf("dispatcher: " + std::string(what) + cfg.name +
               " unreachable: " + st.error().message());
        }
        {
          std::lock_guard lock(mu_);
          slotState& s = slots_.at(cfg.name);
          // The claim is dropped on success too, because handOff has marked the slot busy by then.
          unclaim(s);
          // The PR is now the slot's assigned issue, so while it is busy follow-ups reach it by
          // the sticky rule.
          if (st && owner) s.openedPR = 0;
        }
        if (st) {
          outcome = owner ? Outcome::kPrOwner : Outcome::kAssigned;
          slotName = cfg.name;
          break;
        }
      }
      if (outcome == Outcome::kKept) {
        queuedEntry entry(work);  // encoded outside the lock
        std::lock_guard lock(mu_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const queuedEntry& e) {
          return e.work.evt.repo == evt.repo && e.work.evt.issue == evt.issue;
        });
        std::size_t bytes = entry.text->size();
        std::size_t replaced = it != queue_.end() ? it->text->size() : 0;
        // The entry being replaced gives its bytes back first, and needs no extra place in the
        // queue. With 900 bytes queued, 100 replaced, 250 new and a limit of 1000, the sum is 1050
        // and the request does not fit; a sum of exactly 1000 would.
        bool fits = queueBytes_ - replaced + bytes <= options_.maxQueueBytes &&
                    (it != queue_.end() || queue_.size() < options_.maxQueueEntries);
        // A comment brought late (a retry, the resync) must not take the
        // place of a newer one for its issue: forge IDs grow with time.
        bool older =
            it != queue_.end() && evt.commentId != 0 && it->work.evt.commentId > evt.commentId;
        // Recorded even if the request is refused or outdated, as resync would otherwise find the
        // comment and take it in again.
        if (evt.commentId != 0) acted_.insert(evt.commentId, options_.clock->now());
        // Tested before the size, so an outdated comment is not counted as a refusal when the
        // queue is full.
        if (older) {
          fits = false;
          outcome = Outcome::kMerged;
        } else if (!fits) {
          ++refused_;
          outcome = Outcome::kRefused;
        } else if (it != queue_.end()) {
          *it = std::move(entry);
          // The new request takes over the old entry's position, so a change of intent does not
          // cost the issue its turn.
          outcome = Outcome::kUpdated;
        } else {
          queue_.push_back(std::move(entry));
          outcome = Outcome::kQueued;
        }
        // For a new entry replaced is 0, so one formula serves both cases.
        if (fits) queueBytes_ = queueBytes_ - replaced + bytes;
        queueLen = queue_.size();
      }
    }
  }
  if (outcome == Outcome::kRefused) {
    if (evt.commentId != 0) save();  // so the refusal is not repeated after a restart
    decided({"refused", "", evt.repo, evt.issue, evt.user, intent, "the queue is full"});
    logf("dispatcher: queue full: refused issue=" + std::to_string(evt.issue) +
         " repo=" + evt.repo + " (queue len=" + std::to_string(queueLen) + ")");
    // The empty repo is tested first, so that a request with nowhere to post does not use up the
    // notice allowance.
    if (!evt.repo.empty() && mayPostQueueFull(evt.repo, evt.issue))
      postAck(*commenter_, evt.repo, evt.issue,
              "All slots are busy and the queue is full — this request was not queued. Please "
              "try again later.",
              "dispatcher: post queue-full comment failed: ");
    return;
  }
  if (outcome == Outcome::kMerged) {
    save();
    logf("dispatcher: comment " + std::to_string(evt.commentId) +
         " for issue=" + std::to_string(evt.issue) + " repo=" + evt.repo +
         " is older than the request queued for it, which stays");
    return;
  }
  // The slot has not received the follow-up, so no acknowledgement may claim that it did.
  if (outcome == Outcome::kKept) return;
  // Hand-offs were saved before they were sent.
  bool queued = outcome == Outcome::kQueued || outcome == Outcome::kUpdated;
  if (queued) save();
  decided({queued ? "queued" : "assigned", slotName, evt.repo, evt.issue, evt.user, intent, ""});

  const std::string issue = std::to_string(evt.issue);
  // Without a repo there is no issue to comment on; the request itself is still routed.
  const bool ack = !evt.repo.empty();
  // Messages about a slot taking work go through that slot's commenter; those about the queue use
  // the dispatcher's own, as no slot is involved yet.
  switch (outcome) {
    case Outcome::kSticky:
      logf("dispatcher: routed follow-up for issue=" + issue + " repo=" + evt.repo +
           " to existing slot=" + slotName);
      if (ack)
        postAck(commenterFor(slotName), evt.repo, evt.issue,
                "**" + slotName + "** received your follow-up: " + intent,
                "dispatcher: post follow-up ack comment failed: ");
      break;
    case Outcome::kPrOwner:
      logf("dispatcher: routed PR follow-up for issue=" + issue + " repo=" + evt.repo +
           " to PR-owner slot=" + slotName);
      if (ack)
        postAck(commenterFor(slotName), evt.repo, evt.issue,
                "Picked up by **" + slotName + "** — I'll get started on: " + intent,
                "dispatcher: post PR-owner ack comment failed: ");
      break;
    case Outcome::kAssigned:
      logf("dispatcher: assigned issue=" + issue + " repo=" + evt.repo + " to slot=" + slotName);
      if (ack)
        postAck(commenterFor(slotName), evt.repo, evt.issue,
                "Picked up by **" + slotName + "** — I'll get started on: " + intent,
                "dispatcher: post ack comment failed: ");
      break;
    case Outcome::kQueued:
      logf("dispatcher: queued issue=" + issue + " repo=" + evt.repo +
           " (queue len=" + std::to_string(queueLen) + ")");
      if (ack)
        postAck(*commenter_, evt.repo, evt.issue,
                "All slots are currently busy — your request has been queued and will be picked "
                "up when one becomes available.",
                "dispatcher: post queued-ack comment failed: ");
      break;
    case Outcome::kUpdated:
      logf("dispatcher: updated queued intent for issue=" + issue + " repo=" + evt.repo);
      if (ack)
        postAck(*commenter_, evt.repo, evt.issue,
                "Your request is already queued — updated the intent to: " + intent,
                "dispatcher: post queue-update-ack comment failed: ");
      break;
    // These three have returned above and are listed so that the switch names each outcome.
    case Outcome::kKept:
    case Outcome::kMerged:
    case Outcome::kRefused:
      break;
  }
}

}  // namespace tolvex::dispatcher
