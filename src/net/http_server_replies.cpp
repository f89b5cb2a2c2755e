// Replies: handing a request to its route's handler (on the I/O thread or
// the worker pool), writing the reply head by hand, and streams, which hold
// a second descriptor and are pulled from their source one chunk at a time.

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "base/quote.hpp"
#include "net/http_server_session.hpp"
#include "net/http_server_text.hpp"

namespace tolvex::httpd {

void Session::dispatchRequest() {
  auto req = std::move(request_);
  req->body = std::move(parser_->get().body().text);
  bodyAccount_.release();  // the body is read; its memory goes with the request
  parser_.reset();
  state_ = State::Handling;

  auto* found = server_.findRoute(req->path, &req->pathSegment);
  if (!found) {
    auto reply = std::make_shared<Reply>();
    replyError(*reply, 404, "404 page not found");
    route_ = "other";
    return writeReply(std::move(req), std::move(reply));
  }
  route_ = found->first;
  const auto& route = found->second;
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
bool Session::runHandler(const RouteHandler& handler, const ServerRequest& req, Reply& reply) {
  try {
    handler(req, reply);
    return true;
  } catch (const std::exception& e) {
    server_.log("http: panic serving " + req.remoteAddr + " (" + req.requestId + "): " + e.what());
  } catch (...) {
    server_.log("http: panic serving " + req.remoteAddr + " (" + req.requestId + ")");
  }
  return false;
}

void Session::failed() {
  server_.count(route_, 500);
  close();
}

// The head of a reply: status line, the handler's fields, the request ID,
// a default Content-Type, the framing field, and Connection where it is
// not the version's default. Written by hand: Beast's fields and
// serializer cost more than the rest of a small reply.
std::string Session::headText(const ServerRequest& req, const Reply& reply, bool whole,
                              std::string_view framing, bool keepAlive) const {
  std::string h;
  h.reserve(256);
  h += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(reply.status);
  h += ' ';
  h += http_text::reasonPhrase(reply.status);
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

void Session::writeReply(std::shared_ptr<ServerRequest> req, std::shared_ptr<Reply> reply) {
  if (closed_) return;
  if (reply->source && !server_.descriptors->admitStream()) refuseStream(*reply);
  server_.count(route_, reply->status);
  // The path is decoded outside input: quoted, so it cannot start a line.
  if (server_.options.accessLog)
    server_.log("http: " + req->requestId + " " + remote_ + " " + req->method + " " +
                text::quote(req->path) + " " + std::to_string(reply->status) + " " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() -
                                                                                     requestStart_)
                                   .count()) +
                "ms");
  if (stopping()) keepAlive_ = false;
  if (reply->source) return startStream(*req, std::move(reply));
  state_ = State::Writing;
  bool body = bodyAllowed(reply->status);
  std::string length = body ? "Content-Length: " + std::to_string(reply->body.size()) + "\r\n" : "";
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

// A stream holds a second descriptor; when streams have used their share
// the source is let go at once and the client asked to come back.
void Session::refuseStream(Reply& reply) {
  ++server_.streamsRefused;
  auto source = std::move(reply.source);
  source->finish();
  reply.headers.clear();
  reply.body.clear();
  replyError(reply, 503, "too many streams open; retry shortly");
  reply.setHeader("Retry-After", kRetryAfter);
  keepAlive_ = false;
}

void Session::replySent(beast::error_code ec) {
  if (ec) return close();
  if (lingerAfterReply_) return linger();
  if (!keepAlive_) return shutdownAndClose();
  awaitRequest();
}

void Session::startStream(const ServerRequest& req, std::shared_ptr<Reply> reply) {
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

void Session::streamBegin() {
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

void Session::watchPeer() {
  socket_.async_read_some(net::buffer(peek_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (self->ended_) return;
                            if (ec) return self->endStream(false);
                            self->watchPeer();  // whatever a stream client sends is ignored
                          });
}

void Session::streamWake() {
  if (ended_ || closed_) return;
  if (pulling_ || writing_) {
    wakePending_ = true;
    return;
  }
  waitTimer_.cancel();
  pull();
}

void Session::pull() {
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
    net::post(self->socket_.get_executor(),
              [self, out = std::move(out), next]() mutable { self->pulled(std::move(out), next); });
  });
}

std::optional<std::chrono::milliseconds> Session::pullSource(std::string& out) {
  try {
    return source_->pull(out, opts_.streamChunkBytes);
  } catch (const std::exception& e) {
    server_.log(std::string("http: stream failed: ") + e.what());
    return std::nullopt;
  }
}

void Session::pulled(std::string out, std::optional<std::chrono::milliseconds> next) {
  pulling_ = false;
  if (finishPending_) finishSource();
  if (ended_) return;
  if (!next) ending_ = true;
  if (!out.empty()) return writeChunk(std::move(out), next.value_or(std::chrono::milliseconds(0)));
  afterChunk(next.value_or(std::chrono::milliseconds(0)));
}

void Session::writeChunk(std::string data, std::chrono::milliseconds next) {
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

void Session::afterChunk(std::chrono::milliseconds next) {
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
void Session::endStream(bool graceful) {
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
void Session::finishSource() {
  if (!source_ || finished_) return;
  if (pulling_) {
    finishPending_ = true;
    return;
  }
  finished_ = true;
  source_->finish();
}

}  // namespace tolvex::httpd
