#pragma once
// An SQLite VFS over the default one that gathers the consecutive writes of
// a write-ahead log and hands them to the kernel in one system call once a
// transaction's last frame is written (or the log is read, synced, sized or
// closed): a commit costs one write instead of two per page.

namespace tolvex::relay {

// Registers the VFS on first use; returns its name, for sqlite3_open_v2.
const char* gatheringVfs();

}  // namespace tolvex::relay
