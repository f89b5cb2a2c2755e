/*
 * Runs runHook() against a fake forge and checks both sides of it: the requests the forge received
 * and the line printed or the error returned. A test first sets up the replies it expects to be
 * asked for, then makes the call, then reads the recorded requests. Covered are the choice between
 * creating and updating, the search through a paged hook list, options refused before any request,
 * and an error status from the forge.
 */
#include "relay/hook_command.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_forge.hpp"
#include "forge/fixture_test.hpp"

namespace tolvex::relay {
namespace {

using namespace tolvex::forge::testing;

class HookTest : public ForgeTest {
 protected:
  // A complete, valid set of options; tests that need a bad one copy it and spoil a single field.
  HookOptions opts() {
    return {
        .host = host, .repo = "o/r", .url = "https://relay.example/hooks/forgejo", .secret = "s"};
  }
  std::string out() const { return t.stdout_(); }
};

TEST_F(HookTest, CreatesTheHookWhenNoneHasItsUrl) {
  // The repository has a hook, but with another URL: it must be left alone and not patched.
  forge.expect("GET", "/api/v1/repos/o/r/hooks",
               json(Json::array({{{"id", 3}, {"config", {{"url", "https://other/x"}}}}})));
  forge.expect("POST", "/api/v1/repos/o/r/hooks", json({{"id", 12}}, 201));
  ASSERT_TRUE(runHook(opts(), t.env));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  checkHeaders(reqs[1], "POST", true);
  // Compared as exact text, so the order of the keys counts too. The fields type and branch_filter
  // are sent on creation only.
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
  // The quote before type matters: without it the search would hit content_type, which an update
  // does send.
  EXPECT_EQ(reqs[1].body.find("\"type\""), std::string::npos);
  EXPECT_EQ(out(), "updated webhook 7 on o/r: https://relay.example/hooks/forgejo\n");
}

// The forge pages the hook list and says with each page whether another
// follows (its page size may be below the 50 asked for); the hook with the
// relay's URL is looked for on every page before a new one is created.
TEST_F(HookTest, EveryPageIsSearchedBeforeCreating) {
  // Builds a page of foreign hooks with consecutive ids: hooksFrom(51, 3) holds 51, 52 and 53.
  auto hooksFrom = [](int first, int count) {
    Json page = Json::array();
    for (int id = first; id < first + count; ++id)
      page.push_back({{"id", id}, {"config", {{"url", "https://other/" + std::to_string(id)}}}});
    return page;
  };
  auto withOurs = [&](Json page) {
    page.push_back({{"id", 77}, {"config", {{"url", "https://relay.example/hooks/forgejo"}}}});
    return page;
  };
  struct Case {
    const char* name;
    std::vector<Json> pages;  // replies to page=1, page=2, ...
    const char* want;         // "created" or "updated"
    std::int64_t pageSize = 50;
    std::int64_t total = 0;  // X-Total-Count; 0: all the pages hold
  };
  // Two cases announce more hooks than they deliver, so that the total alone would not end the
  // search. With 120 announced, the second page repeats ids 1 to 50; nothing on it is new, and the
  // listing stops there instead of asking for a third.
  const Case cases[] = {
      {"ours on the second page", {hooksFrom(1, 50), withOurs(hooksFrom(51, 3))}, "updated"},
      {"ours last on a full page", {hooksFrom(1, 50), withOurs(hooksFrom(51, 49))}, "updated"},
      {"short second page without ours", {hooksFrom(1, 50), hooksFrom(51, 2)}, "created"},
      {"empty page after a full one", {hooksFrom(1, 50), Json::array()}, "created", 50, 60},
      {"page ignored by the forge", {hooksFrom(1, 50), hooksFrom(1, 50)}, "created", 50, 120},
      // A forge capping pages at 20: its first page is short of the 50 asked
      // for, and not the last.
      {"ours on a capped third page",
       {hooksFrom(1, 20), hooksFrom(21, 20), withOurs(hooksFrom(41, 4))},
       "updated",
       20},
      {"a capped forge without ours",
       {hooksFrom(1, 20), hooksFrom(21, 20), hooksFrom(41, 5)},
       "created",
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and environment of its own for each case, so that recorded requests and printed
    // lines do not add up across cases.
    FakeServer f(FakeServer::Scheme::kHttps);
    TestEnv te;
    te.setVar("FORGEJO_TOKEN", kToken);
    std::int64_t total = c.total;
    // By default the total is what the pages hold, 20 + 20 + 5 = 45 in the last case, so the final
    // page announces no other.
    if (total == 0)
      for (const auto& page : c.pages) total += static_cast<std::int64_t>(page.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i)
      f.expect("GET", "/api/v1/repos/o/r/hooks",
               Reply{200, c.pages[i].dump(),
                     tolvex::testing::forgejoPageHeaders(
                         f.url() + "/api/v1/repos/o/r/hooks?limit=50",
                         static_cast<std::int64_t>(i + 1), c.pageSize, total)});
    bool update = std::string(c.want) == "updated";
    if (update)
      f.expect("PATCH", "/api/v1/repos/o/r/hooks/77", json({{"id", 77}}));
    else
      f.expect("POST", "/api/v1/repos/o/r/hooks", json({{"id", 200}}, 201));
    auto o = opts();
    // HookOptions takes a bare host name, so the scheme is cut off the server's URL.
    o.host = f.url().substr(std::string("https://").size());
    auto st = runHook(o, te.env);
    ASSERT_TRUE(st) << st.error().message();

    auto reqs = f.requests();
    // One listing request per page and a single write: this fails if the search stops early, reads
    // on too far, or writes twice.
    ASSERT_EQ(reqs.size(), c.pages.size() + 1);
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      checkHeaders(reqs[i], "GET", false);
      // The limit stays 50 even where the forge caps its pages at 20.
      EXPECT_EQ(reqs[i].rawQuery, "page=" + std::to_string(i + 1) + "&limit=50");
    }
    EXPECT_EQ(te.stdout_(), std::string(c.want) + " webhook " + (update ? "77" : "200") +
                                " on o/r: https://relay.example/hooks/forgejo\n");
  }
}

TEST_F(HookTest, RefusalsAndForgeErrors) {
  struct Case {
    const char* name;
    HookOptions o;
    std::string error;
  };
  auto noSecret = opts();
  // An empty field makes runHook() fall back to TOLVEX_RELAY_SECRET, so this case relies on the
  // test environment leaving that unset.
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
  // The options are checked before the hooks are listed, so a refused call has sent nothing.
  EXPECT_TRUE(forge.requests().empty());

  // An empty list leads to a creation, whose 403 must come back as an error carrying the status
  // and the forge's own body.
  forge.expect("GET", "/api/v1/repos/o/r/hooks", json(Json::array()));
  forge.expect("POST", "/api/v1/repos/o/r/hooks", raw(403, "{\"message\":\"forbidden\"}"));
  auto st = runHook(opts(), t.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 403: {\"message\":\"forbidden\"}");
}

}  // namespace
}  // namespace tolvex::relay
