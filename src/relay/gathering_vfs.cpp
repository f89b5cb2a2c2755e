#include "relay/gathering_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

namespace tolvex::relay {
namespace {

// SQLite writes each frame of the write-ahead log as two system calls (its
// header, then the page): a webhook's commit made a dozen. The log's writes
// are gathered here while they follow each other and handed over in one
// when the frame that ends a transaction is complete, so that SQLite's
// commit still returns only once it is in the file, and a failed write
// still fails the commit.
struct GatheringFile {
  sqlite3_file base;
  sqlite3_file* real;  // allocated right behind this struct
  bool gathers;
  bool commitFrame;      // the last write was the header of a commit frame
  std::string* pending;  // the gathered bytes, which go at pendingAt
  sqlite3_int64 pendingAt;
};

// A frame header is 24 bytes: page number, then the database size in pages
// after the commit, which only a transaction's last frame carries.
constexpr int kFrameHeader = 24;
bool isCommitHeader(const void* buf, int n) {
  if (n != kFrameHeader) return false;
  const auto* b = static_cast<const unsigned char*>(buf);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

constexpr std::size_t kMaxGathered = 1 << 20;
sqlite3_vfs* defaultVfs = nullptr;

GatheringFile& of(sqlite3_file* f) { return *reinterpret_cast<GatheringFile*>(f); }

// In pieces: the default VFS takes at most 128 KiB in one write (it masks
// the length), being used to a page at a time.
constexpr std::size_t kPiece = 64 << 10;

int flush(GatheringFile& g) {
  if (!g.pending || g.pending->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < g.pending->size() && rc == SQLITE_OK; at += kPiece) {
    std::size_t n = std::min(kPiece, g.pending->size() - at);
    rc = g.real->pMethods->xWrite(g.real, g.pending->data() + at, static_cast<int>(n),
                                  g.pendingAt + static_cast<sqlite3_int64>(at));
  }
  g.pending->clear();
  return rc;
}

int xClose(sqlite3_file* f) {
  auto& g = of(f);
  int rc = flush(g);
  int closed = g.real->pMethods ? g.real->pMethods->xClose(g.real) : SQLITE_OK;
  delete g.pending;
  g.pending = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  auto& g = of(f);
  if (int rc = flush(g); rc != SQLITE_OK) return rc;
  return g.real->pMethods->xRead(g.real, buf, n, at);
}

int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  auto& g = of(f);
  if (!g.gathers) return g.real->pMethods->xWrite(g.real, buf, n, at);
  if (!g.pending->empty() && at != g.pendingAt + static_cast<sqlite3_int64>(g.pending->size())) {
    if (int rc = flush(g); rc != SQLITE_OK) return rc;
  }
  if (g.pending->empty()) g.pendingAt = at;
  try {
    g.pending->append(static_cast<const char*>(buf), static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    g.pending->clear();
    return SQLITE_IOERR_NOMEM;
  }
  bool endsCommit = g.commitFrame;  // this is the commit frame's page
  g.commitFrame = isCommitHeader(buf, n);
  return endsCommit || g.pending->size() >= kMaxGathered ? flush(g) : SQLITE_OK;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  auto& g = of(f);
  if (int rc = flush(g); rc != SQLITE_OK) return rc;
  return g.real->pMethods->xTruncate(g.real, size);
}

int xSync(sqlite3_file* f, int flags) {
  auto& g = of(f);
  if (int rc = flush(g); rc != SQLITE_OK) return rc;
  return g.real->pMethods->xSync(g.real, flags);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  auto& g = of(f);
  if (int rc = flush(g); rc != SQLITE_OK) return rc;
  return g.real->pMethods->xFileSize(g.real, size);
}

// The rest go straight through.
int xLock(sqlite3_file* f, int l) { return of(f).real->pMethods->xLock(of(f).real, l); }
int xUnlock(sqlite3_file* f, int l) { return of(f).real->pMethods->xUnlock(of(f).real, l); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return of(f).real->pMethods->xCheckReservedLock(of(f).real, out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return of(f).real->pMethods->xFileControl(of(f).real, op, arg);
}
int xSectorSize(sqlite3_file* f) { return of(f).real->pMethods->xSectorSize(of(f).real); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return of(f).real->pMethods->xDeviceCharacteristics(of(f).real);
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return of(f).real->pMethods->xShmMap(of(f).real, region, size, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return of(f).real->pMethods->xShmLock(of(f).real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { of(f).real->pMethods->xShmBarrier(of(f).real); }
int xShmUnmap(sqlite3_file* f, int del) { return of(f).real->pMethods->xShmUnmap(of(f).real, del); }
int xFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
  auto& g = of(f);
  if (int rc = flush(g); rc != SQLITE_OK) return rc;
  return g.real->pMethods->xFetch(g.real, at, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return of(f).real->pMethods->xUnfetch(of(f).real, at, p);
}

const sqlite3_io_methods kMethods = {3,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     xFetch,
                                     xUnfetch};

int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto& g = of(f);
  g.real = reinterpret_cast<sqlite3_file*>(&g + 1);
  g.real->pMethods = nullptr;
  g.gathers = (flags & SQLITE_OPEN_WAL) != 0;
  g.commitFrame = false;
  g.pending = nullptr;
  g.pendingAt = 0;
  int rc = defaultVfs->xOpen(defaultVfs, name, g.real, flags, outFlags);
  if (rc != SQLITE_OK || !g.real->pMethods) {
    f->pMethods = nullptr;
    return rc;
  }
  if (g.gathers) g.pending = new (std::nothrow) std::string;
  if (g.gathers && !g.pending) {
    g.real->pMethods->xClose(g.real);
    f->pMethods = nullptr;
    return SQLITE_NOMEM;
  }
  f->pMethods = &kMethods;
  return SQLITE_OK;
}

sqlite3_vfs vfs{};

}  // namespace

const char* gatheringVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    defaultVfs = sqlite3_vfs_find(nullptr);
    vfs = *defaultVfs;
    vfs.zName = "tolvex-gathering";
    vfs.szOsFile = static_cast<int>(sizeof(GatheringFile)) + defaultVfs->szOsFile;
    vfs.xOpen = xOpen;
    sqlite3_vfs_register(&vfs, 0);
  });
  return vfs.zName;
}

}  // namespace tolvex::relay
