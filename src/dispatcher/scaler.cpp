/*
 * Grows and shrinks the StatefulSet that runs the slots, within a lower and an upper bound. Each
 * tick() reads the current scale, gathers slot table and queue into ScaleInputs, and lets
 * decideScale(), which has no side effects, choose a replica count. Growth follows waiting
 * requests; shrinking takes one idle pod at a time, the one with the highest ordinal, and cordons
 * its slot before the replica count is patched. tickMu_ keeps ticks apart, while mu_ guards the
 * counters that metrics() reads. Failed API requests delay further ticks by a growing backoff.
 */
#include "dispatcher/scaler.hpp"

#include <algorithm>

#include "base/env.hpp"
#include "base/logger.hpp"
#include "base/prometheus.hpp"
#include "dispatcher/dispatcher.hpp"
#include "kube/scale_client.hpp"

namespace tolvex::dispatcher {
namespace {

// A default idleSince marks a slot that is busy or cordoned; without the first test it would look
// idle since the epoch.
bool isIdle(const ScaleSlot& s, const ScaleInputs& in) {
  return s.idleSince != std::chrono::system_clock::time_point{} &&
         in.now - s.idleSince >= in.scaleDownAfter;
}

const ScaleSlot* findOrdinal(const ScaleInputs& in, std::int64_t ordinal) {
  for (const auto& s : in.slots)
    if (s.ordinal == ordinal) return &s;
  return nullptr;
}

}  // namespace

// Returns -1 for a name that is not a pod of the set. With the set "slots", "slots-12" gives 12,
// while "slots-", "slots-012" and "slots-x" give -1. At most six digits are taken, so the sum
// cannot overflow an int.
int podOrdinal(std::string_view statefulSet, std::string_view slot) {
  if (slot.size() <= statefulSet.size() + 1 || !slot.starts_with(statefulSet) ||
      slot[statefulSet.size()] != '-')
    return -1;
  std::string_view digits = slot.substr(statefulSet.size() + 1);
  if (digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An unset `replicas` in the result means no change. The bounds are checked first, so queue and
// idle time count only while the set is within them.
ScaleDecision decideScale(const ScaleInputs& in) {
  ScaleDecision d;
  const std::int64_t replicas = in.replicas;
  if (replicas < in.minSlots) {
    d.replicas = in.minSlots;
    d.reason = "below --min-slots";
    return d;
  }
  if (replicas > in.maxSlots) {
    // Someone asked for more than the bound: back to it, but never below a
    // slot at work.
    std::int64_t floor = in.maxSlots;
    // A StatefulSet removes its highest ordinals first, so keeping a busy pod means keeping those
    // below it. With a maximum of 4, 8 replicas and ordinal 5 busy, the count goes to 6.
    for (const auto& s : in.slots)
      if (s.busy) floor = std::max<std::int64_t>(floor, s.ordinal + 1);
    if (floor < replicas) {
      d.replicas = floor;
      d.reason = "above --max-slots";
    }
    return d;
  }
  if (in.queued > 0) {
    if (in.freeSlots > 0) return d;  // the drain hands the queue to it
    // The pods asked for last time are meant for these requests.
    for (std::int64_t n = 0; n < replicas; ++n) {
      const ScaleSlot* s = findOrdinal(in, n);
      if (!s || !s->joined) return d;
    }
    // One pod per waiting request up to the bound: 2 replicas, 5 queued and a maximum of 4 give
    // min(4, 7) = 4.
    std::int64_t target =
        std::min<std::int64_t>(in.maxSlots, replicas + static_cast<std::int64_t>(in.queued));
    if (target <= replicas) return d;
    d.replicas = target;
    d.reason = std::to_string(in.queued) + " waiting, no slot free";
    // A pod that comes back has the name of the one removed earlier, whose slot may still be
    // listed as cordoned and would get no work.
    for (const auto& s : in.slots)
      if (s.ordinal >= replicas && s.ordinal < target && s.joined && s.cordoned)
        d.uncordon.push_back(s.name);
    return d;
  }
  if (replicas <= in.minSlots) return d;
  // Only the highest ordinal can go, so an idle pod below a busy one stays.
  const ScaleSlot* top = findOrdinal(in, replicas - 1);
  if (!top || !isIdle(*top, in) || top->busy || top->cordoned) return d;
  d.replicas = replicas - 1;
  // A pod that never joined has no slot that could be given work, so there is nothing to cordon.
  if (top->joined) d.cordon = top->name;
  d.reason = top->name + (top->joined ? " idle" : " never joined");
  return d;
}

Scaler::Scaler(ScalerOptions options) : options_(std::move(options)) {}

ScalerCounts Scaler::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string Scaler::metrics() const {
  namespace p = prometheus;
  ScalerCounts c = counts();
  return p::gauge("tolvex_dispatcher_scale_desired_replicas",
                  "Replicas of the slots' StatefulSet asked for (-1: not read yet).",
                  static_cast<double>(c.desired)) +
         p::gauge("tolvex_dispatcher_scale_current_replicas",
                  "Pods of the slots' StatefulSet that exist (-1: not read yet).",
                  static_cast<double>(c.current)) +
         p::counter("tolvex_dispatcher_scale_ups_total", "Times the slots were scaled up.",
                    static_cast<double>(c.scaleUps)) +
         p::counter("tolvex_dispatcher_scale_downs_total", "Times the slots were scaled down.",
                    static_cast<double>(c.scaleDowns)) +
         p::counter("tolvex_dispatcher_scale_api_failures_total",
                    "Requests to the Kubernetes API that failed.",
                    static_cast<double>(c.apiFailures));
}

// Doubles the wait from kScalerFirstBackoff up to kScalerMaxBackoff; tick() does nothing until
// retryAt_.
void Scaler::failed(const Error& e) {
  backoff_ =
      backoff_.count() == 0 ? kScalerFirstBackoff : std::min(backoff_ * 2, kScalerMaxBackoff);
  retryAt_ = options_.clock->now() + backoff_;
  {
    std::lock_guard lock(mu_);
    ++counts_.apiFailures;
  }
  options_.log->log("dispatcher: scaler: " + e.message() + " (next try in " +
                    std::to_string(backoff_.count() / 1000) + "s)");
}

// Also brings idleSince_ up to date, so idle time is measured from the first tick that saw the
// slot free.
ScaleInputs Scaler::inputs(std::int64_t replicas) {
  ScaleInputs in;
  in.replicas = replicas;
  in.minSlots = options_.minSlots;
  in.maxSlots = options_.maxSlots;
  in.scaleDownAfter = options_.scaleDownAfter;
  in.now = options_.clock->now();
  in.queued = options_.dispatcher->queue().size();
  std::map<int, ScaleSlot> byOrdinal;
  for (const auto& [name, s] : options_.dispatcher->slots()) {
    bool free = s.status == kStatusFree && !s.claimed && !s.lost;
    // Counted before the ordinal is looked at: a free slot outside the StatefulSet can take queued
    // work too.
    if (free && !s.cordoned) ++in.freeSlots;
    int n = podOrdinal(options_.statefulSet, name);
    if (n < 0) continue;
    byOrdinal[n] = {n, name, true, !free, s.cordoned};
  }
  // Pods asked for that have not joined (yet).
  for (int n = 0; n < std::min(replicas, options_.maxSlots); ++n) {
    // try_emplace leaves slots that have joined untouched and adds a placeholder only for missing
    // ordinals.
    auto [it, added] = byOrdinal.try_emplace(n);
    if (added) it->second = {n, options_.statefulSet + "-" + std::to_string(n)};
  }
  // How long each has been idle, from what earlier ticks saw.
  std::map<std::string, std::chrono::system_clock::time_point> seen;
  for (auto& [n, s] : byOrdinal) {
    if (!s.busy && !s.cordoned) {
      auto it = idleSince_.find(s.name);
      s.idleSince = it != idleSince_.end() ? it->second : in.now;
      seen[s.name] = s.idleSince;
    }
    in.slots.push_back(s);
  }
  // Replacing the map drops slots that are busy, cordoned or gone, so their idle time starts
  // afresh when they are next seen free.
  idleSince_ = std::move(seen);
  return in;
}

// Cordons first and checks afterwards. The other way round, work could arrive between check and
// cordon, and the pod would be removed with it.
bool Scaler::cordonIfFree(const std::string& slot) {
  auto& d = *options_.dispatcher;
  if (auto st = d.setCordoned(slot, true); !st) {
    options_.log->log("dispatcher: scaler: cordoning " + slot + ": " + st.error().message());
    return false;
  }
  // A hand-off chosen before the cordon may have claimed it meanwhile.
  auto table = d.slots();
  auto it = table.find(slot);
  if (it != table.end() && it->second.status == kStatusFree && !it->second.claimed) return true;
  options_.log->log("dispatcher: scaler: " + slot + " took work while being cordoned; kept");
  (void)d.setCordoned(slot, false);
  return false;
}

void Scaler::tick() {
  std::lock_guard tickLock(tickMu_);
  if (options_.clock->now() < retryAt_) return;
  auto& log = *options_.log;
  const std::string& name = options_.statefulSet;
  auto scale = options_.api->getScale(name);
  if (!scale) return failed(scale.error());
  {
    std::lock_guard lock(mu_);
    counts_.desired = scale->specReplicas;
    counts_.current = scale->statusReplicas;
  }
  auto& d = *options_.dispatcher;
  // A difference means the count was changed elsewhere, or that none has been recorded yet. Either
  // way the value read becomes the new basis.
  if (auto asked = d.scaleReplicas(); asked != scale->specReplicas) {
    if (asked)
      log.log("dispatcher: scaler: statefulset/" + name + " has " +
              std::to_string(scale->specReplicas) + " replicas, not the " + std::to_string(*asked) +
              " asked for: changed by someone else, kept");
    d.setScaleReplicas(scale->specReplicas);
  }
  ScaleDecision decision = decideScale(inputs(scale->specReplicas));
  if (!decision.replicas) {
    backoff_ = {};
    return;
  }
  if (!decision.cordon.empty() && !cordonIfFree(decision.cordon)) return;
  auto patched = options_.api->patchReplicas(name, *decision.replicas);
  if (!patched) {
    // The pod stays, so its slot has to be open for work again.
    if (!decision.cordon.empty()) (void)d.setCordoned(decision.cordon, false);
    return failed(patched.error());
  }
  backoff_ = {};
  d.setScaleReplicas(*decision.replicas);
  bool up = *decision.replicas > scale->specReplicas;
  {
    std::lock_guard lock(mu_);
    counts_.desired = patched->specReplicas;
    counts_.current = patched->statusReplicas;
    ++(up ? counts_.scaleUps : counts_.scaleDowns);
  }
  log.log("dispatcher: scaler: statefulset/" + name + " " + std::to_string(scale->specReplicas) +
          " -> " + std::to_string(*decision.replicas) + " replicas (" + decision.reason + ")");
  // Done only after the patch succeeded; until then no pods have been requested for these slots.
  for (const auto& slot : decision.uncordon) (void)d.setCordoned(slot, false);
}

}  // namespace tolvex::dispatcher
