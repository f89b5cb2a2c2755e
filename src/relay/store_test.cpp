#include "relay/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "relay/outbox.hpp"

namespace tolvex::relay {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeClock;
using tolvex::testing::FakeServer;
using tolvex::testing::RecordedRequest;
using tolvex::testing::Reply;
using tolvex::testing::TempDir;

// Targets without a credential, as made while the relay has no token.
std::vector<Store::Target> to(const std::vector<std::string>& urls) {
  std::vector<Store::Target> out;
  for (const auto& u : urls) out.push_back({u, ""});
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(StoreLimits limits = {}) {
    auto s = Store::open(dir_.path() + "/relay.db", limits);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  TempDir dir_;
  FakeClock clock_;
};

TEST_F(StoreTest, RegistrationsRefreshExpireAndAreBounded) {
  auto s = open({.maxRegistrations = 2});
  Registration a{"o/r", 0, "", "http://127.0.0.1:1/wakeup"};
  Registration b{"o/r", 7, "", "http://127.0.0.1:1/wakeup"};  // same URL, another record
  Registration c{"o/r", 0, "main", "http://127.0.0.1:2/wakeup"};
  EXPECT_EQ(*s->addRegistration(a, clock_.now()), Store::Added::kAdded);
  EXPECT_EQ(*s->addRegistration(a, clock_.now()), Store::Added::kRefreshed);
  EXPECT_EQ(*s->addRegistration(b, clock_.now()), Store::Added::kAdded);
  EXPECT_EQ(*s->addRegistration(c, clock_.now()), Store::Added::kFull);
  EXPECT_EQ(*s->registrations(clock_.now()), (std::vector<Registration>{a, b}));

  // a is refreshed late in its life; b is not and expires after 36 h.
  clock_.advance(30h);
  EXPECT_EQ(*s->addRegistration(a, clock_.now()), Store::Added::kRefreshed);
  clock_.advance(7h);
  EXPECT_EQ(*s->registrations(clock_.now()), (std::vector<Registration>{a}));
  EXPECT_EQ(*s->addRegistration(c, clock_.now()), Store::Added::kAdded);  // room again

  EXPECT_EQ(*s->removeRegistration(a), Store::Removed::kRemoved);
  EXPECT_EQ(*s->removeRegistration(a), Store::Removed::kAbsent);  // idempotent
  s.reset();
  // Everything survives a reopen.
  s = open();
  EXPECT_EQ(*s->registrations(clock_.now()), (std::vector<Registration>{c}));
}

TEST_F(StoreTest, AcceptedEventsSurviveAReopenAndRedeliveriesAreNotQueued) {
  auto s = open({.maxPerTarget = 2});
  auto first = s->accept("uuid-1", "e1", to({"http://a", "http://b"}), clock_.now());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->queued, 2u);
  EXPECT_TRUE(s->accept("uuid-1", "e1", to({"http://a"}), clock_.now())->duplicate);
  EXPECT_FALSE(s->accept("", "e2", to({"http://a"}), clock_.now())->duplicate);  // no ID: no dedupe
  // A third for a bounded target pushes out its oldest.
  auto third = s->accept("uuid-3", "e3", to({"http://a"}), clock_.now());
  EXPECT_EQ(third->droppedFor, std::vector<std::string>{"http://a"});
  // After 24 h the same ID is a new delivery.
  clock_.advance(25h);
  EXPECT_FALSE(s->accept("uuid-1", "e4", to({}), clock_.now())->duplicate);

  s.reset();
  s = open();
  auto heads = s->heads();
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 2u);
  EXPECT_EQ((*heads)[0].target, "http://b");
  EXPECT_EQ(*(*heads)[0].body, "e1");
  EXPECT_EQ((*heads)[1].target, "http://a");
  EXPECT_EQ(*(*heads)[1].body, "e2");
  EXPECT_EQ(*s->depth(), 3u);
}

// A webhook is a duplicate when either its delivery ID or its content key
// was accepted within 24 h; a duplicate records neither, so its other key
// stays free.
TEST_F(StoreTest, RepeatsByDeliveryIdOrByContentAreNotQueued) {
  auto s = open();
  struct Step {
    const char* what;
    const char* id;
    const char* key;
    bool duplicate;
    std::chrono::hours advance{0};  // before the step
  };
  const Step steps[] = {
      {"first", "d-1", "c-1", false},
      {"same content, new delivery ID", "d-2", "c-1", true},
      {"same delivery ID, new content", "d-1", "c-2", true},
      {"the ID of a dropped webhook is still new", "d-2", "c-3", false},
      {"the content of a dropped webhook is still new", "d-3", "c-2", false},
      {"content alone", "", "c-1", true},
      {"neither key", "", "", false},
      {"neither key, again", "", "", false},
      {"a content key and a delivery ID do not collide", "c-4", "", false},
      {"so the same text as a content key is new", "d-4", "c-4", false},
      {"content past its 24 h", "d-5", "c-1", false, 25h},
      {"delivery ID past its 24 h", "d-1", "c-5", false},
  };
  std::size_t queued = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.advance(step.advance);
    auto a = s->accept(step.id, step.what, to({"http://a"}), clock_.now(), step.key);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->duplicate, step.duplicate);
    EXPECT_EQ(a->queued, step.duplicate ? 0u : 1u);
    queued += a->queued;
  }
  EXPECT_EQ(*s->depth(), queued);
  // Remembered across a reopen.
  s.reset();
  s = open();
  EXPECT_TRUE(s->accept("d-6", "again", to({"http://a"}), clock_.now(), "c-5")->duplicate);
}

// A run of deliveries to one target is removed in one go, and the queue
// can be walked past entries delivered but not yet removed.
TEST_F(StoreTest, DeliveredRunsAreRemovedTogether) {
  auto s = open();
  for (const char* body : {"e1", "e2", "e3"})
    ASSERT_TRUE(s->accept("", body, to({"http://a", "http://b"}), clock_.now()));
  auto e1 = s->next("http://a")->at(0);
  auto e2 = s->next("http://a", e1.seq)->at(0);
  EXPECT_EQ(*e2.body, "e2");
  auto both = *s->next("http://a", 0, 5);  // a batch, in order
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(*both[2].body, "e3");
  ASSERT_TRUE(s->deliveredThrough({{"http://a", e2.seq}}));
  EXPECT_EQ(*s->next("http://a")->at(0).body, "e3");
  EXPECT_EQ(*s->next("http://b")->at(0).body, "e1");  // another target's queue is untouched
  EXPECT_EQ(*s->depth(), 4u);
  auto e3 = s->next("http://a")->at(0);
  EXPECT_TRUE(s->next("http://a", e3.seq)->empty());
  // Several targets' runs in one write.
  auto b2 = s->next("http://b", 0, 2)->at(1);
  ASSERT_TRUE(s->deliveredThrough({{"http://a", e3.seq}, {"http://b", b2.seq}}));
  EXPECT_TRUE(s->next("http://a")->empty());
  EXPECT_EQ(*s->next("http://b")->at(0).body, "e3");
  EXPECT_EQ(*s->depth(), 1u);
}

// What a method has changed is in the files when it returns, not held back
// in memory: a copy of the files taken while the store is still open (as a
// kill -9 would leave them) holds every change, large transactions too.
TEST_F(StoreTest, EveryChangeIsInTheFilesWhenItReturns) {
  auto s = open();
  std::string big(100000, 'x');  // a transaction of some hundred pages
  int copies = 0;
  auto snapshot = [&]() -> std::unique_ptr<Store> {
    std::string to = dir_.path() + "/copy" + std::to_string(++copies);
    std::filesystem::create_directory(to);
    for (const char* f : {"/relay.db", "/relay.db-wal"})
      std::filesystem::copy_file(dir_.path() + f, to + f);
    auto copy = Store::open(to + "/relay.db");
    EXPECT_TRUE(copy) << copy.error().message();
    return copy ? std::move(*copy) : nullptr;
  };
  ASSERT_TRUE(s->accept("id-1", big, to({"http://a", "http://b", "http://c"}), clock_.now()));
  auto copy = snapshot();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->depth(), 3u);
  EXPECT_EQ(*copy->next("http://c")->at(0).body, big);
  EXPECT_TRUE(copy->accept("id-1", "again", to({"http://a"}), clock_.now())->duplicate);

  Registration r{"o/r", 0, "", "http://127.0.0.1:1/wakeup"};
  ASSERT_TRUE(s->addRegistration(r, clock_.now()));
  ASSERT_TRUE(s->delivered(s->next("http://a")->at(0).seq));
  copy = snapshot();
  EXPECT_EQ(*copy->registrations(clock_.now()), std::vector<Registration>{r});
  EXPECT_EQ(*copy->depth(), 2u);
}

// The log is copied into the file when asked (between bursts) or, past the
// ceiling, by the commit that fills it; nothing committed is lost either way.
TEST_F(StoreTest, LogCheckpointedOnRequestOrPastTheCeiling) {
  auto s = open({.checkpointCeiling = 1000});
  ASSERT_TRUE(s->accept("", "e1", to({"http://a"}), clock_.now()));
  EXPECT_GT(s->walPages(), 0u);
  ASSERT_TRUE(s->checkpoint());
  EXPECT_EQ(s->walPages(), 0u);
  ASSERT_TRUE(s->checkpoint());  // nothing to do

  s.reset();
  s = open({.checkpointCeiling = 1});
  ASSERT_TRUE(s->accept("", "e2", to({"http://a"}), clock_.now()));
  EXPECT_EQ(s->walPages(), 0u);
  s.reset();
  s = open();
  ASSERT_EQ(*s->depth(), 2u);
  EXPECT_EQ(*s->next("http://a", 0, 2)->at(1).body, "e2");
}

TEST_F(StoreTest, RefusesASymlinkAndANewerSchema) {
  std::string target = dir_.write("elsewhere.db", "");
  std::string link = dir_.path() + "/link.db";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(Store::open(link));
  // A linked directory is no planted file: systemd's state directories are links.
  std::string realDir = dir_.mkdir("private/state");
  ASSERT_EQ(::symlink(realDir.c_str(), (dir_.path() + "/state").c_str()), 0);
  EXPECT_TRUE(Store::open(dir_.path() + "/state/relay.db"));

  open().reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() + "/relay.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = Store::open(dir_.path() + "/relay.db");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("schema version 99 is newer than this tolvex (3)"),
            std::string::npos);
}

// Someone else's database comes out of a refused open as it went in: not
// switched to the write-ahead log, not given our tables.
TEST_F(StoreTest, AForeignDatabaseIsRefusedUntouched) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"tables, no version", "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');"},
      {"another application's mark", "PRAGMA application_id = 42;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path() + "/foreign-" + std::to_string(&c - cases) + ".db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string before = tolvex::testing::slurp(path);
    auto st = Store::open(path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("not a relay database"), std::string::npos);
    EXPECT_EQ(tolvex::testing::slurp(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

// A file of the first schema, which kept a copy of the event per delivery,
// keeps its queue and registrations.
TEST_F(StoreTest, TheFirstSchemaIsCarriedOver) {
  std::string path = dir_.path() + "/relay.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, R"(
        CREATE TABLE registrations (
          url TEXT NOT NULL, repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
          refreshed_at INTEGER NOT NULL, PRIMARY KEY (url, repo, issue, branch));
        CREATE TABLE deliveries_seen (id TEXT PRIMARY KEY, received_at INTEGER NOT NULL);
        CREATE TABLE outbox (
          seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, body TEXT NOT NULL,
          created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
          next_at INTEGER NOT NULL);
        CREATE INDEX outbox_by_target ON outbox (target, seq);
        INSERT INTO registrations VALUES ('http://a', 'o/r', 0, '', 1700000000000);
        INSERT INTO outbox (target, body, created_at, next_at) VALUES
          ('http://a', 'one', 1700000000000, 1700000000000),
          ('http://b', 'one', 1700000000000, 1700000000000),
          ('http://a', 'two', 1700000000000, 1700000000000);
        PRAGMA user_version = 1;)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto s = Store::open(path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->registrations(clock_.now())->size(), 1u);
  auto a = (*s)->next("http://a", 0, 5);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(*(*a)[0].body, "one");
  EXPECT_EQ(*(*a)[1].body, "two");
  EXPECT_EQ(*(*s)->depth(), 3u);
  // A registration made before addresses were kept may be removed by anyone.
  EXPECT_EQ(*(*s)->removeRegistration({"o/r", 0, "", "http://a", "10.0.0.9"}),
            Store::Removed::kRemoved);
}

// One event for many targets is stored once and goes with its last delivery.
TEST_F(StoreTest, AnEventIsStoredOnceForAllItsTargets) {
  auto s = open();
  std::vector<std::string> targets;
  for (int i = 0; i < 200; ++i) targets.push_back("http://t" + std::to_string(i));
  std::string big(256 * 1024, 'x');
  ASSERT_TRUE(s->accept("", big, to(targets), clock_.now()));
  ASSERT_TRUE(s->checkpoint());
  auto size = std::filesystem::file_size(dir_.path() + "/relay.db");
  EXPECT_LT(size, 4 * big.size()) << size;  // a copy per target would be 200 of them
  auto heads = s->heads();
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 200u);
  EXPECT_EQ((*heads)[0].body.get(), (*heads)[199].body.get());  // one copy in memory too
  Store::Through all;
  for (const auto& t : targets) all.emplace_back(t, std::int64_t{1} << 40);
  ASSERT_TRUE(s->deliveredThrough(all));
  sqlite3* db = nullptr;
  ASSERT_TRUE(s->checkpoint());
  s.reset();
  ASSERT_EQ(sqlite3_open((dir_.path() + "/relay.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 0);  // gone with its last delivery
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(StoreTest, RegistrationsPerAddressAndRemovedOnlyByTheirOwner) {
  auto s = Store::open(dir_.path() + "/relay.db", {.maxPerSource = 2});
  ASSERT_TRUE(s);
  auto reg = [](const std::string& url, const std::string& source) {
    return Registration{"o/r", 0, "", url, source};
  };
  EXPECT_EQ(*(*s)->addRegistration(reg("http://a", "10.0.0.1"), clock_.now()),
            Store::Added::kAdded);
  EXPECT_EQ(*(*s)->addRegistration(reg("http://b", "10.0.0.1"), clock_.now()),
            Store::Added::kAdded);
  EXPECT_EQ(*(*s)->addRegistration(reg("http://c", "10.0.0.1"), clock_.now()),
            Store::Added::kSourceFull);
  EXPECT_EQ(*(*s)->addRegistration(reg("http://a", "10.0.0.1"), clock_.now()),
            Store::Added::kRefreshed);  // a refresh is not a new one
  EXPECT_EQ(*(*s)->addRegistration(reg("http://c", "10.0.0.2"), clock_.now()),
            Store::Added::kAdded);
  EXPECT_EQ(*(*s)->removeRegistration(reg("http://a", "10.0.0.2")), Store::Removed::kNotYours);
  auto byService = reg("http://a", "10.0.0.2");
  byService.credential = kServiceCredential;
  EXPECT_EQ(*(*s)->removeRegistration(byService), Store::Removed::kRemoved);
  EXPECT_EQ(*(*s)->removeRegistration(reg("http://b", "10.0.0.1")), Store::Removed::kRemoved);
  // The owner is kept across a reopen.
  s->reset();
  s = Store::open(dir_.path() + "/relay.db", {.maxPerSource = 2});
  ASSERT_TRUE(s);
  EXPECT_EQ(*(*s)->removeRegistration(reg("http://c", "10.0.0.1")), Store::Removed::kNotYours);
}

class OutboxTest : public StoreTest {
 protected:
  std::string log_;
};

TEST_F(OutboxTest, InOrderPerTargetWithCappedBackoffThenDropped) {
  auto s = open();
  FakeServer target;
  std::atomic<int> status{503};
  target.on("POST", "/wakeup", [&](const RecordedRequest&) { return Reply{status.load(), ""}; });
  std::string url = target.url() + "/wakeup";
  s->accept("", "one", to({url}), clock_.now());
  s->accept("", "two", to({url}), clock_.now());
  Outbox o(*s, {.http = &realHttpClient(),
                .clock = &clock_,
                .timeout = 2s,
                .log = [this](const std::string& l) { log_ += l + "\n"; }});
  EXPECT_EQ(o.backoff(1), 1s);
  EXPECT_EQ(o.backoff(3), 4s);
  EXPECT_EQ(o.backoff(20), 60s);

  o.runOnce();  // fails: "one" waits a second, "two" waits behind it
  EXPECT_EQ(target.requests().size(), 1u);
  o.runOnce();  // not due yet
  EXPECT_EQ(target.requests().size(), 1u);
  clock_.advance(1s);
  status = 200;
  o.runOnce();
  o.runOnce();
  auto got = target.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].body, "one");
  EXPECT_EQ(got[2].body, "two");
  EXPECT_EQ(got[2].header("Content-Type"), "application/json");
  EXPECT_EQ(*s->depth(), 0u);
  EXPECT_EQ(o.counts().delivered.load(), 2u);
  EXPECT_EQ(o.counts().retried.load(), 1u);

  // Past the retry window a failing delivery is dropped and logged.
  status = 500;
  s->accept("", "three", to({url}), clock_.now());
  o.runOnce();
  clock_.advance(11min);
  o.runOnce();
  EXPECT_EQ(*s->depth(), 0u);
  EXPECT_EQ(o.counts().dropped.load(), 1u);
  EXPECT_NE(log_.find("relay: dropping a delivery to " + url + " after 2 attempts: HTTP 500"),
            std::string::npos)
      << log_;
}

// The allowed ranges are checked again at every delivery: a target whose
// name now resolves outside them is not contacted.
TEST_F(OutboxTest, TargetsOutsideTheAllowedAddressesAreNotContacted) {
  auto s = open();
  FakeServer target;
  target.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, ""}; });
  std::string url = "http://localhost:" + std::to_string(target.port()) + "/wakeup";
  s->accept("", "one", to({url}), clock_.now());
  Outbox o(*s, {.http = &realHttpClient(),
                .clock = &clock_,
                .allowAddress = [](std::string_view) { return false; },
                .log = [this](const std::string& l) { log_ += l + "\n"; }});
  o.runOnce();
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(o.counts().retried.load(), 1u);
  EXPECT_NE(log_.find("is not an allowed target); retrying in 1s"), std::string::npos) << log_;
}

// Once deliveries are done and no webhook came in for a while, the
// scheduler checkpoints the store's log.
TEST_F(OutboxTest, CheckpointsTheLogWhenQuiet) {
  auto s = open();
  FakeServer target;
  target.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, ""}; });
  Outbox o(*s, {.http = &realHttpClient(), .clock = &clock_, .checkpointPages = 1});
  o.start();
  std::vector<std::string> targets{target.url() + "/wakeup"};
  ASSERT_TRUE(s->accept("", "a", to(targets), clock_.now()));
  EXPECT_GT(s->walPages(), 0u);
  o.wake();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((target.requests().empty() || s->walPages() > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(s->walPages(), 0u);
  o.stop();
}

// Events stored while runs are going and after they end reach each target
// once and in order, and what was delivered leaves the store.
TEST_F(OutboxTest, EachTargetGetsEachEventOnceInOrder) {
  auto s = open();
  FakeServer targets[3];
  std::vector<std::string> urls;
  for (auto& t : targets) {
    t.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, "", {}, 10ms}; });
    urls.push_back(t.url() + "/wakeup");
  }
  Outbox o(*s, {.http = &realHttpClient(), .clock = &clock_});
  o.start();
  constexpr int kEvents = 12;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(s->accept("", "e" + std::to_string(i), to(urls), clock_.now()));
    o.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 * 15));
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto done = [&] {
    for (auto& t : targets)
      if (t.requests().size() < kEvents) return false;
    return *s->depth() == 0;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  o.stop();
  for (auto& t : targets) {
    auto got = t.requests();
    ASSERT_EQ(got.size(), std::size_t{kEvents});
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i].body, "e" + std::to_string(i));
  }
  EXPECT_EQ(*s->depth(), 0u);
}

// Targets that never answer hold only their own queues, however many more
// of them there are than threads.
TEST_F(OutboxTest, HungTargetsDoNotDelayTheOthers) {
  auto s = open();
  FakeServer slow[4], quick;
  std::vector<std::string> targets;
  for (auto& f : slow) {
    f.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, "", {}, 1500ms}; });
    targets.push_back(f.url() + "/wakeup");
  }
  targets.push_back(quick.url() + "/wakeup");  // queued behind the slow ones
  Outbox o(*s, {.http = &realHttpClient(), .clock = &clock_, .timeout = 3s, .workers = 2});
  std::atomic<int> deliveredBefore{-1};
  quick.on("POST", "/wakeup", [&](const RecordedRequest&) {
    deliveredBefore = static_cast<int>(o.counts().delivered.load());
    return Reply{200, ""};
  });
  o.start();
  s->accept("", "a", to(targets), clock_.now());
  o.wake();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (deliveredBefore.load() < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(deliveredBefore.load(), 0);  // none of the slow ones had answered
  o.stop();
}

}  // namespace
}  // namespace tolvex::relay
