#include "relay/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "relay/db_lock.hpp"
#include "relay/gathering_vfs.hpp"

namespace tolvex::relay {
namespace {

constexpr int kSchemaVersion = 2;
// Marks a relay database: a file that carries another application's mark,
// or tables without any schema version of ours, is someone else's.
constexpr int kApplicationId = 0x746c7678;  // "tlvx"

std::int64_t ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint fromMs(std::int64_t v) { return TimePoint(std::chrono::milliseconds(v)); }

// Statements prepared once per connection, by the address of their text.
struct StmtCache {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> prepared;
  void clear() {
    for (auto& [sql, st] : prepared) sqlite3_finalize(st);
    prepared.clear();
  }
};

// One use of a cached statement; reset when it goes.
class Stmt {
 public:
  Stmt(StmtCache& cache, const char* sql) {
    auto it = cache.prepared.find(sql);
    if (it != cache.prepared.end()) {
      s_ = it->second;
    } else if (sqlite3_prepare_v2(cache.db, sql, -1, &s_, nullptr) == SQLITE_OK) {
      cache.prepared.emplace(sql, s_);
    } else {
      s_ = nullptr;
    }
  }
  ~Stmt() {
    if (!s_) return;  // it failed to prepare
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool isNull(int col) { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE when unprepared).
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
  std::int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

struct Store::Impl {
  DatabaseLock lock;  // released once the database is closed
  sqlite3* db = nullptr;
  StmtCache cache;
  StoreLimits limits;
  std::mutex mu;
  // Kept in memory as well: every webhook reads them, /register alone
  // changes them.
  std::vector<std::pair<Registration, TimePoint>> registrations;
  std::unordered_map<std::string, std::size_t> depthByTarget;
  // Each event's text is held once in memory however many targets wait for it.
  std::unordered_map<std::int64_t, std::weak_ptr<const std::string>> bodies;
  TimePoint lastIdPurge{};
  std::atomic<std::size_t> walPages{0};  // in the write-ahead log since its last checkpoint

  // After each commit. Past the ceiling the log is copied into the file at
  // once, as SQLite's own automatic checkpoint would, so that it stays
  // bounded when the relay is never quiet.
  static int onCommit(void* self, sqlite3* db, const char*, int pages) {
    auto& s = *static_cast<Impl*>(self);
    s.walPages = static_cast<std::size_t>(pages);
    if (s.walPages >= s.limits.checkpointCeiling &&
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
            SQLITE_OK)
      s.walPages = 0;
    return SQLITE_OK;
  }

  ~Impl() {
    cache.clear();
    sqlite3_close(db);
  }

  Error error(const std::string& what) {
    return Error("relay store: " + what + ": " + sqlite3_errmsg(db));
  }
  Status exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string why = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return fail("relay store: " + why);
    }
    return {};
  }
  // The in-memory copies, from the file.
  Status load() {
    Stmt regs(cache,
              "SELECT repo, issue, branch, url, refreshed_at, source FROM registrations ORDER BY "
              "rowid");
    int rc;
    while ((rc = regs.step()) == SQLITE_ROW)
      registrations.emplace_back(
          Registration{regs.text(0), regs.integer(1), regs.text(2), regs.text(3), regs.text(5)},
          fromMs(regs.integer(4)));
    if (rc != SQLITE_DONE) return fail(error("reading registrations"));
    Stmt depths(cache, "SELECT target, COUNT(*) FROM outbox GROUP BY target");
    while ((rc = depths.step()) == SQLITE_ROW)
      depthByTarget[depths.text(0)] = static_cast<std::size_t>(depths.integer(1));
    if (rc != SQLITE_DONE) return fail(error("reading the outbox"));
    return {};
  }
  // The oldest entries of one target's queue after seq `after`.
  Result<std::vector<OutboxItem>> head(const std::string& target, std::int64_t after = 0,
                                       std::size_t limit = 1) {
    Stmt q(cache,
           "SELECT o.seq, o.target, o.event_id, o.created_at, o.attempts, o.next_at, e.body FROM "
           "outbox o JOIN events e ON e.id = o.event_id WHERE o.target = ?1 AND o.seq > ?2 ORDER "
           "BY o.seq LIMIT ?3");
    q.bind(1, target);
    q.bind(2, after);
    q.bind(3, static_cast<std::int64_t>(limit));
    std::vector<OutboxItem> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      std::int64_t event = q.integer(2);
      std::shared_ptr<const std::string> body;
      if (auto it = bodies.find(event); it != bodies.end()) body = it->second.lock();
      if (!body) {
        body = std::make_shared<const std::string>(q.text(6));
        if (bodies.size() >= 4096)
          std::erase_if(bodies, [](auto& e) { return e.second.expired(); });
        bodies[event] = body;
      }
      out.push_back({q.integer(0), q.text(1), std::move(body), fromMs(q.integer(3)),
                     static_cast<int>(q.integer(4)), fromMs(q.integer(5))});
    }
    if (rc != SQLITE_DONE) return fail(error("reading the outbox"));
    return out;
  }

  // Removes registrations not refreshed within their time-to-live.
  Status expire(TimePoint now) {
    auto oldest = now - limits.registrationTtl;
    bool any = false;
    for (const auto& [r, at] : registrations) any = any || at < oldest;
    if (!any) return {};
    Stmt purge(cache, "DELETE FROM registrations WHERE refreshed_at < ?1");
    purge.bind(1, ms(oldest));
    if (purge.step() != SQLITE_DONE) return fail(error("expiring registrations"));
    std::erase_if(registrations, [&](const auto& e) { return e.second < oldest; });
    return {};
  }

  // Runs body inside one transaction, rolled back when it fails.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    TRY(exec("BEGIN IMMEDIATE"));
    auto r = body();
    if (!r) {
      exec("ROLLBACK");
      return r;
    }
    if (auto st = exec("COMMIT"); !st) {
      exec("ROLLBACK");
      return fail(st.error());
    }
    return r;
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

namespace {

// Whether the file at path can be a relay database of this build, from its
// header alone.
Status checkHeader(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};  // created at start
  char header[100] = {};
  f.read(header, sizeof header);
  const auto got = f.gcount();
  // A database whose first commit is still only in its log has an empty file.
  if (got == 0) return {};
  if (got < static_cast<std::streamsize>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0)
    return fail("opening " + path + ": not a relay database (not SQLite)");
  auto be32 = [&](int at) {
    std::int64_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(header[at + i]);
    return v;
  };
  // A log beside the file holds what was committed since the file was last
  // written (the first schema, pages an interrupted checkpoint had not yet
  // copied): the file alone is then judged no further, and SQLite reads both.
  std::error_code logError;
  if (auto log = std::filesystem::file_size(path + "-wal", logError); !logError && log > 0)
    return {};
  const std::int64_t version = be32(60), appId = be32(68);
  if ((appId != 0 && appId != kApplicationId) || (appId == 0 && version == 0))
    return fail("opening " + path + ": not a relay database");
  if (version > kSchemaVersion)
    return fail("opening " + path + ": schema version " + std::to_string(version) +
                " is newer than this tolvex (" + std::to_string(kSchemaVersion) + ")");
  // The size the header gives, when its count is current, against the file's.
  const std::int64_t pageSize = (be32(16) >> 16) == 1 ? 65536 : be32(16) >> 16;
  const std::int64_t expected = be32(28) * pageSize;
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(path, sizeError);
  if (be32(24) == be32(92) && !sizeError && static_cast<std::int64_t>(size) < expected)
    return fail("opening " + path + ": the database is truncated (" + std::to_string(size) +
                " of " + std::to_string(expected) + " bytes)");
  return {};
}

}  // namespace

Status Store::inspect(const std::string& path) {
  if (auto held = DatabaseLock::probe(path); !held)
    return fail("opening " + path + ": " + held.error().message());
  return checkHeader(path);
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, StoreLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  // SQLite's NOFOLLOW refuses a link anywhere in the path, but only the
  // file's own name must not be one: a state directory may be a link (as
  // systemd's StateDirectory= is with DynamicUser=).
  std::string file = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    std::error_code ec;
    auto dir = std::filesystem::canonical(slash == 0 ? "/" : path.substr(0, slash), ec);
    if (!ec) file = (dir / path.substr(slash + 1)).string();
  }
  // Before the database is read at all: a second relay must not take even
  // a read lock on the first one's file.
  auto lock = DatabaseLock::take(file);
  if (!lock) return fail("opening " + path + ": " + lock.error().message());
  impl->lock = std::move(*lock);
  // Refused here in plain words rather than by whatever SQLite makes of it.
  TRY(checkHeader(path));
  int rc = sqlite3_open_v2(
      file.c_str(), &impl->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      gatheringVfs());
  if (rc != SQLITE_OK) {
    std::string why = impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    return fail("opening " + path + ": " + why);
  }
  impl->cache.db = impl->db;
  // Another program's lock (no busy time-out yet) fails the start at once.
  auto failed = [&](const Error& e) -> Error {
    if ((sqlite3_errcode(impl->db) & 0xff) == SQLITE_BUSY)
      return Error("opening " + path + ": the database is locked by another process");
    return Error("opening " + path + ": " + e.message());
  };
  // Exclusive before anything is read: one relay owns the file, and from its
  // first read on it holds the file's lock, takes no other and keeps no
  // shared-memory index. Nothing is written by this.
  if (auto st = impl->exec("PRAGMA locking_mode=EXCLUSIVE"); !st) return fail(failed(st.error()));
  // Whose file it is, read before anything is written to it: a foreign
  // file must come out of this as it went in.
  auto intPragma = [&](const char* sql) -> std::int64_t {
    Stmt q(impl->cache, sql);
    return q.ok() && q.step() == SQLITE_ROW ? q.integer(0) : -1;
  };
  const std::int64_t have = intPragma("PRAGMA user_version");
  const std::int64_t appId = intPragma("PRAGMA application_id");
  const std::int64_t tables = intPragma("SELECT count(*) FROM sqlite_schema");
  if (have < 0 || appId < 0 || tables < 0) return fail(failed(impl->error("reading its header")));
  if ((appId != 0 && appId != kApplicationId) || (have == 0 && tables > 0))
    return fail("opening " + path + ": not a relay database");
  if (have > kSchemaVersion)
    return fail("opening " + path + ": schema version " + std::to_string(have) +
                " is newer than this tolvex (" + std::to_string(kSchemaVersion) + ")");
  impl->cache.clear();

  // WAL: a commit is in the log file when it returns, so the death of the
  // process (kill -9) loses nothing committed. With syncEachCommit the log is
  // also flushed to the disk at each commit, which a power loss needs.
  std::string sync =
      limits.syncEachCommit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  for (const char* pragma : {"PRAGMA journal_mode=WAL", sync.c_str(), "PRAGMA foreign_keys=ON"}) {
    if (auto st = impl->exec(pragma); !st) return fail(failed(st.error()));
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // Checkpoints are the one commit that waits for the disk (milliseconds):
  // the caller runs them while it is quiet, see checkpoint().
  sqlite3_wal_hook(impl->db, &Impl::onCommit, impl.get());
  // An event is stored once and its deliveries refer to it; it goes with
  // the last of them.
  constexpr const char* kEventsSchema = R"(
        CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);
        CREATE TABLE outbox (
          seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL,
          event_id INTEGER NOT NULL REFERENCES events (id),
          created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
          next_at INTEGER NOT NULL);
        CREATE INDEX outbox_by_target ON outbox (target, seq);
        CREATE INDEX outbox_by_event ON outbox (event_id);
        CREATE TRIGGER events_unreferenced AFTER DELETE ON outbox
          WHEN NOT EXISTS (SELECT 1 FROM outbox WHERE event_id = OLD.event_id)
          BEGIN DELETE FROM events WHERE id = OLD.event_id; END;)";
  Status st;
  if (have < 1) {
    st = impl->transaction([&]() -> Status {
      TRY(impl->exec(R"(
        CREATE TABLE registrations (
          url TEXT NOT NULL, repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
          refreshed_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT '',
          PRIMARY KEY (url, repo, issue, branch));
        CREATE TABLE deliveries_seen (id TEXT PRIMARY KEY, received_at INTEGER NOT NULL);)"));
      TRY(impl->exec(kEventsSchema));
      return impl->exec("PRAGMA user_version = 2; PRAGMA application_id = 1953265272;");
    });
  } else if (have == 1) {
    // The first schema kept a copy of the event per delivery.
    st = impl->transaction([&]() -> Status {
      TRY(impl->exec(R"(
        ALTER TABLE registrations ADD COLUMN source TEXT NOT NULL DEFAULT '';
        ALTER TABLE outbox RENAME TO outbox_v1;
        DROP INDEX outbox_by_target;)"));
      TRY(impl->exec(kEventsSchema));
      return impl->exec(R"(
        INSERT INTO events (id, body) SELECT seq, body FROM outbox_v1;
        INSERT INTO outbox (seq, target, event_id, created_at, attempts, next_at)
          SELECT seq, target, seq, created_at, attempts, next_at FROM outbox_v1;
        DROP TABLE outbox_v1;
        PRAGMA user_version = 2; PRAGMA application_id = 1953265272;)");
    });
  }
  if (!st) return fail(failed(st.error()));
  if (auto st = impl->load(); !st) return fail(failed(st.error()));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Result<Store::Added> Store::addRegistration(const Registration& r, TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  TRY(s.expire(now));
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [&](const auto& e) { return e.first == r; });
  if (it != s.registrations.end()) {
    Stmt update(s.cache,
                "UPDATE registrations SET refreshed_at = ?1 WHERE url = ?2 AND repo = ?3 AND "
                "issue = ?4 AND branch = ?5");
    update.bind(1, ms(now)).bind(2, r.url).bind(3, r.repo).bind(4, r.issue).bind(5, r.branch);
    if (update.step() != SQLITE_DONE) return fail(s.error("refreshing a registration"));
    it->second = now;
    return Added::kRefreshed;
  }
  if (s.registrations.size() >= s.limits.maxRegistrations) return Added::kFull;
  if (!r.source.empty() && static_cast<std::size_t>(std::count_if(
                               s.registrations.begin(), s.registrations.end(), [&](const auto& e) {
                                 return e.first.source == r.source;
                               })) >= s.limits.maxPerSource)
    return Added::kSourceFull;
  Stmt insert(s.cache,
              "INSERT INTO registrations (url, repo, issue, branch, refreshed_at, source) VALUES "
              "(?1, ?2, ?3, ?4, ?5, ?6)");
  insert.bind(1, r.url).bind(2, r.repo).bind(3, r.issue).bind(4, r.branch).bind(5, ms(now));
  insert.bind(6, r.source);
  if (insert.step() != SQLITE_DONE) return fail(s.error("adding a registration"));
  s.registrations.emplace_back(r, now);
  return Added::kAdded;
}

Result<Store::Removed> Store::removeRegistration(const Registration& r, bool anySource) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [&](const auto& e) { return e.first == r; });
  if (it == s.registrations.end()) return Removed::kAbsent;
  const std::string& owner = it->first.source;
  if (!anySource && !owner.empty() && owner != r.source) return Removed::kNotYours;
  Stmt del(s.cache,
           "DELETE FROM registrations WHERE url = ?1 AND repo = ?2 AND issue = ?3 AND branch = ?4");
  del.bind(1, r.url).bind(2, r.repo).bind(3, r.issue).bind(4, r.branch);
  if (del.step() != SQLITE_DONE) return fail(s.error("removing a registration"));
  std::erase_if(s.registrations, [&](const auto& e) { return e.first == r; });
  return Removed::kRemoved;
}

Result<std::vector<Registration>> Store::registrations(TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  TRY(s.expire(now));
  std::vector<Registration> out;
  out.reserve(s.registrations.size());
  for (const auto& [r, at] : s.registrations) out.push_back(r);
  return out;
}

Result<Store::Accepted> Store::accept(const std::string& deliveryId, const std::string& body,
                                      const std::vector<std::string>& targets, TimePoint now,
                                      const std::string& contentKey) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  // Content keys share the delivery IDs' table; the prefix keeps them apart
  // from any ID.
  std::vector<std::string> keys;
  if (!deliveryId.empty()) keys.push_back(deliveryId);
  if (!contentKey.empty()) keys.push_back("content:" + contentKey);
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
        a.duplicate = true;
        return a;
      }
      if (rc != SQLITE_DONE) return fail(s.error("checking for a repeated webhook"));
    }
    for (const auto& key : keys) {
      Stmt record(s.cache,
                  "INSERT INTO deliveries_seen (id, received_at) VALUES (?1, ?2) ON CONFLICT (id) "
                  "DO UPDATE SET received_at = excluded.received_at");
      record.bind(1, key).bind(2, ms(now));
      if (record.step() != SQLITE_DONE) return fail(s.error("recording the webhook's keys"));
    }
    std::int64_t event = 0;
    if (!targets.empty()) {
      Stmt store(s.cache, "INSERT INTO events (body) VALUES (?1)");
      store.bind(1, body);
      if (store.step() != SQLITE_DONE) return fail(s.error("storing an event"));
      event = sqlite3_last_insert_rowid(s.db);
    }
    for (const auto& target : targets) {
      std::size_t& depth = depths.try_emplace(target, s.depthByTarget[target]).first->second;
      if (depth >= s.limits.maxPerTarget) {
        Stmt drop(s.cache,
                  "DELETE FROM outbox WHERE seq = (SELECT MIN(seq) FROM outbox WHERE target = ?1)");
        drop.bind(1, target);
        if (drop.step() != SQLITE_DONE) return fail(s.error("dropping the oldest delivery"));
        a.droppedFor.push_back(target);
        --depth;
      }
      Stmt insert(s.cache,
                  "INSERT INTO outbox (target, event_id, created_at, attempts, next_at) VALUES "
                  "(?1, ?2, ?3, 0, ?3)");
      insert.bind(1, target).bind(2, event).bind(3, ms(now));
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
    if (depth == 0) continue;
    auto h = TRY(s.head(target));
    if (!h.empty()) out.push_back(std::move(h.front()));
  }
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
    it->second -= std::min(it->second, gone[i]);
    if (it->second == 0) s.depthByTarget.erase(it);
  }
  return {};
}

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
    rc = del.step();
  }
  if (rc != SQLITE_DONE) return fail(s.error("removing a delivery"));
  return {};
}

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
  for (const auto& [target, depth] : s.depthByTarget) n += depth;
  return n;
}

}  // namespace tolvex::relay
