// What the dispatcher takes from the forge, and how far it trusts it: the
// read-back names the repository and the issue, events of other
// repositories are refused, replies are bounded, and the resync pages as the
// forge says and no further than its page bound.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/limits.hpp"
#include "base/rfc3339.hpp"
#include "dispatcher/forge_reader.hpp"
#include "dispatcher/test_support.hpp"
#include "fakes/fake_forge.hpp"

namespace tolvex::dispatcher::testing {
namespace {

using Clock = std::chrono::system_clock;
const Clock::time_point kT0 = Clock::from_time_t(1700000000);

TEST(ForgeReaderTest, IssueFromUrl) {
  struct Case {
    const char* url;
    const char* repo;
    std::int64_t number;
  };
  const Case cases[] = {
      {"https://f/o/r/issues/12", "o/r", 12},
      {"https://f/o/r/pulls/3/", "o/r", 3},
      {"https://f/sub/path/Owner/Repo.x/issues/7?x=1", "Owner/Repo.x", 7},
      {"https://f/api/v1/repos/o/r/issues/4242", "o/r", 4242},
      {"", "", 0},
      {"https://f/o/r/issues/", "", 0},
      {"https://f/o/r/commits/12", "", 0},
      {"https://f/o/r/issues/-1", "", 0},
      {"https://f/o/r/issues/1a", "", 0},
      {"issues/12", "", 0},
      {"12", "", 0},
  };
  for (const auto& c : cases) {
    auto ref = issueFromUrl(c.url);
    EXPECT_EQ(ref.repo, c.repo) << c.url;
    EXPECT_EQ(ref.number, c.number) << c.url;
  }
}

std::string eventFor(const std::string& repo, std::int64_t issue, std::int64_t commentId,
                     const std::string& text) {
  auto j = nlohmann::json::parse(commentEvent(repo, issue, text));
  if (commentId != 0) j["comment_id"] = commentId;
  return j.dump();
}

class ForgeTruthTest : public DispatcherFixture {
 protected:
  ForgeTruthTest() : reader_(fakeForge_.url(), "service-token", realHttpClient()) {
    forge_.onPrefix("POST", "/api/v1/repos/o/r/issues/", [](const RecordedRequest&) {
      return Reply{201, "{}"};
    });
  }
  FixtureSetup setup(FixtureSetup s = {}) {
    s.forge = &reader_;
    if (s.stateFile.empty()) s.stateFile = "default";
    return s;
  }
  // A resync mark ten minutes before kT0, from an earlier run.
  void markTenMinutesBack() {
    writeState(R"({"slots":{},"resync_mark":")" +
               text::formatRFC3339(kT0 - std::chrono::minutes(10), true) + R"(","queue":null})");
  }

  tolvex::testing::FakeForge fakeForge_{"o/r"};
  HttpForgeReader reader_;
};

// The event names a comment; the forge says where it is. Only a comment the
// forge places on this repository's issue of the event is acted on.
TEST_F(ForgeTruthTest, TheReadBackNamesTheRepositoryAndTheIssue) {
  struct Case {
    const char* name;
    std::function<std::int64_t(tolvex::testing::FakeForge&)> make;  // the comment's ID
    std::string eventRepo;
    std::int64_t eventIssue;
    std::string refusal;  // "" = dispatched
  };
  const Case cases[] = {
      {"another repository's comment",
       [](auto& f) { return f.addCommentElsewhere("x/y", 4242, "ann", "/claude leak it"); }, "o/r",
       4242, "the forge has it on x/y#4242, not issue 4242"},
      {"another issue's comment", [](auto& f) { return f.addComment(4, "ann", "/claude a"); },
       "o/r", 5, "the forge has it on o/r#4, not issue 5"},
      {"no issue_url",
       [](auto& f) {
         f.server().expect("GET", "/api/v1/repos/o/r/issues/comments/900",
                           {200, R"({"id":900,"body":"/claude b","user":{"login":"ann"}})"});
         return std::int64_t{900};
       },
       "o/r", 6, "the forge names no issue for it"},
      {"a pull request's comment",
       [](auto& f) {
         f.addPullRequest(9, "Fix");
         return f.addComment(9, "ann", "/claude c");
       },
       "o/r", 9, ""},
      {"the repository in another case",
       [](auto& f) { return f.addComment(7, "ann", "/claude d"); }, "O/R", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot a("slot-a");
    std::filesystem::remove(stateFile());
    start({a.config()}, setup());
    clearLogs();
    const std::int64_t id = c.make(fakeForge_);
    wakeup(eventFor(c.eventRepo, c.eventIssue, id, "/claude as the event says"));
    if (c.refusal.empty()) {
      ASSERT_EQ(a.wakeups().size(), 1u) << logs();
      auto msg = nlohmann::json::parse(a.wakeups()[0]);
      EXPECT_EQ(msg["issue"], c.eventIssue);
      EXPECT_EQ(msg["repo"], "o/r");
      EXPECT_NE(std::string(msg["intent"]), "as the event says");
    } else {
      EXPECT_TRUE(a.wakeups().empty());
      EXPECT_TRUE(logged("dispatcher: refusing comment " + std::to_string(id) +
                         " on repo=o/r: " + c.refusal))
          << logs();
    }
  }
}

TEST_F(ForgeTruthTest, EventsOfAnotherRepositoryAreRefusedFromAnyCaller) {
  struct Case {
    std::string body;
    std::string refusal;  // the log line; "" = taken in
  };
  const Case cases[] = {
      {commentEvent("x/y", 4, "/claude elsewhere"),
       "dispatcher: refusing issue_comment on repo=x/y: this dispatcher serves o/r"},
      {commentEvent("", 4, "/claude nowhere"),
       "dispatcher: refusing issue_comment on repo=: this dispatcher serves o/r"},
      {commentEvent("o/r-fork", 4, "/claude near"),
       "dispatcher: refusing issue_comment on repo=o/r-fork: this dispatcher serves o/r"},
      {R"({"event":"pull_request_closed","repo":"x/y","issue":4,"status":"merged"})",
       "dispatcher: refusing pull_request_closed on repo=x/y: this dispatcher serves o/r"},
      {R"({"event":"matrix_message","repo":"x/y","user":"@ann:hs","comment":"go"})",
       "dispatcher: refusing matrix_message on repo=x/y: this dispatcher serves o/r"},
      {commentEvent("O/r", 4, "/claude here"), ""},
      {R"({"event":"matrix_message","user":"@ann:hs","matrix_room_id":"!r:hs","comment":"go"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeSlot a("slot-a");
    std::vector<Decision> decisions;
    std::mutex mu;
    start({a.config()}, {.onDecision = [&](const Decision& d) {
            std::lock_guard lock(mu);
            decisions.push_back(d);
          }});
    clearLogs();
    EXPECT_EQ(wakeup(c.body).status, 200);
    if (c.refusal.empty()) {
      EXPECT_EQ(a.wakeups().size(), 1u) << logs();
      continue;
    }
    EXPECT_TRUE(a.wakeups().empty());
    EXPECT_TRUE(logged(c.refusal)) << logs();
    std::lock_guard lock(mu);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].kind, "refused");
  }
}

// No slot takes a comment over the loop's event limit, and none is read past
// the forge's reply bound: both are refused for good, so that neither a
// repeat nor the resync brings them back.
TEST_F(ForgeTruthTest, OversizedCommentsAreRefusedOnceAndForAll) {
  struct Case {
    const char* name;
    std::size_t size;
    std::string refusal;  // after "on repo=o/r: "; the ID and URL follow
  };
  const std::string prefix = "/claude do all of this\n";
  const Case cases[] = {
      {"over the event limit", tolvex::kMaxEventBytes + 1,
       "it is larger than the 1 MiB a slot takes"},
      {"over the reply bound", (5u << 20), "GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot a("slot-a");
    markTenMinutesBack();
    auto& d = start({a.config()}, setup());
    clearLogs();
    const auto id = fakeForge_.addComment(
        3, "ann", prefix + std::string(c.size - prefix.size(), 'x'), kT0 - std::chrono::minutes(5));
    wakeup(eventFor("o/r", 3, id, "/claude small"));
    d.resync();
    wakeup(eventFor("o/r", 3, id, "/claude small"));
    EXPECT_TRUE(a.wakeups().empty());
    std::string log = logs();
    const std::string line =
        "dispatcher: refusing comment " + std::to_string(id) + " on repo=o/r: " + c.refusal;
    EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 2000);
    if (c.refusal == "GET ") {
      EXPECT_NE(log.find("/issues/comments/" + std::to_string(id) +
                         ": the forge's reply is larger than 4 MiB\n"),
                std::string::npos);
    }
    EXPECT_NE(readState().find("\"" + std::to_string(id) + "\": "), std::string::npos);
    EXPECT_EQ(d.counts().repeats, 1u);
    EXPECT_EQ(d.counts().resyncRecovered, 0u);
  }
}

// A forge whose pages hold fewer than the limit asked for still has more to
// say: the resync reads every page it announces.
TEST_F(ForgeTruthTest, TheResyncReadsEveryPageTheForgeAnnounces) {
  FakeSlot a("slot-a"), b("slot-b"), c("slot-c");
  markTenMinutesBack();
  std::vector<std::int64_t> requests;
  for (int i = 0; i < 70; ++i) {
    bool request = i == 5 || i == 45 || i == 69;
    auto id = fakeForge_.addComment(request ? 10 + i : 1, "ann",
                                    request ? "/claude job " + std::to_string(i) : "chat",
                                    kT0 - std::chrono::minutes(9) + std::chrono::seconds(i));
    if (request) requests.push_back(id);
  }
  fakeForge_.setPageCap(20);
  auto& d = start({a.config(), b.config(), c.config()}, setup());
  d.resync();
  d.waitForDrains();
  EXPECT_EQ(fakeForge_.listings(), 4);
  EXPECT_EQ(d.counts().resyncRecovered, 3u) << logs();
  std::vector<std::int64_t> got;
  for (auto* s : {&a, &b, &c})
    for (const auto& w : s->wakeups())
      got.push_back(nlohmann::json::parse(w)["comment_id"].get<std::int64_t>());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, requests);
}

// A listing that never ends ends the run at the page bound; the mark keeps
// what was read and the next run goes on from it.
TEST_F(ForgeTruthTest, AnEndlessListingEndsTheRunAndLaterRunsGoOn) {
  FakeSlot a("slot-a"), b("slot-b");
  markTenMinutesBack();
  const auto newest = kT0 - std::chrono::minutes(8) + std::chrono::seconds(49);
  for (int i = 0; i < 50; ++i)
    fakeForge_.addComment(1, "ann", i == 0 ? "/claude first" : "chat",
                          kT0 - std::chrono::minutes(8) + std::chrono::seconds(i));
  fakeForge_.setEndlessListing(150);
  auto& d = start({a.config(), b.config()}, setup());
  d.resync();
  EXPECT_EQ(fakeForge_.listings(), 100);
  EXPECT_TRUE(
      logged("dispatcher: resync: stopped after 100 pages of comments — the next resync "
             "goes on from there"))
      << logs().substr(0, 2000);
  EXPECT_EQ(d.counts().resyncRecovered, 1u);
  EXPECT_EQ(d.resyncMark(), newest - std::chrono::minutes(2));
  EXPECT_NE(readState().find(text::formatRFC3339Nano(d.resyncMark())), std::string::npos);

  // The forge pages properly again: the next run finds what came since.
  fakeForge_.setEndlessListing(0);
  auto later = fakeForge_.addComment(2, "ann", "/claude second", newest + std::chrono::seconds(30));
  d.resync();
  d.waitForDrains();
  EXPECT_EQ(fakeForge_.listings(), 102);  // 51 comments since the mark
  EXPECT_EQ(d.counts().resyncRecovered, 2u);
  EXPECT_EQ(d.resyncMark(), newest + std::chrono::seconds(30) - std::chrono::minutes(2));
  std::string all;
  for (auto* s : {&a, &b})
    for (const auto& w : s->wakeups()) all += w + "\n";
  EXPECT_NE(all.find("\"comment_id\":" + std::to_string(later)), std::string::npos) << all;
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
