#include "relay/hook_command.hpp"

#include <gtest/gtest.h>

#include "forge/fixture_test.hpp"

namespace tolvex::relay {
namespace {

using namespace tolvex::forge::testing;

class HookTest : public ForgeTest {
 protected:
  HookOptions opts() {
    return {
        .host = host, .repo = "o/r", .url = "https://relay.example/hooks/forgejo", .secret = "s"};
  }
  std::string out() const { return t.stdout_(); }
};

TEST_F(HookTest, CreatesTheHookWhenNoneHasItsUrl) {
  forge.expect("GET", "/api/v1/repos/o/r/hooks",
               json(Json::array({{{"id", 3}, {"config", {{"url", "https://other/x"}}}}})));
  forge.expect("POST", "/api/v1/repos/o/r/hooks", json({{"id", 12}}, 201));
  ASSERT_TRUE(runHook(opts(), t.env));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  checkHeaders(reqs[1], "POST", true);
  EXPECT_EQ(reqs[1].body,
            R"({"type":"forgejo","config":{"url":"https://relay.example/hooks/forgejo",)"
            R"("content_type":"json","secret":"s"},"events":["issue_comment","pull_request",)"
            R"("pull_request_comment","action_run_failure","action_run_recover",)"
            R"("action_run_success"],"active":true,"branch_filter":"*"})");
  EXPECT_EQ(out(), "created webhook 12 on o/r: https://relay.example/hooks/forgejo\n");
}

TEST_F(HookTest, UpdatesTheHookWithTheSameUrl) {
  forge.expect("GET", "/api/v1/repos/o/r/hooks",
               json(Json::array({{{"id", 7}, {"config", {{"url", opts().url}}}}})));
  forge.expect("PATCH", "/api/v1/repos/o/r/hooks/7", json({{"id", 7}}));
  ASSERT_TRUE(runHook(opts(), t.env));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body.find("\"type\""), std::string::npos);
  EXPECT_EQ(out(), "updated webhook 7 on o/r: https://relay.example/hooks/forgejo\n");
}

TEST_F(HookTest, RefusalsAndForgeErrors) {
  struct Case {
    const char* name;
    HookOptions o;
    std::string error;
  };
  auto noSecret = opts();
  noSecret.secret.clear();
  auto badUrl = opts();
  badUrl.url = "relay.example";
  auto noRepo = opts();
  noRepo.repo.clear();
  const Case cases[] = {
      {"no secret", noSecret, "a webhook secret is required: --secret or TOLVEX_RELAY_SECRET"},
      {"bad url", badUrl, "--url must be an http:// or https:// URL"},
      {"no repo", noRepo, "--repo is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = runHook(c.o, t.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(forge.requests().empty());

  forge.expect("GET", "/api/v1/repos/o/r/hooks", json(Json::array()));
  forge.expect("POST", "/api/v1/repos/o/r/hooks", raw(403, "{\"message\":\"forbidden\"}"));
  auto st = runHook(opts(), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 403: {\"message\":\"forbidden\"}");
}

}  // namespace
}  // namespace tolvex::relay
