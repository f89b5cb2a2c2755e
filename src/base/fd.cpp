/*
 * Closes the descriptor on reset and transfers ownership on move assignment.
 */
#include "base/fd.hpp"

#include <unistd.h>

namespace tolvex {

Fd& Fd::operator=(Fd&& o) noexcept {
  reset();
  fd_ = std::exchange(o.fd_, -1);
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tolvex
