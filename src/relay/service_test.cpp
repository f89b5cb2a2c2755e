/*
 * Drives the relay through its HTTP endpoints, its command line and runRelay itself, and checks
 * statuses, replies, metrics, log text and what reached the targets. Tests that need a live
 * service adjust opts_, call run(), register a target and then post signed webhooks; those about
 * refused options or --check call runRelay on the test thread, since it returns without serving.
 * Deliveries happen after the webhook is answered, so the tests poll for those they expect and
 * pause briefly before asserting that nothing more came. Log text of a live service is read after
 * stop(), when its thread has ended.
 */
#include "relay/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "relay/commands.hpp"
#include "relay/service_fixture.hpp"
#include "relay/webhook.hpp"

namespace tolvex::relay {
namespace {

using namespace std::chrono_literals;
using test::commentHook;
using test::kSecret;
using test::RelayServiceTest;
using tolvex::testing::FakeServer;
using tolvex::testing::RecordedRequest;
using tolvex::testing::Reply;

// Two registrations share one URL, one for the whole repository and one for issue 5. A comment on
// issue 5 matches both, yet the URL gets a single delivery, while the list and the registrations
// gauge still count 2.
TEST_F(RelayServiceTest, SignedCommentReachesTheRegisteredListenerOnce) {
  run();
  std::string url = target_.url() + "/wakeup";
  EXPECT_EQ(call("POST", "/register", registration(url)).status, 200);
  EXPECT_EQ(call("POST", "/register", registration(url, 5)).status, 200);  // same URL twice
  auto list = call("GET", "/registrations", "");
  EXPECT_EQ(list.body, R"([{"repo":"o/r","url":")" + url + R"("},{"repo":"o/r","issue":5,"url":")" +
                           url + "\"}]\n");

  auto r = hook("issue_comment", commentHook(5, "/claude go"), "d-1");
  EXPECT_EQ(r.status, 202) << r.body;
  auto got = delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].body,
      R"({"event":"issue_comment","repo":"o/r","issue":5,"title":"T","user":"ann","comment":"/claude go"})");
  // The forge's redelivery of the same delivery is answered and not sent again.
  EXPECT_EQ(hook("issue_comment", commentHook(5, "/claude go"), "d-1").status, 200);
  // An event the relay does not pass on is still answered 202, so the status alone does not tell
  // it from an accepted one; the metrics below do, with outcome "ignored".
  EXPECT_EQ(hook("push", "{}", "d-2").status, 202);
  // There is nothing to wait for when no delivery is expected, so this leaves time for a stray one
  // to show up before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(target_.requests().size(), 1u);

  auto metrics = call("GET", "/metrics", "").body;
  for (const char* line :
       {"tolvex_relay_webhooks_total{event=\"issue_comment\",outcome=\"accepted\"} 1\n",
        "tolvex_relay_webhooks_total{event=\"issue_comment\",outcome=\"duplicate\"} 1\n",
        "tolvex_relay_webhooks_total{event=\"push\",outcome=\"ignored\"} 1\n",
        "tolvex_relay_deliveries_total{outcome=\"ok\"} 1\n", "tolvex_relay_registrations 2\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

  // This names the registration without an issue; the one for issue 5 is a separate entry.
  // Removing what is already gone also answers 200.
  EXPECT_EQ(call("DELETE", "/register", registration(url)).status, 200);
  EXPECT_EQ(call("DELETE", "/register", registration(url)).status, 200);  // idempotent
  EXPECT_TRUE(stop());
}

// A person redelivering a webhook from the forge's page (or anyone replaying
// a captured body) sends it under a new delivery ID: the comment's ID tells
// it apart, and a payload without one is told apart by its delivery ID only.
TEST_F(RelayServiceTest, ACommentRedeliveredUnderANewDeliveryIdIsDroppedOnce) {
  run();
  ASSERT_EQ(call("POST", "/register", registration(target_.url() + "/wakeup")).status, 200);
  struct Step {
    const char* what;
    std::string body, delivery;
    int status;
  };
  // The order matters, as each step is judged against those before it. Steps 1, 3, 4 and 5 are new
  // and answered 202; step 2 repeats comment 100 and step 6 repeats delivery d-5, so both are
  // answered 200 as duplicates.
  const Step steps[] = {
      {"a comment", commentHook(5, "/claude go", 100), "d-1", 202},
      {"the same comment, new delivery ID", commentHook(5, "/claude go", 100), "d-2", 200},
      {"another comment on the issue, same text", commentHook(5, "/claude go", 101), "d-3", 202},
      {"no comment ID", commentHook(5, "no id"), "d-4", 202},
      {"no comment ID, new delivery ID", commentHook(5, "no id"), "d-5", 202},
      {"no comment ID, same delivery ID", commentHook(5, "no id"), "d-5", 200},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = hook("issue_comment", step.body, step.delivery);
    EXPECT_EQ(r.status, step.status) << r.body;
    if (step.status == 200) {
      EXPECT_EQ(r.body, "{\"status\":\"duplicate\"}\n");
    }
  }
  // The result is dropped on purpose: the requests are read again after the pause, so a fifth
  // delivery would fail the size check.
  delivered(4);
  std::this_thread::sleep_for(200ms);  // and nothing after them
  auto got = target_.requests();
  ASSERT_EQ(got.size(), 4u);
  // The closing brace in the pattern pins the ID as the last field of the event and keeps 100 from
  // matching a longer number.
  EXPECT_NE(got[0].body.find(R"("comment_id":100})"), std::string::npos) << got[0].body;
  EXPECT_NE(got[1].body.find(R"("comment_id":101})"), std::string::npos) << got[1].body;
  // The two comments without an ID yield identical events, so the listener cannot tell them apart,
  // and the field is left out rather than sent as 0.
  EXPECT_EQ(got[2].body, got[3].body);
  EXPECT_EQ(got[2].body.find("comment_id"), std::string::npos) << got[2].body;
  // Two duplicates: the repeated comment 100 and the repeated delivery d-5.
  EXPECT_NE(
      call("GET", "/metrics", "")
          .body.find(R"(tolvex_relay_webhooks_total{event="issue_comment",outcome="duplicate"} 2)"),
      std::string::npos);
}

// A target answering within --delivery-timeout is delivered to once, however
// slow; one answering later counts as failed and is retried, though it
// answers well within 5 s.
TEST_F(RelayServiceTest, DeliveryTimeOutDecidesWhatCountsAsFailed) {
  // One second lies between the two targets' delays: the 300 ms answer is in time, and the 3 s
  // answer comes after the attempt has been given up.
  opts_.deliveryTimeout = 1s;
  FakeServer slow, slower;
  slow.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, "", {}, 300ms}; });
  slower.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, "", {}, 3s}; });
  run();
  for (auto* t : {&slow, &slower})
    ASSERT_EQ(call("POST", "/register", registration(t->url() + "/wakeup")).status, 200);
  ASSERT_EQ(hook("issue_comment", commentHook(5, "/claude go", 100), "d-1").status, 202);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls the counters rather than the targets' requests, because an outcome is known only after
  // the answer or the timeout. A counter not yet present reads as -1, which keeps the sum below 2:
  // with ok at 1 and failed absent it is 0.
  while (deliveries("ok") + deliveries("failed") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(deliveries("ok"), 1);
  EXPECT_EQ(deliveries("failed"), 1);
  // The retry is already counted here, although the slower target has seen only the first request.
  EXPECT_EQ(deliveries("retried"), 1);
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_EQ(slower.requests().size(), 1u);
  ASSERT_TRUE(stop());
  EXPECT_NE(te_.stderr_().find("relay: delivery to " + slower.url() + "/wakeup failed ("),
            std::string::npos)
      << te_.stderr_();
  EXPECT_EQ(te_.stderr_().find("relay: delivery to " + slow.url()), std::string::npos)
      << te_.stderr_();
}

// Goes through the command line instead of the fixture's service; only dir_ is used, for the
// database path. "0s" and "-5s" are well-formed durations refused for their value, whereas "soon"
// fails in flag parsing and so gets a different message.
TEST_F(RelayServiceTest, DeliveryTimeOutFlagDefaultAndBadValues) {
  struct Case {
    std::string value, err;  // the start of what is reported
  };
  const Case cases[] = {
      {"0s", "Error: --delivery-timeout must be positive, got 0s\n"},
      {"-5s", "Error: --delivery-timeout must be positive, got -5s\n"},
      {"soon", "Error: invalid argument \"soon\" for \"--delivery-timeout\" flag: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Fresh streams and a fresh command tree for each value, so that starts_with looks at this
    // run's error output only.
    tolvex::testing::TestEnv t;
    cli::Command root("tolvex", "tolvex");
    root.add(makeRelayCommand(t.env));
    // The secret has exactly 16 bytes, the least kMinSecretBytes allows, which leaves the timeout
    // as the only thing to refuse.
    int rc = cli::execute(root,
                          {"relay", "run", "--secret", "0123456789abcdef", "--state",
                           dir_.path() + "/flag.db", "--delivery-timeout", c.value},
                          t.out, t.err);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(t.stderr_().starts_with(c.err)) << t.stderr_();
  }
  tolvex::testing::TestEnv t;
  cli::Command root("tolvex", "tolvex");
  root.add(makeRelayCommand(t.env));
  // The 30s in the help text is kDefaultDeliveryTimeout; changing that constant means changing the
  // text expected here.
  ASSERT_EQ(cli::execute(root, {"relay", "run", "--help"}, t.out, t.err), 0);
  EXPECT_NE(t.stdout_().find("How long one delivery may take before it counts as failed and is "
                             "retried (default 30s)"),
            std::string::npos)
      << t.stdout_();
}

TEST_F(RelayServiceTest, BadRequestsAreRefusedAndStoreNothing) {
  // Small enough for the 5000-byte body to exceed it, and large enough for the other cases to be
  // judged on their content.
  opts_.maxBodyBytes = 4096;
  run();
  std::string url = target_.url() + "/wakeup";
  // With a listener registered, a webhook wrongly accepted below would reach the target; without
  // one, the check for no requests would prove nothing.
  call("POST", "/register", registration(url));
  std::string hookBody = commentHook(5, "/claude go");
  struct Case {
    const char* name;
    std::string method, path, body;
    HeaderList headers;
    int status;
    std::string reply;
  };
  // An empty reply means that only the status is checked. Cases aimed at the payload carry a
  // correct signature over the exact bytes sent, since otherwise they would stop at 401. In the
  // header-adding URL, the raw string leaves \r\n as JSON escapes, so the relay sees a real line
  // break only after parsing. The URL cases differ in one defect each, so every reply names its
  // own reason.
  const Case cases[] = {
      {"unsigned",
       "POST",
       "/hooks/forgejo",
       hookBody,
       {{"X-Forgejo-Event", "issue_comment"}},
       401,
       "invalid signature\n"},
      {"signed with another secret",
       "POST",
       "/hooks/forgejo",
       hookBody,
       {{"X-Forgejo-Event", "issue_comment"},
        {"X-Forgejo-Signature", hmacSha256Hex("guess", hookBody)}},
       401,
       "invalid signature\n"},
      {"not JSON",
       "POST",
       "/hooks/forgejo",
       "{oops",
       {{"X-Forgejo-Event", "issue_comment"},
        {"X-Forgejo-Signature", hmacSha256Hex(kSecret, "{oops")}},
       400,
       ""},
      {"too big",
       "POST",
       "/hooks/forgejo",
       std::string(5000, ' '),
       {{"X-Forgejo-Signature", hmacSha256Hex(kSecret, std::string(5000, ' '))}},
       413,
       ""},
      {"hook by GET", "GET", "/hooks/forgejo", "", {}, 405, "method not allowed\n"},
      {"registration not JSON", "POST", "/register", "[", {}, 400, ""},
      {"no url", "POST", "/register", R"({"repo":"o/r"})", {}, 400, "url is required\n"},
      {"no repo", "POST", "/register", R"({"url":")" + url + "\"}", {}, 400, "repo is required\n"},
      {"not http",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"file:///etc/passwd"})",
       {},
       400,
       "url must be an http:// or https:// URL with a host\n"},
      {"outside the allowed targets",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://203.0.113.9/wakeup"})",
       {},
       400,
       "url host \"203.0.113.9\" resolves to 203.0.113.9, outside the allowed targets\n"},
      {"registration by GET", "GET", "/register", "", {}, 405, "method not allowed\n"},
      {"a URL that would add a header",
       "POST",
       "/register",
       R"({"repo":"o/r","url":")" + url + R"(\r\nX-Injected: 1"})",
       {},
       400,
       "url must not hold white space or control characters\n"},
      {"a URL with a space",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://127.0.0.1/a b"})",
       {},
       400,
       "url must not hold white space or control characters\n"},
      {"a port that is not a number",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://127.0.0.1:9a/wakeup"})",
       {},
       400,
       "url is not valid: the port is not a number\n"},
      {"port 0",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://127.0.0.1:0/wakeup"})",
       {},
       400,
       "url port must not be 0\n"},
      {"an empty port",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://127.0.0.1:/wakeup"})",
       {},
       400,
       "url port must not be empty\n"},
      {"an empty port before a query",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://[::1]:?x"})",
       {},
       400,
       "url port must not be empty\n"},
      {"credentials in the URL",
       "POST",
       "/register",
       R"({"repo":"o/r","url":"http://u:p@127.0.0.1/wakeup"})",
       {},
       400,
       "url must not hold credentials\n"},
      {"an issue number that is a string",
       "POST",
       "/hooks/forgejo",
       R"({"action":"created","issue":{"number":"5"},"comment":{"body":"x"},)"
       R"("repository":{"full_name":"o/r"}})",
       {{"X-Forgejo-Event", "issue_comment"},
        {"X-Forgejo-Signature",
         hmacSha256Hex(kSecret, R"({"action":"created","issue":{"number":"5"},)"
                                R"("comment":{"body":"x"},"repository":{"full_name":"o/r"}})")}},
       400,
       "invalid payload: issue.number is not an integer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(target_.requests().empty());
  // An empty queue rules out a delivery that was stored but not yet attempted, which the target's
  // request list could not show.
  EXPECT_NE(call("GET", "/metrics", "").body.find("tolvex_relay_queue_depth 0\n"),
            std::string::npos);
}

// A sender repeating a bad webhook gets one line a second per reason; the
// next line counts the refusals held back.
TEST_F(RelayServiceTest, RefusedWebhooksAreLoggedOnceASecondPerReason) {
  run();
  const std::string body = commentHook(5, "/claude go");
  const HeaderList unsigned_ = {{"X-Forgejo-Event", "issue_comment"}};
  const HeaderList forged = {{"X-Forgejo-Event", "issue_comment"},
                             {"X-Forgejo-Signature", hmacSha256Hex("guess", body)}};
  // Three refusals for one reason within the same second of te_.clock: the first is logged and two
  // are held back.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call("POST", "/hooks/forgejo", body, unsigned_).status, 401);
  // A different reason has its own limit, so this is logged at once although the other reason is
  // being held back.
  EXPECT_EQ(call("POST", "/hooks/forgejo", body, forged).status, 401);
  // The limit runs on te_.clock, so moving it by a second lets the next line through without
  // sleeping. That line reports the 2 held back.
  te_.clock.advance(1s);
  EXPECT_EQ(call("POST", "/hooks/forgejo", body, unsigned_).status, 401);
  ASSERT_TRUE(stop());
  std::vector<std::string> refusals;
  std::istringstream lines(te_.stderr_());
  // Keeps only the reason of each refusal. "relay: refusing" is 15 characters long, so searching
  // from at + 15 skips the colon inside it and finds the one before the reason; + 2 steps over
  // that colon and its space.
  for (std::string line; std::getline(lines, line);)
    if (auto at = line.find("relay: refusing"); at != std::string::npos)
      refusals.push_back(line.substr(line.find(": ", at + 15) + 2));
  EXPECT_EQ(refusals,
            (std::vector<std::string>{"missing signature", "signature mismatch",
                                      "missing signature (and 2 more since the last such line)"}))
      << te_.stderr_();
}

TEST_F(RelayServiceTest, RegistrationOnlyFromTheAllowedRanges) {
  opts_.registerFrom = {"10.0.0.0/8"};
  run();
  auto r = call("POST", "/register", registration(target_.url() + "/wakeup"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "registration is not allowed from this address\n");
  // Target URLs may carry tokens: the list is theirs only, and so are the metrics.
  EXPECT_EQ(call("GET", "/registrations", "").status, 403);
  EXPECT_EQ(call("GET", "/metrics", "").status, 403);
  EXPECT_EQ(call("GET", "/healthz", "").status, 200);
}

TEST_F(RelayServiceTest, WithoutATokenAnOpenBindIsWarnedAbout) {
  // The fixture sets no service token, so binding to all interfaces is what brings the warning.
  // The expected text stops before the port number, which differs from run to run.
  opts_.bind = "0.0.0.0";
  run();
  ASSERT_TRUE(stop());
  EXPECT_NE(te_.stderr_().find("relay: warning: no service token is set (--service-token or "
                               "TOLVEX_SERVICE_TOKEN or credential service-token): anyone who "
                               "reaches port"),
            std::string::npos)
      << te_.stderr_();
}

// What the listeners would refuse is refused here, not stored and retried;
// a sender's event name does not become a series of its own; a reply
// counts only when it is a final 2xx, and is read only so far.
TEST_F(RelayServiceTest, EventsTooLargeLabelsAndRepliesAreBounded) {
  // The event of 1100 * 1024 = 1126400 bytes fits well within this 4 MiB body limit, so the 413
  // comes from the separate limit on events, as the reply text confirms.
  opts_.maxBodyBytes = 4 << 20;
  FakeServer big, interim;
  big.on("POST", "/wakeup", [](const RecordedRequest&) {
    return Reply{200, std::string(1 << 20, 'x')};
  });
  run();
  call("POST", "/register", registration(target_.url() + "/wakeup"));
  auto r = hook("issue_comment", commentHook(5, std::string(1100 * 1024, 'y')), "d-big");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "event too large\n");
  // The sender chooses the event name, here with a byte that is not valid UTF-8. It is counted
  // under "other", which keeps the number of series bounded and the byte out of the metrics
  // output.
  EXPECT_EQ(hook("weird-\xff-event", "{}", "d-odd").status, 202);
  std::string metrics = call("GET", "/metrics", "").body;
  EXPECT_NE(
      metrics.find(R"(tolvex_relay_webhooks_total{event="issue_comment",outcome="too_large"} 1)"),
      std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(R"(tolvex_relay_webhooks_total{event="other",outcome="ignored"} 1)"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("weird"), std::string::npos);

  // Swaps the plain target for the one with the large reply, so that the single "ok" counted below
  // can only be that one's.
  call("DELETE", "/register", registration(target_.url() + "/wakeup"));
  call("POST", "/register", registration(big.url() + "/wakeup"));
  EXPECT_EQ(hook("issue_comment", commentHook(6, "/claude go", 61), "d-6").status, 202);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits on the counter because the outcome is settled only once the reply has been handled,
  // later than the moment the target sees the request.
  while (deliveries("ok") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(deliveries("ok"), 1);  // its megabyte of reply did not count against it
}

TEST_F(RelayServiceTest, AWeakSecretIsRefusedUnlessAskedFor) {
  opts_.secret = "short";
  // Called directly rather than through run(): it returns the error before serving, so onReady
  // would not fire.
  auto st = runRelay(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the webhook secret has 5 bytes; at least 16 are needed (e.g. openssl rand -hex 32), "
            "or --insecure-weak-secret");
  // The same five-byte secret is now accepted, which shows that the flag alone makes the
  // difference.
  opts_.insecureWeakSecret = true;
  run();
  EXPECT_EQ(call("GET", "/healthz", "").status, 200);
}

// --check lists every problem at once, masks the secrets, and neither
// binds its port nor touches the database.
TEST_F(RelayServiceTest, CheckReportsEveryProblemAndStartsNothing) {
  struct Case {
    const char* name;
    std::function<void(RelayOptions&, tolvex::testing::TestEnv&)> change;
    std::vector<std::string> problems;  // empty: valid
  };
  // One hundred bytes that are no database: the file exists and is a regular one, so it gets past
  // the check that the directory case fails.
  const std::string foreign = dir_.write("foreign.db", std::string(100, 'x'));
  const Case cases[] = {
      {"valid", [](RelayOptions&, tolvex::testing::TestEnv&) {}, {}},
      {"secret from a credential",
       [this](RelayOptions& o, tolvex::testing::TestEnv& te) {
         // With no secret in the options, the relay looks for a file named relay-secret, the
         // credential name in kRelaySecretSource, in the directory this variable names.
         o.secret.clear();
         te.setVar("CREDENTIALS_DIRECTORY", dir_.path());
         dir_.write("relay-secret", "credential-secret-0123\n", 0600);
       },
       {}},
      {"everything wrong",
       [&](RelayOptions& o, tolvex::testing::TestEnv& te) {
         // Six faults at once, to show that the check goes on after the first: a 5-byte secret, a
         // prefix length above 32, a zero timeout, a port above 65535, a foreign file as database
         // and a 4-byte token from the environment.
         o.secret = "short";
         o.registerFrom = {"10.0.0.0/33"};
         o.deliveryTimeout = {};
         o.port = 70000;
         o.state = foreign;
         te.setVar("TOLVEX_SERVICE_TOKEN", "tiny");
       },
       {"the webhook secret has 5 bytes", "the service token ($TOLVEX_SERVICE_TOKEN) has 4 bytes",
        "--register-from: invalid CIDR \"10.0.0.0/33\"", "--delivery-timeout must be positive",
        "--port must be between 0 and 65535", "not a relay database"}},
      {"no secret",
       [](RelayOptions& o, tolvex::testing::TestEnv&) { o.secret.clear(); },
       {"a webhook secret is required"}},
      {"database a directory",
       [this](RelayOptions& o, tolvex::testing::TestEnv&) { o.state = dir_.mkdir("db-dir"); },
       {"is not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps variables from leaking: the credential file stays in
    // dir_, but "no secret" does not find it because CREDENTIALS_DIRECTORY is unset again.
    tolvex::testing::TestEnv te;
    RelayOptions o = opts_;
    o.check = true;
    o.port = testing::freePort();
    o.state = dir_.path() + "/check-" + std::string(c.name) + ".db";
    // Applied last, so a case can override the port and the database path set just above.
    c.change(o, te);
    auto st = runRelay(o, te.env);
    EXPECT_EQ(st.has_value(), c.problems.empty()) << te.stderr_();
    for (const auto& p : c.problems)
      EXPECT_NE(te.stderr_().find(p), std::string::npos) << p << "\n" << te.stderr_();
    const std::string err = te.stderr_();
    // One line for each problem and none besides: six for "everything wrong", zero for a valid
    // configuration. Together with the search above, this also catches a problem the case did not
    // expect.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.problems.size());
    EXPECT_NE(te.stdout_().find("relay configuration:\n"), std::string::npos);
    // The configuration is printed whether or not it is valid, so in each case neither the secret
    // from the options nor the one from the credential file may appear in it.
    EXPECT_EQ(te.stdout_().find(kSecret), std::string::npos) << te.stdout_();
    EXPECT_EQ(te.stdout_().find("credential-secret"), std::string::npos);
    if (c.problems.empty()) {
      EXPECT_NE(te.stdout_().find("relay: the configuration is valid"), std::string::npos);
      // The path was new for this case, so a file here would mean that the check had created the
      // database.
      EXPECT_FALSE(std::filesystem::exists(o.state));
      // Nothing listens on its port.
      EXPECT_FALSE(realHttpClient().send(
          {.url = "http://127.0.0.1:" + std::to_string(o.port) + "/healthz", .timeout = 2s}));
    }
  }
}

// Without --check, the first problem comes back as the error of runRelay itself.
TEST_F(RelayServiceTest, NoSecretNoStart) {
  opts_.secret.clear();
  auto st = runRelay(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("a webhook secret is required"), std::string::npos);
  opts_.registerFrom = {"10.0.0.0/33"};
  // Putting the secret back leaves the invalid range as the only problem, so the whole message can
  // be compared.
  opts_.secret = kSecret;
  st = runRelay(opts_, te_.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--register-from: invalid CIDR \"10.0.0.0/33\"");
}

}  // namespace
}  // namespace tolvex::relay
