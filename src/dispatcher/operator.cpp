// Operator endpoints: /slots, /queue and /broadcast.

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/logger.hpp"
#include "base/rfc3339.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/http_server.hpp"

namespace tolvex::dispatcher {
namespace {

// Answers operators with JSON snapshots of the slots and the queue, and relays one message to
// every slot in the table. The slot listing and the broadcast copy what they need under mu_ and do
// the slow part, building JSON or posting to slots, after releasing it. The view of a slot leaves
// out members that are zero, empty or false, and does not include the slot's token.
nlohmann::ordered_json slotView(const slotState& s) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["Name"] = s.config.name;
  config["URL"] = s.config.url;
  config["MatrixRoomID"] = s.config.matrixRoomId;
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["Config"] = std::move(config);
  v["status"] = s.status;
  if (s.assignedIssue != 0) v["assigned_issue"] = s.assignedIssue;
  if (!s.assignedRepo.empty()) v["assigned_repo"] = s.assignedRepo;
  v["assigned_at"] = text::formatRFC3339Nano(s.assignedAt);
  if (s.openedPR != 0) v["opened_pr"] = s.openedPR;
  if (s.lost) v["lost"] = true;
  if (s.cordoned) v["cordoned"] = true;
  if (s.joined) {
    v["joined"] = true;
    v["last_refresh"] = text::formatRFC3339Nano(s.lastRefresh);
  }
  return v;
}

// Every number passes through as a double, as a generic JSON decoder keeps it.
void numbersToDouble(nlohmann::json& v) {
  if (v.is_number_integer()) {
    // is_number_integer() is true for unsigned values too, so the inner test picks the accessor;
    // reading a value above the int64 range as signed would turn it negative.
    v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                               : static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_structured()) {
    for (auto& item : v) numbersToDouble(item);
  }
}

}  // namespace

void Dispatcher::HandleSlots(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "GET") return replyError(w, 405, "method not allowed");
  std::map<std::string, slotState> copy;
  std::size_t queueLen = 0;
  {
    // One lock for both reads, so the queue length and the slots describe the same moment.
    std::lock_guard lock(mu_);
    copy = slots_;
    queueLen = queue_.size();
  }
  nlohmann::ordered_json slots = nlohmann::ordered_json::object();
  for (const auto& [name, s] : copy) slots[name] = slotView(s);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["queue_length"] = queueLen;
  body["slots"] = std::move(slots);
  replyJson(w, 200, toJson(body) + "\n");
}

void Dispatcher::HandleQueue(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "GET") return replyError(w, 405, "method not allowed");
  std::vector<queuedWork> copy = queue();
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& q : copy) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["evt"] = agent::wakeupEventToJson(q.evt);
    o["intent"] = q.intent;
    body.push_back(std::move(o));
  }
  replyJson(w, 200, toJson(body) + "\n");
}

void Dispatcher::HandleBroadcast(const ServerRequest& r, ResponseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "method not allowed");
  auto doc = parseJson(r.body);
  if (!doc || !doc->is_object()) return replyError(w, 400, "invalid JSON");
  // Only a missing event is filled in; one that is present is kept, even if null.
  if (!doc->contains("event")) (*doc)["event"] = "broadcast";
  numbersToDouble(*doc);
  const std::string msg = toJson(*doc);

  std::vector<SlotConfig> targets;
  {
    std::lock_guard lock(mu_);
    // No filter on status: busy, cordoned and lost slots are targets too.
    for (const auto& [name, s] : slots_) targets.push_back(s.config);
  }
  int sent = 0, failed = 0;
  for (const auto& cfg : targets) {
    // Slots are tried one after another, and a failure is logged and counted without stopping the
    // rest.
    if (auto st = postToSlot(cfg, msg); !st) {
      ++failed;
      logf("dispatcher: broadcast to slot " + cfg.name + " failed: " + st.error().message());
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent=" + std::to_string(sent) + " failed=" + std::to_string(failed));
  nlohmann::json reply = nlohmann::json::object();
  reply["failed"] = failed;
  reply["sent"] = sent;
  // The status is 200 even when every post failed, so a caller must read the failed count.
  replyJson(w, 200, toJson(reply) + "\n");
}

}  // namespace tolvex::dispatcher
