// Reading requests: the head (with the checks Beast's parser leaves to its
// user), the body within its limit and the shared body budget, time-outs,
// and the endings of a connection: rejections, lingering close, close.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http_server_session.hpp"
#include "net/http_server_text.hpp"

namespace tolvex::httpd {
namespace {

// How long a connection closed after an error keeps draining the peer's
// unread body, so that the peer reads our reply instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 << 10;
// Read buffer a kept-alive connection may hold on to between requests.
constexpr std::size_t kKeptBuffer = 4096;

}  // namespace

Session::Session(Socket socket, ServerCore& server, Lane& lane, const tcp::endpoint& peer,
                 const ClientAddress& from)
    : server_(server),
      lane_(lane),
      opts_(server.options),
      socket_(std::move(socket)),
      address_(from),
      remote_(addressText(peer)),
      buffer_(opts_.maxHeaderBytes + (64 << 10)),
      bodyAccount_(server.bodies, from),
      waitTimer_(socket_.get_executor()) {
  headerDeadline_ = Steady::now() + opts_.headerTimeout;
}

Session::~Session() {
  releaseDescriptors();
  server_.removeSession(this);
}

void Session::start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->lane_.sessions.push_back(self);
    self->awaitRequest();
  });
}

void Session::checkDeadline(Steady::time_point now) {
  if (closed_ || now < deadline_) return;
  if (state_ == State::Handling || (state_ == State::Streaming && !writing_)) return;
  if (state_ == State::Idle || state_ == State::Reading) ++server_.timeouts;
  close();
}

void Session::onStop() {
  if (closed_) return;
  if (state_ == State::Idle) return close();
  if (state_ == State::Streaming) endStream(true);
}

void Session::awaitRequest() {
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

void Session::readHeader() {
  state_ = State::Reading;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
  parser_->body_limit(opts_.maxBodyBytes);
  parser_->eager(false);  // stop after the head
  auto& body = parser_->get().body();
  body.account = &bodyAccount_;
  body.most = opts_.maxBodyBytes;
  deadline_ = first_ ? headerDeadline_ : Steady::now() + opts_.headerTimeout;
  first_ = false;
  parseHead();
}

// Reads until the head is in, as Beast's read of a header does, but sees
// the bytes before the parser takes them: the parser joins a folded line
// to the field above it and does not say why it refused a version.
void Session::parseHead() {
  if (buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // The parser takes nothing of a line it refuses, so it is still here.
    if (ec == http::error::bad_version) return reject(http_text::refusedVersionStatus(seen));
    if (!ec && parser_->is_header_done()) {
      if (http_text::hasFoldedLine(seen.substr(0, used))) return reject(400);
      buffer_.consume(used);
      return onHeader();
    }
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return readFailed(ec);
  }
  std::size_t room = beast::read_size(buffer_, 65536);
  if (room == 0) return readFailed(http::error::buffer_overflow);
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec || self->closed_) return self->close();
                            self->buffer_.commit(n);
                            self->parseHead();
                          });
}

void Session::onHeader() {
  auto& req = parser_->get();
  request_ = std::make_shared<ServerRequest>();
  int bad = checkHead(req);
  if (bad) return reject(bad);
  auto& head = *request_;
  head.method = std::string(sv(req.method_string()));
  for (const auto& f : req) head.headers.emplace_back(sv(f.name_string()), sv(f.value()));
  head.remoteAddr = remote_;
  std::string given = head.header("X-Request-Id");
  head.requestId = http_text::usableRequestId(given) ? given : http_text::newRequestId();
  keepAlive_ = parser_->keep_alive();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  requestStart_ = Steady::now();

  // The credential is judged on the head: a refused request costs no body.
  Admission admission = Admission::kProven;
  if (server_.options.admit) {
    auto reply = std::make_shared<Reply>();
    admission = server_.options.admit(head, *reply);
    if (admission == Admission::kRefused) return refuseHead(request_, std::move(reply));
  }
  if (admission == Admission::kProven && !proven_) {
    proven_ = true;
    server_.sessionProven(this);
  }
  bodyAccount_.use(admission == Admission::kProven ? server_.bodies : server_.openBodies);
  // A body that cannot fit is refused before it is sent, where the
  // client waits for 100 Continue.
  std::size_t announced = parser_->content_length().value_or(0);
  if (announced > 0 && !bodyAccount_.budget().fits(announced, address_)) return refuseBody();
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

// The gate's refusal, sent without reading the body; the connection then
// closes, draining (not keeping) what the client still sends so that it
// reads the reply.
void Session::refuseHead(std::shared_ptr<ServerRequest> req, std::shared_ptr<Reply> reply) {
  parser_.reset();
  keepAlive_ = false;
  lingerAfterReply_ = true;
  state_ = State::Handling;
  auto* found = server_.findRoute(req->path, &req->pathSegment);
  route_ = found ? found->first : "other";
  writeReply(std::move(req), std::move(reply));
}

// The checks Beast leaves to the server; 0 when the head is acceptable.
int Session::checkHead(const http::request<GrowingBody>& req) {
  auto hosts = req.count(http::field::host);
  if (hosts > 1 || (req.version() == 11 && hosts == 0)) return 400;
  // Two credentials: which one a proxy or a handler reads is anybody's guess.
  if (req.count(http::field::authorization) > 1) return 400;
  bool hasLength = req.count(http::field::content_length) > 0;
  bool hasCoding = req.count(http::field::transfer_encoding) > 0;
  // Both framings at once is how requests get smuggled past proxies.
  if (hasLength && hasCoding) return 400;
  if (req.count(http::field::transfer_encoding) > 1) return 400;
  if (hasCoding && !http_text::chunkedAlone(sv(req[http::field::transfer_encoding]))) return 400;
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
  if (!http_text::decodePath(rawPath, request_->path)) return 400;
  request_->rawQuery.assign(qmark == std::string_view::npos ? std::string_view{}
                                                            : target.substr(qmark + 1));
  return 0;
}

void Session::readBody() {
  if (parser_->is_done()) return dispatchRequest();
  deadline_ = Steady::now() + opts_.bodyTimeout;
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return self->readFailed(ec);
                     self->dispatchRequest();
                   });
}

void Session::readFailed(beast::error_code ec) {
  if (bodyAccount_.refused()) return refuseBody();
  if (ec == http::error::header_limit) return reject(431);
  // The buffer overflows on a head over the limit, or on a chunk line or
  // trailer block that never ends.
  if (ec == http::error::buffer_overflow) return reject(parser_->is_header_done() ? 400 : 431);
  if (ec == http::error::body_limit) return reject(413);
  // A peer that left or went silent gets no reply.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::end_of_stream).category())
    return close();
  reject(400);
}

// The body budget is spent: the client may try again shortly.
void Session::refuseBody() {
  ++server_.bodiesRefused;
  bodyAccount_.clearRefused();
  reject(503);
}

// Go's reply to a request it cannot parse: the status text as the body,
// then a lingering close so the peer reads it.
void Session::reject(int status) {
  server_.count("other", status);
  state_ = State::Writing;
  keepAlive_ = false;
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(status));
  res->reason(http_text::reasonPhrase(status));
  if (status == 413 || status == 503) {
    Reply reply;
    if (status == 413) {
      replyError(reply, 413, "http: request body too large");
    } else {
      replyError(reply, 503, "http: too many request bodies at once; retry shortly");
      reply.setHeader("Retry-After", kRetryAfter);
    }
    for (const auto& [k, v] : reply.headers) res->insert(k, v);
    res->content_length(reply.body.size());
    res->body() = std::move(reply.body);
  } else {
    res->insert(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::to_string(status) + " " + http_text::reasonPhrase(status);
  }
  res->keep_alive(false);
  parser_.reset();
  bodyAccount_.release();
  deadline_ = Steady::now() + opts_.writeTimeout;
  http::async_write(socket_, *res,
                    [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->linger();
                    });
}

void Session::linger() {
  state_ = State::Lingering;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  lingerDeadline_ = Steady::now() + kLinger;
  lingerBuf_.resize(8192);
  drain();
}

void Session::drain() {
  deadline_ = lingerDeadline_;
  socket_.async_read_some(net::buffer(lingerBuf_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->lingered_ += n;
                            if (ec || self->lingered_ >= kLingerBytes) return self->close();
                            self->drain();
                          });
}

void Session::shutdownAndClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  close();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  if (state_ == State::Streaming && !ended_) {
    ended_ = true;
    finishSource();
  }
  waitTimer_.cancel();
  beast::error_code ec;
  socket_.close(ec);
  releaseDescriptors();
}

// Gives back the connection's descriptors and body memory: at the close,
// not when the last handler lets go of the session.
void Session::releaseDescriptors() {
  bodyAccount_.release();
  if (streamCounted_) {
    streamCounted_ = false;
    --server_.streamsOpen;
    server_.descriptors->releaseStream();
  }
  if (holdsDescriptor_) {
    holdsDescriptor_ = false;
    server_.descriptors->releaseConnection(address_);
  }
}

}  // namespace tolvex::httpd
