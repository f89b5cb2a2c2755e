// The dashboard page and its assets, and the relay of a slot's thoughts.

#include "dispatcher/dashboard.hpp"

#include <future>
#include <regex>

#include "agent/test_support.hpp"
#include "dispatcher/test_support.hpp"
#include "fakes/child_process.hpp"

namespace tolvex::dispatcher::testing {
namespace {

using agent::testsupport::StreamClient;
using tolvex::testing::waitFor;

// A slot's /thoughts as the listener serves it: the given chunks, then the
// end of the stream, or, when endless, keep-alives until the client goes.
class ScriptedThoughts final : public StreamSource {
 public:
  // finished may be null. When set, it is fulfilled by finish(), and a promise can be fulfilled
  // only once, so it fits a source that is opened a single time.
  ScriptedThoughts(std::vector<std::string> chunks, bool endless, std::promise<void>* finished)
      : chunks_(std::move(chunks)), endless_(endless), finished_(finished) {}
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t) override {
    // Hands out one chunk per call, so that the stream reaches the relay in pieces and not as one
    // block. The returned time is the pause before the next call; nullopt ends the stream.
    if (next_ < chunks_.size()) {
      out += chunks_[next_++];
      return std::chrono::milliseconds(10);
    }
    if (!endless_) return std::nullopt;
    out += ": \n\n";
    return std::chrono::milliseconds(50);
  }
  void finish() override {
    if (finished_) finished_->set_value();
  }

 private:
  std::vector<std::string> chunks_;
  bool endless_;
  std::promise<void>* finished_;
  std::size_t next_ = 0;
};

// Runs a real dashboard server on loopback, with slots that are servers of their own, so a request
// travels client, dashboard, slot and back over sockets.
class DashboardTest : public ::testing::Test {
 protected:
  // Call it once, before get(). The routes are installed before the server listens, and port 0
  // lets the system pick a free port, so tests can run side by side. The clock in the given
  // options is replaced by the fake one.
  void serve(const std::vector<SlotConfig>& slots, DashboardOptions o = {}) {
    o.clock = &clock_;
    dashboard_ = std::make_unique<Dashboard>(o);
    dashboard_->install(server_, slots);
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
    server_.start();
  }
  // A failed request is recorded as a test failure and returns an empty response, so the checks
  // after it still run. For a stream it returns when the stream has ended, so it must not be used
  // on an endless one.
  HttpResponse get(const std::string& path, const std::string& method = "GET") {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    r.timeout = 20s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }
  // A loopback slot whose /thoughts streams what `source` gives.
  SlotConfig thoughtsSlot(const std::string& name,
                          std::function<std::shared_ptr<StreamSource>()> source) {
    // source is called for each request, so that each stream starts from its first chunk. The
    // server moves into slotServers_ to stay alive after this returns; its port is read before
    // that.
    auto server = std::make_unique<HttpServer>();
    server->handle("/thoughts", [source](const ServerRequest&, ResponseWriter& w) {
      w.setHeader("Content-Type", "text/event-stream");
      w.stream(source());
    });
    EXPECT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
    SlotConfig cfg{name, "http://127.0.0.1:" + std::to_string(server->port()), "", ""};
    slotServers_.push_back(std::move(server));
    return cfg;
  }

  // Members are destroyed from the last to the first: the dashboard and its server go before the
  // slots they relay, and the promise and the clock outlive the servers that use them.
  tolvex::testing::FakeClock clock_;
  std::promise<void> upstreamEnded_;
  std::vector<std::unique_ptr<HttpServer>> slotServers_;
  HttpServer server_;
  std::unique_ptr<Dashboard> dashboard_;
};

TEST_F(DashboardTest, ServesThePageAndItsAssets) {
  // The URL holds a quote, an ampersand and angle brackets, the characters that would break out of
  // an attribute if they were not escaped.
  serve({}, {.forgeUrl = "https://forge.test/?a=\"1\"&b=<2>", .repo = "o/r"});
  struct Case {
    std::string path, type;
  };
  // "/" has to stay first: the page it returns is searched for the names of the assets that
  // follow.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/dashboard.css", "text/css; charset=utf-8"},
      {"/dashboard.js", "text/javascript; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
  };
  std::string page;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = get(c.path);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header("Content-Type"), c.type);
    EXPECT_EQ(resp.header("X-Content-Type-Options"), "nosniff");
    std::string policy = resp.header("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    // The semicolon is part of the search, so the directive must end after 'self': an additional
    // source would fail the test.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_FALSE(resp.body.empty());
    if (c.path == "/") page = resp.body;
    // The page references each asset relatively, so it also works below a
    // path prefix.
    if (c.path != "/") {
      // The name is searched for with its quotes and without the slash: "dashboard.css" matches,
      // "/dashboard.css" would not.
      EXPECT_NE(page.find("\"" + c.path.substr(1) + "\""), std::string::npos);
    }
    EXPECT_EQ(get(c.path, "HEAD").status, 200);
    EXPECT_EQ(get(c.path, "POST").status, 405);
  }
  // The settings reach the page as attribute text, escaped.
  EXPECT_NE(page.find(R"(content="https://forge.test/?a=&quot;1&quot;&amp;b=&lt;2&gt;")"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="tolvex-repo" content="o/r">)"), std::string::npos);
  // The policy allows no inline code: the page has none.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)")));  // onclick=, ...
  // The script must build the page without innerHTML, so that text from events and slots is not
  // parsed as markup.
  EXPECT_EQ(get("/dashboard.js").body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(get("/nothing.js").status, 404);
}

TEST_F(DashboardTest, RelaysASlotsThoughtsUntilTheyEnd) {
  const std::vector<std::string> chunks = {
      ": connected\n\n", "data: {\"kind\":\"init\",\"session_id\":\"s1\"}\n\n",
      "data: {\"content\":\"<b>hi</b>\",\"kind\":\"assistant\"}\n\n"};
  // A listener's chunked stream, and a reply of fixed length.
  auto chunked = thoughtsSlot(
      "chunked", [chunks] { return std::make_shared<ScriptedThoughts>(chunks, false, nullptr); });
  FakeServer fixed;
  fixed.on("GET", "/thoughts", [](const RecordedRequest& r) {
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    return Reply{200, "data: {\"kind\":\"result\"}\n\n", {{"Content-Type", "text/event-stream"}}};
  });
  serve({chunked, {"fixed", fixed.url(), "", ""}});

  // Returns because the scripted source ends after its last chunk; the body must then be the three
  // chunks joined, with nothing added or lost.
  auto resp = get("/slots/chunked/thoughts");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp.header("Cache-Control"), "no-cache");
  EXPECT_EQ(resp.body, chunks[0] + chunks[1] + chunks[2]);

  resp = get("/slots/fixed/thoughts");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "data: {\"kind\":\"result\"}\n\n");
  // The stream may be counted for a moment after the client has read its end, hence the wait.
  EXPECT_TRUE(waitFor([&] { return dashboard_->openStreams() == 0; }));
}

TEST_F(DashboardTest, ASlotThatCannotBeRelayedIsABadGateway) {
  FakeServer old;  // a listener without /thoughts
  old.on("GET", "/thoughts", [](const RecordedRequest&) {
    return Reply{404, "404 page not found"};
  });
  // Three ways to fail: nothing listens, the slot answers with something other than 200, and the
  // URL is not plain http.
  serve({downSlot("down"), {"old", old.url(), "", ""}, {"tls", "https://127.0.0.1:1", "", ""}});
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A slot that is known but cannot be relayed gives 502 with the reason; a name that is not in
  // the table gives 404.
  const Case cases[] = {
      {"/slots/down/thoughts", 502,
       "slot down: dial tcp 127.0.0.1:1: connect: connection refused\n"},
      {"/slots/old/thoughts", 502, "slot old: answered HTTP 404\n"},
      {"/slots/tls/thoughts", 502,
       "slot tls: cannot relay \"https://127.0.0.1:1/thoughts\": not a plain http:// URL\n"},
      {"/slots/nobody/thoughts", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto resp = get(c.path);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
  EXPECT_EQ(get("/slots/old/thoughts", "POST").status, 405);
  // Failed relays must not use up places under the stream limit.
  EXPECT_EQ(dashboard_->openStreams(), 0);
}

TEST_F(DashboardTest, AClientLeavingEndsTheSlotRequest) {
  // The source is endless, so only the client's leaving can end this stream.
  auto slot = thoughtsSlot("a", [this] {
    return std::make_shared<ScriptedThoughts>(
        std::vector<std::string>{"data: {\"kind\":\"init\"}\n\n"}, true, &upstreamEnded_);
  });
  serve({slot});
  auto client = std::make_unique<StreamClient>(server_.port(),
                                               "GET /slots/a/thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client->waitFor("data: {\"kind\":\"init\"}\n\n"));
  EXPECT_TRUE(client->waitFor(": \n\n"));  // the slot's keep-alives come through
  EXPECT_EQ(dashboard_->openStreams(), 1);
  client.reset();
  // The promise is set by finish() on the slot's own source, which shows that the disconnect went
  // all the way through the relay and did not stop at the dashboard.
  EXPECT_EQ(upstreamEnded_.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waitFor([&] { return dashboard_->openStreams() == 0; }));
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
