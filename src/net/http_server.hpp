#pragma once
// The HTTP/1.1 server of every long-running service, on Boost.Beast:
// exact-path routes, one handler per path that checks the method itself,
// asynchronous I/O (an idle or slow connection costs a socket and a small
// buffer, not a thread), blocking handlers on a small bounded worker pool,
// streaming replies driven by the server with a bounded buffer per client,
// time-outs and size limits with sound defaults, caps on descriptors, on
// connections per client address and on the memory of bodies being read,
// request IDs, GET /metrics, and a stop that finishes the requests in flight.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tolvex {

// Who a request proved itself to be, as the admit gate found from its head.
struct Caller {
  std::string role;  // "" when nothing was proven; else e.g. "service", "slot", "session"
  std::string name;  // which one of the role (a slot's name)
  bool is(std::string_view r) const { return role == r; }
};

struct ServerRequest {
  std::string method;
  std::string path;      // decoded path without the query
  std::string rawQuery;  // text after "?", undecoded
  HeaderList headers;
  std::string body;
  std::string remoteAddr;   // "ip:port"
  std::string requestId;    // also sent back as X-Request-Id
  Caller caller;            // set by HttpServerOptions::admit
  std::string pathSegment;  // what "{}" of the route matched; "" for an exact route
  std::string header(const std::string& name) const;  // case-insensitive, "" if absent
  // First value of a query parameter, decoded; "" when absent.
  std::string query(const std::string& name) const;
  bool hasQuery(const std::string& name) const;
};

// The producer of a streaming reply (server-sent events). The server calls
// pull() (on a worker thread, or on the I/O thread when the route is
// NonBlocking) whenever the client has taken what it was given
// and the wait pull() asked for has passed, or wake() was called. A client
// that stops reading is dropped after the write time-out; so memory per
// stream stays at about one pull's worth.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Called once before the first pull(); wake() asks for a pull() now and
  // may be called from any thread, also after the stream has ended.
  virtual void start(std::function<void()> wake) {}
  // Appends at most about `room` bytes to out. Returns how long to wait
  // before the next call (zero: as soon as out is written), or nullopt when
  // the stream is complete (out is still sent).
  virtual std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) = 0;
  // Called once when the stream ends for any reason: complete, client gone,
  // client too slow, server stopping.
  virtual void finish() {}
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setStatus(int status) = 0;  // default 200
  virtual void setHeader(const std::string& name, const std::string& value) = 0;
  // Appends to the body, sent whole with a Content-Length after the handler
  // returns.
  virtual void write(std::string_view data) = 0;
  // Makes the reply a stream: after the handler returns, the headers (and
  // anything written) are sent, then what the source produces, chunked.
  virtual void stream(std::shared_ptr<StreamSource> source) = 0;
  // Runs `then` once the reply has been handed to the socket, or abandoned
  // (client gone, handler failed, server stopping): for work the reply does
  // not wait for, so that it does not compete with sending it. Keep it short:
  // it runs on whichever thread lets go of the reply, usually an I/O thread.
  virtual void afterReply(std::function<void()> then) = 0;
};

// Plain-text error reply: status, "text/plain; charset=utf-8", message + "\n".
void replyError(ResponseWriter& w, int status, std::string_view message);
// JSON reply: status, "application/json", body as given.
void replyJson(ResponseWriter& w, int status, std::string_view body);

using RouteHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

// Where a route's handler runs. Blocking: on the worker pool, so that it may
// wait (a network call, a lock held across one). NonBlocking: on the I/O
// thread, sparing two thread hops; only for handlers that never wait (memory,
// a short lock, a write to a local file). NonBlockingWhenSmall: as
// NonBlocking for a body of at most inlineBodyBytes, on the worker pool for a
// larger one; for handlers whose work grows with the body (a signature, a
// parse), so that one big request does not hold up the others on its thread.
enum class HandlerMode { Blocking, NonBlocking, NonBlockingWhenSmall };

// The admit gate's verdict on a request's head.
enum class Admission {
  // Refused: the reply is written, the body is never read, the connection
  // closes.
  kRefused,
  // The head carried a credential that holds (request.caller says whose):
  // the body draws on the budget of authenticated clients.
  kProven,
  // Served without a credential (an open route, or one that proves itself
  // with its body, such as a signed webhook): the body draws on the
  // budget open to anyone, shared among client addresses.
  kUnproven,
};

struct HttpServerOptions {
  std::size_t maxBodyBytes = 1 << 20;              // 413 beyond it
  std::size_t maxHeaderBytes = 16 << 10;           // request line and fields; 431 beyond it
  std::chrono::milliseconds headerTimeout{10000};  // from connect or first byte to the blank line
  std::chrono::milliseconds idleTimeout{60000};    // kept-alive connection waiting for a request
  std::chrono::milliseconds bodyTimeout{30000};    // the whole body
  std::chrono::milliseconds writeTimeout{30000};   // one write; a client that stops reading is cut
  std::chrono::milliseconds stopGrace{5000};       // stop() waits this long for requests in flight
  // Memory for the bodies being read, all connections together: a body that
  // would take more is refused with 503 and Retry-After. Bodies of requests
  // the gate has not seen proven draw on their own, smaller budget, of
  // which one client address may hold a share at most: so clients without a
  // credential, from however many addresses, never make others wait.
  std::size_t bodyMemoryBytes = 64 << 20;
  std::size_t openBodyMemoryBytes = 16 << 20;
  std::size_t openBodyBytesPerAddress = 4 << 20;
  // Descriptors held for clients: one per connection and one more per
  // stream (for the file or upstream its source reads). A connection beyond
  // it is closed at once; streams take at most three quarters of it, and a
  // stream beyond that share is refused with 503. 0 = from the descriptor
  // limit, leaving room for the service's own files.
  std::size_t maxDescriptors = 0;
  // Connections one client address may hold, loopback included. Never more
  // than half of maxDescriptors. 0 = only that bound. A connection beyond
  // either bound is closed at once; on a server with an admit gate, it
  // closes instead the oldest connection (of that address, when its bound
  // is the one reached) that has not proven a credential, if there is one.
  std::size_t maxConnectionsPerAddress = 256;
  int ioThreads = 0;                        // 0 = one per core, at most 4
  int workerThreads = 8;                    // blocking handlers and stream pulls
  std::size_t inlineBodyBytes = 64 << 10;   // see HandlerMode::NonBlockingWhenSmall
  std::size_t streamChunkBytes = 64 << 10;  // `room` given to StreamSource::pull
  // Receives the server's own diagnostics (rejected requests, handler
  // failures) and, when accessLog is set, one line per request:
  // `http: <request id> <ip:port> <method> "<path>" <status> <n>ms`.
  std::function<void(const std::string&)> log;
  bool accessLog = false;
  // Asked on the I/O thread with the head of every request (no body yet),
  // before any route, /metrics and unknown paths included; may set
  // request.caller. Unset: every request is kProven.
  // (net/service_token.hpp builds the usual ones.)
  std::function<Admission(ServerRequest&, ResponseWriter&)> admit;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path match; unknown paths get 404 "404 page not found". A "{}" in
  // the path stands for one path segment (ServerRequest::pathSegment), for
  // names that come and go while the server runs; an exact route wins.
  // Register routes before start(). "/metrics" is served unless a route
  // replaces it.
  void handle(const std::string& path, RouteHandler handler,
              HandlerMode mode = HandlerMode::Blocking);
  // Adds lines in the Prometheus text format to every GET /metrics reply.
  void addMetrics(std::function<std::string()> source);
  // Binds and listens; port 0 picks a free port. Fails when the port is taken.
  Status listen(const std::string& host, int port);
  int port() const;
  // Starts the I/O and worker threads; call after listen().
  void start();
  // start(), then blocks until the server has stopped.
  void serve();
  // Stops accepting, closes idle connections, lets requests in flight finish
  // (up to stopGrace), ends open streams, and joins the threads. From inside a
  // handler it only begins the stop.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex
