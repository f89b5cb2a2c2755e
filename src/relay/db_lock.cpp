#include "relay/db_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace tolvex::relay {
namespace {

// Open-file-description locks: unlike classic POSIX locks they are not
// dropped when another descriptor of the file closes in this process, and
// two stores in one process exclude each other too; unlike flock they can
// be tested without being taken.
struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// The holder writes its process ID into the file, for the message.
Error heldBy(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = n > 0 ? text::trimSpace(std::string(buf, static_cast<std::size_t>(n))) : "";
  return Error("in use by another relay" +
               (pid.empty() ? std::string() : " (process " + pid + ")"));
}

}  // namespace

Result<DatabaseLock> DatabaseLock::take(const std::string& dbPath) {
  const std::string path = dbPath + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(files::pathError("open", path, errno));
  DatabaseLock lock(fd);
  auto l = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    if (errno == EAGAIN || errno == EACCES) return fail(heldBy(fd));
    return fail(files::pathError("lock", path, errno));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return fail(files::pathError("write", path, errno));
  return lock;
}

Status DatabaseLock::probe(const std::string& dbPath) {
  const std::string path = dbPath + ".lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};  // no relay has run here, or --check reports the file otherwise
  DatabaseLock file(fd);
  auto l = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return fail(files::pathError("lock", path, errno));
  if (l.l_type != F_UNLCK) return fail(heldBy(fd));
  return {};
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolvex::relay
