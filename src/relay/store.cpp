/*
 * Keeps registrations and a queue of deliveries for each target in SQLite, with the registrations
 * and each queue's length also held in memory. Methods that touch the database take the one mutex,
 * so a change to the file and its counterpart in memory are seen together. As a rule the SQL runs
 * first and memory follows once it has succeeded, so that a failed write leaves the two in
 * agreement. Events flow from accept into the outbox, are read back through heads and next, and
 * leave through delivered or deliveredThrough, or stay with a new attempt time through retryLater.
 */
#include "relay/store.hpp"

#include <algorithm>
#include <mutex>

#include "relay/store_impl.hpp"

namespace tolvex::relay {

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it, and only store_impl.hpp supplies that.
Store::~Store() = default;

Result<Store::Added> Store::addRegistration(const Registration& r, TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  // Expiry comes first so that stale entries neither count against the limits below nor get
  // refreshed back to life.
  TRY(s.expire(now));
  // Equality leaves out the credential and the source address: a request with another credential
  // still finds the entry, and the check below decides what becomes of it.
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [&](const auto& e) { return e.first == r; });
  if (it != s.registrations.end()) {
    // Made again without a credential, by a relay that now has no token: it
    // carries nothing from now on.
    if (it->first.credential != r.credential && !r.credential.empty())
      return Added::kOtherCredential;
    // The source column is left alone, so the entry goes on counting against the address that
    // first made it. A refresh returns before the limits are looked at and therefore works in a
    // full store too.
    Stmt update(s.cache,
                "UPDATE registrations SET refreshed_at = ?1, credential = ?6 WHERE url = ?2 AND "
                "repo = ?3 AND issue = ?4 AND branch = ?5");
    update.bind(1, ms(now)).bind(2, r.url).bind(3, r.repo).bind(4, r.issue).bind(5, r.branch);
    update.bind(6, r.credential);
    if (update.step() != SQLITE_DONE) return fail(s.error("refreshing a registration"));
    it->second = now;
    it->first.credential = r.credential;
    return Added::kRefreshed;
  }
  if (s.registrations.size() >= s.limits.maxRegistrations) return Added::kFull;
  // An entry with no known source is held only to the overall limit. With maxPerSource at 100, an
  // address holding 99 gets one more, and the next new one is answered kSourceFull.
  if (!r.source.empty() && static_cast<std::size_t>(std::count_if(
                               s.registrations.begin(), s.registrations.end(), [&](const auto& e) {
                                 return e.first.source == r.source;
                               })) >= s.limits.maxPerSource)
    return Added::kSourceFull;
  Stmt insert(s.cache,
              "INSERT INTO registrations (url, repo, issue, branch, refreshed_at, source, "
              "credential) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  insert.bind(1, r.url).bind(2, r.repo).bind(3, r.issue).bind(4, r.branch).bind(5, ms(now));
  insert.bind(6, r.source).bind(7, r.credential);
  if (insert.step() != SQLITE_DONE) return fail(s.error("adding a registration"));
  // Appended only after the row is in, so a failed insert leaves no entry in memory that a restart
  // would lose.
  s.registrations.emplace_back(r, now);
  return Added::kAdded;
}

Result<Store::Removed> Store::removeRegistration(const Registration& r) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [&](const auto& e) { return e.first == r; });
  if (it == s.registrations.end()) return Removed::kAbsent;
  const Registration& made = it->first;
  // The service credential passes at once. Any other credential must equal the stored one, and the
  // address is then ignored; with none, the address must match unless the entry has no source, in
  // which case anyone may remove it.
  const bool allowed = r.credential == kServiceCredential ||
                       (r.credential.empty() ? made.source.empty() || made.source == r.source
                                             : made.credential == r.credential);
  if (!allowed) return Removed::kNotYours;
  Stmt del(s.cache,
           "DELETE FROM registrations WHERE url = ?1 AND repo = ?2 AND issue = ?3 AND branch = ?4");
  del.bind(1, r.url).bind(2, r.repo).bind(3, r.issue).bind(4, r.branch);
  if (del.step() != SQLITE_DONE) return fail(s.error("removing a registration"));
  // This ends the life of what `made` refers to, so nothing after it may use that reference.
  std::erase_if(s.registrations, [&](const auto& e) { return e.first == r; });
  return Removed::kRemoved;
}

Result<std::vector<Registration>> Store::registrations(TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  TRY(s.expire(now));
  std::vector<Registration> out;
  out.reserve(s.registrations.size());
  // The copy keeps the vector's order: new entries go to the end and a refresh changes its entry
  // in place.
  for (const auto& [r, at] : s.registrations) out.push_back(r);
  return out;
}

Result<std::vector<Registration>> Store::dropUncredentialed() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  std::vector<Registration> dropped;
  // Copied out before anything is deleted, since the caller gets these back after the entries are
  // gone.
  for (const auto& [r, at] : s.registrations)
    if (r.credential.empty()) dropped.push_back(r);
  // Both deletes commit together, so a failure cannot leave deliveries without their registration.
  // Deliveries are chosen by their own credential column, not through the registration.
  TRY(s.transaction([&]() -> Status {
    TRY(s.exec("DELETE FROM registrations WHERE credential = ''"));
    return s.exec("DELETE FROM outbox WHERE credential = ''");
  }));
  std::erase_if(s.registrations, [](const auto& e) { return e.first.credential.empty(); });
  // The delete above does not tell how many rows each target lost, so the depths are counted anew
  // instead of adjusted.
  TRY(s.countDepths());
  return dropped;
}

Result<Store::Accepted> Store::accept(const std::string& deliveryId, const std::string& body,
                                      const std::vector<Target>& targets, TimePoint now,
                                      const std::string& contentKey) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  // Content keys share the delivery IDs' table; the prefix keeps them apart
  // from any ID.
  std::vector<std::string> keys;
  if (!deliveryId.empty()) keys.push_back(deliveryId);
  if (!contentKey.empty()) keys.push_back("content:" + contentKey);
  // A key received exactly one time-to-live ago is still remembered: the purge deletes what is
  // strictly older, and the lookup accepts what is equal or newer.
  auto oldest = ms(now - s.limits.deliveryIdTtl);
  // Depths change only once the transaction is in.
  std::unordered_map<std::string, std::size_t> depths;
  auto result = s.transaction([&]() -> Result<Accepted> {
    Accepted a;
    // Old keys go once a minute, not on every webhook.
    if (!keys.empty() && now - s.lastIdPurge >= std::chrono::minutes(1)) {
      Stmt old(s.cache, "DELETE FROM deliveries_seen WHERE received_at < ?1");
      old.bind(1, oldest);
      if (old.step() != SQLITE_DONE) return fail(s.error("expiring delivery IDs"));
      s.lastIdPurge = now;
    }
    // Both keys are looked at before either is written: a webhook dropped
    // for one must not leave the other behind. A key older than its
    // time-to-live counts as new (the purge above may not have run yet).
    for (const auto& key : keys) {
      Stmt seen(s.cache, "SELECT 1 FROM deliveries_seen WHERE id = ?1 AND received_at >= ?2");
      seen.bind(1, key).bind(2, oldest);
      int rc = seen.step();
      if (rc == SQLITE_ROW) {
        // Leaves with no depths gathered, so the update after the transaction changes nothing for
        // a duplicate.
        a.duplicate = true;
        return a;
      }
      if (rc != SQLITE_DONE) return fail(s.error("checking for a repeated webhook"));
    }
    // An expired key may still have its row, which a plain insert would collide with; the upsert
    // gives that row a new time instead.
    for (const auto& key : keys) {
      Stmt record(s.cache,
                  "INSERT INTO deliveries_seen (id, received_at) VALUES (?1, ?2) ON CONFLICT (id) "
                  "DO UPDATE SET received_at = excluded.received_at");
      record.bind(1, key).bind(2, ms(now));
      if (record.step() != SQLITE_DONE) return fail(s.error("recording the webhook's keys"));
    }
    // The body is stored once and each delivery refers to it by id. Without targets no event is
    // stored, but the keys are still recorded, so a repeat is reported as a duplicate. The row id
    // has to be read before the outbox inserts replace it.
    std::int64_t event = 0;
    if (!targets.empty()) {
      Stmt store(s.cache, "INSERT INTO events (body) VALUES (?1)");
      store.bind(1, body);
      if (store.step() != SQLITE_DONE) return fail(s.error("storing an event"));
      event = sqlite3_last_insert_rowid(s.db);
    }
    for (const auto& [target, credential] : targets) {
      // The first sight of a target copies its committed depth; if the same URL comes again with
      // another credential, the running count is used.
      std::size_t& depth = depths.try_emplace(target, s.depthByTarget[target]).first->second;
      // At a limit of 10000 with 10000 queued, the oldest goes (9999) and the new one brings the
      // depth back to 10000.
      if (depth >= s.limits.maxPerTarget) {
        Stmt drop(s.cache,
                  "DELETE FROM outbox WHERE seq = (SELECT MIN(seq) FROM outbox WHERE target = ?1)");
        drop.bind(1, target);
        if (drop.step() != SQLITE_DONE) return fail(s.error("dropping the oldest delivery"));
        a.droppedFor.push_back(target);
        --depth;
      }
      Stmt insert(s.cache,
                  "INSERT INTO outbox (target, event_id, created_at, attempts, next_at, "
                  "credential) VALUES (?1, ?2, ?3, 0, ?3, ?4)");
      insert.bind(1, target).bind(2, event).bind(3, ms(now)).bind(4, credential);
      if (insert.step() != SQLITE_DONE) return fail(s.error("queueing a delivery"));
      ++depth;
      ++a.queued;
    }
    return a;
  });
  if (result)
    for (const auto& [target, depth] : depths) s.depthByTarget[target] = depth;
  return result;
}

Result<std::vector<OutboxItem>> Store::heads() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  std::vector<OutboxItem> out;
  for (const auto& [target, depth] : s.depthByTarget) {
    // accept can leave a zero entry behind when it looks up a new target and its transaction then
    // fails.
    if (depth == 0) continue;
    auto h = TRY(s.head(target));
    if (!h.empty()) out.push_back(std::move(h.front()));
  }
  // Targets come out in the map's order; sorting by seq puts the longest queued first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

Result<std::vector<OutboxItem>> Store::next(const std::string& target, std::int64_t after,
                                            std::size_t limit) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  return s.head(target, after, limit);
}

Status Store::deliveredThrough(const Through& marks) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  // Holds the rows removed for each mark, at the same index as in marks, until the commit makes it
  // right to lower the depths.
  std::vector<std::size_t> gone;
  auto st = s.transaction([&]() -> Status {
    for (const auto& [target, seq] : marks) {
      Stmt del(s.cache, "DELETE FROM outbox WHERE target = ?1 AND seq <= ?2");
      del.bind(1, target);
      del.bind(2, seq);
      if (del.step() != SQLITE_DONE) return fail(s.error("removing deliveries"));
      gone.push_back(static_cast<std::size_t>(sqlite3_changes(s.db)));
    }
    return {};
  });
  if (!st) return st;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    auto it = s.depthByTarget.find(marks[i].first);
    if (it == s.depthByTarget.end()) continue;
    // Capped at the current depth, because an unsigned count would wrap around below zero.
    it->second -= std::min(it->second, gone[i]);
    if (it->second == 0) s.depthByTarget.erase(it);
  }
  return {};
}

// RETURNING names the target whose depth must fall, as the caller passes only the seq. A seq no
// longer queued gives no row and still succeeds.
Status Store::delivered(std::int64_t seq) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt del(s.cache, "DELETE FROM outbox WHERE seq = ?1 RETURNING target");
  del.bind(1, seq);
  int rc = del.step();
  if (rc == SQLITE_ROW) {
    auto it = s.depthByTarget.find(del.text(0));
    if (it != s.depthByTarget.end() && it->second > 0 && --it->second == 0)
      s.depthByTarget.erase(it);
    // The first step stopped at the returned row; the statement has to be run on to its end to
    // complete.
    rc = del.step();
  }
  if (rc != SQLITE_DONE) return fail(s.error("removing a delivery"));
  return {};
}

// The entry keeps its seq and so its place in the queue. A seq that is gone updates no row and is
// not an error.
Status Store::retryLater(std::int64_t seq, int attempts, TimePoint nextAt) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt up(s.cache, "UPDATE outbox SET attempts = ?1, next_at = ?2 WHERE seq = ?3");
  up.bind(1, static_cast<std::int64_t>(attempts)).bind(2, ms(nextAt)).bind(3, seq);
  if (up.step() != SQLITE_DONE) return fail(s.error("rescheduling a delivery"));
  return {};
}

std::size_t Store::walPages() const { return impl_->walPages; }

Status Store::checkpoint() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.walPages == 0) return {};
  // Passive mode copies what it can without waiting for other readers or writers of the database.
  if (sqlite3_wal_checkpoint_v2(s.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK)
    return fail(s.error("checkpointing the log"));
  s.walPages = 0;
  return {};
}

Result<std::size_t> Store::depth() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  std::size_t n = 0;
  // Summed from the counts in memory, without a query.
  for (const auto& [target, depth] : s.depthByTarget) n += depth;
  return n;
}

}  // namespace tolvex::relay
