#pragma once
// The relay's embedded database (SQLite, WAL, one file): registrations, the
// delivery IDs seen lately, and the outbox of events waiting for their
// targets. Every change is committed durably before it returns. Safe to use
// from several threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "relay/webhook.hpp"

namespace tolvex::relay {

using TimePoint = std::chrono::system_clock::time_point;

struct OutboxItem {
  std::int64_t seq = 0;
  std::string target;
  std::string credential;                   // the registration's (Registration::credential)
  std::shared_ptr<const std::string> body;  // shared by the event's deliveries
  TimePoint createdAt;
  int attempts = 0;
  TimePoint nextAt;
};

struct StoreLimits {
  std::size_t maxRegistrations = 10000;
  std::size_t maxPerSource = 100;    // registrations one address may hold
  std::size_t maxPerTarget = 10000;  // oldest dropped beyond it
  std::chrono::seconds registrationTtl = std::chrono::hours(36);
  std::chrono::seconds deliveryIdTtl = std::chrono::hours(24);  // content keys too
  // Flush to the disk at every commit (survives a power loss, costs an
  // fsync per webhook); otherwise commits survive the process's death.
  bool syncEachCommit = false;
  // Pages in the write-ahead log past which a commit checkpoints it itself.
  std::size_t checkpointCeiling = 4000;
};

class Store {
 public:
  // Opens (creating the file and its schema when new) the database at path,
  // and holds it, and the lock file beside it (path + ".lock"), until the
  // store goes: a second open fails at once, whether in this process or
  // another.
  static Result<std::unique_ptr<Store>> open(const std::string& path, StoreLimits limits = {});
  // Whether the file at path is free and, when it exists, a relay database
  // this build can open, read from its header alone: nothing is written, no
  // lock taken.
  static Status inspect(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A refresh keeps the address that made the registration. A registration
  // made with one credential is not refreshed with another
  // (kOtherCredential): its deliveries keep carrying the one it was made with.
  // Refreshed without one (by a relay that has no token any more), it keeps
  // none.
  enum class Added { kAdded, kRefreshed, kFull, kSourceFull, kOtherCredential };
  Result<Added> addRegistration(const Registration& r, TimePoint now);
  // By the credential r.credential: the service token removes any
  // registration, a slot's token those made with it; without a credential
  // (a relay without a service token) only the address that made it
  // (r.source) may remove it, and anyone one made from an unknown address.
  enum class Removed { kRemoved, kAbsent, kNotYours };
  Result<Removed> removeRegistration(const Registration& r);
  // The live registrations, oldest first; expired ones are removed.
  Result<std::vector<Registration>> registrations(TimePoint now);
  // Removes the registrations made without a credential, and the deliveries
  // queued for them: once the relay has a service token they are not
  // delivered to. Returns the registrations removed.
  Result<std::vector<Registration>> dropUncredentialed();

  struct Accepted {
    bool duplicate = false;               // either key was seen within its time-to-live
    std::size_t queued = 0;               // deliveries stored
    std::vector<std::string> droppedFor;  // targets whose oldest entry went to make room
  };
  // Stores the event for each target in one transaction. deliveryId and
  // contentKey (WakeupEvent::contentKey; either may be empty) are remembered
  // with it, so that a redelivery, or the same event under a new delivery
  // ID, is not queued again; a duplicate records nothing.
  // A target: a URL and the credential its deliveries carry.
  struct Target {
    std::string url, credential;
    bool operator==(const Target&) const = default;
  };
  Result<Accepted> accept(const std::string& deliveryId, const std::string& body,
                          const std::vector<Target>& targets, TimePoint now,
                          const std::string& contentKey = "");

  // The head of each target's queue, whatever its next attempt time.
  Result<std::vector<OutboxItem>> heads();
  // The first `limit` entries of one target's queue, or of those after seq
  // `after`, in order.
  Result<std::vector<OutboxItem>> next(const std::string& target, std::int64_t after = 0,
                                       std::size_t limit = 1);
  Status delivered(std::int64_t seq);
  // Removes each target's entries up to and including its seq: what runs of
  // deliveries have done, in one write.
  using Through = std::vector<std::pair<std::string, std::int64_t>>;
  Status deliveredThrough(const Through& marks);
  Status retryLater(std::int64_t seq, int attempts, TimePoint nextAt);
  Result<std::size_t> depth();

  // Pages written to the write-ahead log since it was last copied into the
  // database file.
  std::size_t walPages() const;
  // Copies the log into the database file, flushing both to the disk: some
  // milliseconds during which the store waits, so better done while no
  // webhook or delivery is waiting on it. Commits do it themselves only
  // past StoreLimits::checkpointCeiling.
  Status checkpoint();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::relay
