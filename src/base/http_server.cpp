// The Beast side of the HTTP server: one Session per connection, each
// driven by one I/O thread (a lane) whose tick enforces its connections'
// time-outs; blocking handlers and stream pulls run on the worker pool.

#include "base/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange
#include <vector>

#include "base/hex_digits.hpp"
#include "base/prometheus.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace tolvex {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Steady = std::chrono::steady_clock;
// The I/O context's own executor: one thread runs it, so no strand is needed,
// and a concrete type spares the type-erased executor on every operation.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<Steady, net::wait_traits<Steady>, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;

namespace {

// How long a connection closed after an error keeps draining the peer's
// unread body, so that the peer reads our reply instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 << 10;
// Descriptors kept free for the service's own files, clients and children.
constexpr std::size_t kReservedDescriptors = 64;
// After stopGrace, connections are cut; this long is then allowed for them
// to unwind before the I/O threads are stopped.
constexpr auto kUnwind = std::chrono::seconds(1);
// Read buffer a kept-alive connection may hold on to between requests.
constexpr std::size_t kKeptBuffer = 4096;

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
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

// Percent-decodes a path; false on a malformed escape.
bool decodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = text::hexValue(in[i + 1]), lo = text::hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A string body that grows with what arrives: the announced length is
// checked against the limit but never allocated up front, so a header that
// promises a large body costs nothing until the bytes come.
struct GrowingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      for (auto b : beast::buffers_range_ref(buffers))
        body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<GrowingBody>;

// A client's own request ID is kept when it is short and plain; anything
// else could forge log lines.
bool usableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

std::string newRequestId() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* kHex = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = kHex[v & 15];
  return id;
}

std::string addressText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// What a handler produced, carried from the worker back to the connection.
struct Reply final : ResponseWriter {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<StreamSource> source;
  std::function<void()> then;

  // The last owner is the write's completion, or whatever dropped the reply.
  ~Reply() override {
    if (then) then();
  }
  void setStatus(int s) override { status = s; }
  void setHeader(const std::string& name, const std::string& value) override {
    // A line break in a value would let it start a header of its own.
    std::string clean = value;
    for (char& c : clean)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    for (auto& [k, v] : headers)
      if (text::equalFold(k, name)) {
        v = std::move(clean);
        return;
      }
    headers.emplace_back(name, std::move(clean));
  }
  void write(std::string_view data) override { body.append(data); }
  void stream(std::shared_ptr<StreamSource> s) override { source = std::move(s); }
  void afterReply(std::function<void()> f) override { then = std::move(f); }
};

// Set while a thread runs the server's I/O or its workers: stop() from there
// must not wait for itself.
thread_local const void* tlsServerOf = nullptr;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

class Session;

// One I/O thread's share of the server: its context, its connections and
// the tick that enforces their time-outs. A time-out is a deadline the tick
// compares, not a timer armed and cancelled around every read and write:
// that cost a tenth of a small request.
struct Lane {
  net::io_context ioc{1};
  Timer tick{ioc.get_executor()};
  std::vector<std::weak_ptr<Session>> sessions;  // touched only on this lane's thread
};

// Everything the connections share; HttpServer::Impl is this.
struct ServerCore {
  explicit ServerCore(HttpServerOptions o) : options(std::move(o)) {}

  HttpServerOptions options;
  struct Route {
    RouteHandler handler;
    HandlerMode mode = HandlerMode::Blocking;
  };
  bool runsInline(const Route& route, std::size_t bodyBytes) const {
    return route.mode == HandlerMode::NonBlocking ||
           (route.mode == HandlerMode::NonBlockingWhenSmall &&
            bodyBytes <= options.inlineBodyBytes);
  }
  std::map<std::string, Route> routes;
  std::vector<std::function<std::string()>> metricSources;
  Steady::time_point startedAt = Steady::now();

  int listenFd = -1;
  int port = 0;
  std::size_t maxConnections = 0;

  // Declared before the I/O context so that sessions it still holds can
  // deregister while it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool started = false;
  bool stopStarted = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};
  std::thread stopper;  // a stop begun from inside the server finishes here

  // Metrics.
  std::mutex metricsMu;
  std::map<std::pair<std::string, int>, std::uint64_t> requestCounts;
  std::atomic<std::int64_t> inFlight{0};
  std::atomic<std::int64_t> streamsOpen{0};
  std::atomic<std::uint64_t> connectionsRejected{0};
  std::atomic<std::uint64_t> timeouts{0};

  // One lane per I/O thread; a connection stays on the one it was given,
  // so nothing of a session is shared between I/O threads.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::chrono::milliseconds tickEvery{1000};
  // Keep the I/O threads running while a handler on the pool has yet to
  // post its reply, even once the acceptor is closed.
  std::vector<net::executor_work_guard<Executor>> works;
  std::size_t nextLane = 0;
  std::unique_ptr<Acceptor> acceptor;
  std::unique_ptr<Timer> acceptRetry;
  std::unique_ptr<net::thread_pool> pool;
  std::vector<std::thread> ioThreads;

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }
  void count(const std::string& route, int status) {
    std::lock_guard lock(metricsMu);
    ++requestCounts[{route, status}];
  }
  std::string metricsText();

  void doAccept();
  void onAccept(beast::error_code ec, Socket socket, Lane& lane);
  void sweep(Lane& lane);
  void addSession(const std::shared_ptr<Session>& s);
  void removeSession(Session* s);
  std::vector<std::shared_ptr<Session>> liveSessions();
  void beginStop();
  void finishStop();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, ServerCore& server, Lane& lane)
      : server_(server),
        lane_(lane),
        opts_(server.options),
        socket_(std::move(socket)),
        buffer_(opts_.maxHeaderBytes + (64 << 10)),
        waitTimer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = addressText(ep);
    headerDeadline_ = Steady::now() + opts_.headerTimeout;
  }

  ~Session() { server_.removeSession(this); }

  void start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->lane_.sessions.push_back(self);
      self->awaitRequest();
    });
  }

  // Called by the lane's tick: closes the connection when the read or write
  // it waits for has run past its deadline. A handler at work or a stream
  // waiting for its source has none.
  void checkDeadline(Steady::time_point now) {
    if (closed_ || now < deadline_) return;
    if (state_ == State::Handling || (state_ == State::Streaming && !writing_)) return;
    if (state_ == State::Idle || state_ == State::Reading) ++server_.timeouts;
    close();
  }

  // Posted by stop(): idle connections close now, streams end, requests in
  // flight finish with Connection: close.
  void onStop() {
    if (closed_) return;
    if (state_ == State::Idle) return close();
    if (state_ == State::Streaming) endStream(true);
  }

  // Posted when stopGrace has passed.
  void cut() { close(); }

  Executor executor() { return socket_.get_executor(); }

 private:
  enum class State { Idle, Reading, Handling, Writing, Streaming, Lingering };

  bool stopping() const { return server_.stopping.load(std::memory_order_relaxed); }

  void awaitRequest() {
    if (closed_) return;
    if (stopping()) return close();
    state_ = State::Idle;
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is already here
    // An idle connection keeps no large buffer; a small one is reused.
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    deadline_ = first_ ? headerDeadline_ : Steady::now() + opts_.idleTimeout;
    auto arrived = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->buffer_.commit(n);
      if (self->stopping()) return self->close();
      self->readHeader();
    };
    // A kept buffer takes the next request at once; otherwise the wait for
    // the first byte reads nothing, so no buffer grows meanwhile.
    if (buffer_.capacity() > 0)
      return socket_.async_read_some(buffer_.prepare(buffer_.capacity()), std::move(arrived));
    socket_.async_wait(tcp::socket::wait_read,
                       [arrived = std::move(arrived)](beast::error_code ec) { arrived(ec, 0); });
  }

  void readHeader() {
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    parser_->body_limit(opts_.maxBodyBytes);
    deadline_ = first_ ? headerDeadline_ : Steady::now() + opts_.headerTimeout;
    first_ = false;
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec);
    auto& req = parser_->get();
    int bad = checkHead(req);
    if (bad) return reject(bad);
    if (text::equalFold(sv(req[http::field::expect]), "100-continue") && req.version() == 11 &&
        (parser_->chunked() || parser_->content_length().value_or(0) > 0)) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline_ = Steady::now() + opts_.writeTimeout;
      net::async_write(socket_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // The checks Beast leaves to the server; 0 when the head is acceptable.
  int checkHead(const http::request<GrowingBody>& req) {
    if (req.version() != 10 && req.version() != 11) return 505;
    auto hosts = req.count(http::field::host);
    if (hosts > 1 || (req.version() == 11 && hosts == 0)) return 400;
    bool hasLength = req.count(http::field::content_length) > 0;
    bool hasCoding = req.count(http::field::transfer_encoding) > 0;
    // Both framings at once is how requests get smuggled past proxies.
    if (hasLength && hasCoding) return 400;
    if (hasCoding && !parser_->chunked()) return 501;
    if (req.count(http::field::transfer_encoding) > 1) return 400;
    for (const auto& f : req)
      for (char c : sv(f.value()))
        if (c == '\0' || c == '\r' || c == '\n') return 400;
    if (parser_->content_length().value_or(0) > opts_.maxBodyBytes) return 413;
    std::string_view target = sv(req.target());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto qmark = target.find('?');
    std::string_view rawPath = target.substr(0, qmark);
    if ((rawPath.empty() || rawPath[0] != '/') && target != "*") return 400;
    if (!decodePath(rawPath, path_)) return 400;
    rawQuery_.assign(qmark == std::string_view::npos ? std::string_view{}
                                                     : target.substr(qmark + 1));
    return 0;
  }

  void readBody() {
    if (parser_->is_done()) return dispatchRequest();
    deadline_ = Steady::now() + opts_.bodyTimeout;
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->readFailed(ec);
                       self->dispatchRequest();
                     });
  }

  void readFailed(beast::error_code ec) {
    if (ec == http::error::header_limit) return reject(431);
    // The buffer overflows on a head over the limit, or on a chunk line or
    // trailer block that never ends.
    if (ec == http::error::buffer_overflow) return reject(parser_->is_header_done() ? 400 : 431);
    if (ec == http::error::body_limit) return reject(413);
    if (ec == http::error::bad_version) return reject(505);
    // A peer that left or went silent gets no reply.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category())
      return close();
    reject(400);
  }

  void dispatchRequest() {
    requestStart_ = Steady::now();
    auto req = std::make_shared<ServerRequest>();
    auto& msg = parser_->get();
    req->method = std::string(sv(msg.method_string()));
    req->path = std::move(path_);
    req->rawQuery = std::move(rawQuery_);
    for (const auto& f : msg) req->headers.emplace_back(sv(f.name_string()), sv(f.value()));
    req->body = std::move(msg.body());
    req->remoteAddr = remote_;
    std::string given = req->header("X-Request-Id");
    req->requestId = usableRequestId(given) ? given : newRequestId();
    keepAlive_ = parser_->keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    parser_.reset();
    state_ = State::Handling;

    auto it = server_.routes.find(req->path);
    if (it == server_.routes.end()) {
      auto reply = std::make_shared<Reply>();
      replyError(*reply, 404, "404 page not found");
      route_ = "other";
      return writeReply(std::move(req), std::move(reply));
    }
    route_ = it->first;
    const auto& route = it->second;
    inlinePulls_ = server_.runsInline(route, req->body.size());
    if (inlinePulls_) {
      auto reply = std::make_shared<Reply>();
      if (!runHandler(route.handler, *req, *reply)) return failed();
      return writeReply(std::move(req), std::move(reply));
    }
    ++server_.inFlight;
    net::post(*server_.pool, [self = shared_from_this(), req, &handler = route.handler]() mutable {
      auto reply = std::make_shared<Reply>();
      tlsServerOf = &self->server_;
      bool ok = self->runHandler(handler, *req, *reply);
      tlsServerOf = nullptr;
      net::post(self->socket_.get_executor(),
                [self, req = std::move(req), reply = std::move(reply), ok]() mutable {
                  --self->server_.inFlight;
                  if (!ok) return self->failed();
                  self->writeReply(std::move(req), std::move(reply));
                });
    });
  }

  // False when the handler threw: its connection is then closed unanswered.
  bool runHandler(const RouteHandler& handler, const ServerRequest& req, Reply& reply) {
    try {
      handler(req, reply);
      return true;
    } catch (const std::exception& e) {
      server_.log("http: panic serving " + req.remoteAddr + " (" + req.requestId +
                  "): " + e.what());
    } catch (...) {
      server_.log("http: panic serving " + req.remoteAddr + " (" + req.requestId + ")");
    }
    return false;
  }

  void failed() {
    server_.count(route_, 500);
    close();
  }

  // The head of a reply: status line, the handler's fields, the request ID,
  // a default Content-Type, the framing field, and Connection where it is
  // not the version's default. Written by hand: Beast's fields and
  // serializer cost more than the rest of a small reply.
  std::string headText(const ServerRequest& req, const Reply& reply, bool whole,
                       std::string_view framing, bool keepAlive) const {
    std::string h;
    h.reserve(256);
    h += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += std::to_string(reply.status);
    h += ' ';
    h += reasonPhrase(reply.status);
    h += "\r\n";
    auto field = [&h](std::string_view k, std::string_view v) {
      h.append(k).append(": ").append(v).append("\r\n");
    };
    bool hasType = false;
    for (const auto& [k, v] : reply.headers) {
      if (text::equalFold(k, "Content-Type")) hasType = true;
      if (text::equalFold(k, "Connection") || text::equalFold(k, "Transfer-Encoding") ||
          text::equalFold(k, "X-Request-Id") || (whole && text::equalFold(k, "Content-Length")))
        continue;
      field(k, v);
    }
    field("X-Request-Id", req.requestId);
    if (!hasType && bodyAllowed(reply.status) && (!reply.body.empty() || !whole))
      field("Content-Type", "text/plain; charset=utf-8");
    h += framing;
    if (version_ == 11 && !keepAlive) field("Connection", "close");
    if (version_ == 10 && keepAlive) field("Connection", "keep-alive");
    h += "\r\n";
    return h;
  }

  void writeReply(std::shared_ptr<ServerRequest> req, std::shared_ptr<Reply> reply) {
    if (closed_) return;
    server_.count(route_, reply->status);
    // The path is decoded outside input: quoted, so it cannot start a line.
    if (server_.options.accessLog)
      server_.log("http: " + req->requestId + " " + remote_ + " " + req->method + " " +
                  text::quote(req->path) + " " + std::to_string(reply->status) + " " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     Steady::now() - requestStart_)
                                     .count()) +
                  "ms");
    if (stopping()) keepAlive_ = false;
    if (reply->source) return startStream(*req, std::move(reply));
    state_ = State::Writing;
    bool body = bodyAllowed(reply->status);
    std::string length =
        body ? "Content-Length: " + std::to_string(reply->body.size()) + "\r\n" : "";
    auto head = std::make_shared<std::string>(headText(*req, *reply, true, length, keepAlive_));
    // A HEAD reply has the length of the body it does not send.
    if (head_ || !body) reply->body.clear();
    deadline_ = Steady::now() + opts_.writeTimeout;
    std::array<net::const_buffer, 2> out{net::buffer(*head), net::buffer(reply->body)};
    net::async_write(socket_, out,
                     [self = shared_from_this(), head, reply](beast::error_code ec, std::size_t) {
                       self->replySent(ec);
                     });
  }

  void replySent(beast::error_code ec) {
    if (ec) return close();
    if (!keepAlive_) return shutdownAndClose();
    awaitRequest();
  }

  // ---- streams ----

  void startStream(const ServerRequest& req, std::shared_ptr<Reply> reply) {
    state_ = State::Streaming;
    source_ = std::move(reply->source);
    chunked_ = version_ == 11 && bodyAllowed(reply->status) && !head_;
    if (!chunked_) keepAlive_ = false;
    auto head = std::make_shared<std::string>(
        headText(req, *reply, false, chunked_ ? "Transfer-Encoding: chunked\r\n" : "",
                 keepAlive_ && chunked_));
    pendingOut_ = std::move(reply->body);
    ++server_.streamsOpen;
    streamCounted_ = true;
    deadline_ = Steady::now() + opts_.writeTimeout;
    writing_ = true;
    net::async_write(socket_, net::buffer(*head),
                     [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->endStream(false);
                       self->streamBegin();
                     });
  }

  void streamBegin() {
    if (closed_) return;
    if (head_) return endStream(true);
    std::weak_ptr<Session> weak = weak_from_this();
    auto exec = socket_.get_executor();
    source_->start([weak, exec] {
      net::post(exec, [weak] {
        if (auto self = weak.lock()) self->streamWake();
      });
    });
    // Watch for the client going away while the stream is quiet.
    watchPeer();
    if (ending_) return endStream(true);
    if (!pendingOut_.empty())
      return writeChunk(std::exchange(pendingOut_, {}), std::chrono::milliseconds(0));
    pull();
  }

  void watchPeer() {
    socket_.async_read_some(net::buffer(peek_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->ended_) return;
                              if (ec) return self->endStream(false);
                              self->watchPeer();  // whatever a stream client sends is ignored
                            });
  }

  void streamWake() {
    if (ended_ || closed_) return;
    if (pulling_ || writing_) {
      wakePending_ = true;
      return;
    }
    waitTimer_.cancel();
    pull();
  }

  void pull() {
    if (ended_) return;
    wakePending_ = false;
    pulling_ = true;
    // A source behind a non-blocking route is pulled on this thread; posted
    // all the same, so a source that keeps answering "now" cannot recurse.
    if (inlinePulls_)
      return net::post(socket_.get_executor(), [self = shared_from_this()] {
        std::string out;
        auto next = self->pullSource(out);
        self->pulled(std::move(out), next);
      });
    net::post(*server_.pool, [self = shared_from_this()] {
      std::string out;
      tlsServerOf = &self->server_;
      auto next = self->pullSource(out);
      tlsServerOf = nullptr;
      net::post(self->socket_.get_executor(), [self, out = std::move(out), next]() mutable {
        self->pulled(std::move(out), next);
      });
    });
  }

  std::optional<std::chrono::milliseconds> pullSource(std::string& out) {
    try {
      return source_->pull(out, opts_.streamChunkBytes);
    } catch (const std::exception& e) {
      server_.log(std::string("http: stream failed: ") + e.what());
      return std::nullopt;
    }
  }

  void pulled(std::string out, std::optional<std::chrono::milliseconds> next) {
    pulling_ = false;
    if (finishPending_) finishSource();
    if (ended_) return;
    if (!next) ending_ = true;
    if (!out.empty())
      return writeChunk(std::move(out), next.value_or(std::chrono::milliseconds(0)));
    afterChunk(next.value_or(std::chrono::milliseconds(0)));
  }

  void writeChunk(std::string data, std::chrono::milliseconds next) {
    auto buf = std::make_shared<std::string>(std::move(data));
    writing_ = true;
    deadline_ = Steady::now() + opts_.writeTimeout;
    auto done = [self = shared_from_this(), buf, next](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->endStream(false);
      self->afterChunk(next);
    };
    if (chunked_) {
      net::async_write(socket_, http::make_chunk(net::buffer(*buf)), std::move(done));
    } else {
      net::async_write(socket_, net::buffer(*buf), std::move(done));
    }
  }

  void afterChunk(std::chrono::milliseconds next) {
    if (ended_) return;
    if (ending_) return endStream(true);
    if (wakePending_ || next.count() <= 0) return pull();
    waitTimer_.expires_after(next);
    waitTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (self->ended_ || self->pulling_ || self->writing_) return;
      // Cancelled by a wake or by the end of the stream.
      if (ec && !self->wakePending_) return;
      self->pull();
    });
  }

  // Ends the stream; a graceful end sends the last chunk first.
  void endStream(bool graceful) {
    if (ended_) return;
    if (graceful && (writing_ || pulling_)) {
      ending_ = true;  // after the write or pull in flight
      return;
    }
    ended_ = true;
    waitTimer_.cancel();
    finishSource();
    if (!graceful || !chunked_) return graceful ? shutdownAndClose() : close();
    static const std::string kLast = "0\r\n\r\n";
    deadline_ = Steady::now() + opts_.writeTimeout;
    writing_ = true;  // under the write time-out like any chunk
    net::async_write(
        socket_, net::buffer(kLast),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->shutdownAndClose(); });
  }

  // Tells the source the stream is over; never while its pull() runs.
  void finishSource() {
    if (!source_ || finished_) return;
    if (pulling_) {
      finishPending_ = true;
      return;
    }
    finished_ = true;
    source_->finish();
  }

  // ---- endings ----

  // Go's reply to a request it cannot parse: the status text as the body,
  // then a lingering close so the peer reads it.
  void reject(int status) {
    server_.count("other", status);
    state_ = State::Writing;
    keepAlive_ = false;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->reason(reasonPhrase(status));
    if (status == 413) {
      Reply reply;
      replyError(reply, 413, "http: request body too large");
      for (const auto& [k, v] : reply.headers) res->insert(k, v);
      res->content_length(reply.body.size());
      res->body() = std::move(reply.body);
    } else {
      res->insert(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = std::to_string(status) + " " + reasonPhrase(status);
    }
    res->keep_alive(false);
    parser_.reset();
    deadline_ = Steady::now() + opts_.writeTimeout;
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->linger();
                      });
  }

  void linger() {
    state_ = State::Lingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingerDeadline_ = Steady::now() + kLinger;
    lingerBuf_.resize(8192);
    drain();
  }

  void drain() {
    deadline_ = lingerDeadline_;
    socket_.async_read_some(net::buffer(lingerBuf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void shutdownAndClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (state_ == State::Streaming && !ended_) {
      ended_ = true;
      finishSource();
    }
    if (streamCounted_) {
      --server_.streamsOpen;
      streamCounted_ = false;
    }
    waitTimer_.cancel();
    beast::error_code ec;
    socket_.close(ec);
  }

  ServerCore& server_;
  Lane& lane_;
  const HttpServerOptions& opts_;
  Socket socket_;
  // When the read or write in progress times out.
  Steady::time_point deadline_ = Steady::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Timer waitTimer_;
  std::string remote_;
  State state_ = State::Idle;
  bool first_ = true;
  bool closed_ = false;
  Steady::time_point headerDeadline_;

  // The request being served.
  std::string path_, rawQuery_, route_;
  Steady::time_point requestStart_;
  bool keepAlive_ = true;
  bool head_ = false;
  unsigned version_ = 11;

  // Streams.
  std::shared_ptr<StreamSource> source_;
  std::string pendingOut_;
  char peek_[256];
  bool chunked_ = false, inlinePulls_ = false;
  bool writing_ = false, pulling_ = false, wakePending_ = false;
  bool ending_ = false, ended_ = false, streamCounted_ = false;
  bool finishPending_ = false, finished_ = false;

  // Lingering close.
  std::string lingerBuf_;
  std::size_t lingered_ = 0;
  Steady::time_point lingerDeadline_;
};

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// ---- ServerCore ----

void ServerCore::addSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void ServerCore::removeSession(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  // Notified under the lock: stop() may destroy us as soon as it sees none.
  if (sessions.empty()) cv.notify_all();
}

void ServerCore::doAccept() {
  auto& lane = *lanes[nextLane++ % lanes.size()];
  acceptor->async_accept(lane.ioc.get_executor(),
                         [this, &lane](beast::error_code ec, Socket socket) {
                           onAccept(ec, std::move(socket), lane);
                         });
}

void ServerCore::onAccept(beast::error_code ec, Socket socket, Lane& lane) {
  if (stopping.load()) return;
  if (ec) {
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
    // Out of descriptors or memory: back off instead of spinning.
    acceptRetry->expires_after(std::chrono::milliseconds(50));
    acceptRetry->async_wait([this](beast::error_code e) {
      if (!e && !stopping.load()) doAccept();
    });
    return;
  }
  std::size_t open;
  {
    std::lock_guard lock(mu);
    open = sessions.size();
  }
  if (open >= maxConnections) {
    ++connectionsRejected;
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(socket), *this, lane);
    addSession(s);
    s->start();
  }
  doAccept();
}

void ServerCore::sweep(Lane& lane) {
  auto now = Steady::now();
  auto& list = lane.sessions;
  for (std::size_t i = 0; i < list.size();) {
    auto s = list[i].lock();
    if (!s) {
      list[i] = std::move(list.back());
      list.pop_back();
      continue;
    }
    s->checkDeadline(now);
    ++i;
  }
  lane.tick.expires_after(tickEvery);
  lane.tick.async_wait([this, &lane](beast::error_code ec) {
    if (!ec) sweep(lane);
  });
}

std::string ServerCore::metricsText() {
  namespace p = prometheus;
  std::string out = p::family("tolvex_http_requests_total", "counter",
                              "HTTP requests answered, by route and status.");
  {
    std::lock_guard lock(metricsMu);
    for (const auto& [key, n] : requestCounts)
      out += p::sample("tolvex_http_requests_total",
                       {{"route", key.first}, {"status", std::to_string(key.second)}},
                       static_cast<double>(n));
  }
  std::size_t open;
  {
    std::lock_guard lock(mu);
    open = sessions.size();
  }
  out += p::gauge("tolvex_http_requests_in_flight", "Requests being handled.",
                  static_cast<double>(inFlight.load()));
  out += p::gauge("tolvex_http_connections_open", "Open client connections.",
                  static_cast<double>(open));
  out += p::gauge("tolvex_http_connections_max", "Connections served at once at most.",
                  static_cast<double>(maxConnections));
  out += p::counter("tolvex_http_connections_rejected_total",
                    "Connections closed at once because the cap was reached.",
                    static_cast<double>(connectionsRejected.load()));
  out += p::counter("tolvex_http_read_timeouts_total",
                    "Connections closed because a head, body or idle wait timed out.",
                    static_cast<double>(timeouts.load()));
  out += p::gauge("tolvex_http_streams_open", "Streaming replies in progress.",
                  static_cast<double>(streamsOpen.load()));
  out += p::gauge("tolvex_uptime_seconds", "Seconds since the service started.",
                  std::chrono::duration<double>(Steady::now() - startedAt).count());
  for (const auto& source : metricSources) out += source();
  return out;
}

void ServerCore::beginStop() {
  stopping.store(true);
  if (lanes.empty()) return;
  net::post(acceptor->get_executor(), [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
  });
  for (auto& s : liveSessions()) net::post(s->executor(), [s] { s->onStop(); });
}

// Taken under the lock but used and released outside it: the last reference
// to a session may go here, and its destructor takes the lock.
std::vector<std::shared_ptr<Session>> ServerCore::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu);
  for (auto& [raw, weak] : sessions)
    if (auto s = weak.lock()) out.push_back(std::move(s));
  return out;
}

// Waits for the connections to finish, cuts those left after stopGrace, then
// joins the workers and the I/O threads.
void ServerCore::finishStop() {
  bool finished;
  {
    std::unique_lock lock(mu);
    finished = cv.wait_for(lock, options.stopGrace, [&] { return sessions.empty(); });
  }
  if (!finished) {
    for (auto& s : liveSessions()) net::post(s->executor(), [s] { s->cut(); });
    std::unique_lock lock(mu);
    cv.wait_for(lock, kUnwind, [&] { return sessions.empty(); });
  }
  if (pool) pool->join();
  works.clear();
  for (auto& lane : lanes) lane->ioc.stop();
  for (auto& t : ioThreads)
    if (t.joinable()) t.join();
  {
    std::lock_guard lock(mu);
    if (listenFd >= 0 && !acceptor) ::close(listenFd);
    listenFd = -1;
    stopped = true;
  }
  cv.notify_all();
}

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  // On the pool: a service's metric sources may wait for its locks.
  impl_->routes["/metrics"].handler = [impl = impl_.get()](const ServerRequest& req,
                                                           ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD")
      return replyError(w, 405, "method not allowed");
    w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.write(impl->metricsText());
  };
}

HttpServer::~HttpServer() {
  stop();
  std::thread stopper;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->stopped; });
    stopper = std::move(impl_->stopper);
  }
  if (stopper.joinable()) {
    if (stopper.get_id() == std::this_thread::get_id()) {
      stopper.detach();
    } else {
      stopper.join();
    }
  }
  // Pending completion handlers hold sessions that refer to the Impl.
  impl_->acceptRetry.reset();
  impl_->acceptor.reset();
  impl_->lanes.clear();
}

void HttpServer::handle(const std::string& path, RouteHandler handler, HandlerMode mode) {
  impl_->routes[path] = {std::move(handler), mode};
}

void HttpServer::addMetrics(std::function<std::string()> source) {
  impl_->metricSources.push_back(std::move(source));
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
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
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

void HttpServer::start() {
  Impl& s = *impl_;
  // Built under the lock: a stop() from another thread sees all or nothing.
  std::lock_guard lock(s.mu);
  if (s.started || s.stopStarted || s.listenFd < 0) return;
  s.started = true;
  s.maxConnections = s.options.maxConnections;
  if (s.maxConnections == 0) {
    rlimit rl{};
    std::size_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                            ? static_cast<std::size_t>(rl.rlim_cur)
                            : 1024;
    s.maxConnections = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors
                                                        : std::max<std::size_t>(limit / 2, 1);
  }
  int ioThreads = s.options.ioThreads > 0
                      ? s.options.ioThreads
                      : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 0; i < ioThreads; ++i) {
    s.lanes.push_back(std::make_unique<Lane>());
    s.works.push_back(net::make_work_guard(s.lanes.back()->ioc));
  }
  // Time-outs are kept to about a tenth of the shortest one.
  auto shortest = std::min({s.options.headerTimeout, s.options.idleTimeout, s.options.bodyTimeout,
                            s.options.writeTimeout});
  s.tickEvery =
      std::clamp(shortest / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  s.acceptor = std::make_unique<Acceptor>(s.lanes[0]->ioc.get_executor());
  beast::error_code ec;
  s.acceptor->assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), s.listenFd, ec);
  s.acceptRetry = std::make_unique<Timer>(s.lanes[0]->ioc.get_executor());
  s.pool = std::make_unique<net::thread_pool>(std::max(1, s.options.workerThreads));
  s.doAccept();
  for (auto& lane : s.lanes) {
    net::post(lane->ioc, [&s, &lane = *lane] { s.sweep(lane); });
    s.ioThreads.emplace_back([&s, &lane = *lane] {
      tlsServerOf = &s;
      lane.ioc.run();
      tlsServerOf = nullptr;
    });
  }
}

void HttpServer::serve() {
  start();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped || !impl_->started; });
}

void HttpServer::stop() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.stopStarted) {
      // Someone else is stopping; wait unless we are part of the server.
      if (tlsServerOf != &s) s.cv.wait(lock, [&] { return s.stopped; });
      return;
    }
    s.stopStarted = true;
    if (!s.started) {
      if (s.listenFd >= 0) ::close(s.listenFd);
      s.listenFd = -1;
      s.stopped = true;
      s.cv.notify_all();
      return;
    }
  }
  s.beginStop();
  if (tlsServerOf == &s) {
    std::lock_guard lock(s.mu);
    s.stopper = std::thread([&s] { s.finishStop(); });
    return;
  }
  s.finishStop();
}

}  // namespace tolvex
