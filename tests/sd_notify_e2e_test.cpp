// A supervisor's view of the real services: with NOTIFY_SOCKET set, each
// long-running service says READY=1 only once it serves, and STOPPING=1 when
// SIGTERM arrives. Those that register with the relay try once before
// READY=1, so a relay that is up knows them by then; one that is down does
// not hold READY=1 back, as the service serves and keeps trying.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/notify_socket.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::freePort;
using testing::NotifySocket;
using testing::slurp;

class SdNotifyE2E : public ::testing::Test {
 protected:
  // A service started with its own notify socket (a path for one, an
  // abstract name for the others, so both forms are crossed end to end).
  struct Service {
    std::string log;
    std::unique_ptr<NotifySocket> supervisor;
    std::unique_ptr<ChildProcess> process;
  };

  Service start(const std::string& name, std::vector<std::string> args, std::string address) {
    Service s{.log = dir_.path() + "/" + name + ".log",
              .supervisor = std::make_unique<NotifySocket>(std::move(address))};
    std::vector<std::string> env = {"HOME=" + dir_.path(),
                                    "TOLVEX_CREDENTIALS_PATH=" + dir_.path() + "/none.json",
                                    "FORGEJO_TOKEN=",
                                    "MATRIX_SYNC_TOKEN=",
                                    "MATRIX_BOT_TOKEN=",
                                    "TOLVEX_RELAY_SECRET=sd-notify-e2e-secret",
                                    "NOTIFY_SOCKET=" + s.supervisor->address()};
    args.insert(args.begin(), testing::tolvexBinary());
    s.process = std::make_unique<ChildProcess>(args, s.log, s.log, env);
    return s;
  }

  // The next message must be want, sent by the service's own process.
  static void expectNext(Service& s, const std::string& want) {
    auto got = s.supervisor->next(30s);
    ASSERT_TRUE(got) << "no " << want << "\n" << slurp(s.log);
    EXPECT_EQ(got->text, want) << slurp(s.log);
    EXPECT_EQ(got->pid, s.process->pid());
  }

  static void expectStops(Service& s) {
    s.process->signal(SIGTERM);
    expectNext(s, "STOPPING=1");
    EXPECT_EQ(s.process->wait(), 0) << slurp(s.log);
    EXPECT_FALSE(s.supervisor->next(0ms)) << "a message after STOPPING=1";
  }

  Service startListener(int port) {
    return start(
        "wakeup",
        {"agent", "wakeup", "--all", "--relay", relayUrl(), "--repo", "o/r", "--url",
         "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--port", std::to_string(port),
         "--slot", "slot-1", "--log-file", dir_.path() + "/wakeup-slot-1.log"},
        testing::uniqueAbstractName());
  }

  std::string relayUrl() const { return "http://127.0.0.1:" + std::to_string(relayPort_); }
  int registrations() {
    auto r = realHttpClient().send({.url = relayUrl() + "/registrations", .timeout = 5s});
    if (!r || r->status != 200) return -1;
    return static_cast<int>(nlohmann::json::parse(r->body).size());
  }

  testing::TempDir dir_;
  testing::FakeServer forge_;
  int relayPort_ = freePort();
};

TEST_F(SdNotifyE2E, ServicesAreReadyOnlyOnceServingAndRegisteredAndSayWhenTheyStop) {
  Service relay = start("relay",
                        {"relay", "run", "--bind", "127.0.0.1", "--port",
                         std::to_string(relayPort_), "--state", dir_.path() + "/relay.db"},
                        dir_.path() + "/relay.notify");
  expectNext(relay, "READY=1");
  // Ready means serving: the first request after READY=1 is answered.
  auto health = realHttpClient().send({.url = relayUrl() + "/healthz", .timeout = 5s});
  ASSERT_TRUE(health && health->status == 200) << slurp(relay.log);

  int slotPort = freePort();
  Service slot = startListener(slotPort);
  expectNext(slot, "READY=1");
  EXPECT_EQ(registrations(), 1);

  int dispatcherPort = freePort();
  Service dispatcher = start(
      "dispatcher", {"dispatcher",      "run",
                     "--repo",          "o/r",
                     "--relay",         relayUrl(),
                     "--port",          std::to_string(dispatcherPort),
                     "--url",           "http://127.0.0.1:" + std::to_string(dispatcherPort),
                     "--forgejo-url",   forge_.url(),
                     "--forgejo-token", "t",
                     "--state-file",    dir_.path() + "/state.json",
                     "--resync",        "0",
                     "--slot",          "slot-1=http://127.0.0.1:" + std::to_string(slotPort)},
      testing::uniqueAbstractName());
  expectNext(dispatcher, "READY=1");
  EXPECT_EQ(registrations(), 2);

  expectStops(dispatcher);
  expectStops(slot);
  expectStops(relay);
}

// With no relay to register with, ready still means serving.
TEST_F(SdNotifyE2E, AListenerWhoseRelayIsDownIsReadyOnceServing) {
  int slotPort = freePort();
  Service slot = startListener(slotPort);
  expectNext(slot, "READY=1");
  auto health = realHttpClient().send(
      {.url = "http://127.0.0.1:" + std::to_string(slotPort) + "/healthz", .timeout = 5s});
  ASSERT_TRUE(health && health->status == 200) << slurp(slot.log);
  EXPECT_NE(slurp(slot.log).find("warning: registering with relay failed: "), std::string::npos)
      << slurp(slot.log);
  expectStops(slot);
}

}  // namespace
}  // namespace tolvex
