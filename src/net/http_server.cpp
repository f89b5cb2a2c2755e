// The server's connections and lanes: listening, the acceptor and its
// descriptor and per-address accounting, the lanes' time-out ticks,
// metrics, start and stop. Requests are read in http_server_reading.cpp and
// answered in http_server_replies.cpp.

#include "net/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "base/prometheus.hpp"
#include "net/http_server_session.hpp"

namespace tolvex {
namespace httpd {

// Each I/O thread sets this to its server while it runs the lane. stop() compares it with its own
// server to learn that it is running on a thread which finishStop() would have to join.
thread_local const void* tlsServerOf = nullptr;

// An IPv4 client accepted on an IPv6 socket arrives in mapped form and is turned back, so it reads
// the same on either kind of socket. Real IPv6 gets brackets, since its own colons would otherwise
// run into the port's.
std::string addressText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

namespace {

// Descriptors kept free for the service's own files, clients and children.
constexpr std::size_t kReservedDescriptors = 64;
// After stopGrace, connections are cut; this long is then allowed for them
// to unwind before the I/O threads are stopped.
constexpr auto kUnwind = std::chrono::seconds(1);

// Always gives the 16-byte form, with IPv4 mapped into IPv6, so a client has one key, and one
// share of connections, whichever address family the listening socket uses.
ClientAddress addressKey(const net::ip::address& addr) {
  return addr.is_v6() ? addr.to_v6().to_bytes()
                      : net::ip::make_address_v6(net::ip::v4_mapped, addr.to_v4()).to_bytes();
}

}  // namespace

// ---- ServerCore ----

void ServerCore::addSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  // Both tables hold weak references: they find a session but do not keep it alive. The rising seq
  // is its key in unproven, where evictUnproven() looks from the front.
  sessions.emplace(s.get(), s);
  s->seq = ++nextSession;
  unproven.emplace(s->seq, s);
}

// Takes the session out of reach of evictUnproven(). It stays in sessions, so a stop still waits
// for it.
void ServerCore::sessionProven(Session* s) {
  std::lock_guard lock(mu);
  unproven.erase(s->seq);
}

// Picks the first live entry in unproven, or the first from the given address when sameAddress is
// set, and drops expired entries on the way. True means a victim was chosen, not that it is
// closed: its cut is only posted.
bool ServerCore::evictUnproven(const ClientAddress& from, bool sameAddress) {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    for (auto it = unproven.begin(); it != unproven.end();) {
      auto s = it->second.lock();
      if (!s) {
        it = unproven.erase(it);
        continue;
      }
      if (!sameAddress || s->address() == from) {
        // Erased now rather than when the session ends, so the next accept cannot choose the same
        // victim while its cut is still queued.
        unproven.erase(it);
        victim = std::move(s);
        break;
      }
      ++it;
    }
  }
  // Released outside the lock: the session's destructor takes it.
  if (!victim) return false;
  // Posted because the session's work belongs to its lane's executor, while this runs on the
  // accepting one. The captured pointer keeps the session alive until the cut has run.
  net::post(victim->executor(), [victim] { victim->cut(); });
  return true;
}

void ServerCore::removeSession(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  unproven.erase(s->seq);
  // Notified under the lock: stop() may destroy us as soon as it sees none.
  if (sessions.empty()) cv.notify_all();
}

// Hands connections to the lanes in turn: with 4 lanes they go 0, 1, 2, 3, 0. The socket is bound
// to the chosen lane, but the completion runs on the acceptor's executor, lane 0, so onAccept()
// never overlaps itself.
void ServerCore::doAccept() {
  auto& lane = *lanes[nextLane++ % lanes.size()];
  acceptor->async_accept(lane.ioc.get_executor(),
                         [this, &lane](beast::error_code ec, Socket socket) {
                           onAccept(ec, std::move(socket), lane);
                         });
}

// One accept is outstanding at a time. Each path through here must end in doAccept() or the retry
// timer, or the server stops taking connections; only a stop or a closed acceptor may end the
// chain.
void ServerCore::onAccept(beast::error_code ec, Socket socket, Lane& lane) {
  if (stopping.load()) return;
  if (ec) {
    // These two codes come with a closed acceptor, as beginStop() leaves it, so a retry would be
    // pointless.
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
    // Out of descriptors or memory: back off instead of spinning.
    acceptRetry->expires_after(std::chrono::milliseconds(50));
    // Cancelling the timer in beginStop() arrives as an error and ends the chain. The flag covers
    // a wait that had already expired when the cancel came.
    acceptRetry->async_wait([this](beast::error_code e) {
      if (!e && !stopping.load()) doAccept();
    });
    return;
  }
  beast::error_code gone;  // the client left before it was seen
  // When the peer has already left there is no address to account for, so admission is skipped.
  // The socket is then closed without counting as a refusal.
  tcp::endpoint peer = socket.remote_endpoint(gone);
  ClientAddress from = gone ? ClientAddress{} : addressKey(peer.address());
  auto admission =
      gone ? DescriptorBudget::Admission::kNoDescriptor : descriptors->admitConnection(from);
  // At the cap, a connection that never proved a credential makes room:
  // whoever holds the cap with idle or slow connections cannot keep out
  // a health check or a hand-off.
  if (!gone && options.admit && admission != DescriptorBudget::Admission::kAdmitted &&
      evictUnproven(from, admission == DescriptorBudget::Admission::kAddressFull)) {
    // The victim's cut has only been posted, so it may still hold its place here. The newcomer is
    // therefore admitted without asking for a free place again.
    ++evictedUnproven;
    descriptors->admitAnyway(from);
    admission = DescriptorBudget::Admission::kAdmitted;
  }
  if (admission == DescriptorBudget::Admission::kAdmitted) {
    beast::error_code ignored;
    // Without this, small writes such as stream events could be held back until the client
    // acknowledges earlier data. A failure is ignored because the connection works anyway.
    socket.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(socket), *this, lane, peer, from);
    // Registered before it starts, so that a stop or an eviction can find the session from its
    // first operation on.
    addSession(s);
    s->start();
  } else {
    // Closed before a byte is read: a refused client holds nothing.
    if (!gone)
      ++(admission == DescriptorBudget::Admission::kAddressFull ? refusedAddressFull
                                                                : refusedNoDescriptor);
    beast::error_code ignored;
    socket.close(ignored);
  }
  doAccept();
}

// Runs on the lane's own thread, so the list needs no lock. An expired entry is overwritten by the
// last one and i stays put: in A, B, C with B gone, C moves to slot 1 and is checked next.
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
  // Armed again only after the pass, so a lane never has two ticks pending. A deadline is noticed
  // up to about one tickEvery late.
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
    // Held only while the counts are copied into text. The metric sources further down run without
    // it, so a slow one does not hold up the counting of requests.
    std::lock_guard lock(metricsMu);
    for (const auto& [key, n] : requestCounts)
      out += p::sample("tolvex_http_requests_total",
                       {{"route", key.first}, {"status", std::to_string(key.second)}},
                       static_cast<double>(n));
  }
  // The budget is created in start(); until then usage and maximum read as zero.
  auto used = descriptors ? descriptors->usage() : DescriptorBudget::Usage{};
  out += p::gauge("tolvex_http_requests_in_flight", "Requests being handled.",
                  static_cast<double>(inFlight.load()));
  out += p::gauge("tolvex_http_connections_open", "Open client connections.",
                  static_cast<double>(used.connections));
  out += p::gauge("tolvex_http_descriptors_in_use",
                  "Descriptors held for clients: one per connection, two per stream.",
                  static_cast<double>(used.descriptors));
  out +=
      p::gauge("tolvex_http_descriptors_max", "Descriptors the server holds for clients at most.",
               static_cast<double>(descriptors ? descriptors->total() : 0));
  out += p::family("tolvex_http_connections_rejected_total", "counter",
                   "Connections closed at once: no descriptor left, or their address at its cap.");
  out += p::sample("tolvex_http_connections_rejected_total", {{"reason", "descriptors"}},
                   static_cast<double>(refusedNoDescriptor.load()));
  out += p::sample("tolvex_http_connections_rejected_total", {{"reason", "address"}},
                   static_cast<double>(refusedAddressFull.load()));
  out +=
      p::counter("tolvex_http_connections_evicted_total",
                 "Connections without a credential closed to make room for a new one at the cap.",
                 static_cast<double>(evictedUnproven.load()));
  out += p::counter("tolvex_http_streams_refused_total",
                    "Streams answered 503 because streams held their share of descriptors.",
                    static_cast<double>(streamsRefused.load()));
  out += p::gauge("tolvex_http_body_bytes_in_use", "Memory held by request bodies being read.",
                  static_cast<double>(bodies.inUse()));
  out += p::gauge("tolvex_http_body_bytes_max", "Memory request bodies being read may hold.",
                  static_cast<double>(bodies.limit()));
  out += p::gauge("tolvex_http_open_body_bytes_in_use",
                  "Memory held by bodies of requests without a proven credential.",
                  static_cast<double>(openBodies.inUse()));
  out += p::counter("tolvex_http_bodies_refused_total",
                    "Requests answered 503 because their body did not fit in that memory.",
                    static_cast<double>(bodiesRefused.load()));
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
  // Set before anything is closed, so an accept that completes meanwhile returns without arming
  // another.
  stopping.store(true);
  if (lanes.empty()) return;
  // The acceptor and its timer are not thread-safe, so they are closed on their own executor, not
  // on the thread that called stop().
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
    // Up to here sessions had the chance to end by themselves. The second wait gives the cuts time
    // to take effect; its result is not used, as the shutdown goes on either way.
    for (auto& s : liveSessions()) net::post(s->executor(), [s] { s->cut(); });
    std::unique_lock lock(mu);
    cv.wait_for(lock, kUnwind, [&] { return sessions.empty(); });
  }
  // Joined while the lanes still run, so that what the last handlers post back to an I/O thread
  // can be processed. Only then are the contexts stopped, which makes run() return even with
  // operations pending.
  if (pool) pool->join();
  works.clear();
  for (auto& lane : lanes) lane->ioc.stop();
  for (auto& t : ioThreads)
    if (t.joinable()) t.join();
  {
    std::lock_guard lock(mu);
    // Once start() has made the acceptor, the descriptor belongs to it; closing the number here as
    // well could hit an unrelated file that has since reused it.
    if (listenFd >= 0 && !acceptor) ::close(listenFd);
    listenFd = -1;
    stopped = true;
  }
  cv.notify_all();
}

}  // namespace httpd

using namespace httpd;

struct HttpServer::Impl : httpd::ServerCore {
  using ServerCore::ServerCore;
};

// Registers /metrics as an ordinary route, which is why a later handle() for that path replaces
// it. The handler holds a raw pointer because a shared one would make the Impl own itself through
// its route table.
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

// stop() can return before the server is down when the caller is one of its own threads, so the
// destructor waits for the stopped flag itself before taking anything apart.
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
  // The acceptor and the retry timer use lane 0's context, so they must go before the lanes that
  // own the contexts.
  impl_->acceptor.reset();
  impl_->lanes.clear();
}

// Assigns into the table without a lock, so a second call for the same path replaces the handler
// and its mode.
void HttpServer::handle(const std::string& path, RouteHandler handler, HandlerMode mode) {
  impl_->routes[path] = {std::move(handler), mode};
}

// Takes no lock, while metricsText() walks this list on a worker thread; sources therefore belong
// before start().
void HttpServer::addMetrics(std::function<std::string()> source) {
  impl_->metricSources.push_back(std::move(source));
}

// Tries each candidate address in turn and keeps the first that can be bound and listened on. If
// none works, the error reported is that of the last attempt.
Status HttpServer::listen(const std::string& host, int port) {
  std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  // Lower-cases the system's text to fit the sentence: an empty host and a taken port 8080 give
  // something like "listen tcp :8080: bind: address already in use".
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
      // Copied out, because the resolver's list is freed before the first candidate is tried.
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      candidates.push_back({ai->ai_family, {ss, ai->ai_addrlen}});
    }
    freeaddrinfo(res);
  }

  // Reported as it stands if there was no candidate to try.
  int lastErr = EADDRNOTAVAIL;
  const char* lastOp = "socket";
  for (const auto& [family, addr] : candidates) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      lastOp = "socket";
      continue;
    }
    // Address reuse lets a restarted service bind while connections of its predecessor linger in
    // TIME_WAIT. Clearing V6ONLY, for the wildcard alone, lets the one IPv6 socket take IPv4
    // clients too.
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && host.empty())
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.first), addr.second) != 0) {
      // Saved at once, since the close() that follows may overwrite errno.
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
    // Read back from the socket because port 0 lets the kernel choose; port() then gives the real
    // number.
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
  // Does nothing without a successful listen(), on a second call, or once a stop has begun.
  if (s.started || s.stopStarted || s.listenFd < 0) return;
  s.started = true;
  std::size_t budget = s.options.maxDescriptors;
  // A limit of 1024 gives 960 descriptors for clients. At 128 or below half is kept, so 100 gives
  // 50. An unlimited or unreadable limit counts as 1024.
  if (budget == 0) {
    rlimit rl{};
    std::size_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                            ? static_cast<std::size_t>(rl.rlim_cur)
                            : 1024;
    budget = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors
                                              : std::max<std::size_t>(limit / 2, 1);
  }
  s.descriptors = std::make_unique<DescriptorBudget>(budget, s.options.maxConnectionsPerAddress);
  // hardware_concurrency() may return 0 when it cannot tell, which becomes 1 thread; 16 cores give
  // 4.
  int ioThreads = s.options.ioThreads > 0
                      ? s.options.ioThreads
                      : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 0; i < ioThreads; ++i) {
    // One thread will run each lane, so handlers on the same lane never overlap. Lanes are held by
    // pointer because handlers keep references to them. The work guard keeps run() from returning
    // while a lane is idle.
    s.lanes.push_back(std::make_unique<Lane>());
    s.works.push_back(net::make_work_guard(s.lanes.back()->ioc));
  }
  // Time-outs are kept to about a tenth of the shortest one.
  auto shortest = std::min({s.options.headerTimeout, s.options.idleTimeout, s.options.bodyTimeout,
                            s.options.writeTimeout});
  // The default time-outs have 10 s as their shortest, giving a tick of 1 s. A shortest of 200 ms
  // gives 20 ms, and the lower bound keeps tiny time-outs from turning the sweep into a busy loop.
  s.tickEvery =
      std::clamp(shortest / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  s.acceptor = std::make_unique<Acceptor>(s.lanes[0]->ioc.get_executor());
  beast::error_code ec;
  s.acceptor->assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), s.listenFd, ec);
  s.acceptRetry = std::make_unique<Timer>(s.lanes[0]->ioc.get_executor());
  // At least one thread, or blocking handlers would never run.
  s.pool = std::make_unique<net::thread_pool>(std::max(1, s.options.workerThreads));
  s.doAccept();
  for (auto& lane : s.lanes) {
    // Posted rather than called, so that the lane's list and timer are touched on its own thread
    // from the first pass on.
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
  // The second condition covers a start() that declined, for example without a listen(): no stop
  // would ever come to end the wait.
  impl_->cv.wait(lock, [&] { return impl_->stopped || !impl_->started; });
}

// The first caller does the work and later ones wait for it. An I/O thread cannot join itself, so
// a call from there leaves the waiting and joining to a separate thread and returns.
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
    // No threads or acceptor exist yet, so closing the socket is the whole stop. Setting
    // stopStarted also keeps a later start() from running.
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
    // Held while the thread is created and stored. finishStop() needs the same lock before it can
    // set stopped, so whoever sees that flag also finds stopper assigned and can join it.
    std::lock_guard lock(s.mu);
    s.stopper = std::thread([&s] { s.finishStop(); });
    return;
  }
  s.finishStop();
}

}  // namespace tolvex
