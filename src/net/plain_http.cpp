#include "net/plain_http.hpp"

// The exchange over a connection (plain_http_connect.cpp reads the URL and
// connects). Beast stays in this file and http_server.cpp. The blocking form runs its
// parser and serializer over a plain socket waited on with poll, so that a
// pooled connection is just a descriptor any thread may take; the event-loop
// form runs the same exchange asynchronously on one thread.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/strings.hpp"

namespace tolvex::plain_http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Steady = std::chrono::steady_clock;

namespace {

std::string reason(const beast::error_code& ec) { return lowerFirst(ec.message()); }

// A connected socket as Beast's synchronous algorithms want it: each read
// and write waits at most until one deadline for the whole request.
class DeadlineStream {
 public:
  DeadlineStream(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  std::size_t received() const { return received_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(buffers, POLLIN, ec, [this](msghdr& m) { return ::recvmsg(fd_, &m, 0); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    // MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
    return transfer(buffers, POLLOUT, ec,
                    [this](msghdr& m) { return ::sendmsg(fd_, &m, MSG_NOSIGNAL); });
  }
  // The throwing forms the stream concepts also ask for.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return orThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return orThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  template <class F>
  static std::size_t orThrow(F f) {
    beast::error_code ec;
    auto n = f(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers, class Io>
  std::size_t transfer(const Buffers& buffers, short events, beast::error_code& ec, Io io) {
    iovec iov[16];
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < std::size(iov); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n++] = {const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (n == 0) return 0;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    for (;;) {
      ssize_t got = io(m);
      if (got > 0) {
        if (events == POLLIN) received_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!waitFor(fd_, events, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  int fd_;
  Deadline deadline_;
  std::size_t received_ = 0;
};

int nativeOf(const Fd& fd) { return fd.get(); }
int nativeOf(net::ip::tcp::socket& s) { return s.native_handle(); }

// Idle kept-alive connections, newest last. Few and short-lived: enough for
// a service that calls the same handful of peers again and again.
template <class Conn>
class Pool {
 public:
  std::optional<Conn> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto now = Steady::now();
    std::erase_if(idle_, [&](const Idle& i) { return now - i.since > kIdleFor; });
    while (true) {
      auto it =
          std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.key == key; });
      if (it == idle_.rend()) return std::nullopt;
      Conn conn = std::move(it->conn);
      bool recent = now - it->since < kFreshFor;
      idle_.erase(std::next(it).base());
      // A peer seldom closes moments after its reply, and a reused
      // connection that fails unanswered is tried again on a new one: a
      // system call per request to rule that out costs more than it saves.
      if (recent) return conn;
      // Readable while idle means closed by the peer (or talking out of
      // turn): not to be used.
      pollfd p{nativeOf(conn), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return conn;
    }
  }
  void give(const std::string& key, Conn conn) {
    std::lock_guard lock(mu_);
    if (std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; }) >=
        kPerHost)
      return;
    if (idle_.size() >= kTotal) idle_.erase(idle_.begin());
    idle_.push_back({key, std::move(conn), Steady::now()});
  }

 private:
  struct Idle {
    std::string key;
    Conn conn;
    Steady::time_point since;
  };
  // Below the servers' own idle time-outs (a minute here), so that a server
  // rarely closes one just as it is taken.
  static constexpr auto kIdleFor = std::chrono::seconds(30);
  static constexpr auto kFreshFor = std::chrono::seconds(1);
  static constexpr std::ptrdiff_t kPerHost = 4;
  static constexpr std::size_t kTotal = 64;
  std::mutex mu_;
  std::vector<Idle> idle_;
};

Pool<Fd>& pool() {
  static auto* p = new Pool<Fd>;  // never destroyed: used until the process ends
  return *p;
}

const char* kTimedOut =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// What a failed exchange reports, and whether it may be made again on a new
// connection: a reused one that failed before any reply byte was most likely
// closed by the server while idle, as libcurl also assumes.
struct Failure {
  std::string message;
  bool retry = false;
};

Failure failure(const beast::error_code& ec, bool writing, bool reused, bool gotReplyBytes) {
  bool timeout = ec == beast::error::timeout;
  bool eof = !writing && (ec == http::error::end_of_stream || ec == http::error::partial_message);
  return {timeout ? kTimedOut
          : eof   ? "EOF"
                  : (writing ? "write tcp: " : "read tcp: ") + reason(ec),
          reused && !gotReplyBytes && !timeout};
}

using Outgoing = http::request<http::string_body>;
using Parser = http::response_parser<http::string_body>;

Outgoing buildRequest(const HttpRequest& req, const Url& url) {
  const std::string& m = req.method;
  bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  Outgoing out;
  out.method_string(m);
  out.target(url.target);
  out.version(11);
  out.set(http::field::host, url.hostPort);
  bool hasAccept = false;
  for (const auto& [name, value] : req.headers) {
    out.insert(name, value);
    if (text::equalFold(name, "Accept")) hasAccept = true;
  }
  if (!hasAccept) out.set(http::field::accept, "*/*");
  if (req.basicAuth)
    out.set(http::field::authorization,
            "Basic " + text::base64(req.basicAuth->first + ":" + req.basicAuth->second));
  if (sendsBody) {
    out.body() = req.body;
    out.content_length(req.body.size());
  }
  return out;
}

void prepare(Parser& parser, const Outgoing& out, std::size_t maxReply) {
  parser.body_limit(maxReply ? maxReply : std::numeric_limits<std::uint64_t>::max());
  if (out.method() == http::verb::head) parser.skip(true);
}

// A reply longer than the caller reads: its status counts, the rest of its
// body is not read (and the connection not reused).
bool cutShort(const beast::error_code& ec, const Parser& parser) {
  return ec == http::error::body_limit && parser.is_header_done();
}

// Boost 1.74's parser lets a Content-Length over its body limit through
// (only chunked and read-to-close bodies are held to it), so the length is
// judged here once the head is in.
void checkLength(beast::error_code& ec, const Parser& parser, std::size_t maxReply) {
  if (ec || !maxReply || !parser.is_header_done()) return;
  auto length = parser.content_length();
  if (length && *length > maxReply) ec = http::error::body_limit;
}

HttpResponse toResponse(Parser& parser, bool cut = false) {
  auto& msg = parser.get();
  HttpResponse resp;
  resp.status = static_cast<int>(msg.result_int());
  resp.cut = cut;
  for (const auto& f : msg)
    resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body = std::move(msg.body());
  return resp;
}

struct Attempt {
  Result<HttpResponse> result = fail("");
  bool retry = false;
};

Attempt exchange(Outgoing& out, Fd fd, bool reused, const std::string& key, Deadline deadline,
                 std::size_t maxReply) {
  DeadlineStream stream(fd.get(), deadline);
  auto failed = [&](const beast::error_code& ec, bool writing) {
    auto f = failure(ec, writing, reused, stream.received() > 0);
    return Attempt{fail(f.message), f.retry};
  };
  beast::error_code ec;
  http::write(stream, out, ec);
  if (ec) return failed(ec, true);
  beast::flat_buffer buffer;
  Parser parser;
  prepare(parser, out, maxReply);
  http::read_header(stream, buffer, parser, ec);
  checkLength(ec, parser, maxReply);
  if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
  if (cutShort(ec, parser)) return {toResponse(parser, true)};
  if (ec) return failed(ec, false);
  // Whole and nothing after it: the connection is fit for the next request.
  if (parser.keep_alive() && buffer.size() == 0) pool().give(key, std::move(fd));
  return {toResponse(parser)};
}

Deadline deadlineOf(const HttpRequest& req) {
  return req.timeout.count() > 0 ? Steady::now() + req.timeout : Deadline::max();
}

// Connections made without an address check are never reused by a request
// that has one.
std::string keyOf(const Url& url, const HttpRequest& req) {
  return url.host + " " + url.port + (req.allowAddress ? " checked" : "");
}

}  // namespace

Result<HttpResponse> send(const HttpRequest& req, const Url& url) {
  auto deadline = deadlineOf(req);
  Outgoing out = buildRequest(req, url);
  std::string key = keyOf(url, req);
  if (auto fd = pool().take(key)) {
    auto a = exchange(out, std::move(*fd), true, key, deadline, req.maxReplyBytes);
    if (!a.retry) return std::move(a.result);
  }
  auto fd = connect(url, deadline, req.allowAddress);
  if (!fd) return Steady::now() >= deadline ? fail(kTimedOut) : fail(fd.error().message());
  return std::move(exchange(out, std::move(*fd), false, key, deadline, req.maxReplyBytes).result);
}

// ---- The same exchange on an event loop ----

using tcp = net::ip::tcp;

struct Loop::Impl {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  Pool<tcp::socket> idle;
  std::thread thread{[this] { ioc.run(); }};

  ~Impl() {
    work.reset();
    ioc.stop();
    thread.join();
  }
};

namespace {

// One request from start to its done: a kept-alive connection or a new
// one, the write, the read, and a timer that closes the socket at the
// deadline whatever it is waiting for.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Loop::Impl& loop, const HttpRequest& req, Url url, Loop::Done done)
      : loop_(loop),
        out_(buildRequest(req, url)),
        url_(std::move(url)),
        key_(keyOf(url_, req)),
        allow_(req.allowAddress),
        deadline_(deadlineOf(req)),
        maxReply_(req.maxReplyBytes),
        done_(std::move(done)),
        sock_(loop.ioc),
        resolver_(loop.ioc),
        timer_(loop.ioc) {}

  void start() {
    if (deadline_ != Deadline::max()) {
      timer_.expires_at(deadline_);
      timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        if (ec) return;
        self->timedOut_ = true;
        beast::error_code ignored;
        self->resolver_.cancel();
        self->sock_.close(ignored);
      });
    }
    if (auto s = loop_.idle.take(key_)) {
      sock_ = std::move(*s);
      reused_ = true;
      write();
    } else {
      connect();
    }
  }

 private:
  void connect() {
    reused_ = false;
    beast::error_code ec;
    auto address = net::ip::make_address(url_.host, ec);
    unsigned long port = std::strtoul(url_.port.c_str(), nullptr, 10);
    if (!ec && port <= 0xffff) {  // a literal address needs no lookup
      tcp::endpoint at(address, static_cast<unsigned short>(port));
      if (std::string no; !allowed(at, &no)) return refused(no);
      sock_.async_connect(
          at, [self = shared_from_this()](const beast::error_code& e) { self->connected(e); });
      return;
    }
    resolver_.async_resolve(
        url_.host, url_.port, tcp::resolver::numeric_service,
        [self = shared_from_this()](const beast::error_code& e, tcp::resolver::results_type r) {
          if (e)
            return self->finish(
                self->timedOut_ ? fail(kTimedOut)
                                : fail("dial tcp: lookup " + self->url_.host + ": " + reason(e)));
          std::vector<tcp::endpoint> allowed;
          std::string refusedAddress;
          for (const auto& entry : r)
            if (self->allowed(entry.endpoint(), &refusedAddress))
              allowed.push_back(entry.endpoint());
          if (allowed.empty()) return self->refused(refusedAddress);
          net::async_connect(
              self->sock_, allowed,
              [self](const beast::error_code& e2, const tcp::endpoint&) { self->connected(e2); });
        });
  }

  bool allowed(const tcp::endpoint& at, std::string* refused) const {
    return !allow_ || addressAllowed(allow_, at.data(), static_cast<unsigned>(at.size()), refused);
  }

  void refused(const std::string& address) {
    finish(fail("dial tcp " + url_.hostPort + ": connect: " + notAllowed(address)));
  }

  void connected(const beast::error_code& ec) {
    if (timedOut_) return finish(fail(kTimedOut));
    if (ec) return finish(fail("dial tcp " + url_.hostPort + ": connect: " + reason(ec)));
    beast::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    write();
  }

  void write() {
    http::async_write(sock_, out_,
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        if (ec) return self->failed(ec, true, false);
                        self->read();
                      });
  }

  void read() {
    parser_.emplace();
    prepare(*parser_, out_, maxReply_);
    buffer_.clear();
    http::async_read_header(
        sock_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          checkLength(ec, *self->parser_, self->maxReply_);
          if (ec || self->parser_->is_done()) return self->readDone(ec, n);
          http::async_read(
              self->sock_, self->buffer_, *self->parser_,
              [self, n](const beast::error_code& e, std::size_t m) { self->readDone(e, n + m); });
        });
  }

  void readDone(const beast::error_code& ec, std::size_t n) {
    if (cutShort(ec, *parser_)) {
      beast::error_code ignored;
      sock_.close(ignored);
      return finish(toResponse(*parser_, true));
    }
    if (ec) return failed(ec, false, n > 0 || buffer_.size() > 0);
    // Whole and nothing after it: fit for the next request.
    if (parser_->keep_alive() && buffer_.size() == 0) loop_.idle.give(key_, std::move(sock_));
    finish(toResponse(*parser_));
  }

  void failed(const beast::error_code& ec, bool writing, bool gotReplyBytes) {
    auto f = failure(timedOut_ ? beast::error::timeout : ec, writing, reused_, gotReplyBytes);
    beast::error_code ignored;
    sock_.close(ignored);
    if (f.retry) return connect();
    finish(fail(f.message));
  }

  void finish(Result<HttpResponse> result) {
    timer_.cancel();
    auto done = std::move(done_);
    done(std::move(result));
  }

  Loop::Impl& loop_;
  Outgoing out_;
  Url url_;
  std::string key_;
  AddressFilter allow_;
  Deadline deadline_;
  std::size_t maxReply_;
  Loop::Done done_;
  tcp::socket sock_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool reused_ = false, timedOut_ = false;
};

}  // namespace

Loop::Loop() : impl_(std::make_unique<Impl>()) {}
Loop::~Loop() = default;

void Loop::send(const HttpRequest& req, Url url, Done done) {
  auto ex = std::make_shared<Exchange>(*impl_, req, std::move(url), std::move(done));
  net::post(impl_->ioc, [ex] { ex->start(); });
}

}  // namespace tolvex::plain_http
