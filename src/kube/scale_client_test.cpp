// The scale client against the fake API server (tests/fakes/fake_kube_api.mjs),
// which checks what a real one would: TLS with the cluster's CA, the
// bearer token, the path, the patch's content type and the Scale schema.

#include "kube/scale_client.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "fakes/fake_kube.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"

namespace tolvex::kube {
namespace {

using tolvex::testing::FakeKube;
using tolvex::testing::TempDir;
using tolvex::testing::TestEnv;

// Gives each test its own fake API server with one replica and an environment pointing at it. The
// constructor body runs once both members exist, so applyTo can use te_ although it is declared
// last.
class ScaleClientTest : public ::testing::Test {
 protected:
  ScaleClientTest() { fake_.applyTo(te_.env); }
  // ASSERT macros cannot be used in a function that returns a value, so a failed configuration is
  // recorded and the test goes on with an empty InCluster.
  ScaleClient client() {
    auto cluster = inClusterConfig(te_.env);
    EXPECT_TRUE(cluster) << cluster.error().message();
    return ScaleClient(cluster ? *cluster : InCluster{}, realHttpClient());
  }
  FakeKube fake_{{.replicas = 1}};
  TestEnv te_;
};

TEST_F(ScaleClientTest, ReadsAndPatchesTheScaleAndStartsAndStopsPods) {
  auto c = client();
  EXPECT_EQ(c.scaleUrl("kube-slot"),
            "https://127.0.0.1:" + std::to_string(fake_.port()) +
                "/apis/apps/v1/namespaces/tolvex/statefulsets/kube-slot/scale");
  // Pods start in the background. Waiting for the first one makes the status count 1, which the
  // exact comparison with Scale{1, 1} needs.
  ASSERT_TRUE(tolvex::testing::waitFor([&] { return fake_.pods().size() == 1; }));
  auto got = c.getScale("kube-slot");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Scale{1, 1}));
  auto patched = c.patchReplicas("kube-slot", 3);
  ASSERT_TRUE(patched) << patched.error().message() << "\n" << fake_.log();
  // Just the requested count is compared, since the reply may come before the new pods exist.
  EXPECT_EQ(patched->specReplicas, 3);
  ASSERT_TRUE(tolvex::testing::waitFor([&] { return fake_.pods().size() == 3; })) << fake_.log();
  EXPECT_EQ(fake_.pods(), (std::vector<std::string>{"kube-slot-0", "kube-slot-1", "kube-slot-2"}));
  ASSERT_TRUE(c.patchReplicas("kube-slot", 1));
  ASSERT_TRUE(tolvex::testing::waitFor([&] { return fake_.pods().size() == 1; })) << fake_.log();
  // Scaling from 3 to 1 removes the highest ordinals first, as StatefulSets do, so kube-slot-0 is
  // the one left.
  EXPECT_EQ(fake_.pods(), std::vector<std::string>{"kube-slot-0"});
  EXPECT_EQ(c.getScale("kube-slot")->statusReplicas, 1);
  // The fake's list of broken rules must still be an empty JSON array after the whole exchange.
  EXPECT_EQ(fake_.violations(), "[]");
}

// The client is built, and has already made a request, before the token changes. The second read
// therefore succeeds only if the token is taken from the file again.
TEST_F(ScaleClientTest, ARotatedTokenIsReadAgain) {
  auto c = client();
  ASSERT_TRUE(c.getScale("kube-slot"));
  fake_.rotateToken("token-2");
  auto got = c.getScale("kube-slot");
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(ScaleClientTest, RefusalsCarryTheApiServersMessage) {
  auto c = client();
  // The prefix send puts before every error. What follows it is the status and the message field
  // that replyMessage takes from the reply.
  const std::string base = "kubernetes: GET " + c.scaleUrl("other") + ": ";
  auto other = c.getScale("other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            base +
                "HTTP 403: statefulsets.apps \"other\" is forbidden: User "
                "\"system:serviceaccount:tolvex:dispatcher\" cannot get resource "
                "\"statefulsets/scale\" in API group \"apps\" in the namespace \"tolvex\"");
  EXPECT_EQ(other.error().httpStatus(), 403);

  // A patch of another content type, and a token the server no longer takes.
  fake_.rotateToken("token-2");
  // ScaleClient always sends the merge-patch content type, so this request is put together by hand
  // to reach the 415 answer.
  HttpRequest r;
  r.method = "PATCH";
  r.url = c.scaleUrl("kube-slot");
  r.caFile = tolvex::testing::testPkiFiles().ca;
  r.headers = {{"Authorization", "Bearer token-2"}, {"Content-Type", "application/json"}};
  r.body = R"({"spec":{"replicas":2}})";
  auto wrongType = realHttpClient().send(r);
  ASSERT_TRUE(wrongType);
  EXPECT_EQ(wrongType->status, 415) << wrongType->body;
  // The rest of the request stays as it was. The old token gets 401 rather than 415, so the server
  // checks the token before the content type.
  r.headers = {{"Authorization", "Bearer token-1"}};
  EXPECT_EQ(realHttpClient().send(r)->status, 401);
}

TEST_F(ScaleClientTest, OnlyTheClustersCaIsTrusted) {
  auto cluster = *inClusterConfig(te_.env);
  // The fakes' CA trusted process-wide changes nothing: the cluster's CA decides.
  tolvex::testing::trustFakeCa();
  // With a CA that did not sign the server's certificate, the request fails before there is any
  // HTTP status. The error still carries the method and URL, because send wraps transport failures
  // too.
  cluster.caFile = tolvex::testing::testPkiFiles().otherCa;
  auto got = ScaleClient(cluster, realHttpClient()).getScale("kube-slot");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("kubernetes: GET https://127.0.0.1:"))
      << got.error().message();
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
}

// The rows follow the order of the checks in inClusterConfig: host, port, token, then namespace.
// In the fourth row " \n" trims to nothing and counts as empty. The last row succeeds and shows
// both the IPv6 brackets and "ns\n" trimmed to "ns".
TEST(InCluster, SaysWhatIsMissing) {
  TempDir sa;
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // "" = fine
  };
  const std::string dir = sa.path();
  const Case cases[] = {
      {{}, {}, "not running in a Kubernetes pod: KUBERNETES_SERVICE_HOST is not set"},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       {},
       "not running in a Kubernetes pod: KUBERNETES_SERVICE_PORT is not set"},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       {},
       "not running in a Kubernetes pod: the service account's token \"" + dir +
           "/token\" does not exist"},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       {{"token", "t"}, {"ca.crt", "pem"}, {"namespace", " \n"}},
       "the service account's namespace \"" + dir + "/namespace\" is empty"},
      {{{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       {{"token", "t"}, {"ca.crt", "pem"}, {"namespace", "ns\n"}},
       ""},
  };
  for (const auto& c : cases) {
    // A new environment for each row drops the variables of the row before.
    TestEnv te;
    te.setVar("TOLVEX_KUBE_SERVICEACCOUNT_DIR", dir);
    for (const auto& [k, v] : c.vars) te.setVar(k, v);
    // The directory is shared by all rows, so files left by an earlier row are removed first.
    // Removing a file that does not exist does no harm here.
    for (const char* f : {"token", "ca.crt", "namespace"}) std::remove((dir + "/" + f).c_str());
    for (const auto& [f, text] : c.files) sa.write(f, text);
    auto got = inClusterConfig(te.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->apiUrl, "https://[fd00::1]:443");
      EXPECT_EQ(got->ns, "ns");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tolvex::kube
