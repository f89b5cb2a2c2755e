// Healing from what the forge and the slots say: the resync of comments no
// webhook brought and of pull requests closed without one, and the check
// that hands a lost slot's request on.

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/forge_reader.hpp"

namespace tolvex::dispatcher {
namespace {

// The page size asked for in comment lists, and the most pages one resync
// reads: a listing that never ends cannot hold it for ever.
constexpr int kResyncPage = 50;
constexpr int kResyncPages = 100;
// Comments within this much before the newest one seen are listed again, so
// that one the forge stored a moment late (or with a clock a little behind)
// is not missed; repeats are dropped by their ID.
constexpr std::chrono::minutes kResyncOverlap{2};

}  // namespace

void Dispatcher::resync() {
  if (!options_.forge) return;
  std::lock_guard one(resyncMu_);
  const auto now = options_.clock->now();
  std::chrono::system_clock::time_point mark;
  bool listing = true;
  {
    std::lock_guard lock(mu_);
    ++counts_.resyncRuns;
    if (resyncMark_ == std::chrono::system_clock::time_point{}) {
      // A first start recovers nothing from before it unless asked to.
      // Whole seconds, as the forge stamps comments: one made in this very
      // second is not before the mark.
      resyncMark_ = std::chrono::floor<std::chrono::seconds>(now - options_.resyncSince);
      listing = options_.resyncSince.count() > 0;
    }
    mark = resyncMark_;
  }
  auto failed = [&](const std::string& what, const Error& e) {
    {
      std::lock_guard lock(mu_);
      ++counts_.resyncFailures;
    }
    logf("dispatcher: resync: " + what + " failed: " + e.message() + " — trying again later");
  };

  auto recover = [&](ForgeComment c) {
    {
      std::lock_guard lock(mu_);
      if (acted_.contains(c.id) || takingIn_.contains(c.id)) return;
    }
    if (!text::equalFold(c.repo, repo_) || c.issue == 0) {
      logf("dispatcher: resync: skipping comment " + std::to_string(c.id) + ": the forge names " +
           (c.repo.empty() ? "no issue for it" : "it on " + c.repo));
      return;
    }
    wakeupEvent evt;
    evt.event = std::string(agent::kind::kIssueComment);
    evt.repo = repo_;
    evt.issue = c.issue;
    evt.user = std::move(c.user);
    evt.comment = std::move(c.body);
    evt.commentId = c.id;
    if (auto issue = options_.forge->issue(repo_, c.issue)) evt.title = issue->title;
    logf("dispatcher: resync: comment " + std::to_string(c.id) + " by " + text::quote(evt.user) +
         " on repo=" + repo_ + " issue=" + std::to_string(c.issue) +
         " came by no webhook — taking it in now");
    {
      std::lock_guard lock(mu_);
      ++counts_.resyncRecovered;
    }
    intakeComment(std::move(evt), true);
  };

  // Page by page as the forge says, each page's requests taken in before
  // the next is read, and no further than the page bound in one run: the
  // mark moves over what was read, and the next run goes on from there.
  auto newest = mark;
  bool listFailed = false;
  std::size_t read = 0;
  for (int page = 1; listing; ++page) {
    if (page > kResyncPages) {
      logf("dispatcher: resync: stopped after " + std::to_string(kResyncPages) +
           " pages of comments — the next resync goes on from there");
      break;
    }
    auto listed = options_.forge->commentsSince(repo_, mark, page, kResyncPage, read);
    if (!listed) {
      failed("listing comments", listed.error());
      listFailed = true;
      break;
    }
    read += listed->comments.size();
    for (auto& c : listed->comments) {
      // The forge filters by update time: an old comment edited since is
      // not a new request.
      if (c.createdAt < mark) continue;
      newest = std::max(newest, c.createdAt);
      if (parseClaudeCommand(c.body).found) recover(std::move(c));
    }
    if (!listed->more) break;
  }
  bool moved = !listing;  // a first mark is kept at once
  {
    std::lock_guard lock(mu_);
    auto next = std::max(resyncMark_, newest - kResyncOverlap);
    moved = moved || next != resyncMark_;
    resyncMark_ = next;
  }
  if (moved) save();
  if (listFailed) return;

  // A pull request closed while no webhook came frees its slot as the
  // close webhook would have.
  std::vector<std::pair<std::string, std::int64_t>> busy;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_)
      if (s.status == kStatusBusy && s.assignedIssue != 0)
        busy.emplace_back(s.assignedRepo, s.assignedIssue);
  }
  for (const auto& [repo, number] : busy) {
    auto issue = options_.forge->issue(repo, number);
    if (!issue) {
      failed("reading " + repo + "#" + std::to_string(number), issue.error());
      continue;
    }
    if (!issue->isPull || issue->state != "closed") continue;
    logf("dispatcher: resync: PR#" + std::to_string(number) + " " +
         (issue->merged ? "merged" : "closed") + " in repo=" + repo +
         " with no webhook — stopping any assigned slot");
    stopSlotForIssue(repo, number);
  }
}

bool Dispatcher::loseSlot(const std::string& name,
                          const std::function<std::optional<std::string>(const slotState&)>& why) {
  std::optional<queuedWork> handedOn;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return false;
    slotState& s = it->second;
    if (s.status != kStatusBusy || s.claimed || s.lost) return false;
    auto because = why(s);
    if (!because) return false;
    reason = std::move(*because);
    s.lost = true;
    ++counts_.slotsLost;
    handedOn = s.pending.empty() ? s.work : s.pending.back().work;
    if (!handedOn && s.assignedIssue != 0) {
      // Busy from an older state file that kept no request.
      handedOn = queuedWork{{.event = std::string(agent::kind::kIssueComment),
                             .repo = s.assignedRepo,
                             .issue = s.assignedIssue},
                            kDefaultIntent};
    }
    setFree(s);
    if (handedOn) requeueFront(*handedOn);
  }
  logf("dispatcher: slot " + name + " lost: " + reason +
       (handedOn ? "; issue=" + std::to_string(handedOn->evt.issue) +
                       " repo=" + handedOn->evt.repo + " goes back to the head of the queue"
                 : std::string()));
  save();
  if (handedOn) {
    decided({"lost", name, handedOn->evt.repo, handedOn->evt.issue, handedOn->evt.user,
             handedOn->intent, "the slot stopped answering"});
    if (!handedOn->evt.repo.empty() && handedOn->evt.issue != 0)
      postAck(*commenter_, handedOn->evt.repo, handedOn->evt.issue,
              "**" + name +
                  "** stopped answering and was taken out of service — your request has been "
                  "handed on and will be picked up by the next free slot.",
              "dispatcher: post lost-slot comment failed: ");
  }
  return true;
}

void Dispatcher::checkSlots() {
  expireJoined();
  std::vector<SlotConfig> toCheck;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_)
      if ((s.status == kStatusBusy || s.lost || !s.pending.empty()) && !s.claimed)
        toCheck.push_back(s.config);
  }
  for (const auto& cfg : toCheck) {
    auto st = checkSlot(cfg);
    if (st) {
      bool pending;
      {
        std::lock_guard lock(mu_);
        auto it = slots_.find(cfg.name);  // a joined slot may have left meanwhile
        pending = it != slots_.end() && !it->second.pending.empty();
      }
      if (pending) {
        std::lock_guard decide(decideMu_);
        // Looked up again under decideMu_, which keeps it in the table.
        bool still;
        {
          std::lock_guard lock(mu_);
          still = slots_.contains(cfg.name);
        }
        if (still) redeliverPending(cfg);
      }
      continue;
    }
    loseSlot(cfg.name, [&](const slotState& s) -> std::optional<std::string> {
      const auto now = options_.clock->now();
      if (now - s.failingSince < options_.slotLostAfter) return std::nullopt;
      return "it failed every check for " + text::formatDuration(now - s.failingSince) + " (" +
             st.error().message() + ")";
    });
  }

  if (options_.maxBusy.count() > 0) {
    std::vector<std::pair<std::string, std::int64_t>> overdue;
    {
      std::lock_guard lock(mu_);
      const auto now = options_.clock->now();
      for (const auto& [name, s] : slots_)
        if (s.status == kStatusBusy && !s.claimed && now - s.assignedAt > options_.maxBusy)
          overdue.emplace_back(s.assignedRepo, s.assignedIssue);
    }
    for (const auto& [repo, issue] : overdue) {
      logf("dispatcher: issue=" + std::to_string(issue) + " repo=" + repo + " busy for over " +
           text::formatDuration(options_.maxBusy) + " — stopping its slot");
      stopSlotForIssue(repo, issue);
      if (!repo.empty() && issue != 0)
        postAck(*commenter_, repo, issue,
                "Work on this issue ran for more than " + text::formatDuration(options_.maxBusy) +
                    " and was stopped; the slot is free for new requests.",
                "dispatcher: post max-busy comment failed: ");
    }
  }

  bool waiting;
  {
    std::lock_guard lock(mu_);
    waiting = !queue_.empty();
  }
  if (waiting) startDrain();
}

}  // namespace tolvex::dispatcher
