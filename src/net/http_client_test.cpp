/*
 * Runs the HTTP client against fake servers, the project's own HTTP server and raw sockets on the
 * loopback interface. The parameterised cases go through one helper that sends with either the
 * blocking or the asynchronous client and waits for the reply, so both are held to the same
 * expectations. The remaining cases call one client directly, for redirects, TLS trust, scheme
 * limits and routing through a caller's own client. Cases that change proxy or certificate
 * variables hold guards that put them back, because the environment is shared by the whole
 * process.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_server.hpp"

namespace tolvex {
namespace {

using testing::FakeServer;
using testing::Reply;

// Restores one environment variable at the end of the scope, also when an ASSERT leaves the test
// early. A variable that was unset is unset again rather than left empty. The name is borrowed, so
// it must outlive the guard, as a string literal does.
class EnvVarGuard {
 public:
  explicit EnvVarGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVarGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The blocking client and the event-loop one are held to the same
// behaviour, apart from redirects, which only the blocking one follows.
enum class Form { kBlocking, kEventLoop };

class HttpClientFormTest : public ::testing::TestWithParam<Form> {
 protected:
  // Waits for the asynchronous reply, so a test body reads the same for both forms: get() blocks
  // until the callback has set the value on one of the client's threads.
  Result<HttpResponse> send(HttpRequest req) {
    if (GetParam() == Form::kBlocking) return realHttpClient().send(req);
    std::promise<Result<HttpResponse>> done;
    auto got = done.get_future();
    async_.send(std::move(req), [&done](Result<HttpResponse> r) { done.set_value(std::move(r)); });
    return got.get();
  }
  // The fixture makes a new client for each test, so kept-alive connections on its event loop can
  // be shared between the sends of one test but not between tests. https requests run on the two
  // threads.
  AsyncHttpClient async_{realHttpClient(), 2};
};

INSTANTIATE_TEST_SUITE_P(Forms, HttpClientFormTest,
                         ::testing::Values(Form::kBlocking, Form::kEventLoop),
                         [](const auto& info) {
                           return info.param == Form::kBlocking ? "Blocking" : "EventLoop";
                         });

struct ShapeCase {
  std::string method;
  std::string body;
  HeaderList headers;
  std::string wantBody;
  std::string wantContentType;  // "" = header must be absent
};

TEST_P(HttpClientFormTest, SendsMethodHeadersAndBodyAsGiven) {
  const std::vector<ShapeCase> cases = {
      {"GET", "", {{"Accept", "application/json"}}, "", ""},
      {"POST",
       R"({"a":1})",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       "application/json"},
      // No form content type slipped in by the transport.
      {"POST", "x=1", {}, "x=1", ""},
      {"PUT", "", {}, "", ""},
      {"PATCH", "{}", {{"Content-Type", "application/json"}}, "{}", "application/json"},
      {"DELETE", "", {}, "", ""},
      {"DELETE", R"({"k":"v"})", {}, R"({"k":"v"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // A new server per case, so requests() below holds just this case's request.
    FakeServer fake;
    fake.expect(c.method, "/api/v1/thing", Reply{.status = 201, .body = "made"});
    HttpRequest req{
        .method = c.method, .url = fake.url() + "/api/v1/thing?x=a%20b", .body = c.body};
    req.headers = c.headers;
    // The same name twice shows that headers are sent one by one and in order, neither merged nor
    // replaced.
    req.headers.emplace_back("X-Trace", "first");
    req.headers.emplace_back("X-Trace", "second");
    auto resp = send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "made");
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.wantBody);
    // The query is compared in decoded form, so "a b" shows that %20 was not escaped a second
    // time.
    EXPECT_EQ(got[0].query("x"), "a b");
    EXPECT_EQ(got[0].header("Content-Type"), c.wantContentType);
    // libcurl can add this header to uploads by itself; the client takes it out.
    EXPECT_EQ(got[0].header("Expect"), "");
    std::vector<std::string> traces;
    for (const auto& [k, v] : got[0].headers)
      if (k == "X-Trace") traces.push_back(v);
    EXPECT_EQ(traces, (std::vector<std::string>{"first", "second"}));
  }
}

TEST_P(HttpClientFormTest, BasicAuthAndLargeBodiesBothWays) {
  FakeServer fake;
  std::string big(3 << 20, 'x');
  // Marks every 4096th byte with a changing letter (a, o, c and so on, since 4096 % 26 is 14), so
  // a lost or misplaced block does not look like the rest.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  fake.on("POST", "/echo", [](const testing::RecordedRequest& r) {
    return Reply{.body = r.body, .headers = {{"X-Auth", r.header("Authorization")}}};
  });
  HttpRequest req{.method = "POST", .url = fake.url() + "/echo", .body = big};
  // The colon in the password must survive: Basic credentials are split at the first one.
  req.basicAuth = std::make_pair(std::string("claude-vhn-1"), std::string("p@ss:word"));
  auto resp = send(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // Not EXPECT_EQ, which would print both 3 MB strings on a failure.
  EXPECT_TRUE(resp->body == big);
  // base64("claude-vhn-1:p@ss:word")
  EXPECT_EQ(resp->header("x-auth"), "Basic Y2xhdWRlLXZobi0xOnBAc3M6d29yZA==");
  EXPECT_EQ(resp->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(resp->header("X-Missing"), "");
}

// A reply over the bound keeps its status and says it was cut, through the
// plain transport and through libcurl alike.
TEST_P(HttpClientFormTest, AReplyOverTheBoundIsMarkedCut) {
  constexpr std::size_t kBound = 100000;
  struct Case {
    std::size_t size;
    bool wantCut;
  };
  // The sizes sit around the bound: 99999 and 100000 fit, 100001 is cut though it is one byte
  // over, and 4000000 is far past it.
  const Case cases[] = {
      {kBound - 1, false}, {kBound, false}, {kBound + 1, true}, {kBound * 40, true}};
  // https makes the asynchronous form use its thread pool, so libcurl is exercised in both forms.
  for (auto scheme : {FakeServer::Scheme::kHttp, FakeServer::Scheme::kHttps}) {
    FakeServer fake(scheme);
    for (const auto& c : cases) {
      SCOPED_TRACE(fake.url() + " " + std::to_string(c.size));
      fake.expect("GET", "/big", Reply{.status = 203, .body = std::string(c.size, 'x')});
      auto resp = send({.url = fake.url() + "/big", .maxReplyBytes = kBound});
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 203);
      EXPECT_EQ(resp->cut, c.wantCut);
      EXPECT_LE(resp->body.size(), kBound);
      if (!c.wantCut) {
        EXPECT_EQ(resp->body.size(), c.size);
      }
    }
  }
}

TEST_P(HttpClientFormTest, ErrorStatusesAreResponsesNotErrors) {
  FakeServer fake;
  fake.expect("GET", "/boom", Reply{.status = 500, .body = "boom\n"});
  // A HEAD reply has no body, so the client must finish after the headers instead of waiting for
  // one.
  fake.expect("HEAD", "/gone", Reply{.status = 404});
  auto r1 = send({.url = fake.url() + "/boom"});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 500);
  EXPECT_EQ(r1->body, "boom\n");
  auto r2 = send({.method = "HEAD", .url = fake.url() + "/gone"});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 404);
  EXPECT_EQ(r2->body, "");
}

TEST_P(HttpClientFormTest, TimeOutCoversTheWholeRequest) {
  FakeServer fake;
  fake.expect("GET", "/slow", Reply{.body = "late", .delay = std::chrono::seconds(5)});
  auto start = std::chrono::steady_clock::now();
  auto resp = send({.url = fake.url() + "/slow", .timeout = std::chrono::milliseconds(200)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + fake.url() + "/slow\": "))
      << resp.error().message();
  // Well above the 200 ms limit to allow for a slow machine, yet below the server's 5 s delay, so
  // passing shows that the client gave up by itself.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The server has it: it may act on it although nobody heard back.
  EXPECT_FALSE(certainlyNotTaken(resp.error()));
}

// Redirects are followed as curl and browsers do; credentials stay with
// the host they were meant for.
TEST(HttpClientTest, FollowsRedirects) {
  struct Case {
    int status;
    std::string method;
    std::string location;  // "OTHER" = the second server
    std::string wantMethod, wantBody, wantAuth;
  };
  const std::string basic = "Basic dTpw";  // base64("u:p")
  // 303 and 302 turn a POST into a GET without its body; 301 after a PUT, and 307 and 308, keep
  // both. The last row leads to another server, where no Authorization may arrive.
  const Case cases[] = {
      {303, "POST", "/to", "GET", "", basic},
      {302, "POST", "/to", "GET", "", basic},
      {301, "PUT", "/to", "PUT", "b", basic},
      {307, "POST", "to", "POST", "b", basic},  // relative to /api/from
      {308, "PATCH", "/to", "PATCH", "b", basic},
      {302, "GET", "OTHER", "GET", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.location);
    FakeServer from, other;
    std::string location = c.location == "OTHER" ? other.url() + "/to" : c.location;
    // The relative "to" replaces the last path segment of /api/from, giving /api/to; "/to"
    // replaces the whole path.
    std::string path = c.location == "to" ? "/api/to" : "/to";
    from.expect(c.method, "/api/from",
                Reply{.status = c.status, .headers = {{"Location", location}}});
    FakeServer& target = c.location == "OTHER" ? other : from;
    target.on(c.wantMethod, path, [](const testing::RecordedRequest& r) {
      // Puts what arrived into the reply, so a single comparison checks method, body and
      // credentials of the final request.
      return Reply{.body = r.method + ":" + r.body + ":" + r.header("Authorization")};
    });
    HttpRequest req{.method = c.method, .url = from.url() + "/api/from", .body = "b"};
    req.basicAuth = std::make_pair(std::string("u"), std::string("p"));
    auto resp = realHttpClient().send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.wantMethod + ":" + c.wantBody + ":" + c.wantAuth);
  }

  // Redirects to itself, so the limit ends it: ten redirects are followed and the eleventh 302
  // becomes the error.
  FakeServer loop;
  loop.on("GET", "/again", [](const auto&) {
    return Reply{.status = 302, .headers = {{"Location", "/again"}}};
  });
  auto resp = realHttpClient().send({.url = loop.url() + "/again"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + loop.url() + "/again\": stopped after 10 redirects");
}

// A redirect is the answer when the caller asks not to follow it; the
// event loop never follows one (its callers checked where they send).
TEST_P(HttpClientFormTest, RedirectIsTheAnswerWhenNotFollowed) {
  FakeServer from, other;
  from.expect("POST", "/from",
              Reply{.status = 302, .headers = {{"Location", other.url() + "/to"}}});
  auto resp =
      send({.method = "POST", .url = from.url() + "/from", .body = "b", .followRedirects = false});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_TRUE(other.requests().empty());
}

// Given a client of its own (a test's), the asynchronous client sends
// everything through it, plain http:// too, with redirects off.
TEST(AsyncHttpClientTest, AnotherClientCarriesEveryRequest) {
  // Answers 204 without a network and keeps each request. The lock is needed because send runs on
  // the pool's threads.
  struct Recorder : HttpClient {
    std::mutex mu;
    std::vector<HttpRequest> seen;
    Result<HttpResponse> send(const HttpRequest& r) override {
      std::lock_guard lock(mu);
      seen.push_back(r);
      return HttpResponse{.status = 204};
    }
  } recorder;
  {
    // The inner scope destroys the client, which joins its threads, before seen is read without
    // the lock.
    AsyncHttpClient async(recorder, 2);
    // Neither URL is contacted. Waiting for each status before the next send fixes the order in
    // seen.
    for (const char* url : {"http://127.0.0.1:1/a", "https://example.invalid/b"}) {
      std::promise<int> status;
      async.send({.method = "POST", .url = url},
                 [&](Result<HttpResponse> r) { status.set_value(r ? r->status : -1); });
      EXPECT_EQ(status.get_future().get(), 204) << url;
    }
  }
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.seen[0].url, "http://127.0.0.1:1/a");
  EXPECT_FALSE(recorder.seen[0].followRedirects);
}

// Gets a port that refuses connections: binding to port 0 lets the kernel pick a free one,
// getsockname reads it back, and the socket is closed without ever listening.
int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST_P(HttpClientFormTest, RefusedConnectionNamesMethodAndUrl) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/register";
  // Errors show the method as Go prints it, with the first letter alone in upper case.
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "Post"}, {"DELETE", "Delete"}, {"PATCH", "Patch"}, {"GET", "Get"}};
  for (const auto& [method, want] : cases) {
    auto resp = send({.method = method, .url = url, .body = "{}"});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with(want + " \"" + url + "\": "))
        << resp.error().message();
    EXPECT_TRUE(resp.error().message().ends_with(": connect: connection refused"))
        << resp.error().message();
    EXPECT_TRUE(certainlyNotTaken(resp.error()));
  }
}

TEST(HttpClientTest, RefusesNonHttpSchemes) {
  // libcurl itself can read file URLs from disk; CurlClient limits it to http and https.
  auto resp = realHttpClient().send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"file:///etc/passwd\": "));
}

TEST_P(HttpClientFormTest, LoopbackBypassesProxies) {
  EnvVarGuard g1("http_proxy"), g2("HTTPS_PROXY"), g3("no_proxy"), g4("NO_PROXY");
  // A proxy that refuses everything: a request through it would fail.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  setenv("http_proxy", proxy.c_str(), 1);
  // An entry for localhost in either spelling would bypass the proxy, and the test would pass
  // without showing anything about the client's own rule.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  FakeServer fake;
  fake.expect("GET", "/healthz", Reply{.body = "ok"});
  auto resp = send({.url = "http://localhost:" + std::to_string(fake.port()) + "/healthz"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
}

// Plain http:// keeps connections alive: the next request to the same
// server goes over the same connection, and one the server has closed
// meanwhile is replaced without the caller seeing it.
TEST_P(HttpClientFormTest, PlainHttpReusesKeptAliveConnections) {
  using namespace std::chrono_literals;
  // Idle connections are closed after 200 ms, so the 500 ms pause below outlasts them with room to
  // spare.
  HttpServer server({.idleTimeout = 200ms});
  // The reply is the client's address as the server sees it. A kept connection gives the same text
  // again, while a new one shows up as a different address.
  server.handle("/who",
                [](const ServerRequest& req, ResponseWriter& w) { w.write(req.remoteAddr); });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/who";
  auto who = [&] {
    auto resp = send({.url = url, .timeout = 5s});
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? resp->body : std::string();
  };
  std::string first = who();
  EXPECT_EQ(who(), first);
  std::this_thread::sleep_for(500ms);  // the server closes the idle connection
  std::string third = who();
  EXPECT_NE(third, first);
  EXPECT_FALSE(third.empty());
}

// A kept-alive connection the server closes just as it is reused (the
// request is read, no reply byte comes back) is retried once on a new one.
TEST_P(HttpClientFormTest, PlainHttpRetriesAReusedConnectionClosedUnanswered) {
  // Raw sockets give control over the exact moment of closing: after a request has been read and
  // before any reply byte.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // Reads up to the blank line after the headers, which is the whole request since the GETs here
  // have no body. A closed or failed connection also ends the loop.
  auto readRequest = [](int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  // Content-Length tells the client where the body ends, so the connection can stay open for the
  // next request.
  auto reply = [](int fd, const std::string& body) {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, out.data(), out.size());
  };
  // Accepts two connections: the first answers one request and drops the next, the second answers
  // the retry.
  std::thread peer([&] {
    int c1 = accept(listener, nullptr, nullptr);
    readRequest(c1);
    reply(c1, "first");
    readRequest(c1);  // the second request arrives on the kept connection...
    close(c1);        // ...and is dropped unanswered
    int c2 = accept(listener, nullptr, nullptr);
    readRequest(c2);
    reply(c2, "second");
    close(c2);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  auto r1 = send({.url = url, .timeout = std::chrono::seconds(5)});
  auto r2 = send({.url = url, .timeout = std::chrono::seconds(5)});
  // Joined before the first ASSERT on the replies: leaving the test with a std::thread still
  // joinable would end the whole program.
  peer.join();
  close(listener);
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r1->body, "first");
  EXPECT_EQ(r2->body, "second");
}

// An address filter decides after the name is looked up, for literal
// addresses and names alike, and sends nothing to an address it refuses.
// It also keeps the request off any proxy, which would look the name up
// where the filter cannot see.
TEST_P(HttpClientFormTest, AddressFilterDecidesWhereARequestMayConnect) {
  EnvVarGuard g1("http_proxy"), g2("no_proxy"), g3("NO_PROXY");
  // Nothing listens at this proxy, so the accepted cases would fail if their requests went through
  // it.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(closedPort())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  FakeServer fake;
  fake.on("GET", "/x", [](const auto&) { return Reply{.body = "ok"}; });
  auto only = [](std::string allowed) {
    return [allowed](std::string_view ip) { return ip == allowed; };
  };
  struct Case {
    std::string host;
    std::function<bool(std::string_view)> allow;
    std::string wantError;  // "" = answered
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", only("127.0.0.1"), ""},
      {"localhost", only("127.0.0.1"), ""},                  // its other addresses are skipped
      {"[::ffff:127.0.0.1]", only("::ffff:127.0.0.1"), ""},  // not loopback to the proxy rules
      {"127.0.0.1", only("10.0.0.1"), "connect: address 127.0.0.1 is not an allowed target"},
      {"localhost", only("10.0.0.1"), " is not an allowed target"},
  };
  std::size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.wantError);
    auto resp = send({.url = "http://" + c.host + ":" + std::to_string(fake.port()) + "/x",
                      .timeout = std::chrono::seconds(5),
                      .allowAddress = c.allow});
    if (c.wantError.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "ok");
      ++answered;
    } else {
      ASSERT_FALSE(resp);
      EXPECT_NE(resp.error().message().find(c.wantError), std::string::npos)
          << resp.error().message();
    }
  }
  // Refused cases must not show up here: the filter acts before anything is sent.
  EXPECT_EQ(fake.requests().size(), answered);
}

TEST(HttpClientTest, HttpsTrustsTheCaNamedBySslCertFile) {
  EnvVarGuard guard("SSL_CERT_FILE");
  FakeServer fake(FakeServer::Scheme::kHttps);
  fake.on("GET", "/api/v1/version",
          [](const auto&) { return Reply{.body = R"({"version":"9"})"}; });
  ASSERT_TRUE(fake.url().starts_with("https://127.0.0.1:"));

  testing::trustFakeCa();
  auto ok = realHttpClient().send({.url = fake.url() + "/api/v1/version"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, R"({"version":"9"})");

  // The same server is rejected once its CA is no longer trusted.
  testing::TempDir dir;
  std::string other = dir.write("other.pem", "");
  // CurlClient reads the variable on each request, so the change counts for the next one; the
  // empty file holds no CA.
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  auto bad = realHttpClient().send({.url = fake.url() + "/api/v1/version"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Get \"" + fake.url() + "/api/v1/version\": "));
}

TEST(HttpClientTest, HttpsHonoursTheAddressFilter) {
  EnvVarGuard guard("SSL_CERT_FILE");
  FakeServer fake(FakeServer::Scheme::kHttps);
  fake.on("GET", "/x", [](const auto&) { return Reply{.body = "ok"}; });
  testing::trustFakeCa();
  auto ok =
      realHttpClient().send({.url = fake.url() + "/x", .allowAddress = [](std::string_view ip) {
                               return ip == "127.0.0.1";
                             }});
  ASSERT_TRUE(ok) << ok.error().message();
  auto refused = realHttpClient().send(
      {.url = fake.url() + "/x", .allowAddress = [](std::string_view) { return false; }});
  ASSERT_FALSE(refused);
  // The exact text shows that the refusal replaced libcurl's own connect error, which would not
  // name the filter as the cause.
  EXPECT_EQ(refused.error().message(),
            "Get \"" + fake.url() + "/x\": address 127.0.0.1 is not an allowed target");
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace tolvex
