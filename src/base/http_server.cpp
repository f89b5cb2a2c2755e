#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"

namespace tolvex {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Go's net/http limit on the request line plus headers.
constexpr std::size_t kMaxHeaderBytes = (1 << 20) + 4096;
// How long a connection closed after an error keeps draining the peer's
// unread body, so that the peer reads our reply instead of a reset.
constexpr int kLingerMs = 500;
constexpr std::size_t kLingerBytes = 256 << 10;
// stop() waits this long for handlers before it cuts their connections.
constexpr auto kStopGrace = std::chrono::seconds(10);

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

bool isTokenChar(unsigned char c) {
  return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool decodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Writes every byte of the buffers; false once the peer is gone.
bool sendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool sendAll(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  return sendAll(fd, iov, b.empty() ? 1 : 2);
}

std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

std::string ServerRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

namespace {

// Calls fn(key, rawValue) for each pair of the query until it returns true.
template <class Fn>
void forEachQueryPair(std::string_view q, Fn fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (fn(text::queryUnescape(pair.substr(0, eq)), value)) return;
  }
}

}  // namespace

std::string ServerRequest::query(const std::string& name) const {
  std::string result;
  forEachQueryPair(rawQuery, [&](const std::string& key, std::string_view value) {
    if (key != name) return false;
    result = text::queryUnescape(value);
    return true;
  });
  return result;
}

bool ServerRequest::hasQuery(const std::string& name) const {
  bool found = false;
  forEachQueryPair(rawQuery,
                   [&](const std::string& key, std::string_view) { return found = key == name; });
  return found;
}

void replyError(ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  w.write(message);
  w.write("\n");
}

void replyJson(ResponseWriter& w, int status, std::string_view body) {
  w.setHeader("Content-Type", "application/json");
  w.setStatus(status);
  w.write(body);
}

struct HttpServer::Impl {
  HttpServerOptions options;
  std::shared_mutex routesMu;
  std::unordered_map<std::string, RouteHandler> routes;

  int listenFd = -1;
  int port = 0;
  int stopEvent = -1;  // readable once stopping, wakes every waitDone()
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<int> conns;  // open connections, for stop()
  int workers = 0;                // running connection threads
  bool serving = false;
  bool stopStarted = false;
  bool stopDone = false;

  Impl() { stopEvent = eventfd(0, EFD_CLOEXEC); }
  ~Impl() {
    if (stopEvent >= 0) ::close(stopEvent);
  }

  void acceptLoop();
  void serveConnection(int fd, std::string remote);
  void stop();
};

namespace {

thread_local const void* tlsHandlerOf = nullptr;

class Writer final : public ResponseWriter {
 public:
  Writer(int fd, const std::atomic<bool>& stopping, int stopEvent)
      : fd_(fd), stopping_(stopping), stopEvent_(stopEvent) {}

  void begin(bool head, bool http10, bool keepAlive) {
    status_ = 200;
    headers_.clear();
    body_.clear();
    head_ = head;
    http10_ = http10;
    keepAlive_ = keepAlive;
    streaming_ = chunked_ = false;
  }

  void setStatus(int status) override {
    if (!streaming_) status_ = status;
  }

  void setHeader(const std::string& name, const std::string& value) override {
    if (streaming_) return;
    // A line break in a value would let it start a header of its own.
    std::string clean = value;
    for (char& c : clean)
      if (c == '\r' || c == '\n') c = ' ';
    for (auto& [k, v] : headers_)
      if (iequals(k, name)) {
        v = std::move(clean);
        return;
      }
    headers_.emplace_back(name, std::move(clean));
  }

  void write(std::string_view data) override { body_.append(data); }

  bool flush() override {
    if (failed_) return false;
    if (!streaming_) {
      streaming_ = true;
      bool hasLength = false;
      for (const auto& h : headers_)
        if (iequals(h.first, "Content-Length")) hasLength = true;
      chunked_ = !http10_ && !hasLength && bodyAllowed(status_) && !head_;
      // Without chunking the end of the body is the end of the connection.
      if (!chunked_ && !hasLength) keepAlive_ = false;
      buildHead(false);
      if (!sendAll(fd_, headBuf_)) failed_ = true;
    }
    if (!failed_ && !body_.empty()) writeBody();
    body_.clear();
    return !failed_ && !done();
  }

  bool done() const override {
    if (stopping_.load(std::memory_order_relaxed) || failed_) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  bool waitDone(int ms) override {
    if (done()) return true;
    pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stopEvent_, POLLIN, 0}};
    ::poll(p, 2, ms < 0 ? -1 : ms);
    return done();
  }

  // Sends what the handler left; returns whether the connection can serve
  // another request.
  bool finish() {
    if (failed_) return false;
    if (stopping_.load(std::memory_order_relaxed)) keepAlive_ = false;
    if (streaming_) {
      if (!body_.empty()) writeBody();
      if (chunked_ && !failed_ && !sendAll(fd_, "0\r\n\r\n")) failed_ = true;
      return keepAlive_ && !failed_;
    }
    buildHead(true);
    bool withBody = !head_ && bodyAllowed(status_) && !body_.empty();
    if (!sendAll(fd_, headBuf_, withBody ? std::string_view(body_) : std::string_view{}))
      return false;
    return keepAlive_;
  }

 private:
  void writeBody() {
    if (head_ || !bodyAllowed(status_)) return;
    if (!chunked_) {
      if (!sendAll(fd_, body_)) failed_ = true;
      return;
    }
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof size - 2, body_.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    iovec iov[3] = {{size, static_cast<std::size_t>(end - size)},
                    {body_.data(), body_.size()},
                    {const_cast<char*>("\r\n"), 2}};
    if (!sendAll(fd_, iov, 3)) failed_ = true;
  }

  void buildHead(bool whole) {
    std::string& h = headBuf_;
    h.clear();
    h += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    char num[16];
    auto [e, ec] = std::to_chars(num, num + sizeof num, status_);
    h.append(num, e);
    h += ' ';
    h += reasonPhrase(status_);
    h += "\r\n";
    bool hasType = false;
    for (const auto& [k, v] : headers_) {
      if (iequals(k, "Content-Type")) hasType = true;
      // A whole reply gets its real length below.
      if (whole && iequals(k, "Content-Length")) continue;
      if (iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (!hasType && bodyAllowed(status_) && (!body_.empty() || !whole))
      h += "Content-Type: text/plain; charset=utf-8\r\n";
    if (whole && bodyAllowed(status_)) {
      h += "Content-Length: ";
      auto [le, lec] = std::to_chars(num, num + sizeof num, body_.size());
      h.append(num, le);
      h += "\r\n";
    }
    if (!whole && chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_)
      h += "Connection: close\r\n";
    else if (http10_)
      h += "Connection: keep-alive\r\n";
    h += "\r\n";
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  int stopEvent_;
  int status_ = 200;
  HeaderList headers_;
  std::string body_;
  std::string headBuf_;
  bool head_ = false, http10_ = false, keepAlive_ = true;
  bool streaming_ = false, chunked_ = false;
  mutable bool failed_ = false;
};

// One connection's read side: a buffer holding what arrived but is not yet
// parsed, so pipelined requests are kept.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) { buf_.reserve(16 << 10); }

  // Reads until the buffer holds a blank line ending the header block.
  // Returns the offset just past it, 0 at a clean end of the connection, or
  // npos when the header block is over the limit (431).
  std::size_t readHead(bool& eof) {
    eof = false;
    std::size_t scanned = pos_;
    // Blank lines before a request line are skipped.
    while (true) {
      while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
      if (scanned < pos_) scanned = pos_;
      for (std::size_t i = scanned; i < buf_.size(); ++i) {
        if (buf_[i] != '\n') continue;
        if (i + 1 < buf_.size() && buf_[i + 1] == '\n') return i + 2;
        if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') return i + 3;
      }
      scanned = buf_.size() >= 2 ? std::max(pos_, buf_.size() - 2) : pos_;
      if (buf_.size() - pos_ > kMaxHeaderBytes) return std::string::npos;
      if (!fill()) {
        eof = true;
        return 0;
      }
    }
  }

  // Appends exactly n body bytes to out.
  bool readExact(std::size_t n, std::string& out) {
    std::size_t have = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, have);
    pos_ += have;
    n -= have;
    if (n == 0) return true;
    std::size_t at = out.size();
    out.resize(at + n);
    while (n > 0) {
      ssize_t r = ::recv(fd_, out.data() + at, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        out.resize(at);
        return false;
      }
      at += static_cast<std::size_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  // One line without its line ending (for chunk sizes and trailers).
  bool readLine(std::string_view& line, std::size_t limit) {
    while (true) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = nl + 1;
        return true;
      }
      if (buf_.size() - pos_ > limit || !fill()) return false;
    }
  }

  std::string_view view(std::size_t from, std::size_t to) const {
    return std::string_view(buf_).substr(from, to - from);
  }
  std::size_t pos() const { return pos_; }
  void consume(std::size_t to) { pos_ = to; }

  // Before reading a new head: drop what is parsed so the buffer stays small.
  void compact() {
    if (pos_ == 0) return;
    buf_.erase(0, pos_);
    pos_ = 0;
  }

 private:
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    std::size_t at = buf_.size();
    std::size_t room = std::max<std::size_t>(buf_.capacity() - at, 8 << 10);
    buf_.resize(at + room);
    ssize_t r;
    do {
      r = ::recv(fd_, buf_.data() + at, room, 0);
    } while (r < 0 && errno == EINTR);
    buf_.resize(at + (r > 0 ? static_cast<std::size_t>(r) : 0));
    return r > 0;
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Go's reply to a request it cannot parse: status text as the body.
void rejectRequest(int fd, int status) {
  std::string text = std::to_string(status) + " " + reasonPhrase(status);
  std::string head = "HTTP/1.1 " + text +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  sendAll(fd, head, text);
}

// Closes our side and reads what the peer still sends for a short while, so
// that it sees the reply rather than a connection reset.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[8192];
  std::size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  while (total < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
}

bool parseSize(std::string_view s, int base, std::size_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trimOws(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void HttpServer::Impl::serveConnection(int fd, std::string remote) {
  Connection conn(fd);
  Writer w(fd, stopping, stopEvent);
  ServerRequest req;
  req.remoteAddr = std::move(remote);
  std::string pathBuf;

  while (!stopping.load(std::memory_order_relaxed)) {
    conn.compact();
    bool eof = false;
    std::size_t headEnd = conn.readHead(eof);
    if (eof) return;
    if (headEnd == std::string::npos) {
      rejectRequest(fd, 431);
      return lingeringClose(fd);
    }

    // Request line.
    std::size_t lineStart = conn.pos();
    std::string_view head = conn.view(lineStart, headEnd);
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      rejectRequest(fd, 400);
      return lingeringClose(fd);
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    bool http10 = version == "HTTP/1.0";
    bool methodOk = !method.empty();
    for (char c : method) methodOk = methodOk && isTokenChar(static_cast<unsigned char>(c));
    if (!methodOk || (version != "HTTP/1.1" && !http10) || target.empty()) {
      rejectRequest(fd, version.starts_with("HTTP/") && methodOk && !http10 && version != "HTTP/1.1"
                            ? 505
                            : 400);
      return lingeringClose(fd);
    }
    // Absolute form "http://host/path" is accepted as a proxy would send it.
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto qmark = target.find('?');
    std::string_view rawPath = target.substr(0, qmark);
    if ((rawPath.empty() || rawPath[0] != '/') && target != "*") {
      rejectRequest(fd, 400);
      return lingeringClose(fd);
    }
    if (!decodePath(rawPath, pathBuf)) {
      rejectRequest(fd, 400);
      return lingeringClose(fd);
    }
    req.method.assign(method);
    req.path.swap(pathBuf);
    req.rawQuery.assign(qmark == std::string_view::npos ? std::string_view{}
                                                        : target.substr(qmark + 1));
    req.body.clear();

    // Header fields.
    req.headers.clear();
    bool bad = false;
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
      if (field.empty()) break;
      auto colon = field.find(':');
      if (colon == 0 || colon == std::string_view::npos) {
        bad = true;
        break;
      }
      std::string_view name = field.substr(0, colon);
      for (char c : name) bad = bad || !isTokenChar(static_cast<unsigned char>(c));
      if (bad) break;
      req.headers.emplace_back(std::string(name), std::string(trimOws(field.substr(colon + 1))));
    }
    conn.consume(headEnd);
    if (bad) {
      rejectRequest(fd, 400);
      return lingeringClose(fd);
    }

    // Framing of the body.
    bool chunked = false;
    bool haveLength = false;
    std::size_t length = 0;
    bool keepAlive = !http10;
    bool expectContinue = false;
    for (const auto& [k, v] : req.headers) {
      if (iequals(k, "Content-Length")) {
        std::size_t n = 0;
        if (!parseSize(v, 10, n) || (haveLength && n != length)) bad = true;
        haveLength = true;
        length = n;
      } else if (iequals(k, "Transfer-Encoding")) {
        if (!iequals(v, "chunked")) {
          rejectRequest(fd, 501);
          return lingeringClose(fd);
        }
        chunked = true;
      } else if (iequals(k, "Connection")) {
        if (hasToken(v, "close")) keepAlive = false;
        if (http10 && hasToken(v, "keep-alive")) keepAlive = true;
      } else if (iequals(k, "Expect")) {
        expectContinue = iequals(v, "100-continue");
      }
    }
    // Both framings at once is how requests get smuggled past proxies.
    if (bad || (chunked && haveLength)) {
      rejectRequest(fd, 400);
      return lingeringClose(fd);
    }

    const std::size_t maxBody = options.maxBodyBytes;
    auto tooLarge = [&] {
      Writer tw(fd, stopping, stopEvent);
      tw.begin(false, http10, false);
      replyError(tw, 413, "http: request body too large");
      tw.finish();
      lingeringClose(fd);
    };
    if (haveLength && length > maxBody) return tooLarge();
    if (expectContinue && !http10 && (chunked || length > 0))
      if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    if (chunked) {
      while (true) {
        std::string_view sizeLine;
        if (!conn.readLine(sizeLine, 4096)) return;
        sizeLine = trimOws(sizeLine.substr(0, sizeLine.find(';')));
        std::size_t n = 0;
        if (!parseSize(sizeLine, 16, n)) {
          rejectRequest(fd, 400);
          return lingeringClose(fd);
        }
        if (n == 0) break;
        if (n > maxBody - req.body.size()) return tooLarge();
        if (!conn.readExact(n, req.body)) return;
        std::string_view crlf;
        if (!conn.readLine(crlf, 2) || !crlf.empty()) {
          rejectRequest(fd, 400);
          return lingeringClose(fd);
        }
      }
      // Trailer fields are read and dropped.
      std::string_view trailer;
      do {
        if (!conn.readLine(trailer, kMaxHeaderBytes)) return;
      } while (!trailer.empty());
    } else if (length > 0) {
      if (!conn.readExact(length, req.body)) return;
    }

    const RouteHandler* handler = nullptr;
    {
      std::shared_lock lock(routesMu);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = &it->second;
    }
    w.begin(req.method == "HEAD", http10, keepAlive);
    if (!handler) {
      replyError(w, 404, "404 page not found");
    } else {
      tlsHandlerOf = this;
      try {
        (*handler)(req, w);
      } catch (const std::exception& e) {
        tlsHandlerOf = nullptr;
        std::cerr << "http: panic serving " << req.remoteAddr << ": " << e.what() << "\n";
        return;
      } catch (...) {
        tlsHandlerOf = nullptr;
        std::cerr << "http: panic serving " << req.remoteAddr << "\n";
        return;
      }
      tlsHandlerOf = nullptr;
    }
    if (!w.finish()) return;
  }
}

void HttpServer::Impl::acceptLoop() {
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping.load()) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      // Out of descriptors or memory: back off instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      conns.insert(fd);
      ++workers;
    }
    auto finished = [this, fd] {
      std::lock_guard lock(mu);
      conns.erase(fd);
      ::close(fd);
      --workers;
      // Notified under the lock: stop() may destroy us as soon as it sees 0.
      cv.notify_all();
    };
    try {
      std::thread([this, fd, finished, remote = addressText(ss)]() mutable {
        serveConnection(fd, std::move(remote));
        finished();
      }).detach();
    } catch (const std::system_error&) {
      finished();
    }
  }
}

void HttpServer::Impl::stop() {
  {
    std::unique_lock lock(mu);
    if (stopStarted) {
      cv.wait(lock, [&] { return stopDone || tlsHandlerOf == this; });
      return;
    }
    stopStarted = true;
  }
  stopping.store(true);
  if (stopEvent >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopEvent, &one, sizeof one);
  }
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
  if (acceptThread.joinable() && acceptThread.get_id() != std::this_thread::get_id())
    acceptThread.join();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !serving; });
  if (listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  // Idle keep-alive connections wake from their read and end; running
  // handlers see done() and finish their reply.
  for (int fd : conns) ::shutdown(fd, SHUT_RD);
  // A handler calling stop() cannot wait for itself.
  const int self = tlsHandlerOf == this ? 1 : 0;
  if (!cv.wait_for(lock, kStopGrace, [&] { return workers <= self; })) {
    for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
    cv.wait(lock, [&] { return workers <= self; });
  }
  stopDone = true;
  cv.notify_all();
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // A handler that called stop() may still be finishing its reply.
  if (tlsHandlerOf != impl_.get()) {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->workers == 0; });
  }
}

void HttpServer::handle(const std::string& path, RouteHandler handler) {
  std::unique_lock lock(impl_->routesMu);
  impl_->routes[path] = std::move(handler);
}

Status HttpServer::listen(const std::string& host, int port) {
  std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto sysError = [&](const char* op, int err) {
    std::string why = std::strerror(err);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail("listen tcp " + shown + ": " + op + ": " + why);
  };
  if (impl_->listenFd >= 0) return fail("listen tcp " + shown + ": already listening");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  std::vector<std::pair<int, std::pair<sockaddr_storage, socklen_t>>> candidates;
  if (host.empty()) {
    // All addresses: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is off.
    sockaddr_storage ss{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    candidates.push_back({AF_INET6, {ss, sizeof(sockaddr_in6)}});
    sockaddr_storage ss4{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss4);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    candidates.push_back({AF_INET, {ss4, sizeof(sockaddr_in)}});
  } else {
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return fail("listen tcp " + shown + ": lookup " + host + ": " + gai_strerror(rc));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      candidates.push_back({ai->ai_family, {ss, ai->ai_addrlen}});
    }
    freeaddrinfo(res);
  }

  int lastErr = EADDRNOTAVAIL;
  const char* lastOp = "socket";
  for (const auto& [family, addr] : candidates) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      lastOp = "socket";
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && host.empty())
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.first), addr.second) != 0) {
      lastErr = errno;
      lastOp = "bind";
      ::close(fd);
      // Port taken is final; only a missing address family falls through.
      if (lastErr == EADDRINUSE || lastErr == EACCES) break;
      continue;
    }
    if (::listen(fd, 1024) != 0) {
      lastErr = errno;
      lastOp = "listen";
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl_->port = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listenFd = fd;
    return {};
  }
  return sysError(lastOp, lastErr);
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopStarted || impl_->listenFd < 0 || impl_->serving) return;
    impl_->serving = true;
  }
  impl_->acceptLoop();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->cv.notify_all();
}

void HttpServer::start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopStarted || impl_->listenFd < 0 || impl_->serving) return;
    // Marked here so that a stop() right after start() waits for the loop.
    impl_->serving = true;
  }
  impl_->acceptThread = std::thread([this] {
    impl_->acceptLoop();
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    impl_->cv.notify_all();
  });
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace tolvex
