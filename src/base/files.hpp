#pragma once
// File helpers for writes that must survive a crash and for files in shared
// directories such as /tmp.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace tolvex::files {

Result<std::string> readFile(const std::string& path);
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

}  // namespace tolvex::files
