// Opening the relay's database: the checks of the file, the lock, the
// schema and its steps from older files.

#include <cstring>
#include <filesystem>
#include <fstream>

#include "relay/gathering_vfs.hpp"
#include "relay/store_impl.hpp"

namespace tolvex::relay {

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
  // The steps from the file's version to this one, in one transaction.
  auto upgrade = [&]() -> Status {
    if (have < 1) {
      TRY(impl->exec(R"(
        CREATE TABLE registrations (
          url TEXT NOT NULL, repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
          refreshed_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT '',
          PRIMARY KEY (url, repo, issue, branch));
        CREATE TABLE deliveries_seen (id TEXT PRIMARY KEY, received_at INTEGER NOT NULL);)"));
      TRY(impl->exec(kEventsSchema));
    } else if (have == 1) {
      // The first schema kept a copy of the event per delivery.
      TRY(impl->exec(R"(
        ALTER TABLE registrations ADD COLUMN source TEXT NOT NULL DEFAULT '';
        ALTER TABLE outbox RENAME TO outbox_v1;
        DROP INDEX outbox_by_target;)"));
      TRY(impl->exec(kEventsSchema));
      TRY(impl->exec(R"(
        INSERT INTO events (id, body) SELECT seq, body FROM outbox_v1;
        INSERT INTO outbox (seq, target, event_id, created_at, attempts, next_at)
          SELECT seq, target, seq, created_at, attempts, next_at FROM outbox_v1;
        DROP TABLE outbox_v1;)"));
    }
    // Version 3: what each registration was made with, and so what its
    // deliveries carry ('' = nothing: made while the relay had no token).
    TRY(impl->exec(R"(
        ALTER TABLE registrations ADD COLUMN credential TEXT NOT NULL DEFAULT '';
        ALTER TABLE outbox ADD COLUMN credential TEXT NOT NULL DEFAULT '';)"));
    return impl->exec("PRAGMA user_version = 3; PRAGMA application_id = 1953265272;");
  };
  Status st;
  if (have < kSchemaVersion) st = impl->transaction(upgrade);
  if (!st) return fail(failed(st.error()));
  if (auto st = impl->load(); !st) return fail(failed(st.error()));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

}  // namespace tolvex::relay
