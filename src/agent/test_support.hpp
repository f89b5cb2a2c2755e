#pragma once
// Helpers for the agent tests: a thread-safe output stream that tests can
// read and wait on while listener threads write to it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace tolvex::agent::testsupport {

class SyncStream : public std::ostream {
 public:
  SyncStream() : std::ostream(&buf_) {}
  std::string text() const {
    std::lock_guard lock(buf_.mu);
    return buf_.data;
  }
  // Waits until the text contains needle.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(buf_.mu);
    return buf_.cv.wait_for(lock, timeout,
                            [&] { return buf_.data.find(needle) != std::string::npos; });
  }
  // How often needle occurs.
  std::size_t count(const std::string& needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size()))
      ++n;
    return n;
  }

 private:
  struct Buf : std::streambuf {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string data;
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        data += static_cast<char>(c);
        cv.notify_all();
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      data.append(s, static_cast<std::size_t>(n));
      cv.notify_all();
      return n;
    }
  };
  mutable Buf buf_;
};

}  // namespace tolvex::agent::testsupport

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::agent::testsupport {

// A raw loopback HTTP client for streaming replies: sends one request and
// reads whatever arrives.
class StreamClient {
 public:
  explicit StreamClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    [[maybe_unused]] auto n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until the received text contains needle; false on time-out or EOF.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace tolvex::agent::testsupport
