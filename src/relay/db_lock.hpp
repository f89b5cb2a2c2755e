#pragma once
// One relay per database: an open-file-description lock on a file beside it
// (path + ".lock"), held while the store is open. A second relay is refused
// before it reads a byte of the database, so the first never waits on it.

#include <string>

#include "base/error.hpp"

namespace tolvex::relay {

class DatabaseLock {
 public:
  // Takes the lock for the database at dbPath (creating its lock file, which
  // must not be a link), or fails at once naming the process that holds it.
  static Result<DatabaseLock> take(const std::string& dbPath);
  // Fails, naming the holder, when another process holds the lock; takes
  // nothing and creates nothing.
  static Status probe(const std::string& dbPath);

  DatabaseLock() = default;
  DatabaseLock(DatabaseLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DatabaseLock& operator=(DatabaseLock&& o) noexcept;
  ~DatabaseLock();

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tolvex::relay
