#include "relay/store.hpp"

#include <sqlite3.h>

#include <mutex>

namespace tolvex::relay {
namespace {

constexpr int kSchemaVersion = 1;

std::int64_t ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint fromMs(std::int64_t v) { return TimePoint(std::chrono::milliseconds(v)); }

// One prepared statement, reset and finalized by its owner.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  std::int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

struct Store::Impl {
  sqlite3* db = nullptr;
  StoreLimits limits;
  std::mutex mu;

  ~Impl() { sqlite3_close(db); }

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
  // Runs body inside one transaction, rolled back when it fails.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    if (auto st = exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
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

Result<std::unique_ptr<Store>> Store::open(const std::string& path, StoreLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  int rc = sqlite3_open_v2(path.c_str(), &impl->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string why = impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    return fail("opening " + path + ": " + why);
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // WAL with FULL sync: a commit is on disk when it returns.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA foreign_keys=ON"}) {
    if (auto st = impl->exec(pragma); !st) return fail("opening " + path + ": " + st.error().message());
  }
  Stmt version(impl->db, "PRAGMA user_version");
  int have = version.ok() && version.step() == SQLITE_ROW ? static_cast<int>(version.integer(0)) : 0;
  if (have > kSchemaVersion)
    return fail("opening " + path + ": schema version " + std::to_string(have) +
                " is newer than this tolvex (" + std::to_string(kSchemaVersion) + ")");
  if (have < 1) {
    auto st = impl->transaction([&]() -> Status {
      return impl->exec(R"(
        CREATE TABLE registrations (
          url TEXT NOT NULL, repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
          refreshed_at INTEGER NOT NULL, PRIMARY KEY (url, repo, issue, branch));
        CREATE TABLE deliveries_seen (id TEXT PRIMARY KEY, received_at INTEGER NOT NULL);
        CREATE TABLE outbox (
          seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, body TEXT NOT NULL,
          created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
          next_at INTEGER NOT NULL);
        CREATE INDEX outbox_by_target ON outbox (target, seq);
        PRAGMA user_version = 1;)");
    });
    if (!st) return fail("opening " + path + ": " + st.error().message());
  }
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Result<Store::Added> Store::addRegistration(const Registration& r, TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  return s.transaction([&]() -> Result<Added> {
    Stmt update(s.db,
                "UPDATE registrations SET refreshed_at = ?1 WHERE url = ?2 AND repo = ?3 AND "
                "issue = ?4 AND branch = ?5");
    update.bind(1, ms(now)).bind(2, r.url).bind(3, r.repo).bind(4, r.issue).bind(5, r.branch);
    if (update.step() != SQLITE_DONE) return fail(s.error("refreshing a registration"));
    if (sqlite3_changes(s.db) > 0) return Added::kRefreshed;
    Stmt purge(s.db, "DELETE FROM registrations WHERE refreshed_at < ?1");
    purge.bind(1, ms(now - s.limits.registrationTtl));
    if (purge.step() != SQLITE_DONE) return fail(s.error("expiring registrations"));
    Stmt count(s.db, "SELECT COUNT(*) FROM registrations");
    if (count.step() != SQLITE_ROW) return fail(s.error("counting registrations"));
    if (static_cast<std::size_t>(count.integer(0)) >= s.limits.maxRegistrations) return Added::kFull;
    Stmt insert(s.db,
                "INSERT INTO registrations (url, repo, issue, branch, refreshed_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, r.url).bind(2, r.repo).bind(3, r.issue).bind(4, r.branch).bind(5, ms(now));
    if (insert.step() != SQLITE_DONE) return fail(s.error("adding a registration"));
    return Added::kAdded;
  });
}

Result<bool> Store::removeRegistration(const Registration& r) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt del(s.db,
           "DELETE FROM registrations WHERE url = ?1 AND repo = ?2 AND issue = ?3 AND branch = ?4");
  del.bind(1, r.url).bind(2, r.repo).bind(3, r.issue).bind(4, r.branch);
  if (del.step() != SQLITE_DONE) return fail(s.error("removing a registration"));
  return sqlite3_changes(s.db) > 0;
}

Result<std::vector<Registration>> Store::registrations(TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt purge(s.db, "DELETE FROM registrations WHERE refreshed_at < ?1");
  purge.bind(1, ms(now - s.limits.registrationTtl));
  if (purge.step() != SQLITE_DONE) return fail(s.error("expiring registrations"));
  Stmt q(s.db, "SELECT repo, issue, branch, url FROM registrations ORDER BY rowid");
  std::vector<Registration> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back({q.text(0), q.integer(1), q.text(2), q.text(3)});
  if (rc != SQLITE_DONE) return fail(s.error("listing registrations"));
  return out;
}

Result<Store::Accepted> Store::accept(const std::string& deliveryId, const std::string& body,
                                      const std::vector<std::string>& targets, TimePoint now) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  return s.transaction([&]() -> Result<Accepted> {
    Accepted a;
    if (!deliveryId.empty()) {
      Stmt old(s.db, "DELETE FROM deliveries_seen WHERE received_at < ?1");
      old.bind(1, ms(now - s.limits.deliveryIdTtl));
      if (old.step() != SQLITE_DONE) return fail(s.error("expiring delivery IDs"));
      Stmt seen(s.db, "INSERT OR IGNORE INTO deliveries_seen (id, received_at) VALUES (?1, ?2)");
      seen.bind(1, deliveryId).bind(2, ms(now));
      if (seen.step() != SQLITE_DONE) return fail(s.error("recording the delivery ID"));
      if (sqlite3_changes(s.db) == 0) {
        a.duplicate = true;
        return a;
      }
    }
    for (const auto& target : targets) {
      Stmt count(s.db, "SELECT COUNT(*) FROM outbox WHERE target = ?1");
      count.bind(1, target);
      if (count.step() != SQLITE_ROW) return fail(s.error("counting a target's queue"));
      if (static_cast<std::size_t>(count.integer(0)) >= s.limits.maxPerTarget) {
        Stmt drop(s.db,
                  "DELETE FROM outbox WHERE seq = (SELECT MIN(seq) FROM outbox WHERE target = ?1)");
        drop.bind(1, target);
        if (drop.step() != SQLITE_DONE) return fail(s.error("dropping the oldest delivery"));
        a.droppedFor.push_back(target);
      }
      Stmt insert(s.db,
                  "INSERT INTO outbox (target, body, created_at, attempts, next_at) VALUES "
                  "(?1, ?2, ?3, 0, ?3)");
      insert.bind(1, target).bind(2, body).bind(3, ms(now));
      if (insert.step() != SQLITE_DONE) return fail(s.error("queueing a delivery"));
      ++a.queued;
    }
    return a;
  });
}

Result<std::vector<OutboxItem>> Store::heads() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt q(s.db,
         "SELECT o.seq, o.target, o.body, o.created_at, o.attempts, o.next_at FROM outbox o "
         "JOIN (SELECT MIN(seq) AS seq FROM outbox GROUP BY target) h ON o.seq = h.seq "
         "ORDER BY o.seq");
  std::vector<OutboxItem> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    out.push_back({q.integer(0), q.text(1), q.text(2), fromMs(q.integer(3)),
                   static_cast<int>(q.integer(4)), fromMs(q.integer(5))});
  }
  if (rc != SQLITE_DONE) return fail(s.error("reading the outbox"));
  return out;
}

Status Store::delivered(std::int64_t seq) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt del(s.db, "DELETE FROM outbox WHERE seq = ?1");
  del.bind(1, seq);
  if (del.step() != SQLITE_DONE) return fail(s.error("removing a delivery"));
  return {};
}

Status Store::retryLater(std::int64_t seq, int attempts, TimePoint nextAt) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt up(s.db, "UPDATE outbox SET attempts = ?1, next_at = ?2 WHERE seq = ?3");
  up.bind(1, static_cast<std::int64_t>(attempts)).bind(2, ms(nextAt)).bind(3, seq);
  if (up.step() != SQLITE_DONE) return fail(s.error("rescheduling a delivery"));
  return {};
}

Result<std::size_t> Store::depth() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  Stmt q(s.db, "SELECT COUNT(*) FROM outbox");
  if (q.step() != SQLITE_ROW) return fail(s.error("counting the outbox"));
  return static_cast<std::size_t>(q.integer(0));
}

}  // namespace tolvex::relay
