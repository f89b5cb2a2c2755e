// A relay with a service token: who may do what, what each delivery
// carries, a rotated token, and what was registered while it was open.

#include <gtest/gtest.h>

#include "net/http_server_test_client.hpp"
#include "net/service_token.hpp"
#include "relay/service_fixture.hpp"

namespace tolvex::relay {
namespace {

using test::commentHook;
using test::RelayServiceTest;
using tolvex::testing::RecordedRequest;
using tolvex::testing::Reply;

const std::string kToken = "relay-token-relay-token";

class RelayAccessTest : public RelayServiceTest {
 protected:
  RelayAccessTest() {
    opts_.serviceToken = kToken;
    for (const char* path : {"/slot", "/svc"})
      target_.on("POST", path, [](const RecordedRequest&) { return Reply{200, ""}; });
  }
  void restart() {
    ASSERT_TRUE(stop());
    stop_ = std::stop_source();
    run();
  }
  static HeaderList as(const std::string& token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
  }
  // A registration of target path `path`, for `slot` when given.
  std::string reg(const std::string& path, const std::string& slot = "") {
    nlohmann::ordered_json j = {{"repo", "o/r"}, {"url", target_.url() + path}};
    if (!slot.empty()) j["slot"] = slot;
    return j.dump();
  }
  // The Authorization header of each delivery to path, in order.
  std::vector<std::string> bearersTo(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : target_.requests())
      if (r.path == path) out.push_back(r.header("Authorization"));
    return out;
  }
};

TEST_F(RelayAccessTest, WhoMayDoWhat) {
  run();
  const std::string slot1 = deriveSlotToken(kToken, "slot-1"),
                    slot2 = deriveSlotToken(kToken, "slot-2");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body, token;
    int status;
    std::string reply = "";
  };
  const std::string anotherCredential = "the registration was made with another credential\n";
  // In order: each sees what the ones before it did.
  const Case cases[] = {
      {"no token", "POST", "/register", reg("/slot", "slot-1"), "", 401},
      {"a wrong token", "POST", "/register", reg("/slot", "slot-1"), "wrong-token-wrong", 403,
       "the token is not the token of slot \"slot-1\"\n"},
      {"a slot's token, no slot named", "POST", "/register", reg("/slot"), slot1, 401},
      {"another slot's token", "POST", "/register", reg("/slot", "slot-1"), slot2, 403,
       "the token is not the token of slot \"slot-1\"\n"},
      {"the slot's own token", "POST", "/register", reg("/slot", "slot-1"), slot1, 200},
      {"refreshed by it", "POST", "/register", reg("/slot", "slot-1"), slot1, 200},
      {"refreshed by the service token", "POST", "/register", reg("/slot"), kToken, 403,
       anotherCredential},
      {"the dispatcher's", "POST", "/register", reg("/svc"), kToken, 200},
      {"list, no token", "GET", "/registrations", "", "", 401},
      {"list, a wrong token", "GET", "/registrations", "", "wrong-token-wrong", 401},
      {"list, a slot's token", "GET", "/registrations", "", slot1, 403},
      {"list, the service token", "GET", "/registrations", "", kToken, 200},
      {"metrics, a slot's token", "GET", "/metrics", "", slot1, 403},
      {"metrics, the service token", "GET", "/metrics", "", kToken, 200},
      {"health, no token", "GET", "/healthz", "", "", 200},
      {"a slot removes the dispatcher's", "DELETE", "/register", reg("/svc", "slot-1"), slot1, 403,
       anotherCredential},
      {"a slot removes another's", "DELETE", "/register", reg("/slot", "slot-2"), slot2, 403,
       anotherCredential},
      {"removing without a token", "DELETE", "/register", reg("/slot", "slot-1"), "", 401},
      {"a slot removes its own", "DELETE", "/register", reg("/slot", "slot-1"), slot1, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.body, as(c.token));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  EXPECT_EQ(call("GET", "/registrations", "", as(kToken)).body,
            "[{\"repo\":\"o/r\",\"url\":\"" + target_.url() + "/svc\"}]\n");
  // The service token removes any registration.
  ASSERT_EQ(call("POST", "/register", reg("/slot", "slot-1"), as(slot1)).status, 200);
  EXPECT_EQ(call("DELETE", "/register", reg("/slot"), as(kToken)).status, 200);
}

// Each delivery carries the token of the credential its registration was
// made with, computed as it leaves: after a rotation, the new one. What was
// registered while the relay was open is dropped, said once, and never
// given a token.
TEST_F(RelayAccessTest, DeliveriesCarryTheirRegistrationsCredentialAcrossARotation) {
  opts_.serviceToken.clear();
  run();
  ASSERT_EQ(call("POST", "/register", reg("/wakeup")).status, 200);  // while open

  opts_.serviceToken = kToken;
  restart();
  ASSERT_EQ(call("POST", "/register", reg("/slot", "slot-1"), as(deriveSlotToken(kToken, "slot-1")))
                .status,
            200);
  ASSERT_EQ(call("POST", "/register", reg("/svc"), as(kToken)).status, 200);
  EXPECT_EQ(hook("issue_comment", commentHook(5, "one", 1), "d-1").status, 202);
  ASSERT_EQ(delivered(2).size(), 2u);

  const std::string rotated = "rotated-token-rotated";
  opts_.serviceToken = rotated;
  restart();
  EXPECT_EQ(hook("issue_comment", commentHook(5, "two", 2), "d-2").status, 202);
  ASSERT_EQ(delivered(4).size(), 4u);
  ASSERT_TRUE(stop());

  EXPECT_EQ(bearersTo("/slot"),
            (std::vector<std::string>{"Bearer " + deriveSlotToken(kToken, "slot-1"),
                                      "Bearer " + deriveSlotToken(rotated, "slot-1")}));
  EXPECT_EQ(bearersTo("/svc"), (std::vector<std::string>{"Bearer " + kToken, "Bearer " + rotated}));
  EXPECT_TRUE(bearersTo("/wakeup").empty());
  const std::string dropped = "relay: dropped the registration of " + target_.url() +
                              "/wakeup repo=o/r: it was made without a credential";
  const std::string log = te_.stderr_();
  EXPECT_NE(log.find(dropped), std::string::npos) << log;
  EXPECT_EQ(log.find(dropped), log.rfind(dropped)) << log;
}

// Without a signature header the webhook is answered on its head, its
// announced body never waited for.
TEST_F(RelayAccessTest, AnUnsignedWebhookIsRefusedOnItsHead) {
  run();
  http_test::RawConn conn(port_);
  conn.send(
      "POST /hooks/forgejo HTTP/1.1\r\nHost: relay\r\nX-Forgejo-Event: issue_comment\r\n"
      "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n");
  auto r = conn.readResponse();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "invalid signature\n");
  ASSERT_TRUE(stop());
  EXPECT_NE(te_.stderr_().find(": missing signature"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::relay
