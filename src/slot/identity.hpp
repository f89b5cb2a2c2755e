#pragma once
// Slot identity: which slot this process works in, and that slot's wakeup
// listener port. Computed afresh on every call; nothing is stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::slot {

// Port of a slot named by TOLVEX_SLOT or by a kube-slot-N host name or directory.
inline constexpr std::int64_t kDefaultSlotPort = 19999;
// A worktree slot tolvex-slot-N listens on N + kWorktreePortBase.
inline constexpr std::int64_t kWorktreePortBase = 19998;

struct SlotInfo {
  std::string name;
  std::int64_t port = 0;
};

// TOLVEX_SLOT (verbatim, port 19999), else a kube-slot-N component of the host
// name, else the deepest tolvex-slot-N / kube-slot-N directory above the
// working directory. Host-name failures only make it fall through to the path.
Result<SlotInfo> currentSlotInfo(const Env& env);

// The host name of env, or "reading hostname: ..." when it could not be read.
Result<SlotInfo> slotInfoFromHostname(const Env& env);

// The first "."-separated component matching kube-slot-N (N > 0) gives
// kube-slot-N (rebuilt from N, so leading zeros and suffixes drop) and port 19999.
Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname);

// Walks from the path's base name up to the root; the first element matching
// tolvex-slot-N (port N + 19998) or kube-slot-N (port 19999) gives the slot,
// named by the element verbatim.
Result<SlotInfo> slotInfoFromPath(std::string_view path);

}  // namespace tolvex::slot
