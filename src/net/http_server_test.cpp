// Connections and their lanes: listening, the caps on descriptors and on
// connections per client address, threads, and stopping.

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_server_test_client.hpp"
#include "net/service.hpp"

namespace tolvex::http_test {
namespace {

using HttpConnectionsTest = LimitsFixture;

TEST(HttpServerListenTest, TakenPortFails) {
  HttpServer first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0));
  HttpServer second;
  auto st = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                      ": bind: address already in use");
}

TEST(HttpServerListenTest, EmptyHostListensOnAllAddresses) {
  HttpServer server;
  server.handle("/healthz", [](const ServerRequest&, ResponseWriter& w) { w.write("ok"); });
  ASSERT_TRUE(server.listen("", 0));
  server.start();
  RawConn conn(server.port());
  conn.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.readResponse().body, "ok");
}

TEST(HttpServerStopTest, StopEndsOpenStreamsAndIdleConnections) {
  auto server = std::make_unique<HttpServer>();
  StreamProbe probe;
  installStream(*server, probe);
  server->handle("/hello", [](const ServerRequest&, ResponseWriter& w) { w.write("hi"); });
  ASSERT_TRUE(server->listen("127.0.0.1", 0));
  server->start();
  int port = server->port();

  RawConn stream(port);
  stream.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(stream.readLine(), "HTTP/1.1 200 OK");
  RawConn idle(port);
  idle.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.readResponse().body, "hi");

  auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(probe.ended);
  // The stream ends properly: its last chunk, then the close.
  std::string rest = stream.readAll();
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
  EXPECT_TRUE(idle.closedByPeer());
  // No new connections are served.
  RawConn late(port);
  EXPECT_FALSE(late.connected());
  server.reset();  // a second stop is harmless
}

TEST(HttpServerStopTest, ServeOnTheCallingThreadReturnsAfterStop) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::thread serving([&] { server.serve(); });
  std::this_thread::sleep_for(50ms);
  server.stop();
  serving.join();
}

TEST(HttpServerStopTest, AHandlerMayStopTheServer) {
  HttpServer server;
  std::promise<void> stopped;
  server.handle("/quit", [&](const ServerRequest&, ResponseWriter& w) {
    w.write("bye");
    server.stop();
    stopped.set_value();
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  RawConn conn(server.port());
  conn.send("GET /quit HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  auto r = conn.readResponse();
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.header("Connection"), "close");
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(HttpConnectionsTest, ConnectionsBeyondTheCapAreClosedWhileOthersAreServed) {
  // Two descriptors per address at most: half of four.
  start({.maxDescriptors = 4});
  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
    held.push_back(std::make_unique<RawConn>(server_->port(), from));
    held.back()->send("GET /hello HTTP/1.1\r\n");  // accepted, head incomplete
  }
  std::this_thread::sleep_for(200ms);
  RawConn extra(server_->port(), "127.0.0.3");
  EXPECT_TRUE(extra.closedByPeer(2s));
  // The held ones are still served.
  held[0]->send("Host: t\r\n\r\n");
  EXPECT_EQ(held[0]->readResponse().body, "hi ");
  // Room again once one leaves.
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  expectServed("127.0.0.3");
}

// One client address cannot hold every slot, however fast it reconnects:
// beyond its share it is closed before a byte is read, and others are served.
TEST_F(HttpConnectionsTest, AnAddressAtItsCapIsClosedAtOnce) {
  start({.maxConnectionsPerAddress = 3});
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(server_->port()));
    held.back()->send("GET /hello HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 20; ++i) {
    RawConn again(server_->port());
    again.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(again.readAll(2s), "");  // closed unanswered
  }
  expectServed("127.0.0.2");
  EXPECT_EQ(metric(server_->port(), "tolvex_http_connections_rejected_total{reason=\"address\"}",
                   "127.0.0.2"),
            20);
  held[1]->send("Host: t\r\n\r\n");
  EXPECT_EQ(held[1]->readResponse().body, "hi ");
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  expectServed();
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Sets the soft descriptor limit for the life of the scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(std::size_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Like a relayed stream: its source holds a descriptor of its own, opened
// by the handler.
class DescriptorSource : public StreamSource {
 public:
  DescriptorSource() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~DescriptorSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t) override {
    out += fd_ >= 0 ? "data: tick\n\n" : "data: no descriptor\n\n";
    return 50ms;
  }

 private:
  int fd_;
};

// Each stream holds two descriptors. Under a real descriptor limit, 150 of
// them must neither run the process out of descriptors nor take those plain
// requests need: streams beyond their share are told to come back.
TEST_F(HttpConnectionsTest, StreamsCountTwoDescriptorsAndLeaveRoomForPlainRequests) {
  constexpr std::size_t kBudget = 200, kStreams = 150;
  start({.maxDescriptors = kBudget, .maxConnectionsPerAddress = 0}, [](HttpServer& server) {
    server.handle("/stream", [](const ServerRequest&, ResponseWriter& w) {
      w.setHeader("Content-Type", "text/event-stream");
      w.stream(std::make_shared<DescriptorSource>());
    });
  });
  // Room for what is open now, this test's own client sockets, the
  // server's budget and a few more; no more.
  DescriptorLimit limit(openDescriptors() + kStreams + 10 + kBudget + 16);
  std::vector<std::unique_ptr<RawConn>> streams;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto conn = std::make_unique<RawConn>(server_->port());
    ASSERT_TRUE(conn->connected()) << i;
    conn->send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = conn->readResponse(/*head=*/true);
    if (r.status == 200) {
      EXPECT_EQ(conn->readLine(), "c");
      EXPECT_EQ(conn->readN(12), "data: tick\n\n");
      streams.push_back(std::move(conn));
    } else {
      ASSERT_EQ(r.status, 503) << i;
      EXPECT_EQ(r.header("Retry-After"), "1");
      ++refused;
    }
    if (i % 25 == 0) expectServed();
  }
  // Three quarters of the budget, two descriptors each.
  EXPECT_EQ(streams.size(), kBudget * 3 / 4 / 2);
  EXPECT_EQ(refused, kStreams - streams.size());
  for (int i = 0; i < 10; ++i) expectServed();
  // A stream that ends gives both descriptors back.
  streams.pop_back();
  std::this_thread::sleep_for(200ms);
  RawConn late(server_->port());
  late.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(late.readResponse(/*head=*/true).status, 200);
}

TEST_F(HttpConnectionsTest, ThousandsOfIdleConnectionsCostNoThreads) {
  if (raiseDescriptorLimit() < 4400) GTEST_SKIP() << "descriptor limit too low";
  start({.maxConnectionsPerAddress = 0});
  expectServed();
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2) idle.back()->send("POST /hello HTTP/1.1\r\n");
  }
  expectServed();
  EXPECT_EQ(threadCount(), before);
  // They are held, not dropped.
  idle[1]->send("Host: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(idle[1]->readResponse().body, "hi ok");
}

}  // namespace
}  // namespace tolvex::http_test
