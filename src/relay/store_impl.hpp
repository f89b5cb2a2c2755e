#pragma once
// The store's insides, shared by its files (store.cpp: the operations;
// store_open.cpp: opening, the schema and its steps). Not for other users.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "relay/db_lock.hpp"
#include "relay/store.hpp"

namespace tolvex::relay {
namespace store_detail {

constexpr int kSchemaVersion = 3;
// Marks a relay database: a file that carries another application's mark,
// or tables without any schema version of ours, is someone else's.
constexpr int kApplicationId = 0x746c7678;  // "tlvx"

inline std::int64_t ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint fromMs(std::int64_t v) { return TimePoint(std::chrono::milliseconds(v)); }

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

}  // namespace store_detail

// Both of the store's files speak of these alone.
using namespace store_detail;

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
              "SELECT repo, issue, branch, url, refreshed_at, source, credential FROM "
              "registrations ORDER BY rowid");
    int rc;
    while ((rc = regs.step()) == SQLITE_ROW)
      registrations.emplace_back(Registration{regs.text(0), regs.integer(1), regs.text(2),
                                              regs.text(3), regs.text(5), regs.text(6)},
                                 fromMs(regs.integer(4)));
    if (rc != SQLITE_DONE) return fail(error("reading registrations"));
    return countDepths();
  }
  Status countDepths() {
    depthByTarget.clear();
    Stmt depths(cache, "SELECT target, COUNT(*) FROM outbox GROUP BY target");
    int rc;
    while ((rc = depths.step()) == SQLITE_ROW)
      depthByTarget[depths.text(0)] = static_cast<std::size_t>(depths.integer(1));
    if (rc != SQLITE_DONE) return fail(error("reading the outbox"));
    return {};
  }
  // The oldest entries of one target's queue after seq `after`.
  Result<std::vector<OutboxItem>> head(const std::string& target, std::int64_t after = 0,
                                       std::size_t limit = 1) {
    Stmt q(cache,
           "SELECT o.seq, o.target, o.event_id, o.created_at, o.attempts, o.next_at, e.body, "
           "o.credential FROM outbox o JOIN events e ON e.id = o.event_id WHERE o.target = ?1 AND "
           "o.seq > ?2 ORDER BY o.seq LIMIT ?3");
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
      out.push_back({q.integer(0), q.text(1), q.text(7), std::move(body), fromMs(q.integer(3)),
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

}  // namespace tolvex::relay
