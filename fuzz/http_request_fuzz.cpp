// Raw bytes sent to a live HTTP server over loopback, then the write side
// closed: the server answers with well-formed replies of the statuses it may
// send, or closes, within a bounded time, and nothing follows a reply that
// ended the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "net/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using tolvex::HttpServer;
using tolvex::HttpServerOptions;
using tolvex::ResponseWriter;
using tolvex::ServerRequest;
using tolvex::StreamSource;

constexpr std::size_t kMaxBody = 4096;
// Far beyond the server's own time-outs: an input still open by then hangs.
constexpr auto kHang = 5s;

// Two chunks, then the end.
class TwoChunks : public StreamSource {
 public:
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override {
    if (sent_ == 2) return std::nullopt;
    out = "data: " + std::to_string(sent_++) + "\n\n";
    return 0ms;
  }

 private:
  int sent_ = 0;  // pulls of one stream never overlap
};

void echo(const ServerRequest& req, ResponseWriter& w) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : req.headers) headers.push_back({k, v});
  nlohmann::json out = {{"method", req.method},         {"path", req.path},
                        {"query", req.rawQuery},        {"headers", headers},
                        {"bodyBytes", req.body.size()}, {"body", req.body}};
  // A decoded query value may carry line breaks; the reply head must not.
  w.setHeader("X-Echo-Q", req.query("q"));
  replyJson(w, 200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void stream(const ServerRequest& req, ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") return replyError(w, 405, "method not allowed");
  w.setHeader("Content-Type", "text/event-stream");
  w.stream(std::make_shared<TwoChunks>());
}

// Kept for the whole run (stopping it at exit would only add time), and
// reachable from here so that the leak check does not count it.
HttpServer* gServer = nullptr;

int serverPort() {
  static const int port = [] {
    HttpServerOptions o;
    o.maxBodyBytes = kMaxBody;
    // Room for the one body in flight at a time: a budget not given back
    // would show as a 503, which no check below allows.
    o.bodyMemoryBytes = 2 * kMaxBody;
    o.maxHeaderBytes = 16 << 10;
    o.headerTimeout = o.idleTimeout = o.bodyTimeout = 200ms;
    o.writeTimeout = 1s;
    o.workerThreads = 2;
    gServer = new HttpServer(o);
    gServer->handle("/echo", echo);
    gServer->handle("/stream", stream);
    auto ok = gServer->listen("127.0.0.1", 0);
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().message().c_str());
      std::abort();
    }
    gServer->start();
    return gServer->port();
  }();
  return port;
}

struct Exchange {
  std::string out;
  bool reset = false;  // the server cut the connection; its last reply may be short
};

// Sends `in` (reading while sending, so a server that answers early cannot
// stall us), closes the write side and reads until the server closes.
Exchange exchange(std::string_view in) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(serverPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  FUZZ_CHECK(rc == 0 || errno == EINPROGRESS);

  Exchange ex;
  auto deadline = std::chrono::steady_clock::now() + kHang;
  std::size_t sent = 0;
  bool writeOpen = true;
  char buf[16384];
  for (;;) {
    if (writeOpen && sent == in.size()) {
      ::shutdown(fd, SHUT_WR);
      writeOpen = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count()) + 1) == 0) {
      std::fprintf(stderr, "server neither answered nor closed within %lld s\n",
                   static_cast<long long>(std::chrono::seconds(kHang).count()));
      std::abort();
    }
    if (writeOpen && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writeOpen = false;  // the server closed; what it said is still to be read
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ex.out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        ex.reset = true;
        break;
      }
    }
  }
  ::close(fd);
  return ex;
}

// What the server sent for the current input, shown when a check fails.
std::string_view gReplies;

void showReplies() {
  std::string shown;
  for (unsigned char c : gReplies) {
    if (c == '\n' || (c >= 32 && c < 127 && c != '\\')) {
      shown += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      shown += esc;
    }
  }
  std::fprintf(stderr, "server sent %zu bytes:\n%s\n", gReplies.size(), shown.c_str());
}

#define REPLY_CHECK(cond)       \
  do {                          \
    if (!(cond)) showReplies(); \
    FUZZ_CHECK(cond);           \
  } while (0)

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  return true;
}

// Parses a decimal count; nullopt on anything else.
std::optional<std::size_t> parseCount(std::string_view s, int base = 10) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'                 ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return v;
}

struct Head {
  int status = 0;
  bool http10 = false;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string_view field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (iequals(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (iequals(k, name)) return true;
    return false;
  }
};

// The head of one reply (without the blank line).
Head parseHead(std::string_view head) {
  Head h;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  REPLY_CHECK(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 "));
  h.http10 = line.starts_with("HTTP/1.0 ");
  REPLY_CHECK(line.size() >= 12 && (line.size() == 12 || line[12] == ' '));
  auto status = parseCount(line.substr(9, 3));
  REPLY_CHECK(status && *status >= 100);
  h.status = static_cast<int>(*status);
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    // A lone CR or LF would let a value start a line of its own.
    REPLY_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    auto colon = line.find(':');
    REPLY_CHECK(colon != std::string_view::npos && isToken(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    h.fields.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

bool listsClose(std::string_view connection) {
  for (std::size_t i = 0; i + 5 <= connection.size(); ++i)
    if (iequals(connection.substr(i, 5), "close")) return true;
  return false;
}

void checkEcho(std::string_view body) {
  auto v = fuzz::parse(body);
  REPLY_CHECK(v.is_object());
  REPLY_CHECK(v["path"] == "/echo");
  REPLY_CHECK(v["method"].is_string() && isToken(v["method"].get<std::string>()));
  // No handler ever sees a body beyond the limit.
  REPLY_CHECK(v["bodyBytes"].is_number_unsigned() && v["bodyBytes"].get<std::size_t>() <= kMaxBody);
  // Nor a body framed by a coding it would have to decode.
  for (const auto& field : v["headers"]) {
    std::string name = field[0].get<std::string>(), value = field[1].get<std::string>();
    if (iequals(name, "Transfer-Encoding")) REPLY_CHECK(iequals(value, "chunked"));
  }
}

// Consumes a chunked body from the front of s; false when s ends first (the
// server cuts a stream whose client has gone, and ours closes its write side).
bool skipChunked(std::string_view& s) {
  for (;;) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return false;
    auto size = parseCount(s.substr(0, eol), 16);
    REPLY_CHECK(size.has_value());
    s.remove_prefix(eol + 2);
    if (*size == 0) {
      if (s.size() < 2) return false;
      REPLY_CHECK(s.starts_with("\r\n"));  // the server sends no trailers
      s.remove_prefix(2);
      return true;
    }
    if (s.size() < *size + 2) return false;
    REPLY_CHECK(s.substr(*size, 2) == "\r\n");
    s.remove_prefix(*size + 2);
  }
}

void checkReplies(const Exchange& ex) {
  static const std::set<int> kFromParser = {400, 413, 431, 505};
  static const std::set<int> kFromHandler = {200, 404, 405};
  gReplies = ex.out;
  std::string_view s = ex.out;
  bool ended = false;  // a reply ended the connection
  while (!s.empty()) {
    REPLY_CHECK(!ended);
    auto headEnd = s.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      REPLY_CHECK(ex.reset);
      return;
    }
    Head h = parseHead(s.substr(0, headEnd));
    s.remove_prefix(headEnd + 4);
    if (h.status == 100) {
      REPLY_CHECK(!h.http10 && h.fields.empty());
      continue;
    }
    // Replies built from a request carry its ID; a parser's rejection does
    // not, and ends the connection without reading another request.
    bool handled = h.has("X-Request-Id");
    REPLY_CHECK(handled ? kFromHandler.contains(h.status) : kFromParser.contains(h.status));
    if (!handled) REPLY_CHECK(listsClose(h.field("Connection")));
    std::string_view connection = h.field("Connection");
    if (listsClose(connection) || (h.http10 && !iequals(connection, "keep-alive"))) ended = true;

    if (iequals(h.field("Transfer-Encoding"), "chunked")) {
      REPLY_CHECK(!h.has("Content-Length"));
      if (!skipChunked(s)) return;  // cut with the connection
      continue;
    }
    REPLY_CHECK(!h.has("Transfer-Encoding"));
    if (!h.has("Content-Length")) {
      // The body runs to the close: a parser's rejection, a stream to an
      // HTTP/1.0 client, or the head of a stream to HEAD.
      REPLY_CHECK(!handled || h.status == 200);
      return;
    }
    auto length = parseCount(h.field("Content-Length"));
    REPLY_CHECK(length.has_value());
    // A reply to HEAD gives the length without the body; no body of these
    // routes starts like a reply.
    if (*length > 0 && (s.empty() || s.starts_with("HTTP/1."))) continue;
    if (s.size() < *length) {
      REPLY_CHECK(ex.reset);
      return;
    }
    std::string_view body = s.substr(0, *length);
    s.remove_prefix(*length);
    if (handled && h.status == 200 && h.field("Content-Type") == "application/json")
      checkEcho(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkReplies(exchange({reinterpret_cast<const char*>(data), size}));
  return 0;
}
