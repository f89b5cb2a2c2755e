// Slot release (/slot/free, stops), /slot/opened-pr and the queue drain.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/http_server.hpp"

namespace tolvex::dispatcher {
namespace {

// The members of a slot report; a member of the wrong type is a decoding error.
struct SlotReport {
  std::string slot;
  std::int64_t pr = 0;
};

Result<SlotReport> decodeSlotReport(const std::string& body) {
  auto doc = TRY(parseFirstJson(body));
  JsonFields f(doc, "slotReport");
  SlotReport r{f.str("slot"), f.i64("pr")};
  TRY(f.status());
  return r;
}

}  // namespace

void Dispatcher::HandleSlotFree(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto report = decodeSlotReport(r.body);
  if (!report || report->slot.empty()) return replyError(w, 400, "slot is required");
  if (r.caller.is("slot") && r.caller.name != report->slot)
    return replyError(w, 403, "a slot token may only free its own slot");
  Decision freed{"freed", report->slot};
  std::optional<SlotConfig> ask;  // hand-offs that may have arrived: asked again
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(report->slot);
    if (it == slots_.end()) return replyError(w, 404, "unknown slot");
    slotState& s = it->second;
    if (s.lost) {
      // Its request went on to another slot; the slot itself gets work
      // again once it answers its health check.
      logf("dispatcher: ignoring /slot/free from lost slot " + report->slot);
      w.setStatus(200);
      return;
    }
    freed.repo = s.assignedRepo;
    freed.issue = s.assignedIssue;
    auto maybeTaken = [&](const handoff& h) { return h.sent && !s.sending.contains(h.dispatchId); };
    if (std::any_of(s.pending.begin(), s.pending.end(), maybeTaken)) {
      // Sent again with the same ID: the slot's listener says whether it had
      // it (and the work is done) or takes it now; never another slot's. The
      // follow-ups kept for it go after it, to the same slot.
      s.freeReported = true;
      ask = s.config;
    } else {
      // Follow-ups kept for it while it did not answer go on to the next slot.
      auto unsent = setFree(s);
      for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) requeueFront(std::move(*it));
    }
  }
  save();
  if (ask) {
    logf("dispatcher: slot " + report->slot +
         " reported free with a hand-off unanswered — asking it again");
    w.setStatus(200);
    startRedelivery(*ask);
    startDrain();
    return;
  }
  logf("dispatcher: slot " + report->slot + " marked free");
  decided(std::move(freed));
  w.setStatus(200);
  startDrain();
}

void Dispatcher::HandleCordon(const ServerRequest& r, ResponseWriter& w, bool cordon) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto report = decodeSlotReport(r.body);
  if (!report || report->slot.empty()) return replyError(w, 400, "slot is required");
  auto status = setCordoned(report->slot, cordon);
  if (!status) return replyError(w, status.error().httpStatus(), status.error().message());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["slot"] = report->slot;
  reply["status"] = *status;
  reply["cordoned"] = cordon;
  replyJson(w, 200, toJson(reply) + "\n");
}

Result<std::string> Dispatcher::setCordoned(const std::string& slot, bool cordon) {
  bool changed;
  std::string status;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(slot);
    if (it == slots_.end()) return fail(Error("unknown slot").setHttpStatus(404));
    changed = it->second.cordoned != cordon;
    it->second.cordoned = cordon;
    status = it->second.status;
  }
  if (changed) {
    save();
    logf("dispatcher: slot " + slot + (cordon ? " cordoned" : " uncordoned"));
  }
  if (!cordon) startDrain();
  return status;
}

void Dispatcher::HandleSlotOpenedPR(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto report = decodeSlotReport(r.body);
  if (!report || report->slot.empty() || report->pr <= 0)
    return replyError(w, 400, "slot and pr are required");
  if (r.caller.is("slot") && r.caller.name != report->slot)
    return replyError(w, 403, "a slot token may only report its own slot");
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(report->slot);
    if (it == slots_.end()) return replyError(w, 404, "unknown slot");
    it->second.openedPR = report->pr;
  }
  save();
  logf("dispatcher: slot " + report->slot + " recorded opened PR #" + std::to_string(report->pr));
  w.setStatus(200);
}

void Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  const std::string msg = stopMsg(repo, issue);
  // A stop for an issue being handed over waits for the hand-off, then
  // stops the slot it went to; any other stop goes ahead at once.
  std::unique_lock decide(decideMu_, std::defer_lock);
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_)
      if (s.claimed && s.claimedRepo == repo && s.claimedIssue == issue && !decide.owns_lock())
        decide.lock();
  }
  std::optional<SlotConfig> target;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : slots_) {
      if (s.status != kStatusBusy || s.assignedRepo != repo || s.assignedIssue != issue) continue;
      if (s.claimed) continue;  // already being stopped
      // Claimed while the stop message travels: no new work may reach the
      // slot before it.
      claim(s, repo, issue);
      target = s.config;
      break;
    }
  }
  if (!target) {
    logf("dispatcher: no busy slot found for stop: repo=" + repo +
         " issue=" + std::to_string(issue));
    return;
  }
  if (auto st = postToSlot(*target, msg); !st) {
    logf("dispatcher: stop signal to slot " + target->name + " failed: " + st.error().message());
  }
  {
    std::lock_guard lock(mu_);
    slotState& s = slots_.at(target->name);
    unclaim(s);
    auto at = s.assignedAt;  // a stop keeps the time of the stopped work
    setFree(s);
    s.assignedAt = at;
    s.openedPR = 0;
  }
  logf("dispatcher: slot " + target->name + " marked free after stop");
  save();
  decided({"stopped", target->name, repo, issue});
  startDrain();
}

void Dispatcher::tryDrainQueue() {
  std::lock_guard decide(decideMu_);
  queuedWork work;
  SlotConfig cfg;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    slotState* chosen = nullptr;
    for (auto& [name, s] : slots_) {
      if (s.status == kStatusFree && !s.claimed && !s.lost && !s.cordoned && !backingOff(s)) {
        chosen = &s;
        break;
      }
    }
    if (!chosen) return;
    work = queue_.front().work;
    claim(*chosen, work.evt.repo, work.evt.issue);
    cfg = chosen->config;
  }
  if (auto st = checkSlot(cfg); !st) {
    logf("dispatcher: queue drain: slot " + cfg.name +
         " identity check failed: " + st.error().message());
    std::lock_guard lock(mu_);
    unclaim(slots_.at(cfg.name));
    return;
  }
  {
    // Routing and drains take turns, so the head is still this entry. It
    // moves to the slot in the hand-off's own save.
    std::lock_guard lock(mu_);
    queueBytes_ -= std::min(queueBytes_, queue_.front().text->size());
    queue_.pop_front();
  }
  auto st = handOff(cfg, work, false);
  {
    std::lock_guard lock(mu_);
    unclaim(slots_.at(cfg.name));
    if (!st) requeueFront(work);
  }
  if (!st) {
    logf("dispatcher: queue drain: slot " + cfg.name + " unreachable: " + st.error().message());
    save();
    return;
  }
  decided({"drained", cfg.name, work.evt.repo, work.evt.issue, work.evt.user, work.intent, ""});
  logf("dispatcher: queue drain: assigned issue=" + std::to_string(work.evt.issue) +
       " repo=" + work.evt.repo + " to slot=" + cfg.name);
  if (!work.evt.repo.empty()) {
    postAck(commenterFor(cfg.name), work.evt.repo, work.evt.issue,
            "Picked up by **" + cfg.name + "** — I'll get started on: " + work.intent,
            "dispatcher: post queue-drain ack failed: ");
  }
}

}  // namespace tolvex::dispatcher
