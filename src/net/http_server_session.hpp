#pragma once
// Private to the HTTP server's own files: the connection (Session), the
// lanes that run them and what they share (ServerCore). It includes Asio and
// Beast, so only http_server.cpp, http_server_reading.cpp and
// http_server_replies.cpp include it; the public header stays free of them.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>  // Asio 1.74's awaitable.hpp needs std::exchange
#include <vector>

#include "base/strings.hpp"
#include "net/http_server.hpp"
#include "net/http_server_limits.hpp"

namespace tolvex::httpd {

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

// Seconds a client refused for want of memory or descriptors is asked to
// wait: they come back as other requests finish.
inline constexpr const char* kRetryAfter = "1";

inline bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// "ip:port", an IPv6 address in brackets and an IPv4-mapped one as IPv4.
std::string addressText(const tcp::endpoint& ep);

// Set while a thread runs the server's I/O or its workers: stop() from there
// must not wait for itself.
extern thread_local const void* tlsServerOf;

// A string body that grows with what arrives, its capacity drawn from the
// server's body budget through the connection's account: the announced
// length is checked against the limit but never allocated up front, so a
// header that promises a large body costs nothing until the bytes come.
struct GrowingBody {
  struct value_type {
    std::string text;
    BodyAccount* account = nullptr;  // set before the body is read
    std::size_t most = 0;            // the body limit
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.most = static_cast<std::size_t>(*length);
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = beast::buffer_bytes(buffers);
      auto& text = body_.text;
      if (!body_.account->reserve(text, text.size() + n, body_.most)) {
        ec = net::error::no_buffer_space;
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers))
        text.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<GrowingBody>;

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
  explicit ServerCore(HttpServerOptions o)
      : options(std::move(o)),
        bodies(options.bodyMemoryBytes),
        openBodies(options.openBodyMemoryBytes, options.openBodyBytesPerAddress) {}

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
  using RouteEntry = std::pair<const std::string, Route>;
  // The route of a path: its exact one, else one whose "{}" stands for the
  // one path segment where the path differs (given back in `segment`).
  const RouteEntry* findRoute(const std::string& path, std::string* segment) const {
    if (auto it = routes.find(path); it != routes.end()) return &*it;
    for (const auto& entry : routes) {
      const std::string& key = entry.first;
      auto hole = key.find("{}");
      if (hole == std::string::npos) continue;
      std::string_view before(key.data(), hole), after(key.data() + hole + 2);
      if (path.size() <= before.size() + after.size() || !path.starts_with(before) ||
          !path.ends_with(after))
        continue;
      std::string_view middle(path.data() + before.size(),
                              path.size() - before.size() - after.size());
      if (middle.find('/') != std::string_view::npos) continue;
      *segment = std::string(middle);
      return &entry;
    }
    return nullptr;
  }
  std::vector<std::function<std::string()>> metricSources;
  Steady::time_point startedAt = Steady::now();

  int listenFd = -1;
  int port = 0;
  // Built at start(), from the descriptor limit then in force.
  std::unique_ptr<DescriptorBudget> descriptors;
  BodyBudget bodies;      // of requests whose credential the gate has seen
  BodyBudget openBodies;  // of the others

  // Declared before the I/O context so that sessions it still holds can
  // deregister while it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // Connections that have not proven a credential, oldest first: those a
  // new connection may take the place of when the descriptors run out.
  std::map<std::uint64_t, std::weak_ptr<Session>> unproven;
  std::uint64_t nextSession = 0;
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
  std::atomic<std::uint64_t> refusedNoDescriptor{0};
  std::atomic<std::uint64_t> refusedAddressFull{0};
  std::atomic<std::uint64_t> evictedUnproven{0};
  std::atomic<std::uint64_t> streamsRefused{0};
  std::atomic<std::uint64_t> bodiesRefused{0};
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
  void sessionProven(Session* s);
  // Closes the oldest connection without a credential (from `from` when
  // sameAddress); false when there is none.
  bool evictUnproven(const ClientAddress& from, bool sameAddress);
  std::vector<std::shared_ptr<Session>> liveSessions();
  void beginStop();
  void finishStop();
};

// One connection: reads requests (http_server_reading.cpp) and writes their
// replies and streams (http_server_replies.cpp). Every read and write sets a
// deadline that the lane's tick enforces; the session ends, giving back its
// descriptors and body memory, on any error.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `from` has been admitted to the descriptor budget; the session gives
  // its descriptor back when it closes.
  Session(Socket socket, ServerCore& server, Lane& lane, const tcp::endpoint& peer,
          const ClientAddress& from);
  ~Session();

  // Joins the lane and waits for the first request.
  void start();
  // Called by the lane's tick: closes the connection when the read or write
  // it waits for has run past its deadline. A handler at work or a stream
  // waiting for its source has none.
  void checkDeadline(Steady::time_point now);
  // Posted by stop(): idle connections close now, streams end, requests in
  // flight finish with Connection: close.
  void onStop();
  // Posted when stopGrace has passed, or when a new connection takes the
  // place of this unproven one.
  void cut() { close(); }
  const ClientAddress& address() const { return address_; }
  std::uint64_t seq = 0;  // set by ServerCore::addSession
  Executor executor() { return socket_.get_executor(); }

 private:
  enum class State { Idle, Reading, Handling, Writing, Streaming, Lingering };

  bool stopping() const { return server_.stopping.load(std::memory_order_relaxed); }

  // Reading, limits and endings.
  void awaitRequest();
  void readHeader();
  void parseHead();
  void onHeader();
  int checkHead(const http::request<GrowingBody>& req);
  void readBody();
  void readFailed(beast::error_code ec);
  void refuseHead(std::shared_ptr<ServerRequest> req, std::shared_ptr<Reply> reply);
  void refuseBody();
  void reject(int status);
  void linger();
  void drain();
  void shutdownAndClose();
  void close();
  void releaseDescriptors();

  // Replies and streams.
  void dispatchRequest();
  bool runHandler(const RouteHandler& handler, const ServerRequest& req, Reply& reply);
  void failed();
  std::string headText(const ServerRequest& req, const Reply& reply, bool whole,
                       std::string_view framing, bool keepAlive) const;
  void writeReply(std::shared_ptr<ServerRequest> req, std::shared_ptr<Reply> reply);
  void refuseStream(Reply& reply);
  void replySent(beast::error_code ec);
  void startStream(const ServerRequest& req, std::shared_ptr<Reply> reply);
  void streamBegin();
  void watchPeer();
  void streamWake();
  void pull();
  std::optional<std::chrono::milliseconds> pullSource(std::string& out);
  void pulled(std::string out, std::optional<std::chrono::milliseconds> next);
  void writeChunk(std::string data, std::chrono::milliseconds next);
  void afterChunk(std::chrono::milliseconds next);
  void endStream(bool graceful);
  void finishSource();

  ServerCore& server_;
  Lane& lane_;
  const HttpServerOptions& opts_;
  Socket socket_;
  const ClientAddress address_;
  bool holdsDescriptor_ = true;
  // When the read or write in progress times out.
  Steady::time_point deadline_ = Steady::time_point::max();
  std::string remote_;
  beast::flat_buffer buffer_;
  BodyAccount bodyAccount_;  // before the parser, whose body it accounts for
  std::optional<Parser> parser_;
  Timer waitTimer_;
  State state_ = State::Idle;
  bool first_ = true;
  bool closed_ = false;
  bool proven_ = false;
  bool lingerAfterReply_ = false;  // a refused head: the body is left unread
  Steady::time_point headerDeadline_;

  // The request being served.
  std::shared_ptr<ServerRequest> request_;  // its head, then its body
  std::string route_;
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

}  // namespace tolvex::httpd
