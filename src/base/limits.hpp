#pragma once
// Sizes every part of the loop agrees on, so that nothing accepts what the
// next hop would refuse.

#include <cstddef>

namespace tolvex {

// The largest wakeup event a listener takes, and so the largest one the
// relay accepts to deliver.
inline constexpr std::size_t kMaxEventBytes = std::size_t{1} << 20;

}  // namespace tolvex
