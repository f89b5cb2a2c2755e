// dispatcher run: flags, start-up, relay registration, the chat sync loop
// and shutdown, run in-process against loopback fakes.

#include "dispatcher/service.hpp"

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/url_escape.hpp"
#include "dispatcher/test_support.hpp"
#include "fakes/child_process.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// Runs the three flag parsers in the order slots, tokens, rooms. The table holds inputs that must
// fail; the second half is one input that must pass and shows how repeated names are handled.
TEST(SlotFlags, ParseAndApply) {
  struct Case {
    std::vector<std::string> slots, tokens, rooms;
    // The whole message, compared for equality, so a change of wording in the parsers has to be
    // made here too.
    std::string error;
  };
  // Masking depends on the "=": "b=t" shows the name and hides the value, while "tok" has no "=",
  // could be all secret, and is hidden whole. "a=" has nothing to hide and is quoted as it stands.
  // A slot value without "=" still loses the user info of its URL.
  const Case cases[] = {
      {{"a"}, {}, {}, "invalid --slot \"a\": expected name=URL"},
      {{"=http://x"}, {}, {}, "invalid --slot \"=http://x\": expected name=URL"},
      {{"a="}, {}, {}, "invalid --slot \"a=\": expected name=URL"},
      {{"http://u:pw@h"}, {}, {}, "invalid --slot \"http://***@h\": expected name=URL"},
      // A token never shows in an error.
      {{"a=u"}, {"b=t"}, {}, "--slot-token \"b=***\": no --slot named \"b\""},
      {{"a=u"}, {"tok"}, {}, "invalid --slot-token \"***\": expected name=token"},
      {{"a=u"}, {"a="}, {}, "invalid --slot-token \"a=\": expected name=token"},
      {{"a=u"}, {}, {"b=!r"}, "--slot-matrix-room \"b=!r\": no --slot named \"b\""},
      {{"a=u"}, {}, {"a"}, "invalid --slot-matrix-room \"a\": expected name=roomID"},
  };
  for (const auto& c : cases) {
    auto slots = parseSlotFlags(c.slots);
    // A parse error is carried over into st, because *slots may be read only when the parse
    // succeeded.
    Status st = slots ? applySlotTokens(*slots, c.tokens) : Status(std::unexpected(slots.error()));
    // Rooms are applied only after both earlier stages passed, so st holds the error of the first
    // stage that failed.
    if (st && slots) st = applySlotMatrixRooms(*slots, c.rooms);
    // Has to end the test here: reading error() of a successful result is undefined.
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }

  // The first value is cut at its first "=" only: name "a", and the rest, further "=" and comma
  // included, is the URL. The second "a" does not replace the first, which gives three entries
  // rather than two.
  auto slots = parseSlotFlags({"a=http://h:1=x,b=http://h:2", "a=http://later", "c=u"});
  ASSERT_TRUE(slots);
  // Guards the indexing below.
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0].url, "http://h:1=x,b=http://h:2");  // no splitting at commas
  // Both "a=" tokens go to the last slot named "a", entry 1. There t2 overwrites t1, and entry 0
  // keeps an empty token.
  ASSERT_TRUE(applySlotTokens(*slots, {"a=t1", "a=t2", "c=tc"}));
  ASSERT_TRUE(applySlotMatrixRooms(*slots, {"c=!room"}));
  EXPECT_EQ((*slots)[0].token, "");  // the later "a" receives it
  EXPECT_EQ((*slots)[1].token, "t2");
  // Compares the whole entry: name, URL, token and room.
  EXPECT_EQ((*slots)[2], (SlotConfig{"c", "u", "tc", "!room"}));
}

// Runs the real service in-process against three loopback fakes: relay, forge and homeserver. A
// test first adjusts opts_ and the fakes' answers, then calls run(), talks to the service through
// post() and call(), and calls stop() before it checks the shutdown. opts_ is shared with the
// service thread, so it has to be complete before run().
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // Points into the temporary directory, so the credentials of the machine running the tests are
    // not picked up. The file does not exist unless a test writes it.
    te_.setVar("TOLVEX_CREDENTIALS_PATH", dir_.path() + "/credentials.json");
    opts_.repo = "o/r";
    opts_.relay = relay_.url();
    opts_.port = 0;
    opts_.forgejoUrl = forge_.url();
    // CheckReportsEveryProblemAndStartsNothing expects this value's length, 13 bytes, in the
    // report.
    opts_.forgejoToken = "service-token";
    // The trailing slashes are deliberate: the homeserver's routes begin with a single "/", so the
    // chat tests pass only if the service joins URL and path without doubling it.
    opts_.matrixHomeserver = homeserver_.url() + "//";
    opts_.stateFile = dir_.path() + "/state.json";
    // Spares most tests a permission answer from the forge; a test of the permission check turns
    // it off again.
    opts_.allowAnyCommenter = true;
    // A fixed address keeps the announced URL the same on hosts with other network interfaces, or
    // none.
    opts_.lanIP = [] { return Result<std::string>("127.0.0.1"); };
    // The resync reads the forge on a timer of its own: not what these test.
    opts_.resync = {};
  }

  // Runs the service on a thread until stop() (or until it fails).
  void run() {
    // A stop source cannot be reset once it was asked to stop, so a test can run the service once.
    opts_.stop = stop_.get_token();
    std::promise<int> ready;
    auto readyFuture = ready.get_future();
    // The promise lives in this function and can be set once; a second set_value would throw. It
    // relies on onReady being called a single time, before the wait below ends.
    opts_.onReady = [&ready](int port) { ready.set_value(port); };
    // result_ is written on the service thread. Only the join in stop() makes it fit to read.
    thread_ = std::thread([this] { result_ = runDispatcher(opts_, te_.env); });
    // A service that fails during start-up does not call onReady, so the wait runs out and its log
    // explains why.
    ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready) << te_.stderr_();
    port_ = readyFuture.get();
  }
  // May be called repeatedly: after the first join the thread is no longer joinable, and the same
  // result is returned again.
  Status stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Joins even when an ASSERT ended the test early, since destroying a joinable std::thread
  // terminates the process. It runs before the members are destroyed, so the fakes are still there
  // to answer the deregistration.
  ~ServiceTest() override { stop(); }

  HttpResponse post(const std::string& path, const std::string& body, HeaderList headers = {}) {
    return call("POST", path, body, std::move(headers));
  }
  // Sends one request to the running service. An HTTP error status is an ordinary response here;
  // only a failed exchange fails the test, and then an empty response is returned so that the
  // caller can go on.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                    HeaderList headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.headers = std::move(headers);
    // Login and logout answer 303, which the tests want to see for themselves.
    r.followRedirects = false;
    r.body = body;
    r.timeout = 20s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }

  tolvex::testing::TestEnv te_;
  tolvex::testing::TempDir dir_;
  FakeServer relay_, forge_, homeserver_;
  RunOptions opts_;
  std::stop_source stop_;
  std::thread thread_;
  Status result_;
  // The port really bound, known once run() has returned; not the 0 in opts_.port.
  int port_ = 0;
};

// Calls runDispatcher on the test's own thread, as each case must return by itself: nothing here
// would ask it to stop. The messages are compared whole.
TEST_F(ServiceTest, StartUpFailuresBeforeContactingAnything) {
  struct Case {
    const char* name;
    std::function<void(RunOptions&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no slot", [](RunOptions&) {}, "at least one --slot is required"},
      {"bad slot",
       [](RunOptions& o) {
         // The first slot is good, so this shows that one bad value fails the whole list.
         o.slots = {"a=http://127.0.0.1:1", "b"};
       },
       "invalid --slot \"b\": expected name=URL"},
      {"no token",
       [](RunOptions& o) {
         o.slots = {"a=http://127.0.0.1:1"};
         o.forgejoToken.clear();
         o.forgejoUrl = "http://127.0.0.1:3000";
       },
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token "
       "or FORGEJO_TOKEN or credential forgejo-token, or configure tea)"},
      {"no LAN address",
       [](RunOptions& o) {
         o.slots = {"a=http://127.0.0.1:1"};
         o.lanIP = [] { return Result<std::string>(fail("no non-loopback IPv4 address found")); };
       },
       "detecting LAN IP (or give --url): no non-loopback IPv4 address found"},
      {"two problems at once",
       [](RunOptions& o) {
         // "u" has the name=URL shape and passes parseSlotFlags; it is the later URL check that
         // refuses it. Both problems come back in one message, separated by a newline.
         o.slots = {"a=u"};
         o.queueMaxEntries = -1;
       },
       "--slot a: \"u\" is not a valid URL: not a URL\n--queue-max-entries must not be negative, "
       "got -1"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's change does not reach the next.
    RunOptions o = opts_;
    c.change(o);
    auto st = runDispatcher(o, te_.env);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
  // The fake keeps its requests across the loop, so this one check covers all the cases above.
  EXPECT_TRUE(relay_.requests().empty());
}

// --check lists every problem at once, masks the secrets, asks nothing of
// relay or forge and binds no port; a state file someone else could have
// written, or that is no state file, is a problem there too.
TEST_F(ServiceTest, CheckReportsEveryProblemAndStartsNothing) {
  // Each file has a single defect: this one is valid JSON but writable by others, the next has a
  // proper mode but is not JSON.
  const std::string planted = dir_.write("planted.json", "{}", 0666);
  const std::string garbage = dir_.write("garbage.json", "not json", 0600);
  struct Case {
    const char* name;
    std::function<void(RunOptions&)> change;
    // Parts of the messages, to be found on stderr. The number of entries matters as well: it must
    // equal the number of lines printed.
    std::vector<std::string> problems;  // empty: valid
    bool inCluster = false;             // the service account's files and the API's address
  };
  // Captures by value, because the parameters are gone by the time the returned function is
  // called.
  const auto scale = [](std::string target, int min, int max) {
    return [=](RunOptions& o) {
      o.scale = target;
      o.minSlots = min;
      o.maxSlots = max;
    };
  };
  const Case cases[] = {
      {"valid", [](RunOptions&) {}, {}},
      {"everything wrong",
       [&](RunOptions& o) {
         // Only "a" gets a line: the list already fails to parse, so the ftp URL of "b" is not
         // reported here. The "slot URL" case below covers that check by itself. Seven problems,
         // seven lines.
         o.slots = {"a", "b=ftp://x"};
         o.forgejoUrl = "http://bad host";
         o.forgejoToken.clear();
         o.serviceToken = "short";
         o.resync = -std::chrono::seconds(1);
         o.url = "not a url";
         o.stateFile = planted;
       },
       {"invalid --slot \"a\": expected name=URL", "--forgejo-url: \"http://bad host\"",
        "no Forgejo token", "the service token (--service-token) has 5 bytes",
        "--resync must not be negative", "--url: \"not a url\"", "planted.json"}},
      {"slot URL", [](RunOptions& o) { o.slots = {"a=ftp://x"}; }, {"--slot a: \"ftp://x\""}},
      {"no slots", [](RunOptions& o) { o.slots.clear(); }, {"at least one --slot is required"}},
      {"no slots, joins accepted",
       [](RunOptions& o) {
         o.slots.clear();
         o.acceptJoins = true;
       },
       {}},
      {"joins never expire",
       [](RunOptions& o) { o.slotExpire = {}; },
       {"--slot-expire must be positive"}},
      {"state file not ours to read",
       [&](RunOptions& o) { o.stateFile = garbage; },
       {"garbage.json"}},
      {"scaling in a pod", scale("statefulset/kube-slot", 0, 4), {}, true},
      {"scaling outside a pod",
       scale("statefulset/kube-slot", 0, 4),
       {"not running in a Kubernetes pod: KUBERNETES_SERVICE_HOST is not set"}},
      {"scaling something else",
       scale("deployment/kube-slot", 0, 4),
       {"--scale: expected statefulset/NAME, got \"deployment/kube-slot\""},
       true},
      {"scaling without a bound",
       scale("statefulset/kube-slot", 0, 0),
       {"--max-slots is required with --scale"},
       true},
      {"scaling bounds upside down",
       scale("statefulset/kube-slot", 3, 2),
       {"--max-slots must be at least 1 and at least --min-slots, got 2"},
       true},
      {"bounds without scaling", scale("", 1, 2), {"--min-slots and --max-slots need --scale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An environment of its own for each case: the line count below needs an empty stderr, and the
    // cluster variables must not carry over.
    tolvex::testing::TestEnv te;
    te.setVar("TOLVEX_CREDENTIALS_PATH", dir_.path() + "/credentials.json");
    // Stands in for a pod: the three service account files plus the API's address. The files stay
    // in dir_ for later cases, but the variables do not, so "scaling outside a pod" still finds
    // itself outside.
    if (c.inCluster) {
      for (const char* f : {"token", "ca.crt", "namespace"})
        dir_.write(std::string("sa/") + f, "x");
      te.setVar("KUBERNETES_SERVICE_HOST", "10.96.0.1");
      te.setVar("KUBERNETES_SERVICE_PORT", "443");
      te.setVar("TOLVEX_KUBE_SERVICEACCOUNT_DIR", dir_.path() + "/sa");
    }
    RunOptions o = opts_;
    o.check = true;
    o.slots = {"a=http://kube-slot-0.kube-slot:19999"};
    // A known number instead of 0, so that the test can knock on it afterwards.
    o.port = tolvex::testing::freePort();
    // The directory does not exist yet, which the valid cases show to be no problem for the check.
    o.stateFile = dir_.path() + "/new/state.json";
    // Comes last so that a case can override any of the defaults above.
    c.change(o);
    auto st = runDispatcher(o, te.env);
    const std::string out = te.stdout_(), err = te.stderr_();
    EXPECT_EQ(st.has_value(), c.problems.empty()) << err;
    for (const auto& p : c.problems) EXPECT_NE(err.find(p), std::string::npos) << p << "\n" << err;
    // One line per problem, so a problem the case does not list fails the test too. For a valid
    // configuration stderr has to stay empty.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.problems.size()) << err;
    EXPECT_NE(out.find("dispatcher configuration:\n"), std::string::npos);
    EXPECT_EQ(out.find(opts_.forgejoToken), std::string::npos) << out;
    if (c.problems.empty()) {
      // The report names where the token came from and its length, in place of the token.
      EXPECT_NE(out.find("(set from --forgejo-token, 13 bytes)"), std::string::npos) << out;
      EXPECT_FALSE(std::filesystem::exists(o.stateFile));
      // Wants the connection itself to fail; an HTTP answer of whatever status would mean that
      // something is listening.
      EXPECT_FALSE(realHttpClient().send(
          {.url = "http://127.0.0.1:" + std::to_string(o.port) + "/healthz", .timeout = 2s}));
    }
  }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(forge_.requests().empty());
}

// Also: a relay that refuses the registration does not stop the
// dispatcher; it serves, says so once and has nothing to deregister.
TEST_F(ServiceTest, ForgeTokenIsResolvedForTheForgeHostWithItsPort) {
  // With the option cleared below, this variable is what supplies the token; without one, start-up
  // would fail as in the "no token" case.
  te_.setVar("FORGEJO_TOKEN", "env-token");
  // A standing handler, because the service tries the registration again and may ask more than
  // once.
  relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{500, "down\n"}; });
  opts_.slots = {"a=http://127.0.0.1:1"};
  opts_.forgejoToken.clear();
  opts_.forgejoUrl = "http://127.0.0.1:3000";
  run();
  EXPECT_EQ(call("GET", "/healthz", "").status, 200);
  const std::string metrics = call("GET", "/metrics", "").body;
  // The leading newline ties the match to the start of a line, so the metric's name inside a
  // comment line does not count.
  EXPECT_NE(metrics.find("\ntolvex_dispatcher_relay_registered 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("\ntolvex_dispatcher_relay_registration_failures_total "),
            std::string::npos)
      << metrics;
  // Retries may have raised the counter by now, so no exact value is expected: the check above
  // shows that it is there, this one that it is not 0.
  EXPECT_EQ(metrics.find("\ntolvex_dispatcher_relay_registration_failures_total 0\n"),
            std::string::npos);
  EXPECT_TRUE(stop());
  EXPECT_NE(te_.stderr_().find(" dispatcher: registering with relay failed: relay returned HTTP "
                               "500: down; serving meanwhile and trying again with a growing "
                               "wait\n"),
            std::string::npos)
      << te_.stderr_();
}

// A forge URL given with a trailing "/" still makes the forge's own paths:
// the permission check and the acknowledgement reach the fake, which knows
// only those.
TEST_F(ServiceTest, AForgeUrlEndingInASlashMakesNoDoubleSlashPaths) {
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  opts_.forgejoUrl = forge_.url() + "//";
  // Without this no permission would be asked for, and the first of the two forge paths would go
  // untested.
  opts_.allowAnyCommenter = false;
  relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{201, ""}; });
  relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  forge_.expect("GET", "/api/v1/repos/o/r/collaborators/ann/permission",
                {200, R"({"permission":"write"})"});
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  run();
  EXPECT_EQ(post("/wakeup", commentEvent("o/r", 7, "/claude go")).status, 200);
  // Read right after the reply without waiting: by the time /wakeup answers, the slot has been
  // called.
  EXPECT_EQ(a.wakeups().size(), 1u) << te_.stderr_();
}

TEST_F(ServiceTest, RegistersServesAndDeregistersOnShutdown) {
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  relay_.expect("POST", "/register", {201, ""});
  relay_.expect("DELETE", "/register", {200, ""});
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  run();
  EXPECT_EQ(post("/wakeup", commentEvent("o/r", 7, "/claude go")).status, 200);
  ASSERT_EQ(a.wakeups().size(), 1u);
  // The slot is told the announced URL, with the port of the option; the "listening on" line below
  // has the port really bound.
  EXPECT_NE(a.wakeups()[0].find(R"("dispatcher_url":"http://127.0.0.1:0")"), std::string::npos);
  auto st = stop();
  EXPECT_TRUE(st) << st.error().message();

  auto reqs = relay_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","url":"http://127.0.0.1:0/wakeup"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "DELETE");
  // The deregistration has to name the same repo and URL as the registration.
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  std::string log = te_.stderr_();
  for (const std::string& line : std::vector<std::string>{
           "dispatcher: no --allow-sender given: chat requests are accepted from every sender",
           "dispatcher: --allow-any-commenter: /claude comments are accepted from every forge user",
           "dispatcher: registered wildcard with relay relay=" + relay_.url() +
               " repo=o/r url=http://127.0.0.1:0/wakeup",
           "dispatcher: listening on :" + std::to_string(port_), "dispatcher: shutting down..."}) {
    // The space before and the newline after make this a match of the whole message behind its
    // timestamp, not of a part of it.
    EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  // No sync token is configured, so the chat loop is not started.
  EXPECT_EQ(log.find("matrix sync"), std::string::npos);
  // Each line starts with the local date and time.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} dispatcher: )")));
}

// With a service token, each caller may do what its credential allows: the
// service token everything, a slot's token only reporting that slot, a
// dashboard session only reading; the hand-off carries the slot's own
// token and the relay registration the service token.
TEST_F(ServiceTest, EachCredentialMayDoWhatItsRoleAllows) {
  const std::string token = "dispatch+token/0123456789";
  const HeaderList service = {{"Authorization", "Bearer " + token}};
  // A slot's token is derived from the service token and the slot's name, so the test can compute
  // the value the service will accept.
  const HeaderList slotA = {{"Authorization", "Bearer " + deriveSlotToken(token, "a")}};
  FakeSlot a("a"), b("b");
  opts_.slots = {"a=" + a.config().url, "b=" + b.config().url};
  opts_.serviceToken = token;
  relay_.expect("POST", "/register", {201, ""});
  relay_.expect("DELETE", "/register", {200, ""});
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  run();

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    HeaderList headers;
    int want;
  };
  // 401 means no valid credential, 403 a valid one whose role does not reach that far. The token
  // with an "x" appended shows that a matching beginning is not enough. The two opened-pr rows
  // differ only in the slot named in the body, and that alone turns 403 into 200.
  const Case cases[] = {
      {"POST", "/wakeup", commentEvent("o/r", 7, "/claude go", "mallory"), {}, 401},
      {"POST", "/slot/free", R"({"slot":"a"})", {}, 401},
      {"POST", "/broadcast", R"({"message":"hi"})", {}, 401},
      {"GET", "/slots", "", {}, 401},
      {"GET", "/events", "", {}, 401},
      {"GET", "/metrics", "", {}, 401},
      {"GET", "/slots", "", {{"Authorization", "Bearer " + token + "x"}}, 401},
      // A slot's token reports its own slot and nothing else.
      {"POST", "/wakeup", commentEvent("o/r", 8, "/claude go"), slotA, 403},
      {"GET", "/slots", "", slotA, 403},
      {"POST", "/broadcast", R"({"message":"hi"})", slotA, 403},
      {"POST", "/slot/free", R"({"slot":"b"})", slotA, 403},
      {"POST", "/slot/opened-pr", R"({"slot":"b","pr":3})", slotA, 403},
      {"POST", "/slot/opened-pr", R"({"slot":"a","pr":3})", slotA, 200},
      {"GET", "/healthz", "", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(call(c.method, c.path, c.body, c.headers).status, c.want);
  }
  EXPECT_TRUE(a.wakeups().empty());
  EXPECT_EQ(post("/wakeup", commentEvent("o/r", 7, "/claude go"), service).status, 200);
  // Whichever slot it went to was called with that slot's own token.
  auto toA = a.wakeupAuthorizations(), toB = b.wakeupAuthorizations();
  // Either slot may be chosen, so the sum is checked. It also ensures that one of the two loops
  // below has something to compare.
  EXPECT_EQ(toA.size() + toB.size(), 1u);
  for (const auto& got : toA) EXPECT_EQ(got, "Bearer " + deriveSlotToken(token, "a"));
  for (const auto& got : toB) EXPECT_EQ(got, "Bearer " + deriveSlotToken(token, "b"));
  EXPECT_EQ(post("/slot/free", R"({"slot":"a"})", slotA).status, 200);
  ASSERT_TRUE(stop());
  // Covers both the registration and the deregistration, as the service has ended by now.
  for (const auto& r : relay_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(te_.stderr_().find("no service token"), std::string::npos);
}

// The page asks for the token once and gives the browser a session, never
// the token: a random identifier good for reading only, limited guesses,
// and only from the dashboard's own origin.
TEST_F(ServiceTest, DashboardLoginGivesAReadOnlySession) {
  const std::string token = "dispatch+token/0123456789";
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  opts_.serviceToken = token;
  relay_.expect("POST", "/register", {201, ""});
  relay_.expect("DELETE", "/register", {200, ""});
  run();

  auto page = call("GET", "/", "");
  // The login form is itself the body of the 401, so a browser without a session can go on from
  // there.
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find(R"(<form class="login" method="post" action="login">)"),
            std::string::npos);
  // Served without a session, since the login page needs its style before anyone has logged in.
  EXPECT_EQ(call("GET", "/dashboard.css", "").status, 200);
  // The first of the wrong tokens counted at the end of this test.
  auto wrong = post("/login", "token=guess");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That is not the service token."), std::string::npos);
  EXPECT_EQ(call("GET", "/login", "").status, 405);
  // The token contains "+", which a form body reads as a space, so it has to be escaped to arrive
  // unchanged.
  const std::string form = "token=" + text::queryEscape(token);
  // Another origin's page (another port of the same host is the same site).
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Both requests carry the right token, so the refusal rests on the origin alone: once by a
  // differing port in Origin, once by Sec-Fetch-Site with no Origin at all.
  EXPECT_EQ(post("/login", form, {{"Origin", "http://127.0.0.1:1"}}).status, 403);
  EXPECT_EQ(post("/login", form, {{"Sec-Fetch-Site", "same-site"}}).status, 403);
  auto login = post("/login", form,
                    {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Origin", "http://" + host},
                     {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("Location"), "./");
  std::string cookie = login.header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("__Host-tolvex_session=")) << cookie;
  // Secure on loopback too: a browser keeps a __Host- cookie only with it.
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Secure")) << cookie;
  // Cuts at the first ";" to drop the attributes, then takes what follows the first "=". The
  // result is 32 hex digits, that is 16 bytes.
  const std::string id = cookie.substr(0, cookie.find(';')).substr(cookie.find('=') + 1);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // A browser sends back only name=value, without the attributes.
  const HeaderList session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto dashboard = call("GET", "/", "", session);
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("dashboard.js"), std::string::npos);
  EXPECT_EQ(call("GET", "/slots", "", session).status, 200);
  EXPECT_EQ(call("GET", "/queue", "", session).status, 200);
  // Reading only: no POST, no metrics.
  EXPECT_EQ(post("/wakeup", commentEvent("o/r", 777, "/claude go"), session).status, 403);
  // 403 and not 401: the session is recognized, but it may only read.
  EXPECT_EQ(post("/slot/free", R"({"slot":"a"})", session).status, 403);
  EXPECT_EQ(call("GET", "/metrics", "", session).status, 403);
  EXPECT_TRUE(a.wakeups().empty());
  // The old cookie holding the token opens nothing.
  EXPECT_EQ(call("GET", "/slots", "", {{"Cookie", "tolvex_token=" + token}}).status, 401);
  // Logging out ends the session.
  EXPECT_EQ(post("/logout", "", session).status, 303);
  // The test still sends the cookie, so this shows that the session ended on the server and not
  // merely in the browser.
  EXPECT_EQ(call("GET", "/slots", "", session).status, 401);

  // Ten wrong tokens a minute from one address; then even the right one waits.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(post("/login", "token=guess").status, 401);
  // One wrong token near the top and nine in the loop make ten. The two refusals for a foreign
  // origin and the good login do not count, or the loop would have met 429 before its end.
  auto limited = post("/login", form);
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.header("Retry-After").empty());
  ASSERT_TRUE(stop());
}

TEST_F(ServiceTest, FailedDeregistrationIsLoggedAndShutdownGoesOn) {
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  relay_.expect("POST", "/register", {200, ""});
  relay_.expect("DELETE", "/register", {502, "bad gateway"});
  run();
  // The shutdown still counts as a success; the relay's refusal only reaches the log.
  EXPECT_TRUE(stop());
  EXPECT_NE(
      te_.stderr_().find(" dispatcher: deregister failed: relay returned HTTP 502: bad gateway\n"),
      std::string::npos)
      << te_.stderr_();
}

TEST_F(ServiceTest, PortInUseFailsBeforeRegistering) {
  // Holds its port for the whole test, so the service cannot bind it.
  FakeServer occupant;
  opts_.slots = {"a=http://127.0.0.1:1"};
  opts_.port = occupant.port();
  auto st = runDispatcher(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos);
  EXPECT_TRUE(relay_.requests().empty());  // the relay never heard of it
}

TEST_F(ServiceTest, RelayRegistrationIsRefreshed) {
  opts_.slots = {"a=http://127.0.0.1:1"};
  // Replaces the default of 12 hours, so that refreshes happen within the test.
  opts_.refreshInterval = 100ms;
  relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  run();
  // The first registration and two refreshes. No DELETE can be among the three, as the service has
  // not been asked to stop yet.
  ASSERT_TRUE(relay_.waitForRequests(3, 10s));
  stop();
  EXPECT_NE(te_.stderr_().find(" dispatcher: relay registration refreshed relay=" + relay_.url() +
                               " url=http://127.0.0.1:0/wakeup\n"),
            std::string::npos);
}

// A homeserver that has one invite pending and then delivers chat messages.
class ChatServiceTest : public ServiceTest {
 protected:
  // Plays the homeserver's side of a sync. A request without "since" gets the pending invite, an
  // old message and the position b0. From then on since=bN returns batches[N] and the position
  // N+1: b0 delivers batches[0] and leads to b1. Each batch is a comma-separated list of events as
  // made by message().
  void serveHomeserver(std::vector<std::string> batches) {
    homeserver_.on("GET", "/_matrix/client/v3/account/whoami", [](const RecordedRequest& r) {
      EXPECT_EQ(r.header("Authorization"), "Bearer sync-token");
      return Reply{200, R"({"user_id":"@dispatcher:hs"})"};
    });
    homeserver_.on("POST", "/_matrix/client/v3/join/!invited:hs", [this](const RecordedRequest&) {
      joins_++;
      return Reply{200, "{}"};
    });
    // Takes a copy of batches, because the handler outlives this function's parameter.
    homeserver_.on("GET", "/_matrix/client/v3/sync", [this, batches](const RecordedRequest& r) {
      // The message in this first answer predates the service's start and must not become a
      // request; the tests notice by counting the wake-ups.
      if (r.query("since").empty()) {
        return Reply{
            200,
            R"({"next_batch":"b0","rooms":{"invite":{"!invited:hs":{}},"join":{"!r:hs":{"timeline":{"events":[)" +
                message("@ann:hs", "!claude too old") + "]}}}}}"};
      }
      // Drops the "b", so "b1" becomes 1.
      std::size_t i = std::stoul(r.query("since").substr(1));
      if (i < batches.size()) {
        return Reply{200, R"({"next_batch":"b)" + std::to_string(i + 1) +
                              R"(","rooms":{"join":{"!r:hs":{"timeline":{"events":[)" + batches[i] +
                              "]}}}}}"};
      }
      // Past the last batch the caller gets its own position back and no events, so the loop goes
      // on without seeing anything twice.
      return Reply{200, R"({"next_batch":")" + r.query("since") + R"("})", {}, 100ms};
    });
  }
  // Built as JSON rather than by joining strings, so quotes in the body are escaped.
  static std::string message(const std::string& sender, const std::string& body) {
    nlohmann::json j = {{"type", "m.room.message"},
                        {"sender", sender},
                        {"content", {{"msgtype", "m.text"}, {"body", body}}}};
    return j.dump();
  }
  // Atomic because the fake's handler counts while the test's thread reads.
  std::atomic<int> joins_{0};
};

TEST_F(ChatServiceTest, ChatRequestsReachASlotWithTheirRoom) {
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  opts_.matrixSyncToken = "sync-token";
  opts_.matrixBotToken = "bot-token";
  relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  serveHomeserver(
      {message("@ann:hs", "hello there") + "," + message("@ann:hs", "  !claude ship it  ")});
  run();
  // A chat message has no reply the test could wait for, so it polls for the hand-off, for 20
  // seconds at most.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (a.wakeups().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  stop();
  // Counted after stop(), when no more can arrive. Of the three messages only "!claude ship it"
  // may get through: one is too old, one lacks the prefix.
  ASSERT_EQ(a.wakeups().size(), 1u) << te_.stderr_();
  // The hand-off's ID is random: checked for shape, then left out.
  std::string got = a.wakeups()[0];
  ASSERT_TRUE(got.starts_with(R"({"dispatch_id":")")) << got;
  // The text before the ID is 16 characters long, so the ID starts at index 16 and its closing
  // quote has to be at 48.
  EXPECT_EQ(got.find('"', 16), 16u + 32u) << got;
  // Keeps the opening brace and removes 15 characters of key and quote, the 32 of the ID, and the
  // closing quote with its comma.
  got.erase(1, 15 + 32 + 2);
  EXPECT_EQ(
      got,
      R"({"dispatcher_url":"http://127.0.0.1:0","event":"dispatch","intent":"ship it","issue":0,)"
      R"("matrix_bot_token":"bot-token","matrix_room_id":"!r:hs","matrix_source":true,"repo":"",)"
      R"("title":"Matrix message from @ann:hs","user":"@ann:hs"})");
  EXPECT_EQ(joins_.load(), 1);
  std::string log = te_.stderr_();
  EXPECT_NE(
      log.find(" dispatcher: matrix sync started homeserver=" + opts_.matrixHomeserver + "\n"),
      std::string::npos);
  EXPECT_NE(log.find(" matrix sync: running as @dispatcher:hs\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" matrix sync: accepting pending invite to !invited:hs\n"), std::string::npos);
}

TEST_F(ChatServiceTest, TokensComeFromTheCredentialsFileAndHome) {
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  opts_.allowSenders = {"@boss:hs"};
  // The path set in the fixture's constructor. No sync token is given as an option, so the loop
  // can only start with this one.
  dir_.write("credentials.json", R"({"tolvex-dispatcher":{"matrix_token":"sync-token"}})");
  // The spaces and the newline must be trimmed, as the hand-off is expected to carry the bare
  // token.
  te_.home.write(".config/tolvex/matrix-bot-token", "  file-bot-token\n");
  relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  serveHomeserver(
      {message("@mallory:hs", "!claude evil") + "," + message("@boss:hs", "!claude good")});
  run();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (a.wakeups().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  stop();
  // The message from @mallory:hs comes first in the batch, so a missing sender check would show up
  // as a second wake-up.
  ASSERT_EQ(a.wakeups().size(), 1u) << te_.stderr_();
  EXPECT_NE(a.wakeups()[0].find(R"("intent":"good")"), std::string::npos);
  EXPECT_NE(a.wakeups()[0].find(R"("matrix_bot_token":"file-bot-token")"), std::string::npos);
  std::string log = te_.stderr_();
  EXPECT_NE(log.find(" dispatcher: matrix sync token auto-discovered from credentials.json "
                     "(tolvex-dispatcher)\n"),
            std::string::npos);
  EXPECT_NE(log.find(" matrix sync: dropping message from unlisted sender @mallory:hs\n"),
            std::string::npos);
  // The warning belongs to an empty list of senders only.
  EXPECT_EQ(log.find("no --allow-sender given"), std::string::npos);
}

TEST_F(ChatServiceTest, FailedSyncStartIsLoggedAndServingGoesOn) {
  FakeSlot a("a");
  opts_.slots = {"a=" + a.config().url};
  opts_.matrixSyncToken = "bad-token";
  relay_.on("POST", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  relay_.on("DELETE", "/register", [](const RecordedRequest&) { return Reply{200, ""}; });
  homeserver_.expect("GET", "/_matrix/client/v3/account/whoami",
                     {401, R"({"errcode":"M_UNKNOWN_TOKEN"})"});
  run();
  // Makes sure the chat loop has made its attempt before the service is asked to stop.
  ASSERT_TRUE(homeserver_.waitForRequests(1, 10s));
  EXPECT_EQ(post("/wakeup", R"({"event":"push"})").status, 200);
  // A chat loop that failed to start does not turn the service's own result into an error.
  EXPECT_TRUE(stop());
  EXPECT_NE(te_.stderr_().find(
                " dispatcher: matrix sync exited: whoami: Matrix GET "
                "/_matrix/client/v3/account/whoami: HTTP 401: {\"errcode\":\"M_UNKNOWN_TOKEN\"}\n"),
            std::string::npos)
      << te_.stderr_();
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
