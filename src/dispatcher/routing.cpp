// Assignment of requests to slots: sticky, PR-owner and free-slot routing,
// the health and identity check, delivery, and the forge commenters.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "dispatcher/dispatcher.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"

namespace tolvex::dispatcher {

HTTPCommenter::HTTPCommenter(std::string baseUrl, std::string token, HttpClient& client,
                             std::chrono::milliseconds timeout)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(&client), timeout_(timeout) {}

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
  auto resp = client_->send(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 300) return {};
  return fail(forge::forgeError(resp->status, resp->body));
}

CommenterCheck forgePermissionCheck(std::string baseUrl, std::string token, HttpClient& client,
                                    std::chrono::milliseconds timeout) {
  return [baseUrl = std::move(baseUrl), token = std::move(token), http = &client, timeout](
             const std::string& repo, const std::string& user) -> Status {
    if (user.empty()) return fail("the comment has no author");
    auto slash = repo.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
        repo.find('/', slash + 1) != std::string::npos) {
      return fail("invalid repository " + text::quote(repo));
    }
    HttpRequest req;
    req.url = baseUrl + std::string(forge::api::kApiPrefix) +
              forge::api::collaborator(repo.substr(0, slash), repo.substr(slash + 1), user) +
              "/permission";
    req.headers = forge::forgeHeaders(token, false);
    req.timeout = timeout;
    auto resp = http->send(req);
    if (!resp) return failWrap("checking permission", resp.error());
    if (resp->status == 404) {
      return fail(text::quote(user) + " is not a collaborator of " + repo);
    }
    if (resp->status >= 300) {
      return failWrap("checking permission", forge::forgeError(resp->status, resp->body));
    }
    auto doc = forge::decodeFirstJson(resp->body);
    std::string permission;
    if (doc && doc->is_object()) {
      if (auto it = doc->find("permission"); it != doc->end() && it->is_string())
        permission = it->get<std::string>();
    }
    if (permission == "write" || permission == "admin" || permission == "owner") return {};
    if (permission.empty()) return fail("checking permission: the forge named no permission");
    return fail(text::quote(user) + " has " + permission + " permission on " + repo +
                "; write is required");
  };
}

std::string stopMsg(const std::string& repo, std::int64_t issue) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = "stop";
  j["issue"] = issue;
  j["repo"] = repo;
  return toJson(j);
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const SlotConfig& slot,
                                    const wakeupEvent& evt) const {
  nlohmann::json j = nlohmann::json::object();  // keys in ascending order
  j["dispatcher_url"] = selfUrl_;
  j["event"] = "dispatch";
  if (!slot.token.empty()) j["forgejo_token"] = slot.token;
  j["intent"] = intent;
  j["issue"] = evt.issue;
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

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) {
  HttpRequest req;
  req.url = slot.url + "/healthz";
  req.timeout = options_.slotTimeout;
  auto resp = options_.http->send(req);
  if (!resp) return failWrap("healthz unreachable", resp.error());
  if (resp->status != 200) return fail("healthz returned " + std::to_string(resp->status));
  auto doc = parseFirstJson(resp->body);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("slot");
  if (it == doc->end() || !it->is_string()) return {};
  const std::string reported = it->get<std::string>();
  if (reported.empty() || reported == slot.name) return {};
  return fail("identity mismatch: expected " + text::quote(slot.name) + ", got " +
              text::quote(reported));
}

Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = slot.url + "/wakeup";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = options_.slotTimeout;
  auto resp = options_.http->send(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 300) return {};
  return fail(Error("slot returned HTTP " + std::to_string(resp->status) + ": " +
                    text::trimSpace(resp->body))
                  .setHttpStatus(resp->status));
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  enum class Outcome { kDropped, kSticky, kPrOwner, kAssigned, kQueued, kUpdated };
  Outcome outcome = Outcome::kDropped;
  std::string slotName;
  std::size_t queueLen = 0;
  {
    std::lock_guard lock(mu_);
    slotState* sticky = nullptr;
    slotState* owner = nullptr;
    for (auto& [name, s] : slots_) {
      if (s.status == kStatusBusy && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue) {
        sticky = &s;
        break;
      }
    }
    if (!sticky && evt.issue != 0) {
      for (auto& [name, s] : slots_) {
        if (s.status == kStatusFree && !s.claimed && s.openedPR == evt.issue) {
          owner = &s;
          break;
        }
      }
    }
    if (sticky) {
      const SlotConfig& cfg = sticky->config;
      if (auto st = postToSlot(cfg, dispatchMsg(intent, cfg, evt)); !st) {
        logf("dispatcher: sticky slot " + cfg.name + " unreachable: " + st.error().message());
      } else {
        outcome = Outcome::kSticky;
        slotName = cfg.name;
      }
    } else if (owner) {
      const SlotConfig& cfg = owner->config;
      if (auto st = verifySlotIdentity(cfg); !st) {
        logf("dispatcher: PR-owner slot " + cfg.name +
             " identity check failed: " + st.error().message());
      } else if (auto st2 = postToSlot(cfg, dispatchMsg(intent, cfg, evt)); !st2) {
        logf("dispatcher: PR-owner slot " + cfg.name + " unreachable: " + st2.error().message());
      } else {
        owner->status = kStatusBusy;
        owner->assignedRepo = evt.repo;
        owner->assignedIssue = evt.issue;
        owner->assignedAt = options_.clock->now();
        owner->openedPR = 0;
        outcome = Outcome::kPrOwner;
        slotName = cfg.name;
      }
    } else {
      std::vector<slotState*> candidates;
      for (auto& [name, s] : slots_) {
        if (s.status == kStatusFree && !s.claimed) candidates.push_back(&s);
      }
      // No slot is preferred: the order changes from one request to the next.
      std::shuffle(candidates.begin(), candidates.end(), shuffle_);
      for (slotState* s : candidates) {
        const SlotConfig& cfg = s->config;
        if (auto st = verifySlotIdentity(cfg); !st) {
          logf("dispatcher: slot " + cfg.name + " identity check failed: " + st.error().message());
          continue;
        }
        if (auto st = postToSlot(cfg, dispatchMsg(intent, cfg, evt)); !st) {
          logf("dispatcher: slot " + cfg.name + " unreachable: " + st.error().message());
          continue;
        }
        s->status = kStatusBusy;
        s->assignedRepo = evt.repo;
        s->assignedIssue = evt.issue;
        s->assignedAt = options_.clock->now();
        outcome = Outcome::kAssigned;
        slotName = cfg.name;
        break;
      }
      if (outcome == Outcome::kDropped) {
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const queuedWork& w) {
          return w.evt.repo == evt.repo && w.evt.issue == evt.issue;
        });
        if (it != queue_.end()) {
          it->evt = evt;
          it->intent = intent;
          outcome = Outcome::kUpdated;
        } else {
          queue_.push_back({evt, intent});
          outcome = Outcome::kQueued;
        }
        queueLen = queue_.size();
      }
    }
  }
  if (outcome == Outcome::kDropped) return;
  save();

  const std::string issue = std::to_string(evt.issue);
  const bool ack = !evt.repo.empty();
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
    case Outcome::kDropped:
      break;
  }
}

}  // namespace tolvex::dispatcher
