#pragma once
// The per-slot account name shared by a slot's forge and Matrix accounts, so
// that both provisioners derive the same name from the same flags.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::credentials {

// The digits of a trailing "-<digits>" (ASCII digits only, as written, leading
// zeros kept): "tolvex-slot-07" gives "07"; "scratch" and "slot-" give nullopt.
inline std::optional<std::string_view> slotNumber(std::string_view slot) {
  std::size_t start = slot.size();
  while (start > 0 && slot[start - 1] >= '0' && slot[start - 1] <= '9') --start;
  if (start == slot.size() || start == 0 || slot[start - 1] != '-') return std::nullopt;
  return slot.substr(start);
}

// Without an operator: "<slot>-bot" (agent ignored). With one:
// "<agent>-<operator>-<N>" for a slot ending in "-N", else
// "<agent>-<operator>-<slot>".
inline std::string slotUsername(std::string_view agent, std::string_view op,
                                std::string_view slot) {
  if (op.empty()) return std::string(slot) + "-bot";
  std::string name = std::string(agent) + "-" + std::string(op) + "-";
  if (auto n = slotNumber(slot)) return name + std::string(*n);
  return name + std::string(slot);
}

}  // namespace tolvex::credentials
