/*
 * Receives readiness datagrams on a Unix socket and pairs each text with the process ID of its
 * sender. The constructor turns on credential passing before it binds the address, and next() then
 * polls for one message and takes the ID from the control data that came with it.
 */
#include "fakes/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace tolvex::testing {

NotifySocket::NotifySocket(std::string address)
    : address_(std::move(address)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path must leave one byte of sun_path for the terminating NUL; an abstract name may fill it
  // completely.
  if (address_.empty() || address_.size() > sizeof addr.sun_path - (address_[0] == '@' ? 0 : 1))
    throw std::runtime_error("bad notify address " + address_);
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is measured by length, not up to a NUL, so "@ab" has to be bound with exactly
  // three name bytes.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // As a supervisor does: the sender's credentials come with each message.
  int on = 1;
  if (fd_.get() < 0 || ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("binding " + address_ + ": " + std::strerror(errno));
}

std::optional<Notification> NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // A signal or a poll error also ends the wait early with nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  iovec iov{.iov_base = buf, .iov_len = sizeof buf};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Notification got{.text = std::string(buf, static_cast<std::size_t>(n))};
  // Without a credentials record pid keeps its default of 0.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      got.pid = cred.pid;
    }
  }
  return got;
}

std::string uniqueAbstractName() {
  static std::atomic<int> counter{0};
  // The process ID separates processes, the counter separates calls within one, across threads
  // too.
  return "@tolvex-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace tolvex::testing
