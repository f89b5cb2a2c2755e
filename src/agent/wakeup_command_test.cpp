#include "agent/wakeup_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/test_support.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testsupport::SyncStream;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class WakeupTest : public ::testing::Test {
 public:
  WakeupTest() {
    te_.env.err = &err_;
    te_.env.out = &out_;
    opts_.relay.relay = relay_.url();
    opts_.relay.repo = "o/r";
    opts_.relay.all = true;
    opts_.relay.url = "http://192.0.2.9:1234/wakeup";
    opts_.slot = "s";
    opts_.slotGiven = true;
    opts_.port = 0;
    opts_.portGiven = true;
    opts_.logFile = dir_.path() + "/wakeup.log";
    opts_.logFileGiven = true;
    opts_.takeOverStdout = false;
    opts_.sessionLogPath = dir_.path() + "/claude.log";
    te_.setVar("TOLVEX_CREDENTIALS_PATH", dir_.path() + "/credentials.json");
  }

  // Runs the listener on a thread until stop(); returns its port.
  int start() {
    std::promise<int> ready;
    auto fut = ready.get_future();
    opts_.stop = stop_.get_token();
    opts_.onReady = [&ready](int port) { ready.set_value(port); };
    thread_ = std::thread([this] { result_ = runWakeup(opts_, te_.env); });
    if (fut.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "listener not ready: " << err_.text();
      return 0;
    }
    port_ = fut.get();
    return port_;
  }
  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { stop(); }

  HttpResponse request(const std::string& method, const std::string& path,
                       const std::string& body = "", HeaderList headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.headers = std::move(headers);
    r.body = body;
    r.timeout = 10s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }

  testing::TestEnv te_;
  testing::TempDir dir_;
  SyncStream out_, err_;
  FakeServer relay_;
  WakeupOptions opts_;
  std::stop_source stop_;
  std::thread thread_;
  Status result_;
  int port_ = 0;
};

const std::string kRecord = R"({"repo":"o/r","url":"http://192.0.2.9:1234/wakeup"})";

TEST_F(WakeupTest, ServesRegistersAndDeregistersOnStop) {
  relay_.expect("POST", "/register", {200, "ok"});
  relay_.expect("DELETE", "/register", {204, ""});
  opts_.events = "dispatch , action_run,";
  int port = start();
  ASSERT_GT(port, 0);

  EXPECT_EQ(request("POST", "/wakeup", R"({"event":"dispatch","intent":"x"})").status, 200);
  EXPECT_EQ(request("POST", "/wakeup", R"({"event":"issue_comment"})").status, 200);
  EXPECT_EQ(request("GET", "/healthz").body, "{\"slot\":\"s\",\"status\":\"ok\"}\n");
  EXPECT_EQ(request("GET", "/pending").body,
            "[{\"event\":\"dispatch\",\"intent\":\"x\"},{\"event\":\"issue_comment\"}]\n");
  // Far above any real event; refused whole and not kept.
  EXPECT_EQ(request("POST", "/wakeup", std::string((1 << 20) + 1, 'x')).status, 413);
  stop();
  ASSERT_TRUE(result_) << result_.error().message();

  EXPECT_EQ(readAll(opts_.logFile), "WAKEUP {\"event\":\"dispatch\",\"intent\":\"x\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(), "logging to " + opts_.logFile + "\nregistered: relay=" + relay_.url() +
                             " repo=o/r url=http://192.0.2.9:1234/wakeup\n"
                             "event filter: action_run,dispatch\n"
                             "wakeup listener ready on :" +
                             std::to_string(port) +
                             "\nwarning: no service token is set (--service-token or "
                             "TOLVEX_SERVICE_TOKEN or credential service-token): anyone who "
                             "reaches port " +
                             std::to_string(port) +
                             " may act on this service\nshutting down...\nderegistered\n");
  auto reqs = relay_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, kRecord);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// With a slot token, only its holders reach the listener (a forged
// dispatch is refused and not written), the health probe stays open, and
// the registrations carry the token and name the slot. Given the service
// token instead (an older set-up), the listener derives its slot token,
// accepts both, and warns that its session could act as the dispatcher.
void expectGuardedByItsCredential(WakeupTest& t, bool older) {
  const std::string service = "0123456789abcdef-token";
  const std::string slotToken = deriveSlotToken(service, t.opts_.slot);
  t.relay_.expect("POST", "/register", {200, ""});
  t.relay_.expect("DELETE", "/register", {204, ""});
  t.te_.setVar(older ? "TOLVEX_SERVICE_TOKEN" : "TOLVEX_SLOT_TOKEN", older ? service : slotToken);
  ASSERT_GT(t.start(), 0);
  const std::string event = R"({"event":"dispatch","intent":"x"})";
  struct Case {
    const char* method;
    const char* path;
    HeaderList headers;
    int want;
  };
  const Case cases[] = {
      {"POST", "/wakeup", {}, 401},
      {"POST", "/wakeup", {{"Authorization", "Bearer wrong-token-wrong-token"}}, 401},
      {"POST", "/wakeup", {{"Authorization", "Basic " + slotToken}}, 401},
      {"POST", "/wakeup", {{"Authorization", "Bearer " + deriveSlotToken(service, "other")}}, 401},
      {"GET", "/pending", {}, 401},
      {"GET", "/metrics", {}, 401},
      {"GET", "/nowhere", {}, 401},
      {"GET", "/healthz", {}, 200},
      {"GET", "/pending", {{"Authorization", "Bearer " + service}}, older ? 200 : 401},
      {"POST", "/wakeup", {{"Authorization", "Bearer " + slotToken}}, 200},
      {"GET", "/pending", {{"authorization", "bearer " + slotToken}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto resp = t.request(c.method, c.path, event, c.headers);
    EXPECT_EQ(resp.status, c.want);
    if (c.want == 401) {
      EXPECT_EQ(resp.header("WWW-Authenticate"), "Bearer realm=\"tolvex\"");
    }
  }
  t.stop();
  ASSERT_TRUE(t.result_) << t.result_.error().message();
  EXPECT_EQ(readAll(t.opts_.logFile), "WAKEUP " + event + "\n");
  const std::string err = t.err_.text();
  EXPECT_EQ(err.find("no service token"), std::string::npos);
  EXPECT_EQ(err.find("holds the service token") != std::string::npos, older) << err;
  auto reqs = t.relay_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + slotToken);
    EXPECT_NE(r.body.find("\"slot\":\"" + t.opts_.slot + "\""), std::string::npos) << r.body;
  }
}

TEST_F(WakeupTest, ItsSlotTokenGuardsEverythingButHealth) {
  expectGuardedByItsCredential(*this, false);
}

TEST_F(WakeupTest, GivenTheServiceTokenItDerivesItsOwnAndWarns) {
  expectGuardedByItsCredential(*this, true);
}

// --check lists every problem at once, masks the token, registers nothing
// and binds no port.
TEST_F(WakeupTest, CheckReportsEveryProblemAndStartsNothing) {
  const std::string linked = dir_.path() + "/linked.log";
  ASSERT_EQ(::symlink("/etc/passwd", linked.c_str()), 0);
  struct Case {
    const char* name;
    std::function<void(WakeupOptions&)> change;
    std::vector<std::string> problems;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](WakeupOptions&) {}, {}},
      {"everything wrong",
       [&](WakeupOptions& o) {
         o.relay.all = false;
         o.port = 70000;
         o.relay.relay = "relay:19990";
         o.relay.url = "http://bad host/wakeup";
         o.serviceToken = "short";
         o.logFile = linked;
       },
       {"one of --issue, --branch, or --all is required", "--port must be between 0 and 65535",
        "--relay: \"relay:19990\"", "--url: \"http://bad host/wakeup\"",
        "the service token (--service-token) has 5 bytes", "linked.log\" is a symbolic link"}},
      {"join without a dispatcher",
       [](WakeupOptions& o) { o.join = true; },
       {"--join needs --dispatcher-url"}},
      {"join from a URL that is no wakeup URL",
       [](WakeupOptions& o) {
         o.join = true;
         o.dispatcherUrl = "http://127.0.0.1:18081";
         o.dispatcherUrlGiven = true;
         o.relay.url = "http://192.0.2.9:1234/hook";
       },
       {"the listener's --url must end in /wakeup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestEnv te;
    WakeupOptions o = opts_;
    o.check = true;
    o.port = testing::freePort();
    o.serviceToken = "0123456789abcdef-token";
    o.logFile = dir_.path() + "/check.log";
    c.change(o);
    auto st = runWakeup(o, te.env);
    const std::string out = te.stdout_(), err = te.stderr_();
    EXPECT_EQ(st.has_value(), c.problems.empty()) << err;
    for (const auto& p : c.problems) EXPECT_NE(err.find(p), std::string::npos) << p << "\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.problems.size()) << err;
    EXPECT_EQ(out.find("0123456789abcdef-token"), std::string::npos) << out;
    if (c.problems.empty()) {
      EXPECT_NE(out.find("(set from --service-token, 22 bytes)"), std::string::npos) << out;
      EXPECT_NE(out.find("wakeup listener: the configuration is valid"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(o.logFile));
      EXPECT_FALSE(realHttpClient().send(
          {.url = "http://127.0.0.1:" + std::to_string(o.port) + "/healthz", .timeout = 2s}));
    }
  }
  EXPECT_TRUE(relay_.requests().empty());
}

// With --join the listener joins the dispatcher as its slot, with its base
// URL and its slot token, and at stop leaves it before it deregisters.
TEST_F(WakeupTest, JoinsTheDispatcherAndLeavesBeforeDeregistering) {
  FakeServer dispatcher;
  dispatcher.on("POST", "/slots/join", [](const testing::RecordedRequest&) {
    return Reply{200, "{}"};
  });
  dispatcher.expect("POST", "/slots/leave", {200, "{}"});
  relay_.expect("POST", "/register", {200, ""});
  relay_.expect("DELETE", "/register", {204, ""});
  const std::string token = deriveSlotToken("0123456789abcdef-token", "s");
  te_.setVar("TOLVEX_SLOT_TOKEN", token);
  opts_.join = true;
  opts_.dispatcherUrl = dispatcher.url() + "/";
  opts_.dispatcherUrlGiven = true;
  ASSERT_GT(start(), 0);
  ASSERT_TRUE(dispatcher.waitForRequests(1, 10s));
  stop();
  ASSERT_TRUE(result_) << result_.error().message();
  auto reqs = dispatcher.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.front().body, R"({"slot":"s","url":"http://192.0.2.9:1234"})");
  EXPECT_EQ(reqs.back().path, "/slots/leave");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  const std::string err = err_.text();
  auto left = err.find("left the dispatcher at " + dispatcher.url() + "\n");
  ASSERT_NE(left, std::string::npos) << err;
  EXPECT_LT(left, err.find("deregistered\n")) << err;
}

TEST_F(WakeupTest, AShortServiceTokenIsRefusedAtStart) {
  te_.setVar("TOLVEX_SERVICE_TOKEN", "short");
  auto st = runWakeup(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("has 5 bytes; at least 16"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(relay_.requests().empty());
}

// A restart reads back what the log file holds: a repeat of an event
// written before it is not written again, and a line a kill cut short is
// ended so that the next one starts whole.
TEST_F(WakeupTest, RepeatsAreDroppedAcrossARestart) {
  relay_.on("POST", "/register", [](const testing::RecordedRequest&) { return Reply{200, ""}; });
  relay_.on("DELETE", "/register", [](const testing::RecordedRequest&) { return Reply{200, ""}; });
  const std::string dispatch = R"({"event":"dispatch","dispatch_id":"d-1","comment_id":7})";
  const std::string comment = R"({"event":"issue_comment","comment_id":7})";
  const std::string torn = R"({"event":"dispatch","dispatch_id":"d-2"})";
  const std::string next = R"({"event":"dispatch","dispatch_id":"d-3","comment_id":7})";
  start();
  for (const auto& body : {dispatch, comment}) request("POST", "/wakeup", body);
  stop();
  ASSERT_TRUE(result_) << result_.error().message();
  {
    std::ofstream f(opts_.logFile, std::ios::app);
    f << "WAKEUP " << torn.substr(0, 20);
  }

  stop_ = std::stop_source();
  start();
  for (const auto& body : {dispatch, comment, torn, next})
    EXPECT_EQ(request("POST", "/wakeup", body).status, 200) << body;
  EXPECT_EQ(request("GET", "/pending").body, "[" + torn + "," + next + "]\n");
  stop();
  EXPECT_EQ(readAll(opts_.logFile), "WAKEUP " + dispatch + "\nWAKEUP " + comment + "\nWAKEUP " +
                                        torn.substr(0, 20) + "\nWAKEUP " + torn + "\nWAKEUP " +
                                        next + "\n");
  EXPECT_NE(err_.text().find("read back 2 event IDs from " + opts_.logFile + "\n"),
            std::string::npos)
      << err_.text();
  EXPECT_NE(err_.text().find("duplicate dispatch \"d-1\" ignored\n"), std::string::npos);
  EXPECT_NE(err_.text().find("duplicate issue_comment 7 ignored\n"), std::string::npos);
}

// A relay that refuses the registration does not stop the listener: it
// serves, says so once, counts the failures, and has nothing to deregister.
TEST_F(WakeupTest, RegistrationRecordFollowsTheSelectionAndARefusalStopsNothing) {
  struct Case {
    std::int64_t issue;
    std::string branch;
    std::string body;
  };
  const Case cases[] = {
      {0, "", kRecord},
      {0, "feat/x", R"({"repo":"o/r","branch":"feat/x","url":"http://192.0.2.9:1234/wakeup"})"},
      {144, "", R"({"repo":"o/r","issue":144,"url":"http://192.0.2.9:1234/wakeup"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeServer relay;
    relay.on("POST", "/register", [](const testing::RecordedRequest&) {
      return Reply{500, "no\n"};
    });
    opts_.relay.relay = relay.url();
    opts_.relay.issue = c.issue;
    opts_.relay.branch = c.branch;
    stop_ = std::stop_source();
    ASSERT_GT(start(), 0);
    EXPECT_EQ(request("GET", "/healthz").status, 200);
    const std::string metrics = request("GET", "/metrics").body;
    EXPECT_NE(metrics.find("\ntolvex_listener_relay_registered 0\n"), std::string::npos);
    EXPECT_EQ(metrics.find("\ntolvex_listener_relay_registration_failures_total 0\n"),
              std::string::npos)
        << metrics;
    stop();
    ASSERT_TRUE(result_) << result_.error().message();
    EXPECT_EQ(relay.requests().at(0).body, c.body);
    EXPECT_NE(err_.text().find("warning: registering with relay failed: relay returned HTTP 500: "
                               "no; serving meanwhile and trying again with a growing wait\n"),
              std::string::npos)
        << err_.text();
  }
}

TEST_F(WakeupTest, WithoutSelectionNothingStarts) {
  opts_.relay.all = false;
  auto st = runWakeup(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "one of --issue, --branch, or --all is required");
  EXPECT_EQ(err_.text(), "");
  EXPECT_FALSE(files::exists(opts_.logFile));
}

TEST_F(WakeupTest, SecondInstanceOnTheSamePortExitsQuietly) {
  // Any server answering 200 on /healthz counts as a running listener.
  FakeServer other;
  other.expect("GET", "/healthz", {200, ""});
  opts_.port = other.port();
  ASSERT_TRUE(runWakeup(opts_, te_.env));
  EXPECT_EQ(err_.text(), "logging to " + opts_.logFile + "\nwakeup listener already running on :" +
                             std::to_string(other.port()) + " — exiting (idempotent)\n");
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(WakeupTest, PortTakenIsAnErrorAndNothingIsRegistered) {
  FakeServer other;
  other.expect("GET", "/healthz", {503, "starting"});
  opts_.port = other.port();
  auto st = runWakeup(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(relay_.requests().empty());  // bound before registering
  EXPECT_EQ(err_.text().find("ready"), std::string::npos);
}

TEST_F(WakeupTest, LogFileIsNotOpenedThroughASymlink) {
  std::string target = dir_.write("victim", "precious\n");
  std::string link = dir_.path() + "/link.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  opts_.logFile = link;
  auto st = runWakeup(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("opening log file " + link + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(readAll(target), "precious\n");
}

TEST_F(WakeupTest, WithoutLogFileLinesGoToStandardOutput) {
  relay_.expect("POST", "/register", {200, ""});
  relay_.expect("DELETE", "/register", {500, "gone\n"});
  opts_.logFile = "";  // given as empty
  opts_.workflows = " ,";
  start();
  request("POST", "/wakeup", "not json");
  // Nothing to read back at a restart, but repeats are still known meanwhile.
  const std::string dispatch = R"({"event":"dispatch","dispatch_id":"d-1"})";
  request("POST", "/wakeup", dispatch);
  request("POST", "/wakeup", dispatch);
  stop();
  ASSERT_TRUE(result_);
  EXPECT_EQ(out_.text(), "WAKEUP not json\nWAKEUP " + dispatch + "\n");
  EXPECT_EQ(err_.text().find("logging to"), std::string::npos);
  EXPECT_NE(err_.text().find("\nworkflow filter: \n"), std::string::npos);
  EXPECT_NE(err_.text().find("\nwarning: deregister failed: relay returned HTTP 500: gone\n\n"),
            std::string::npos);
}

TEST_F(WakeupTest, RegistrationIsRefreshedPeriodically) {
  std::atomic<int> calls{0};
  relay_.on("POST", "/register", [&](const testing::RecordedRequest&) {
    int n = ++calls;
    return n == 2 ? Reply{502, "bad gateway"} : Reply{200, ""};
  });
  relay_.expect("DELETE", "/register", {200, ""});
  opts_.refreshInterval = 50ms;
  start();
  ASSERT_TRUE(
      err_.waitFor("warning: relay re-register failed: relay returned HTTP 502: bad gateway\n"));
  ASSERT_TRUE(err_.waitFor("relay registration refreshed\n"));
  stop();
  EXPECT_TRUE(result_);
}

TEST_F(WakeupTest, SlotDetectionFillsWhatWasNotGiven) {
  struct Case {
    const char* name;
    bool slotGiven, portGiven, logGiven;
    std::string slot;
    int port;
    std::string logLine;  // "" = none
    std::string urlPort;
  };
  const Case cases[] = {
      {"nothing given", false, false, false, "", 19999,
       "logging to /tmp/wakeup-tolvex-slot-4711.log\n", ":24709/"},
      {"slot alone keeps the detected port", true, false, false, "mine-4711", 19999,
       "logging to /tmp/wakeup-mine-4711.log\n", ":24709/"},
      {"both given: no detection", true, true, false, "both-4711", 24001,
       "logging to /tmp/wakeup-both-4711.log\n", ":24001/"},
      {"log file given as empty", false, false, true, "", 19999, "", ":24709/"},
  };
  std::string cwd = dir_.mkdir("tolvex-slot-4711/sub");
  te_.env.cwd = cwd;
  te_.env.hostname = "workstation";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer relay;
    relay.expect("POST", "/register", {200, ""});
    relay.expect("DELETE", "/register", {200, ""});
    WakeupOptions o = opts_;
    std::stop_source stopAtReady;
    o.stop = stopAtReady.get_token();
    o.onReady = [&stopAtReady](int) { stopAtReady.request_stop(); };
    o.relay.relay = relay.url();
    o.relay.url = "";
    o.slot = c.slot;
    o.slotGiven = c.slotGiven;
    o.port = c.port;
    o.portGiven = c.portGiven;
    o.logFile = "";
    o.logFileGiven = c.logGiven;
    SyncStream err;
    te_.env.err = &err;
    auto st = runWakeup(o, te_.env);
    ASSERT_TRUE(st) << st.error().message();
    if (!c.logLine.empty()) {
      EXPECT_EQ(err.text().rfind(c.logLine, 0), 0u) << err.text();
      std::string path = c.logLine.substr(11, c.logLine.size() - 12);
      ::unlink(path.c_str());
    } else {
      EXPECT_EQ(err.text().find("logging to"), std::string::npos) << err.text();
    }
    nlohmann::json record = nlohmann::json::parse(relay.requests().at(0).body);
    std::string url = record["url"];
    EXPECT_NE(url.find(c.urlPort), std::string::npos) << url;
    EXPECT_TRUE(url.starts_with("http://") && url.ends_with("/wakeup")) << url;
    EXPECT_EQ(record.size(), 2u);  // repo and url only: the wildcard
  }
  te_.env.err = &err_;
}

TEST_F(WakeupTest, ChatSyncStartsOnlyWithAMatrixTokenForTheSlot) {
  FakeServer hs;
  hs.on("GET", "/_matrix/client/v3/sync", [](const testing::RecordedRequest&) {
    return Reply{200, R"({"next_batch":"b"})", {}, 20ms};
  });
  dir_.write(
      "credentials.json",
      R"({"s":{"matrix_token":"tok","matrix_mxid":"@claude-s:x"},"other":{"matrix_token":"t2"}})");
  relay_.on("POST", "/register", [](const testing::RecordedRequest&) { return Reply{200, ""}; });
  relay_.on("DELETE", "/register", [](const testing::RecordedRequest&) { return Reply{200, ""}; });
  opts_.matrixHomeserver = hs.url() + "/";
  start();
  ASSERT_TRUE(err_.waitFor("matrix sync: initial sync complete, entering loop\n"));
  EXPECT_NE(err_.text().find("matrix sync started as @claude-s:x\n"), std::string::npos);
  stop();
  EXPECT_EQ(hs.requests().at(0).header("Authorization"), "Bearer tok");

  // Another slot without an entry: no sync, nothing said.
  SyncStream err;
  te_.env.err = &err;
  opts_.slot = "nobody";
  stop_ = std::stop_source();
  std::size_t before = hs.requests().size();
  start();
  stop();
  EXPECT_EQ(err.text().find("matrix"), std::string::npos);
  EXPECT_EQ(hs.requests().size(), before);
}

}  // namespace
}  // namespace tolvex::agent
