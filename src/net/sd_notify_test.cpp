// Readiness notifications: the datagrams a supervisor receives, the address
// forms and their errors, and when ServiceRuntime sends them.

#include "net/sd_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fakes/notify_socket.hpp"
#include "fakes/test_env.hpp"
#include "net/http_server.hpp"
#include "net/service.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

TEST(SdNotifyTest, EachStateIsOneDatagramFromThisProcess) {
  testing::TempDir dir;
  // The same exchange over both address forms: a socket file and an abstract name.
  for (const std::string& address : {dir.path() + "/notify", testing::uniqueAbstractName()}) {
    SCOPED_TRACE(address);
    NotifySocket supervisor(address);
    for (const char* state : {"READY=1", "STOPPING=1"}) {
      ASSERT_TRUE(sdNotify(address, state));
      auto got = supervisor.next(5s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text, state);
      EXPECT_EQ(got->pid, ::getpid());
    }
    // A zero wait is enough to show that nothing beyond the two datagrams was queued.
    EXPECT_FALSE(supervisor.next(0ms));
  }
}

TEST(SdNotifyTest, NoSocketMeansNothingToSend) { EXPECT_TRUE(sdNotify("", "READY=1")); }

// The first two cases get as far as the kernel, which supplies the reason; the other four are
// refused by sdNotify's own checks before it opens a socket.
TEST(SdNotifyTest, AddressErrors) {
  testing::TempDir dir;
  // The file exists but no socket is bound to it, hence "Connection refused" rather than a missing
  // file.
  std::string file = dir.write("plain", "");
  // Each is one byte too long: the path has 108 bytes where 107 fit beside the NUL, the name 109
  // with its '@' where 108 fit.
  std::string longPath = "/" + std::string(107, 'p');
  std::string longName = "@" + std::string(108, 'n');
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {dir.path() + "/nobody",
       "notify socket \"" + dir.path() + "/nobody\": No such file or directory"},
      {file, "notify socket \"" + file + "\": Connection refused"},
      {"run/notify",
       "notify socket \"run/notify\": neither an absolute path nor an abstract name (@...)"},
      {"vsock:2:999",
       "notify socket \"vsock:2:999\": neither an absolute path nor an abstract name (@...)"},
      {longPath, "notify socket \"" + longPath + "\": longer than a socket address holds"},
      {longName, "notify socket \"" + longName + "\": longer than a socket address holds"},
  };
  for (const auto& c : cases) {
    auto st = sdNotify(c.address, "READY=1");
    ASSERT_FALSE(st) << c.address;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(SdNotifyTest, TheLongestAddressesFit) {
  testing::TempDir dir;
  // sun_path holds 108 bytes: a path keeps one for its NUL, a name needs none.
  std::string path = dir.path() + "/";
  // Pads the whole path, directory included, to exactly 107 bytes.
  path += std::string(107 - path.size(), 'p');
  std::string name = testing::uniqueAbstractName();
  // The '@' counts towards the 108, because sdNotify turns it into the leading NUL of the abstract
  // name.
  name += std::string(108 - name.size(), 'n');
  for (const std::string& address : {path, name}) {
    NotifySocket supervisor(address);
    ASSERT_TRUE(sdNotify(address, "READY=1")) << address;
    auto got = supervisor.next(5s);
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(got->text, "READY=1");
  }
}

TEST(ServiceNotifyTest, ReadyWhenServingAndStoppingBeforeTheStopSteps) {
  NotifySocket supervisor(testing::uniqueAbstractName());
  ServiceRuntime runtime;
  runtime.notifyTo(supervisor.address());
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::optional<testing::Notification> seenByStep;
  // Runs as a stop step. With no time to wait, it finds STOPPING=1 only if that was sent before
  // the steps began; READY=1 is already gone from the queue, taken by the watcher before it asked
  // for the stop.
  runtime.atStop([&] { seenByStep = supervisor.next(0ms); });

  std::optional<testing::Notification> ready;
  // serve() holds this thread until a stop is requested, so another one has to receive READY=1 and
  // request it. The request is made even when nothing arrives within 10 s, which lets the test
  // fail instead of hanging.
  std::thread watcher([&] {
    ready = supervisor.next(10s);
    runtime.requestStop();
  });
  runtime.serve(server);
  // ready is written by the watcher, so it may be read only after the join.
  watcher.join();

  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text, "READY=1");
  ASSERT_TRUE(seenByStep);
  EXPECT_EQ(seenByStep->text, "STOPPING=1");
  EXPECT_FALSE(supervisor.next(0ms));
}

TEST(ServiceNotifyTest, AnUnreachableSupervisorIsReportedAndTheServiceGoesOn) {
  testing::TempDir dir;
  std::string address = dir.path() + "/nobody";
  std::vector<std::string> reports;
  bool stepRan = false;
  ServiceRuntime runtime;
  // The callback collects the report lines; both failed notifications must show up there, in
  // order.
  runtime.notifyTo(address, [&](const std::string& line) { reports.push_back(line); });
  runtime.atStop([&] { stepRan = true; });
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  // Requested ahead of serve(), so no second thread is needed; both states are still expected to
  // be announced.
  runtime.requestStop();
  runtime.serve(server);

  EXPECT_TRUE(stepRan);
  std::string cause = "notify socket \"" + address + "\": No such file or directory";
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "warning: telling the supervisor READY=1: " + cause,
                         "warning: telling the supervisor STOPPING=1: " + cause,
                     }));
}

}  // namespace
}  // namespace tolvex
