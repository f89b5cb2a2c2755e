// The fakes other tests rely on: recording, scripted replies, and the
// failures they report for unscripted or unused replies.

#include "fakes/fake_server.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.hpp"

namespace tolvex::testing {
namespace {

TEST(FakeServerTest, RecordsRequestsAndAnswersInScriptOrder) {
  FakeServer fake;
  // Two replies for the same method and path are used up in the order given: the first POST gets
  // 201 and the second 500. A handler set with on() is instead called to compute its reply, here
  // from the request itself.
  fake.expect("POST", "/api/v1/repos/o/n/issues/7/comments", Reply{.status = 201, .body = "one"});
  fake.expect("POST", "/api/v1/repos/o/n/issues/7/comments", Reply{.status = 500, .body = "two"});
  fake.on("GET", "/api/v1/repos/o/n/contents/a/b.txt", [](const RecordedRequest& r) {
    return Reply{.body = r.rawPath, .headers = {{"Content-Type", "text/plain"}}};
  });
  auto& http = realHttpClient();
  std::string url = fake.url() + "/api/v1/repos/o/n/issues/7/comments?limit=5&q=a+b%26c";
  auto r1 = http.send({.method = "POST",
                       .url = url,
                       .headers = {{"Authorization", "token t"}},
                       .body = "{\"body\":\"hi\"}"});
  auto r2 = http.send({.method = "POST", .url = url, .body = "again"});
  // The slash is sent encoded as %2F, yet it reaches the handler registered under a/b.txt: routes
  // match the decoded path, while rawPath keeps the form that was sent.
  auto r3 = http.send({.url = fake.url() + "/api/v1/repos/o/n/contents/a%2Fb.txt"});
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, "one");
  // This reply set no headers, so the type is the fake's default.
  EXPECT_EQ(r1->header("Content-Type"), "application/json");
  EXPECT_EQ(r2->status, 500);
  EXPECT_EQ(r2->body, "two");
  EXPECT_EQ(r3->body, "/api/v1/repos/o/n/contents/a%2Fb.txt");
  EXPECT_EQ(r3->header("Content-Type"), "text/plain");

  ASSERT_TRUE(fake.waitForRequests(3, std::chrono::seconds(1)));
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/repos/o/n/issues/7/comments");
  EXPECT_EQ(got[0].rawQuery, "limit=5&q=a+b%26c");
  // The query is split before it is decoded: "a+b%26c" becomes "a b&c", and the encoded ampersand
  // does not start a new parameter.
  EXPECT_EQ(got[0].query("q"), "a b&c");
  EXPECT_EQ(got[0].query("limit"), "5");
  EXPECT_EQ(got[0].target(), "/api/v1/repos/o/n/issues/7/comments?limit=5&q=a+b%26c");
  // Sent as "Authorization" and found in lower case, so the lookup ignores case.
  EXPECT_EQ(got[0].header("authorization"), "token t");
  EXPECT_EQ(got[0].body, "{\"body\":\"hi\"}");
  EXPECT_EQ(got[2].path, "/api/v1/repos/o/n/contents/a/b.txt");
  // Only three requests were made, so this wait has to run out and return false.
  EXPECT_FALSE(fake.waitForRequests(4, std::chrono::milliseconds(20)));
}

TEST(FakeServerTest, UnscriptedRequestsFailTheTestByName) {
  FakeServer fake;
  // Declared outside the macro, and optional, so that the statement inside it can assign the
  // result and the checks after it can read it.
  std::optional<Result<HttpResponse>> resp;
  // The variant for all threads is needed because the fake reports the failure from the thread
  // that serves the request, not from the one running the test.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      resp = realHttpClient().send({.method = "DELETE", .url = fake.url() + "/x?y=1"}),
      "unscripted request: DELETE /x?y=1");
  ASSERT_TRUE(resp && *resp);
  // The client still gets an answer, status 599, and is not left waiting.
  EXPECT_EQ((*resp)->status, 599);
}

TEST(FakeServerTest, UnusedRepliesFailTheTest) {
  // The fake is created and destroyed inside the statement because its destructor is what reports
  // unused replies; outside it, the failure would count against this test.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeServer fake;
        fake.expect("PATCH", "/api/v1/repos/o/n/pulls/3", Reply{});
      },
      "scripted reply never used: PATCH /api/v1/repos/o/n/pulls/3");
}

TEST(FakeServerTest, HttpsFakeIsTrustedThroughItsCa) {
  FakeServer fake(FakeServer::Scheme::kHttps);
  fake.expect("GET", "/_matrix/client/versions", Reply{.body = "{}"});
  // Once the HTTPS fake exists, SSL_CERT_FILE names its CA certificate. The request below passes
  // no certificate setting, so it depends on the client picking up that variable.
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), FakeServer::caFile());
  auto r = realHttpClient().send({.url = fake.url() + "/_matrix/client/versions"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "{}");
}

}  // namespace
}  // namespace tolvex::testing
