// The admit gate on a real server: a credential judged on the head, bodies
// of those without one on a budget of their own, and room made at the
// connection cap by closing connections that proved nothing.

#include <thread>

#include "net/http_server_test_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::http_test {
namespace {

using HttpGateTest = LimitsFixture;

const char* const kKey = "Authorization: Bearer key-key-key-key\r\n";

// Requests with the key are proven; /open and /metrics are served to
// anyone; the rest are refused.
HttpServerOptions gated(HttpServerOptions o) {
  o.admit = [](ServerRequest& r, ResponseWriter& w) {
    if (bearerToken(r) == "key-key-key-key") return Admission::kProven;
    if (r.path == "/open" || r.path == "/metrics") return Admission::kUnproven;
    return refuseUnauthenticated(w);
  };
  return o;
}

void openRoute(HttpServer& server) {
  server.handle("/open", [](const ServerRequest& r, ResponseWriter& w) {
    w.write(std::to_string(r.body.size()));
  });
}

std::string post(const std::string& path, std::size_t length, const char* extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Refused on its head: answered at once, its body never read or held,
// however large it is announced or how much of it comes.
TEST_F(HttpGateTest, ARefusedHeadCostsNoBody) {
  start(gated({.bodyMemoryBytes = 64 << 10}));
  std::vector<std::unique_ptr<RawConn>> refused;
  for (int i = 0; i < 16; ++i) {
    refused.push_back(std::make_unique<RawConn>(server_->port()));
    refused.back()->send(post("/hello", 1 << 20) + std::string(32 << 10, 'x'));
    auto r = refused.back()->readResponse();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer realm=\"tolvex\"");
  }
  RawConn proven(server_->port());
  proven.send(post("/hello", 60 << 10, kKey) + std::string(60 << 10, 'y'));
  auto r = proven.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3u + (60 << 10));
}

// Bodies without a credential share a budget of their own, one address at
// most its share of it: however many such clients hold almost-complete
// bodies, proven requests are served, and another address gets its share.
TEST_F(HttpGateTest, UnprovenBodiesHaveTheirOwnBudgetSharedByAddress) {
  constexpr std::size_t kBody = 8 << 10;
  start(gated({.maxBodyBytes = 64 << 10,
               .bodyMemoryBytes = 64 << 10,
               .openBodyMemoryBytes = 48 << 10,
               .openBodyBytesPerAddress = 16 << 10,
               .maxConnectionsPerAddress = 0}),
        openRoute);
  std::vector<std::unique_ptr<RawConn>> flood;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<RawConn>(server_->port(), "127.0.0.2"));
    flood.back()->send(post("/open", kBody) + std::string(kBody - 1, 'x'));
  }
  for (auto& c : flood)
    if (c->closedByPeer(300ms)) ++refused;
  EXPECT_GE(refused, 37);  // its share holds two bodies (with what the allocator adds, fewer)
  EXPECT_LE(metric(server_->port(), "tolvex_http_open_body_bytes_in_use", "127.0.0.9"),
            double(16 << 10));
  EXPECT_EQ(metric(server_->port(), "tolvex_http_body_bytes_in_use", "127.0.0.9"), 0);
  // A proven body as large as the whole budget is served.
  RawConn proven(server_->port(), "127.0.0.2");
  proven.send(post("/hello", 60 << 10, kKey) + std::string(60 << 10, 'y'));
  EXPECT_EQ(proven.readResponse().status, 200);
  // Another address still gets its share.
  RawConn other(server_->port(), "127.0.0.3");
  other.send(post("/open", kBody) + std::string(kBody, 'z'));
  auto r = other.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kBody));
}

// At the cap, a new connection closes the oldest one that proved nothing
// (of its own address when that address is at its cap); a connection
// that proved its credential is kept.
TEST_F(HttpGateTest, AtTheCapUnprovenConnectionsMakeRoom) {
  start(gated({.maxDescriptors = 8, .maxConnectionsPerAddress = 4}));
  RawConn provenFirst(server_->port(), "127.0.0.2");
  provenFirst.send(std::string("GET /hello HTTP/1.1\r\nHost: t\r\n") + kKey + "\r\n");
  EXPECT_EQ(provenFirst.readResponse().status, 200);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3",
                           "127.0.0.3", "127.0.0.3"}) {
    idle.push_back(std::make_unique<RawConn>(server_->port(), from));
    idle.back()->send("GET /hello HTTP/1.1\r\n");  // a head that never ends
    std::this_thread::sleep_for(20ms);             // so that their order is known
  }
  // Every descriptor is taken; a proven client from a new address gets in.
  RawConn next(server_->port(), "127.0.0.4");
  next.send(std::string("GET /hello HTTP/1.1\r\nHost: t\r\n") + kKey + "\r\n");
  EXPECT_EQ(next.readResponse().status, 200);
  EXPECT_TRUE(idle[0]->closedByPeer(2s));  // the oldest that proved nothing
  next.close();
  std::this_thread::sleep_for(100ms);
  // 127.0.0.3 is at its own cap: its oldest makes room for it.
  RawConn again(server_->port(), "127.0.0.3");
  again.send(std::string("GET /hello HTTP/1.1\r\nHost: t\r\n") + kKey + "\r\n");
  EXPECT_EQ(again.readResponse().status, 200);
  EXPECT_TRUE(idle[3]->closedByPeer(2s));
  // The proven connection is still open and served.
  provenFirst.send(std::string("GET /hello HTTP/1.1\r\nHost: t\r\n") + kKey + "\r\n");
  EXPECT_EQ(provenFirst.readResponse().status, 200);
  EXPECT_FALSE(idle[1]->closedByPeer(100ms));
}

}  // namespace
}  // namespace tolvex::http_test
