// Clients without a credential, through the built binaries: however many
// hold bodies or connections, those with one are served, a refused
// request's body is never read, and a busy slot whose listener they crowd
// is not taken for lost.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fakes/child_process.hpp"
#include "fakes/fake_forge.hpp"
#include "fakes/test_env.hpp"
#include "fakes/tolvex_loop.hpp"
#include "net/http_client.hpp"
#include "net/http_server_test_client.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using http_test::RawConn;
using testing::ChildProcess;
using testing::slurp;
using testing::waitFor;

// Requests holding a body one byte short of complete, without a token.
std::vector<std::unique_ptr<RawConn>> holdBodies(int port, const std::string& path, int n,
                                                 std::size_t size, const std::string& extra = "") {
  std::vector<std::unique_ptr<RawConn>> held;
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra +
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string body(size - 1, 'x');
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    held.back()->send(head);
    ::send(held.back()->fd(), body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return held;
}

// Each call's time; fails the test for any answer but `want`.
std::vector<double> timed(int n, const std::function<HttpRequest(int)>& request, int want) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    HttpRequest r = request(i);
    r.timeout = 10s;
    auto start = std::chrono::steady_clock::now();
    auto resp = realHttpClient().send(r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    EXPECT_TRUE(resp && resp->status == want)
        << i << ": "
        << (resp ? std::to_string(resp->status) + " " + resp->body : resp.error().message());
  }
  return ms;
}

void report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  std::printf("[ measure  ] %s: %zu answered, p50 %.1f ms, p99 %.1f ms\n", what.c_str(), ms.size(),
              at(0.5), at(0.99));
}

class LeastPrivilegeE2E : public ::testing::Test {
 protected:
  LeastPrivilegeE2E() : loop_(dir_.path(), forge_.url(), {"slot-1"}) {}

  void startLoop(int listenerNofile = 0, const std::vector<std::string>& dispatcherFlags = {}) {
    relay_ = loop_.startRelay();
    ASSERT_TRUE(waitFor([&] { return loop_.relayUp(); })) << slurp(loop_.relayLog());
    listener_ = loop_.startListener("slot-1", "", listenerNofile);
    ASSERT_TRUE(waitFor([&] { return loop_.listenerUp("slot-1"); }))
        << slurp(loop_.listenerLog("slot-1"));
    dispatcher_ = loop_.startDispatcher(dispatcherFlags);
    ASSERT_TRUE(waitFor([&] { return loop_.dispatcherUp(); })) << slurp(loop_.dispatcherLog());
  }
  static int port(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  testing::TolvexLoop loop_;
  std::unique_ptr<ChildProcess> relay_, listener_, dispatcher_;
};

// 64 clients without a token hold 1 MiB bodies one byte short on the
// listener and on the dispatcher, 16 unsigned 4 MiB bodies on the relay:
// they are refused on their heads, and every request of a token holder
// and every signed webhook is answered.
TEST_F(LeastPrivilegeE2E, HeldBodiesWithoutACredentialMakeNobodyWait) {
  startLoop();
  const std::string listener = "http://127.0.0.1:" + std::to_string(loop_.slotPort("slot-1"));
  const std::string slotToken = testing::TolvexLoop::slotToken("slot-1");
  auto atListener = holdBodies(port(listener), "/wakeup", 64, 1 << 20);
  auto atDispatcher = holdBodies(port(loop_.dispatcherUrl()), "/wakeup", 64, 1 << 20);
  auto atRelay = holdBodies(port(loop_.relayUrl()), "/hooks/forgejo", 16, 4 << 20,
                            "X-Forgejo-Event: issue_comment\r\n");
  for (auto* held : {&atListener, &atDispatcher, &atRelay})
    for (auto& c : *held) EXPECT_EQ(c->readResponse().status, 401);

  report("listener /wakeup with the slot token under the flood",
         timed(
             30,
             [&](int i) {
               return HttpRequest{.method = "POST",
                                  .url = listener + "/wakeup",
                                  .headers = {{"Authorization", "Bearer " + slotToken}},
                                  .body = R"({"event":"broadcast","dispatch_id":"flood-)" +
                                          std::to_string(i) + R"("})"};
             },
             200));
  report("dispatcher /slot/opened-pr with the service token under the flood",
         timed(
             20,
             [&](int i) {
               return HttpRequest{
                   .method = "POST",
                   .url = loop_.dispatcherUrl() + "/slot/opened-pr",
                   .headers = {testing::TolvexLoop::authorization()},
                   .body = R"({"slot":"slot-1","pr":)" + std::to_string(i + 1) + "}"};
             },
             200));
  std::vector<double> hooks;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    int status = loop_.webhook("issue_comment",
                               loop_.commentPayload(100 + i, "t", 5000 + i, "ann", "no request"),
                               "flood-" + std::to_string(i));
    hooks.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    EXPECT_GE(status, 200);
    EXPECT_LT(status, 300) << slurp(loop_.relayLog());
  }
  report("relay signed webhooks under the flood", hooks);
}

// A client without a token keeps the listener's connection cap full from
// two addresses, reconnecting whatever is closed: the dispatcher's hand-off
// and its health checks still get in, so the slot is given its request
// and, busy, is never taken for lost.
TEST_F(LeastPrivilegeE2E, ASlotCrowdedByIdleConnectionsIsReachedAndNotLost) {
  // 200 descriptors: the listener holds 136 for clients, 68 per address.
  startLoop(200, {"--slot-check", "200ms", "--slot-lost-after", "1s"});
  std::atomic<bool> stop{false}, full{false};
  std::atomic<int> reopened{0};
  const int listener = loop_.slotPort("slot-1");
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawConn>> conns;
    const char* addresses[] = {"127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 136; ++i) {
      conns.push_back(std::make_unique<RawConn>(listener, addresses[i % 2]));
      conns.back()->send("GET /wakeup HTTP/1.1\r\n");  // a head that never ends
    }
    full = true;
    while (!stop) {
      for (std::size_t i = 0; i < conns.size(); ++i) {
        pollfd p{conns[i]->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) continue;
        conns[i] = std::make_unique<RawConn>(listener, addresses[i % 2]);
        conns[i]->send("GET /wakeup HTTP/1.1\r\n");
        ++reopened;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(waitFor([&] { return full.load(); }));
  std::this_thread::sleep_for(200ms);
  const auto id = forge_.addComment(9, "ann", "/claude keep working");
  EXPECT_EQ(
      loop_.webhook("issue_comment",
                    loop_.commentPayload(9, forge_.title(9), id, "ann", "/claude keep working"),
                    "busy-1"),
      202);
  EXPECT_TRUE(waitFor([&] { return !loop_.wakeups("slot-1").empty(); }, 10s))
      << slurp(loop_.dispatcherLog());
  std::this_thread::sleep_for(3s);  // three times the lost-slot time
  stop = true;
  flood.join();
  const std::string log = slurp(loop_.dispatcherLog());
  EXPECT_EQ(log.find("slot-1 lost"), std::string::npos) << log;
  auto slots = realHttpClient().send(
      {.url = loop_.dispatcherUrl() + "/slots", .headers = {testing::TolvexLoop::authorization()}});
  ASSERT_TRUE(slots);
  EXPECT_NE(slots->body.find("\"busy\""), std::string::npos) << slots->body;
  std::printf("[ measure  ] idle connections reopened after being closed for others: %d\n",
              reopened.load());
}

}  // namespace
}  // namespace tolvex
