/*
 * Reads, appends to and atomically replaces files with POSIX calls, and turns failed calls into
 * Error text through pathError. writeFileAtomic and removeAtomicLeftovers both take the temp
 * file's name from tempPrefix, so the second recognises what the first leaves. Opens that might
 * meet a FIFO are made non-blocking, and fstat then checks the type of what was opened. Where a
 * close comes before the error is reported, errno is saved or turned into text first.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

namespace tolvex::files {

Error pathError(const char* op, const std::string& path, int err) {
  std::string why = std::strerror(err);
  // Lowers the first letter, so "No such file" becomes "no such file". tolower is undefined for
  // negative char values, hence the cast to unsigned char.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error(std::string(op) + " " + path + ": " + why);
}

namespace {

// "/a/b" gives "/a", "/x" gives "/" and "x" gives ".", so the result is not empty for these.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where writeFileAtomic puts its temp file: "<dir>/.<name>.tmp-".
std::string tempPrefix(const std::string& path) {
  std::string dir = dirOf(path);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the base name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  return (dir == "/" ? "" : dir) + "/." + base + ".tmp-";
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped. On false,
    // errno still holds the reason for the caller.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO waits for a writer otherwise.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error(path + ": not a regular file"));
  std::string out;
  char buf[4096];
  // The limit is tested before each read, so a file of exactly maxBytes gets the one more read
  // that finds its end. With a limit of 10, a 10-byte file is returned, while 11 bytes end the
  // loop and fail.
  while (out.size() <= maxBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return fail(Error(path + ": larger than " + std::to_string(maxBytes) + " bytes"));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status makeParentDirs(const std::string& path, mode_t mode) {
  std::string dir = dirOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  // Create from the top down, each missing component with mode.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // For "/a/b" this makes "/a" and then "/a/b". Starting at 1 keeps the leading slash from
    // yielding an empty name.
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    // A directory that is already there is fine, even if another process has just made it. stat
    // may change errno, so err was saved first.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(pathError("mkdir", part, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                       bool keepExistingMode) {
  std::string dir = dirOf(path);
  mode_t finalMode = mode;
  struct stat st {};
  // lstat: a symlink planted at the path is replaced, never followed.
  if (keepExistingMode && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    finalMode = st.st_mode & 07777;

  // The temp file shares the target's directory because rename can't cross file systems.
  std::string tmp = tempPrefix(path) + "XXXXXX";
  // mkostemp overwrites the six X's in place, so from here on tmp is the real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", tmp, errno));
  // The caller reads errno into err, before close and unlink here can change it.
  auto abandon = [&](const char* op, int err, const std::string& what) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(pathError(op, what, err));
  };
  // mkostemp creates the file with 0600; fchmod sets the final mode exactly, without the umask.
  if (::fchmod(fd, finalMode) != 0) return abandon("chmod", errno, tmp);
  if (!writeAll(fd, data)) return abandon("write", errno, tmp);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) return abandon("sync", errno, tmp);
  int rc = ::close(fd);
  // Keeps abandon from closing the descriptor again, even when close reported an error.
  fd = -1;
  if (rc != 0) return abandon("close", errno, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno, tmp + " " + path);
  // The rename itself is durable only once the directory is flushed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that can't be opened is not an error, since the new file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<int> openAppendNoFollow(const std::string& path, mode_t mode) {
  // Non-blocking so that a FIFO planted at the path fails here (no reader)
  // or at the type check instead of hanging start-up.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  mode);
  if (fd < 0) {
    // A FIFO without reader, a socket or a device with nothing behind it.
    if (errno == ENXIO) return fail("open " + path + ": not a regular file");
    return fail(pathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + path + ": not a regular file");
  }
  // Only the open had to be non-blocking. Clearing that one bit keeps the other flags, O_APPEND
  // among them.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("fcntl", path, err));
  }
  return fd;
}

OwnFile readOwnFile(const std::string& path) {
  using State = OwnFile::State;
  // O_NOFOLLOW and O_NONBLOCK: a planted link is not followed and a FIFO
  // does not block; what was opened is then checked, not the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return {State::kMissing, ""};
    // With O_NOFOLLOW, open fails with ELOOP on a symlink at the last component.
    if (err == ELOOP) return {State::kRefused, "it is a symlink"};
    return {State::kUnreadable, pathError("open", path, err).message()};
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = pathError("stat", path, errno).message();
    ::close(fd);
    return {State::kUnreadable, why};
  }
  // A directory opens for reading without error, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {State::kUnreadable, pathError("read", path, EISDIR).message()};
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "it is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "it is writable by group or others";
  }
  ::close(fd);
  if (!why.empty()) return {State::kRefused, why};
  auto data = readFile(path);
  if (!data) return {State::kUnreadable, data.error().message()};
  return {State::kRead, std::move(*data)};
}

int removeAtomicLeftovers(const std::string& path) {
  std::string prefix = tempPrefix(path);
  std::string dir = dirOf(path);
  // For "/a/x" the directory is "/a" and the name prefix ".x.tmp-".
  std::string namePrefix = prefix.substr(prefix.find_last_of('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  // A directory that can't be opened counts as nothing removed.
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // mkostemp's six characters follow the prefix.
    if (!name.starts_with(namePrefix) || name.size() != namePrefix.size() + 6) continue;
    std::string full = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a symlink with a matching name is skipped. Files of
    // other users stay too.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace tolvex::files
