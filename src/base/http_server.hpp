#pragma once
// A small threaded HTTP/1.1 server for the listener and the dispatcher:
// exact-path routes, one handler per path that checks the method itself, a
// thread per connection (long streams never starve other requests), a bounded
// request body (413 beyond it), streaming replies with flush, and a stop that
// ends open streams.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace tolvex {

struct ServerRequest {
  std::string method;
  std::string path;      // decoded path without the query
  std::string rawQuery;  // text after "?", undecoded
  HeaderList headers;
  std::string body;
  std::string remoteAddr;                             // "ip:port"
  std::string header(const std::string& name) const;  // case-insensitive, "" if absent
  // First value of a query parameter, decoded; "" when absent.
  std::string query(const std::string& name) const;
  bool hasQuery(const std::string& name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setStatus(int status) = 0;  // default 200
  virtual void setHeader(const std::string& name, const std::string& value) = 0;
  // Buffers data. Without any flush() the reply is sent whole with a
  // Content-Length when the handler returns.
  virtual void write(std::string_view data) = 0;
  // Sends headers (chunked) and buffered data now. False once the client has
  // gone or the server is stopping: a streaming handler should then return.
  virtual bool flush() = 0;
  // True once the server is stopping or the peer closed the connection.
  virtual bool done() const = 0;
  // Blocks up to `ms` or until done(); for streaming loops that poll.
  virtual bool waitDone(int ms) = 0;
};

// Plain-text error reply: status, "text/plain; charset=utf-8", message + "\n".
void replyError(ResponseWriter& w, int status, std::string_view message);
// JSON reply: status, "application/json", body as given.
void replyJson(ResponseWriter& w, int status, std::string_view body);

using RouteHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

struct HttpServerOptions {
  std::size_t maxBodyBytes = 1 << 20;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path match; unknown paths get 404 "404 page not found".
  void handle(const std::string& path, RouteHandler handler);
  // Binds and listens; port 0 picks a free port. Fails when the port is taken.
  Status listen(const std::string& host, int port);
  int port() const;
  // Accept loop on the calling thread until stop(); call after listen().
  void serve();
  // serve() on a background thread.
  void start();
  // Stops accepting, ends open streams, waits for running handlers.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex
