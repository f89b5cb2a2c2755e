// What the store keeps of the credential each registration was made with.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fakes/test_env.hpp"
#include "relay/store.hpp"

namespace tolvex::relay {
namespace {

using tolvex::testing::FakeClock;
using tolvex::testing::TempDir;

// Repo, issue and branch are fixed, so the URL alone tells two of these registrations apart. The
// parameters put the credential before the source, the reverse of the struct's order, so that most
// tests can leave the address out.
Registration made(const std::string& url, const std::string& credential,
                  const std::string& source = "10.0.0.1") {
  return Registration{"o/r", 0, "", url, source, credential};
}

// Gives each test a database file of its own in a temporary directory, which a test can close and
// open again to see what was really written.
class StoreCredentialTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
  // failed open is recorded and comes back as null.
  std::unique_ptr<Store> open() {
    auto s = Store::open(path_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  TempDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  std::string path_ = dir_.path() + "/relay.db";
  FakeClock clock_;
};

// Kept across a reopen with each registration and each queued delivery;
// a registration is refreshed only with the credential it was made with.
TEST_F(StoreCredentialTest, EachRegistrationAndDeliveryKeepsItsCredential) {
  auto s = open();
  const std::string slot1 = slotCredential("slot-1");
  ASSERT_EQ(*s->addRegistration(made("http://a", slot1), clock_.now()), Store::Added::kAdded);
  ASSERT_EQ(*s->addRegistration(made("http://d", std::string(kServiceCredential)), clock_.now()),
            Store::Added::kAdded);
  // Neither another slot nor the service token may take the registration over. The refresh with
  // slot1 after these two shows that the refusals left the stored credential as it was.
  EXPECT_EQ(*s->addRegistration(made("http://a", slotCredential("slot-2")), clock_.now()),
            Store::Added::kOtherCredential);
  EXPECT_EQ(*s->addRegistration(made("http://a", std::string(kServiceCredential)), clock_.now()),
            Store::Added::kOtherCredential);
  EXPECT_EQ(*s->addRegistration(made("http://a", slot1), clock_.now()), Store::Added::kRefreshed);
  // The store takes each delivery's credential from the target given here and does not look it up
  // among the registrations.
  ASSERT_TRUE(s->accept("d-1", "e", {{"http://a", slot1}, {"http://d", "service"}}, clock_.now()));
  // The old store has to go first: assigning directly would call open() while the file is still
  // held, and that open would fail.
  s.reset();
  s = open();
  auto regs = *s->registrations(clock_.now());
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].credential, slot1);
  EXPECT_EQ(regs[1].credential, "service");
  EXPECT_EQ(s->next("http://a")->at(0).credential, slot1);
  EXPECT_EQ(s->next("http://d")->at(0).credential, "service");

  // A relay started without its token takes refreshes without a credential,
  // and the registration then has none.
  EXPECT_EQ(*s->addRegistration(made("http://a", ""), clock_.now()), Store::Added::kRefreshed);
  // Reopened so that the empty credential is read from the file and not from the list in memory.
  s.reset();
  s = open();
  EXPECT_EQ(s->registrations(clock_.now())->at(0).credential, "");
}

// Who may remove whose registration.
TEST_F(StoreCredentialTest, RemovalByCredential) {
  // madeWith and madeFrom are the credential and address of the registration; by and from are
  // those of the removal request.
  struct Case {
    const char* name;
    std::string madeWith, madeFrom, by, from;
    Store::Removed want;
  };
  const std::string slot1 = slotCredential("slot-1"), slot2 = slotCredential("slot-2");
  const Case cases[] = {
      {"the slot that made it", slot1, "10.0.0.1", slot1, "10.0.0.9", Store::Removed::kRemoved},
      {"another slot", slot1, "10.0.0.1", slot2, "10.0.0.1", Store::Removed::kNotYours},
      {"the service token", slot1, "10.0.0.1", "service", "10.0.0.9", Store::Removed::kRemoved},
      {"a slot, the service's", "service", "10.0.0.1", slot1, "10.0.0.1",
       Store::Removed::kNotYours},
      {"nothing, from its address", "", "10.0.0.1", "", "10.0.0.1", Store::Removed::kRemoved},
      {"nothing, from elsewhere", "", "10.0.0.1", "", "10.0.0.2", Store::Removed::kNotYours},
  };
  // One store serves all the cases, each making the same registration again, so every case relies
  // on the one before having left nothing behind.
  auto s = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(*s->addRegistration(made("http://a", c.madeWith, c.madeFrom), clock_.now()),
              Store::Added::kAdded);
    EXPECT_EQ(*s->removeRegistration(made("http://a", c.by, c.from)), c.want);
    // Clears what a refused removal left. Otherwise the case after "another slot" would find
    // slot1's registration still there and get kRefreshed instead of kAdded. Only the call's
    // success is checked, since the entry may already be gone.
    ASSERT_TRUE(s->removeRegistration(made("http://a", "service")));
  }
}

// A file of the previous schema keeps its registrations and queue, all
// without a credential; once dropped they are gone for good, their queued
// deliveries with them, and the others stay.
TEST_F(StoreCredentialTest, RegistrationsOfThePreviousSchemaHaveNoneAndAreDroppedOnce) {
  // Written through SQLite directly, because Store::open would create the current schema. Here
  // neither registrations nor outbox has a credential column, and user_version is 2.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, R"(
        CREATE TABLE registrations (
          url TEXT NOT NULL, repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
          refreshed_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT '',
          PRIMARY KEY (url, repo, issue, branch));
        CREATE TABLE deliveries_seen (id TEXT PRIMARY KEY, received_at INTEGER NOT NULL);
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
          BEGIN DELETE FROM events WHERE id = OLD.event_id; END;
        INSERT INTO registrations VALUES ('http://open', 'o/r', 0, '', 1700000000000, '10.0.0.1');
        INSERT INTO events (body) VALUES ('queued');
        INSERT INTO outbox (target, event_id, created_at, next_at)
          VALUES ('http://open', 1, 1700000000000, 1700000000000);
        PRAGMA user_version = 2; PRAGMA application_id = 1953265272;)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the store opens the same file, so that no second connection is left on it.
  sqlite3_close(db);
  auto s = open();
  ASSERT_TRUE(s);
  auto regs = *s->registrations(clock_.now());
  // registrations() expires old entries first, so this also needs the refreshed_at inserted above
  // to be within the time-to-live by the fake clock.
  ASSERT_EQ(regs.size(), 1u);
  // The upgraded rows read as an empty string, the value dropUncredentialed looks for.
  EXPECT_EQ(regs[0].credential, "");
  EXPECT_EQ(s->next("http://open")->at(0).credential, "");
  // A registration with a credential, and a delivery queued for it, stand beside the old ones to
  // show that the drop passes them over.
  ASSERT_TRUE(s->addRegistration(made("http://slot", slotCredential("s")), clock_.now()));
  ASSERT_TRUE(s->accept("d-1", "e", {{"http://slot", slotCredential("s")}}, clock_.now()));

  auto dropped = s->dropUncredentialed();
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ(dropped->at(0).url, "http://open");
  EXPECT_EQ(*s->depth(), 1u);
  // A second run on the reopened file finds nothing to drop, which shows that the rows were
  // deleted on disk and not just in memory.
  s.reset();
  s = open();
  EXPECT_TRUE(s->dropUncredentialed()->empty());
  regs = *s->registrations(clock_.now());
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].url, "http://slot");
  EXPECT_TRUE(s->next("http://open")->empty());
  // The new store had to work this depth out from the file, unlike the one checked before the
  // reopen.
  EXPECT_EQ(*s->depth(), 1u);
}

}  // namespace
}  // namespace tolvex::relay
