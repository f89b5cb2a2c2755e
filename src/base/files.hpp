#pragma once
// File helpers for writes that must survive a crash and for files in shared
// directories such as /tmp.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvex::files {

// Go's *PathError text for a failed system call: "open /x: no such file or
// directory".
Error pathError(const char* op, const std::string& path, int err);

Result<std::string> readFile(const std::string& path);
// A regular file read whole, symlinks followed; nullopt when nothing is at
// path. Anything else there (a FIFO, a device, a directory) is refused at
// once rather than waited on or read without end, and a file longer than
// maxBytes is an error, not cut short.
Result<std::optional<std::string>> readRegularFile(const std::string& path, std::size_t maxBytes);
bool exists(const std::string& path);
// Creates missing parent directories of path with mode.
Status makeParentDirs(const std::string& path, mode_t mode);
// Writes data to a temp file created exclusively in path's directory,
// flushes it to disk, then renames it over path. On failure nothing is left
// behind and the old file is untouched. A symlink at path is replaced, never
// followed, so a link planted in a shared directory cannot redirect the
// write. mode applies to a new file; an existing file's permission is kept
// when keepExistingMode.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                       bool keepExistingMode = true);
// Opens a log file for appending (creating it with mode) without following a
// symlink at the last component; anything but a regular file there (a FIFO,
// a device, a directory) is refused at once rather than waited on. Returns
// a blocking fd.
Result<int> openAppendNoFollow(const std::string& path, mode_t mode);

// A file this process may trust, read whole: not a symlink, a regular file,
// owned by the effective user and writable by nobody else. text holds the
// contents, or (refused, unreadable) the reason. A directory is unreadable,
// not refused: nobody plants one to be trusted.
struct OwnFile {
  enum class State { kMissing, kRead, kRefused, kUnreadable };
  State state = State::kMissing;
  std::string text;
};
OwnFile readOwnFile(const std::string& path);
// Removes the temp files writeFileAtomic leaves beside path when a process
// dies mid-write; returns how many went.
int removeAtomicLeftovers(const std::string& path);

}  // namespace tolvex::files
