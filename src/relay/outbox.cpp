#include "relay/outbox.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/quote.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"
#include "relay/store.hpp"

namespace tolvex::relay {

struct Outbox::Impl {
  Store& store;
  OutboxOptions opts;
  OutboxCounts counts;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> inFlight;
  // Targets whose run ended, with the last entry it delivered: removed from
  // the store together, in one write, before the scheduler looks for due
  // entries again. Such a target starts no run until then.
  std::map<std::string, std::int64_t> toRemove;
  bool woken = false;
  std::uint64_t wakes = 0;  // wake() calls so far
  std::chrono::steady_clock::time_point lastWake{};
  bool stopping = false;
  std::thread scheduler;
  std::unique_ptr<AsyncHttpClient> client;

  Impl(Store& s, OutboxOptions o) : store(s), opts(std::move(o)) {}

  void log(const std::string& line) {
    if (opts.log) opts.log(text::escapeControls(line));
  }

  std::chrono::milliseconds backoff(int attempts) const {
    auto d = opts.firstRetry;
    for (int i = 1; i < attempts && d < opts.maxRetry; ++i) d *= 2;
    return std::min(d, opts.maxRetry);
  }

  HttpRequest requestFor(const OutboxItem& item) const {
    HttpRequest req{.method = "POST",
                    .url = item.target,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = *item.body,
                    .timeout = opts.timeout,
                    .allowAddress = opts.allowAddress,
                    // Only the status matters; a target cannot make the relay hold more.
                    .maxReplyBytes = kMaxReplyBytes};
    if (opts.bearerFor) addBearer(req.headers, opts.bearerFor(item.credential));
    return req;
  }

  // The outcome of one attempt at a target's head entry; true when it was
  // delivered, and then its removal is the caller's. A failed entry is
  // rescheduled, or dropped once it has been retried for long enough.
  bool record(const OutboxItem& item, const Result<HttpResponse>& resp) {
    std::string failure;
    if (!resp) {
      failure = resp.error().message();
    } else if (resp->status < 200 || resp->status >= 300) {  // a bare 100 Continue is no answer
      failure = "HTTP " + std::to_string(resp->status);
    }
    if (failure.empty()) {
      ++counts.delivered;
      return true;
    }
    ++counts.failed;
    auto now = opts.clock->now();
    int attempts = item.attempts + 1;
    if (now - item.createdAt >= opts.retryFor) {
      ++counts.dropped;
      log("relay: dropping a delivery to " + item.target + " after " + std::to_string(attempts) +
          " attempts: " + failure);
      if (auto st = store.delivered(item.seq); !st) log("relay: " + st.error().message());
      return false;
    }
    ++counts.retried;
    auto wait = backoff(attempts);
    log("relay: delivery to " + item.target + " failed (" + failure + "); retrying in " +
        text::formatDuration(wait));
    if (auto st = store.retryLater(item.seq, attempts, now + wait); !st)
      log("relay: " + st.error().message());
    return false;
  }

  // The heads due now whose target has nothing in flight; marks them.
  std::vector<OutboxItem> due(std::chrono::system_clock::time_point* next) {
    auto heads = store.heads();
    if (!heads) {
      log("relay: " + heads.error().message());
      return {};
    }
    auto now = opts.clock->now();
    std::vector<OutboxItem> out;
    std::lock_guard lock(mu);
    for (auto& h : *heads) {
      if (inFlight.contains(h.target) || toRemove.contains(h.target)) continue;
      if (h.nextAt > now) {
        if (next && h.nextAt < *next) *next = h.nextAt;
        continue;
      }
      inFlight.insert(h.target);
      out.push_back(std::move(h));
    }
    return out;
  }

  // A target's due entries go one after another while they succeed, without
  // a round through the scheduler for each; no thread waits for a reply.
  // Delivered entries are removed a batch at a time, sparing a write each,
  // and the ends of runs that finish together in one write; a crash in
  // between delivers at most a batch per target again.
  struct Run {
    std::string target;
    std::deque<OutboxItem> ahead;  // read from the store, not yet attempted
    std::int64_t deliveredThrough = 0;
    int unremoved = 0;
  };
  static constexpr int kRemoveEvery = 32;
  static constexpr std::size_t kReadAhead = 16;  // one query per batch, not per delivery

  void deliver(std::shared_ptr<Run> run, OutboxItem item) {
    auto req = requestFor(item);
    client->send(std::move(req), [this, run = std::move(run),
                                  item = std::move(item)](Result<HttpResponse> resp) mutable {
      answered(std::move(run), std::move(item), resp);
    });
  }

  void answered(std::shared_ptr<Run> run, OutboxItem item, const Result<HttpResponse>& resp) {
    bool ok = record(item, resp);
    if (ok) {
      run->deliveredThrough = item.seq;
      if (++run->unremoved == kRemoveEvery) removeDelivered(*run);
    }
    // The scheduler need not look again when the queue was seen empty and
    // nothing was stored since: a wake per finished target cost a round of
    // queries each.
    bool empty = false;
    std::uint64_t wakesSeen = 0;
    if (ok && !stoppingNow()) {
      if (run->ahead.empty()) {
        wakesSeen = wakesNow();
        auto next = store.next(run->target, item.seq, kReadAhead);
        empty = next && next->empty();
        if (next)
          run->ahead.assign(std::make_move_iterator(next->begin()),
                            std::make_move_iterator(next->end()));
      }
      if (!run->ahead.empty() && run->ahead.front().nextAt <= opts.clock->now()) {
        OutboxItem following = std::move(run->ahead.front());
        run->ahead.pop_front();
        return deliver(std::move(run), std::move(following));
      }
    }
    finished(run->target, !empty || wakesSeen != wakesNow(),
             run->unremoved ? run->deliveredThrough : 0);
  }

  void removeDelivered(Run& run) {
    if (auto st = store.deliveredThrough({{run.target, run.deliveredThrough}}); !st)
      log("relay: " + st.error().message());
    run.unremoved = 0;
  }

  void flushRemovals() {
    Store::Through marks;
    {
      std::lock_guard lock(mu);
      marks.assign(toRemove.begin(), toRemove.end());
    }
    if (marks.empty()) return;
    // On failure the entries stay and are delivered again (at least once)
    // rather than holding their targets back for good.
    if (auto st = store.deliveredThrough(marks); !st) log("relay: " + st.error().message());
    std::lock_guard lock(mu);
    for (const auto& m : marks) toRemove.erase(m.first);
  }

  bool stoppingNow() {
    std::lock_guard lock(mu);
    return stopping;
  }
  std::uint64_t wakesNow() {
    std::lock_guard lock(mu);
    return wakes;
  }

  void finished(const std::string& target, bool lookAgain = true, std::int64_t removeThrough = 0) {
    std::lock_guard lock(mu);
    inFlight.erase(target);
    if (removeThrough) toRemove[target] = removeThrough;
    if (lookAgain) woken = true;
    if (lookAgain || inFlight.empty()) cv.notify_all();  // stop() waits for the last
  }

  void loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      woken = false;
      lock.unlock();
      flushRemovals();
      auto next = opts.clock->now() + std::chrono::seconds(1);
      for (auto& item : due(&next)) {
        auto run = std::make_shared<Run>(Run{.target = item.target});
        deliver(std::move(run), std::move(item));
      }
      lock.lock();
      if (stopping) break;
      bool checkpointDue = store.walPages() >= opts.checkpointPages;
      if (checkpointDue && idleForCheckpoint()) {
        lock.unlock();
        if (auto st = store.checkpoint(); !st) log("relay: " + st.error().message());
        lock.lock();
        checkpointDue = false;
      }
      // Real time: the injected clock only decides what is due.
      auto wait = std::clamp(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - opts.clock->now()),
          std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
      if (checkpointDue) wait = std::min(wait, kIdleBeforeCheckpoint);
      auto before = wakes;
      cv.wait_for(lock, wait, [&] { return woken || stopping || removalsDue(); });
      if (wakes != before && inFlight.empty()) settle(lock);
    }
  }

  // A checkpoint waits for the disk for milliseconds and holds the store
  // meanwhile: run between bursts, not inside the commit that fills the log.
  static constexpr std::chrono::milliseconds kIdleBeforeCheckpoint{50};
  // These two under mu.
  bool removalsDue() const { return inFlight.empty() && !toRemove.empty(); }
  bool idleForCheckpoint() const {
    return inFlight.empty() && std::chrono::steady_clock::now() - lastWake >= kIdleBeforeCheckpoint;
  }

  // Webhooks come in bursts: when nothing is being delivered, a burst is
  // accepted before its deliveries start competing with it for the
  // processor, but they wait two milliseconds at most. Runs already going
  // pick up new events without waiting.
  void settle(std::unique_lock<std::mutex>& lock) {
    using Steady = std::chrono::steady_clock;
    constexpr auto kQuiet = std::chrono::milliseconds(1), kAtMost = std::chrono::milliseconds(2);
    auto until = Steady::now() + kAtMost;
    while (!stopping && Steady::now() < until && Steady::now() < lastWake + kQuiet)
      cv.wait_until(lock, std::min(lastWake + kQuiet, until));
  }
};

Outbox::Outbox(Store& store, OutboxOptions options)
    : impl_(std::make_shared<Impl>(store, std::move(options))) {}

Outbox::~Outbox() { stop(); }

void Outbox::start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.scheduler.joinable()) return;
  s.client = std::make_unique<AsyncHttpClient>(*s.opts.http, s.opts.workers);
  s.scheduler = std::thread([&s] { s.loop(); });
}

void Outbox::wake() {
  std::lock_guard lock(impl_->mu);
  ++impl_->wakes;
  impl_->lastWake = std::chrono::steady_clock::now();
  impl_->woken = true;
  impl_->cv.notify_all();
}

void Outbox::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
  }
  if (s.scheduler.joinable()) s.scheduler.join();
  // Runs end at their next answer, each within the time-out.
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.inFlight.empty(); });
  lock.unlock();
  s.flushRemovals();
  s.client.reset();
}

void Outbox::runOnce() {
  Impl& s = *impl_;
  for (auto& item : s.due(nullptr)) {
    if (s.record(item, s.opts.http->send(s.requestFor(item))))
      if (auto st = s.store.delivered(item.seq); !st) s.log("relay: " + st.error().message());
    s.finished(item.target);
  }
}

const OutboxCounts& Outbox::counts() const { return impl_->counts; }

std::chrono::milliseconds Outbox::backoff(int attempts) const { return impl_->backoff(attempts); }

}  // namespace tolvex::relay
