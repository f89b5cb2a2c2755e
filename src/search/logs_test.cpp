/*
 * Tests the log query from its text pieces up to the whole command. The plain tests call the query
 * and URL builders directly and compare exact strings. The fixture tests script a reply on a fake
 * server, call runLogs and then look at both the recorded request and the captured output. Output
 * and recorded requests pile up within one test, so loops clear the output or read the last
 * request. The final two tests swap in a recording HTTP client and go through the command-line
 * parser.
 */
#include "search/logs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"  // TestEnv holds a ProcessRunner
#include "cli/command.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "search/commands.hpp"

namespace tolvex::search {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TestEnv;

const std::string kPath = "/loki/api/v1/query_range";
// The product is 1.7e18, which fits a 64-bit integer. Expected start times are written as this
// value minus the duration.
constexpr long long kNowNs = 1700000000LL * 1000000000LL;  // the fake clock

// Sets the label flags and the filter only. since and limit keep their struct defaults of 15m and
// 100, and lokiUrl stays empty until the caller fills it in.
LogsOptions labels(std::string ns, std::string pod, std::string container, std::string grep = "") {
  LogsOptions o;
  o.namespace_ = std::move(ns);
  o.pod = std::move(pod);
  o.container = std::move(container);
  o.grep = std::move(grep);
  return o;
}

// Compares whole query strings, so the matcher order, the ", " separator and the quoting are all
// pinned.
TEST(LogQuery, SelectorAndFilterText) {
  struct Case {
    const char* name;
    LogsOptions opts;
    std::string query;
  };
  // Expected texts are raw strings and show the query exactly as sent. The filter say "\d+" gains
  // a backslash before each quote and before its own backslash, and a real newline in a label
  // turns into the two characters \n.
  const std::vector<Case> cases = {
      {"namespace and exact pod", labels("agents", "kube-slot-1-0", ""),
       R"({namespace="agents", pod="kube-slot-1-0"})"},
      {"pod pattern", labels("", "kube-slot-.*", ""), R"({pod=~"kube-slot-.*"})"},
      {"container with line filter", labels("", "", "agent", "error"),
       R"({container="agent"} |~ "error")"},
      {"all three in order", labels("dev", "forgejo-0", "app", "a|b"),
       R"({namespace="dev", pod="forgejo-0", container="app"} |~ "a|b")"},
      {"double quote in a value", labels(R"(we"ird)", "", ""), R"({namespace="we\"ird"})"},
      {"quote and backslash in the filter", labels("n", "", "", R"(say "\d+")"),
       R"({namespace="n"} |~ "say \"\\d+\"")"},
      {"control character escaped", labels("a\nb", "", ""), R"({namespace="a\nb"})"},
      {"pattern with a quote", labels("", "x\"|y", ""), R"({pod=~"x\"|y"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = buildLogQuery(c.opts);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, c.query);
  }
  // A filter without a label is refused, since the stream selector would be empty.
  auto none = buildLogQuery(labels("", "", "", "error"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "at least one of --namespace, --pod, or --container is required");
}

// The first list has a case for each kind of special character. In the second, the last literal
// holds a single backslash, which by itself doesn't make a pattern.
TEST(LogQuery, PodPatternTest) {
  for (const char* p :
       {"kube-slot-.*", "a+", "a?", "[ab]", "(a)", "a{2}", "a|b", "^a", "a$", "a.b"})
    EXPECT_TRUE(isPodPattern(p)) << p;
  for (const char* p : {"kube-slot-1-0", "forgejo_0", "a-b", "a\\b"})
    EXPECT_FALSE(isPodPattern(p)) << p;
}

TEST(LokiUrl, ParametersSortedAndExistingOnesKept) {
  // This base tries each rule at once: limit=5 and direction=backward give way to the command's
  // values, tenant survives with its space re-encoded from %20 to a plus sign, and #top
  // disappears.
  auto url = lokiQueryRangeUrl("http://proxy/loki?tenant=a%20b&limit=5&direction=backward#top",
                               "{a=\"b\"}", 10, 20, 100);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url,
            "http://proxy/loki/loki/api/v1/query_range?"
            "direction=forward&end=20&limit=100&query=%7Ba%3D%22b%22%7D&start=10&tenant=a+b");
  auto plain = lokiQueryRangeUrl("http://loki:3100", "{a=\"b\"}", 1, 2, 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "http://loki:3100/loki/api/v1/query_range?direction=forward&end=2&limit=3&"
            "query=%7Ba%3D%22b%22%7D&start=1");
  // A base ending in "/" must not make "//loki/..." paths.
  for (const char* base : {"http://loki:3100/", "http://loki:3100//"}) {
    auto trimmed = lokiQueryRangeUrl(base, "{}", 1, 2, 3);
    ASSERT_TRUE(trimmed) << base;
    EXPECT_EQ(trimmed->substr(0, trimmed->find('?')), "http://loki:3100/loki/api/v1/query_range");
  }
  // The slash to trim sits before the question mark here, so trimming works only if the query is
  // split off first.
  auto sub = lokiQueryRangeUrl("http://proxy/loki/?tenant=a", "{}", 1, 2, 3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub,
            "http://proxy/loki/loki/api/v1/query_range?"
            "direction=forward&end=2&limit=3&query=%7B%7D&start=1&tenant=a");
  // The hex escape ends at the k, which is no hex digit, so the host contains the byte 0x01 and
  // the control character check refuses it.
  auto bad = lokiQueryRangeUrl("http://lo\x01ki", "{}", 1, 2, 3);
  EXPECT_FALSE(bad);
}

// Gives each test a fresh environment, server and options. Members are built before the
// constructor body runs, so the server's URL is ready when it is copied into opts.
class LogsTest : public ::testing::Test {
 protected:
  LogsTest() { opts.lokiUrl = server.url(); }
  // Goes straight to runLogs with the current opts, bypassing the flag parser.
  Status run() { return runLogs(opts, t.env); }
  TestEnv t;
  FakeServer server;
  LogsOptions opts = labels("agents", "", "");
};

// Wraps a JSON array of streams in a full Loki reply. The stats object is there as an extra member
// that decoding has to tolerate.
std::string streams(const std::string& result) {
  return R"({"status":"success","data":{"resultType":"streams","result":)" + result +
         R"(,"stats":{"summary":{"bytesProcessedPerSecond":1}}}})";
}

// Compares the raw query string, so parameter order and encoding count as well. The default of 15m
// is 900 seconds: 1700000000 - 900 gives the start second 1699999100. No Authorization header may
// be sent.
TEST_F(LogsTest, RequestCarriesQueryTimesAndLimit) {
  server.expect("GET", kPath, Reply{200, streams("[]")});
  opts.pod = "kube-slot-1-0";
  ASSERT_TRUE(run());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.rawQuery,
            "direction=forward&end=1700000000000000000&limit=100&"
            "query=%7Bnamespace%3D%22agents%22%2C+pod%3D%22kube-slot-1-0%22%7D&"
            "start=1699999100000000000");
  EXPECT_EQ(r.header("Authorization"), "");
  EXPECT_EQ(t.stdout_(), "No logs found.\n");
}

TEST_F(LogsTest, SinceAndLimitShapeTheTimeRange) {
  struct Case {
    std::string since;
    int limit;
    long long startNs;
  };
  // Start is the clock minus the duration: 2h30m is 9000 seconds and 1.5h is 5400, while 250ms
  // checks that parts of a second aren't rounded away.
  const std::vector<Case> cases = {
      {"0", 5, kNowNs},  // empty range: start equals end
      {"2h30m", 200, kNowNs - 9000LL * 1000000000LL},
      {"1.5h", 1, kNowNs - 5400LL * 1000000000LL},
      {"250ms", 1, kNowNs - 250000000LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    server.expect("GET", kPath, Reply{200, streams("[]")});
    opts.since = c.since;
    opts.limit = c.limit;
    ASSERT_TRUE(run());
    // The server keeps the requests of earlier rounds, so the last one belongs to this case.
    auto r = server.requests().back();
    EXPECT_EQ(r.query("start"), std::to_string(c.startNs));
    EXPECT_EQ(r.query("end"), std::to_string(kNowNs));
    EXPECT_EQ(r.query("limit"), std::to_string(c.limit));
  }
}

// Time 300 occurs three times: a3 and a3b keep their order within the first stream, and b3 follows
// because its stream comes later in the reply. At 350, bare2 falls between b3 and b4. The line a5
// loses both of its trailing newlines.
TEST_F(LogsTest, StreamsMergeByTimeStably) {
  server.expect("GET", kPath, Reply{200, streams(R"([
    {"stream":{"namespace":"agents","pod":"kube-slot-1-0","container":"agent"},
     "values":[["100","a1\n"],["300","a3"],["300","a3b"],["500","a5\n\n"]]},
    {"stream":{"pod":"kube-slot-2-0"},
     "values":[["200","b2"],["300","b3"],["400","b4"]]},
    {"stream":{"app":"x"},
     "values":[["not-a-number","bare"],["350","bare2"]]}])")});
  ASSERT_TRUE(run());
  EXPECT_EQ(t.stdout_(),
            "bare\n"  // unparseable time counts as 0
            "[kube-slot-1-0][agent] a1\n"
            "[kube-slot-2-0][] b2\n"
            "[kube-slot-1-0][agent] a3\n"
            "[kube-slot-1-0][agent] a3b\n"
            "[kube-slot-2-0][] b3\n"
            "bare2\n"
            "[kube-slot-2-0][] b4\n"
            "[kube-slot-1-0][agent] a5\n");
}

// The fake server returns the same three lines whatever the query says, so a line missing from the
// output was dropped by the local filter.
TEST_F(LogsTest, LocalGrepTestsThePrintedLine) {
  const std::string body = streams(R"([
    {"stream":{"pod":"p","container":"c"},"values":[["1","error: disk"],["2","ok"],["3","an error"]]}])");
  struct Case {
    const char* grep;
    std::string out;
  };
  // An anchored ^error finds nothing because each printed line starts with "[p][c] ". The third
  // pattern spells out that prefix and so matches exactly one line.
  const std::vector<Case> cases = {
      {"error", "[p][c] error: disk\n[p][c] an error\n"},
      {"^error", ""},  // the prefix comes first: every line dropped, nothing printed
      {"^\\[p\\]\\[c\\] ok$", "[p][c] ok\n"},
      {"nomatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grep);
    server.expect("GET", kPath, Reply{200, body});
    // Clears the text of the previous case, which would otherwise be part of the comparison.
    t.out.str("");
    opts.grep = c.grep;
    ASSERT_TRUE(run());
    EXPECT_EQ(t.stdout_(), c.out);
    // The filter must also reach Loki, unchanged apart from quoting. The lambda rebuilds the
    // expected quoting by hand instead of calling the code under test.
    EXPECT_EQ(
        server.requests().back().query("query"), std::string(R"({namespace="agents"} |~ )") + "\"" +
                                                     [&] {
                                                       std::string q;
                                                       for (char ch : std::string(c.grep)) {
                                                         // Escaping these two characters is enough here, as
                                                         // no pattern in the table contains a control
                                                         // character.
                                                         if (ch == '\\' || ch == '"') q += '\\';
                                                         q += ch;
                                                       }
                                                       return q;
                                                     }() +
                                                     "\"");
  }
}

// The pattern is compiled only once there are lines to test. The same bad pattern therefore passes
// with an empty result and fails with one line, and then nothing of that line is printed.
TEST_F(LogsTest, BadGrepIsReportedOnlyWhenLinesCameBack) {
  opts.grep = "(unclosed";
  server.expect("GET", kPath, Reply{200, streams("[]")});
  ASSERT_TRUE(run());
  EXPECT_EQ(t.stdout_(), "No logs found.\n");

  server.expect("GET", kPath, Reply{200, streams(R"([{"stream":{},"values":[["1","line"]]}])")});
  t.out.str("");
  auto st = run();
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the wording after it comes from RE2.
  EXPECT_EQ(st.error().message().rfind("invalid --grep regex: ", 0), 0u) << st.error().message();
  EXPECT_EQ(t.stdout_(), "");
}

TEST_F(LogsTest, FailuresPrintNothing) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // prefix
  };
  // The 400 body ends in a newline that the error text must not carry. A 204 fails although it is
  // a success code, and the pair [1,2] fails because its elements are numbers, not strings.
  const std::vector<Case> cases = {
      {"syntax error",
       Reply{400,
             "parse error at line 1, col 14: syntax error\n",
             {{"Content-Type", "text/plain; charset=utf-8"}}},
       "loki HTTP 400: parse error at line 1, col 14: syntax error"},
      {"other success status", Reply{204, ""}, "loki HTTP 204: "},
      {"not json", Reply{200, "<html>"}, "parsing response: "},
      {"values not pairs of strings", Reply{200, streams(R"([{"stream":{},"values":[[1,2]]}])")},
       "parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.expect("GET", kPath, c.reply);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
  }
  // Checked once after the loop: the output is never cleared, so a stray print from any of the
  // cases would show up here.
  EXPECT_EQ(t.stdout_(), "");
}

// No reply is scripted, and the final check confirms that the server was never contacted. Both
// mistakes must be found before the URL is built and sent.
TEST_F(LogsTest, RejectedBeforeAnyRequest) {
  struct Case {
    const char* name;
    LogsOptions o;
    std::string error;  // prefix
  };
  LogsOptions badSince = labels("agents", "", "");
  badSince.since = "15 minutes";
  LogsOptions noLabels = labels("", "", "", "error");
  const std::vector<Case> cases = {
      {"no label flag", noLabels, "at least one of --namespace, --pod, or --container is required"},
      {"bad since", badSince, "invalid duration \"15 minutes\" (use e.g. 15m, 1h, 2h30m): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the server's URL is filled in on a copy.
    LogsOptions o = c.o;
    o.lokiUrl = server.url();
    auto st = runLogs(o, t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
}

// The inner block ends the server's life and keeps just its URL, so the request has no server to
// answer it. The error must name the failed step.
TEST_F(LogsTest, TransportFailureIsWrapped) {
  std::string dead;
  {
    FakeServer gone;
    dead = gone.url();
  }
  opts.lokiUrl = dead;
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("loki request: ", 0), 0u) << st.error().message();
}

TEST(LogsTimeout, QueryIsBounded) {
  // Stands in for the network client and notes the timeout of the request. Its own timeout starts
  // at 0, so a request that never arrived would fail the comparison.
  class Recorder : public HttpClient {
   public:
    Result<HttpResponse> send(const HttpRequest& r) override {
      timeout = r.timeout;
      HttpResponse resp;
      resp.status = 200;
      // Has no status member and no resultType, which decoding doesn't ask for.
      resp.body = R"({"data":{"result":[]}})";
      return resp;
    }
    std::chrono::milliseconds timeout{0};
  } rec;
  TestEnv t;
  // The environment takes a plain pointer, so rec has to stay alive until runLogs returns; both
  // are locals of this test.
  t.env.http = &rec;
  LogsOptions o = labels("n", "", "");
  o.lokiUrl = "http://loki:3100";
  ASSERT_TRUE(runLogs(o, t.env));
  EXPECT_EQ(rec.timeout, kLokiQueryTimeout);
  EXPECT_GT(rec.timeout.count(), 0);
}

// Runs the short flags -n, -p and -c through the parser into the final query. The pod value has a
// dot and a star and so becomes a =~ matcher, and 30m puts the start 1800 seconds before the
// clock. The stray last argument must not cause an error.
TEST(LogsCommand, ShortFlagsReachTheQuery) {
  FakeServer server;
  server.expect("GET", kPath, Reply{200, streams("[]")});
  TestEnv t;
  cli::Command root("tolvex", "HVLT tolvex monorepo toolkit");
  root.add(makeLogsCommand(t.env));
  // The base URL's trailing "/" is dropped: the fake knows only kPath.
  int rc = cli::execute(root,
                        {"logs", "-n", "agents", "-p", "kube-slot-.*", "-c", "agent", "--since",
                         "30m", "--limit", "7", "--loki-url", server.url() + "/", "ignored-arg"},
                        t.out, t.err);
  EXPECT_EQ(rc, 0) << t.stderr_();
  // Stops the test here if no request was recorded, as the next line reads the first one.
  ASSERT_EQ(server.requests().size(), 1u);
  auto r = server.requests()[0];
  EXPECT_EQ(r.query("query"), R"({namespace="agents", pod=~"kube-slot-.*", container="agent"})");
  EXPECT_EQ(r.query("limit"), "7");
  EXPECT_EQ(r.query("start"), std::to_string(kNowNs - 1800LL * 1000000000LL));
}

}  // namespace
}  // namespace tolvex::search
