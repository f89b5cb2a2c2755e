// Slot release (/slot/free, stops), /slot/opened-pr and the queue drain.

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "dispatcher/dispatcher.hpp"

namespace tolvex::dispatcher {
namespace {

// The members of a slot report; a member of the wrong type is a decoding error.
struct SlotReport {
  std::string slot;
  std::int64_t pr = 0;
};

Result<SlotReport> decodeSlotReport(const std::string& body) {
  auto doc = parseFirstJson(body);
  if (!doc) return fail(doc.error());
  SlotReport r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return fail("not an object");
  if (auto it = doc->find("slot"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return fail("slot is not a string");
    r.slot = it->get<std::string>();
  }
  if (auto it = doc->find("pr"); it != doc->end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail("pr out of range");
      r.pr = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      r.pr = it->get<std::int64_t>();
    } else {
      return fail("pr is not an integer");
    }
  }
  return r;
}

}  // namespace

void Dispatcher::HandleSlotFree(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto report = decodeSlotReport(r.body);
  if (!report || report->slot.empty()) return replyError(w, 400, "slot is required");
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(report->slot);
    if (it == slots_.end()) return replyError(w, 404, "unknown slot");
    slotState& s = it->second;
    s.status = kStatusFree;
    s.assignedIssue = 0;
    s.assignedRepo.clear();
    s.assignedAt = text::zeroTime();
  }
  save();
  logf("dispatcher: slot " + report->slot + " marked free");
  w.setStatus(200);
  startDrain();
}

void Dispatcher::HandleSlotOpenedPR(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto report = decodeSlotReport(r.body);
  if (!report || report->slot.empty() || report->pr <= 0)
    return replyError(w, 400, "slot and pr are required");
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
  bool released = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : slots_) {
      if (s.status != kStatusBusy || s.assignedRepo != repo || s.assignedIssue != issue) continue;
      if (auto st = postToSlot(s.config, msg); !st) {
        logf("dispatcher: stop signal to slot " + name + " failed: " + st.error().message());
      }
      s.status = kStatusFree;
      s.assignedIssue = 0;
      s.assignedRepo.clear();
      s.openedPR = 0;
      logf("dispatcher: slot " + name + " marked free after stop");
      released = true;
      break;
    }
  }
  if (!released) {
    logf("dispatcher: no busy slot found for stop: repo=" + repo +
         " issue=" + std::to_string(issue));
    return;
  }
  save();
  startDrain();
}

void Dispatcher::tryDrainQueue() {
  queuedWork work;
  SlotConfig cfg;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    slotState* chosen = nullptr;
    for (auto& [name, s] : slots_) {
      if (s.status == kStatusFree && !s.claimed) {
        chosen = &s;
        break;
      }
    }
    if (!chosen) return;
    chosen->claimed = true;
    cfg = chosen->config;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  auto giveBack = [&] {
    std::lock_guard lock(mu_);
    slots_.at(cfg.name).claimed = false;
    queue_.push_front(std::move(work));
  };
  if (auto st = verifySlotIdentity(cfg); !st) {
    logf("dispatcher: queue drain: slot " + cfg.name +
         " identity check failed: " + st.error().message());
    giveBack();
    return;
  }
  if (auto st = postToSlot(cfg, dispatchMsg(work.intent, cfg, work.evt)); !st) {
    logf("dispatcher: queue drain: slot " + cfg.name + " unreachable: " + st.error().message());
    giveBack();
    return;
  }
  {
    std::lock_guard lock(mu_);
    slotState& s = slots_.at(cfg.name);
    s.claimed = false;
    s.status = kStatusBusy;
    s.assignedRepo = work.evt.repo;
    s.assignedIssue = work.evt.issue;
    s.assignedAt = options_.clock->now();
  }
  save();
  logf("dispatcher: queue drain: assigned issue=" + std::to_string(work.evt.issue) +
       " repo=" + work.evt.repo + " to slot=" + cfg.name);
  if (!work.evt.repo.empty()) {
    postAck(commenterFor(cfg.name), work.evt.repo, work.evt.issue,
            "Picked up by **" + cfg.name + "** — I'll get started on: " + work.intent,
            "dispatcher: post queue-drain ack failed: ");
  }
}

}  // namespace tolvex::dispatcher
