// Acting on each request once and healing from what the forge and the slots
// say: the record of comments acted on, the forge as the truth, the resync,
// write-ahead hand-offs and lost slots.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "dispatcher/acted_comments.hpp"
#include "dispatcher/forge_reader.hpp"
#include "dispatcher/test_support.hpp"
#include "fakes/fake_forge.hpp"

namespace tolvex::dispatcher::testing {
namespace {

using Clock = std::chrono::system_clock;
// The tests rely on the fixture's clock standing at this moment until they advance it: a first
// start expects a resync mark of exactly kT0. The saved states written out below use the same
// second, 1700000000, for comments acted on, so those entries are fresh when loaded.
const Clock::time_point kT0 = Clock::from_time_t(1700000000);

TEST(ActedCommentsTest, BoundedByCountAndAgeAndKeptInOrder) {
  struct Step {
    const char* what;
    std::int64_t id;
    std::chrono::hours at;  // after kT0
    bool inserted;
    std::vector<std::int64_t> after;
  };
  // With room for three and ten hours, both bounds can be followed by hand. At 13h the entry of 2h
  // is 11 hours old and goes, while that of 3h is exactly 10 hours old and stays, so the age bound
  // is inclusive. At 23h the entry of 13h survives in the same way.
  ActedComments acted({.maxCount = 3, .maxAge = std::chrono::hours(10)});
  const Step steps[] = {
      {"first", 1, std::chrono::hours(0), true, {1}},
      {"a repeat is refused", 1, std::chrono::hours(1), false, {1}},
      {"more", 2, std::chrono::hours(1), true, {1, 2}},
      {"more", 3, std::chrono::hours(2), true, {1, 2, 3}},
      {"past the count the oldest goes", 4, std::chrono::hours(3), true, {2, 3, 4}},
      {"a forgotten ID is new again", 1, std::chrono::hours(4), true, {3, 4, 1}},
      {"past the age the old ones go", 5, std::chrono::hours(13), true, {4, 1, 5}},
      {"all but the newest expire", 6, std::chrono::hours(23), true, {5, 6}},
  };
  // All steps share one record, so each expects what the earlier ones left and they can't be
  // reordered. The refused repeat of 1 does not move it to the back: it is still the oldest when 4
  // arrives, and is the one dropped.
  for (const auto& s : steps) {
    EXPECT_EQ(acted.insert(s.id, kT0 + s.at), s.inserted) << s.what;
    std::vector<std::int64_t> ids;
    for (const auto& [id, at] : acted.entries()) ids.push_back(id);
    EXPECT_EQ(ids, s.after) << s.what;
  }
  // Erasing makes an ID new again, and inserting it puts it at the back, behind 6, rather than in
  // its old place.
  acted.erase(5);
  EXPECT_FALSE(acted.contains(5));
  EXPECT_TRUE(acted.insert(5, kT0 + std::chrono::hours(23)));
  EXPECT_EQ(acted.entries().back().first, 5);
}

TEST(ActedCommentsTest, JsonRoundTripAndBadMembers) {
  ActedComments acted;
  acted.insert(42, kT0);
  acted.insert(7, kT0 + std::chrono::seconds(5));
  // An ordered_json keeps members in the order they were added, so the text below shows the
  // record's own order, oldest first.
  nlohmann::ordered_json j;
  acted.toJson(j);
  EXPECT_EQ(j.dump(), R"({"42":1700000000,"7":1700000005})");
  auto back = ActedComments::fromJson(nlohmann::json::parse(j.dump()), kT0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries(), acted.entries());
  // Read with the bounds of today: an entry past the age is gone.
  auto aged = ActedComments::fromJson(nlohmann::json::parse(j.dump()),
                                      kT0 + std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  // At seven days and one second after kT0, 42 is just past the default age and goes, while 7,
  // recorded five seconds later, is four seconds short of seven days and stays.
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->size(), 1u);
  // One bad member fails the whole read instead of being skipped: a list in place of an object, a
  // key that is no number, the ID 0, and a time that is no number.
  for (const char* bad : {R"([1,2])", R"({"x":1})", R"({"0":1})", R"({"5":"soon"})"}) {
    EXPECT_FALSE(ActedComments::fromJson(nlohmann::json::parse(bad), kT0)) << bad;
  }
}

TEST(StateFileTest, NewMembersRoundTripAndAnOlderFileLoads) {
  dispatcherState st;
  persistedSlot busy;
  busy.status = kStatusBusy;
  busy.assignedIssue = 7;
  busy.assignedRepo = "o/r";
  busy.assignedAt = kT0;
  wakeupEvent evt{.event = "issue_comment", .repo = "o/r", .issue = 7, .commentId = 901};
  busy.work = queuedWork{evt, "fix it"};
  // The same work stands twice on purpose: as what the slot is busy with, and as a hand-off still
  // waiting for the slot's answer under its dispatch ID. The two are saved separately and must
  // both come back.
  busy.pending = {{"d-1", queuedWork{evt, "fix it"}}};
  persistedSlot lost;
  lost.lost = true;
  st.slots = {{"a", busy}, {"b", lost}};
  st.queue = {
      queuedWork{{.event = "issue_comment", .repo = "o/r", .issue = 8, .commentId = 902}, "later"}};
  st.acted = {{901, kT0}, {902, kT0 + std::chrono::seconds(1)}};
  st.resyncMark = kT0 + std::chrono::seconds(2);
  std::string text = encodeState(st);
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->slots, st.slots);
  EXPECT_EQ(back->queue, st.queue);
  EXPECT_EQ(back->acted, st.acted);
  EXPECT_EQ(back->resyncMark, st.resyncMark);
  EXPECT_NE(text.find(R"("comment_id": 902)"), std::string::npos) << text;

  // A missing member is no error, so a file without the newer ones still loads: no work, no
  // hand-offs, an empty record, and a mark at the clock's epoch, the value of a default time
  // point. A member that is present but malformed fails the load, as the list below shows.
  auto old = decodeState(R"({"slots":{"a":{"status":"busy","assigned_issue":3}},"queue":null})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->slots.at("a").work);
  EXPECT_TRUE(old->slots.at("a").pending.empty());
  EXPECT_TRUE(old->acted.empty());
  EXPECT_EQ(old->resyncMark, Clock::time_point{});
  for (const char* bad : {R"({"acted_comments":[1]})", R"({"resync_mark":"yesterday"})",
                          R"({"slots":{"a":{"handoffs":[{"evt":{},"intent":"x"}]}}})",
                          R"({"slots":{"a":{"lost":"yes"}}})"}) {
    EXPECT_FALSE(decodeState(bad)) << bad;
  }
}

// A forge that knows a list of comments, pages them as the real one does and
// answers for issues.
class ForgeComments {
 public:
  // Created and updated are separate because the listing filters by updated alone. A test can thus
  // make an old comment that was edited lately, which the forge lists though it isn't new.
  struct Comment {
    std::int64_t id;
    std::int64_t issue;
    std::string user;
    std::string body;
    Clock::time_point created;
    Clock::time_point updated;
  };

  // The listing route is set once and reads the members at each request, so comments added later
  // show up in it. The handler holds this, so the object must live as long as listings may be
  // asked for. The mutex covers what the handler and the test both touch.
  explicit ForgeComments(FakeServer& forge) : forge_(forge) {
    forge.on("GET", "/api/v1/repos/o/r/issues/comments", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      ++lists_;
      // A failed listing has been counted in lists_ by now but leaves no entry in sinces_, so
      // after failures the two differ.
      if (failLists_ > 0) {
        --failLists_;
        return Reply{500, R"({"message":"database is locked"})"};
      }
      // The text of since is kept as it was sent, so a test can check its exact form. If it is
      // absent or can't be parsed, the filter below lets every comment through.
      auto since = text::parseRFC3339(r.query("since"));
      sinces_.push_back(r.query("since"));
      std::vector<std::string> hits;
      for (const auto& c : comments_)
        if (!since || c.updated >= *since) hits.push_back(toJson(c).dump());
      // The hits are all the matches in the order they were added, not sorted by time. Cutting out
      // the page asked for is left to the helper, which needs the whole list for that.
      return tolvex::testing::forgejoListPage(r, "https://forge.invalid", hits, pageCap_);
    });
  }

  // The listing and the single read both answer with this JSON, so the resync and a read-back see
  // the same comment. The dispatcher learns the repository and issue from issue_url, here o/r and
  // the comment's issue number.
  static nlohmann::json toJson(const Comment& c) {
    return {{"id", c.id},
            {"body", c.body},
            {"user", {{"login", c.user}}},
            {"issue_url", "https://forge.invalid/o/r/issues/" + std::to_string(c.issue)},
            {"created_at", text::formatRFC3339(c.created, true)},
            {"updated_at", text::formatRFC3339(c.updated, true)}};
  }

  void add(Comment c) {
    // The route gets its own copy of the comment. It must be set before the move below, which
    // leaves c without its strings.
    forge_.on("GET", "/api/v1/repos/o/r/issues/comments/" + std::to_string(c.id),
              [c](const RecordedRequest&) {
                return Reply{200, toJson(c).dump()};
              });
    std::lock_guard lock(mu_);
    comments_.push_back(std::move(c));
  }
  void issue(std::int64_t n, const std::string& state = "open", bool pull = false) {
    nlohmann::json j = {{"number", n}, {"title", "Issue " + std::to_string(n)}, {"state", state}};
    // The pull_request member marks a pull request and says merged whatever the state is, so only
    // the state tells an open one from a closed one.
    if (pull) j["pull_request"] = {{"merged", true}};
    forge_.on("GET", "/api/v1/repos/o/r/issues/" + std::to_string(n),
              [body = j.dump()](const RecordedRequest&) {
                return Reply{200, body};
              });
  }
  void setPageCap(std::int64_t cap) {
    std::lock_guard lock(mu_);
    pageCap_ = cap;
  }
  void failNextLists(int n) {
    std::lock_guard lock(mu_);
    // This sets the number of listings still to fail and does not add to it. Each failure uses one
    // up, after which listings work again by themselves.
    failLists_ = n;
  }
  int lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<std::string> sinces() {
    std::lock_guard lock(mu_);
    return sinces_;
  }

 private:
  FakeServer& forge_;
  std::mutex mu_;
  std::vector<Comment> comments_;
  int lists_ = 0, failLists_ = 0;
  std::int64_t pageCap_ = tolvex::testing::kForgejoPageCap;
  std::vector<std::string> sinces_;
};

// The user and text given here are only what the event claims. With the forge reader in place the
// dispatcher reads the comment by its ID, so a test that expects a dispatch must also add the
// comment to the fake forge.
std::string commentEventWithId(std::int64_t id, std::int64_t issue, const std::string& text,
                               const std::string& user = "ann") {
  auto j = nlohmann::json::parse(commentEvent("o/r", issue, text, user));
  j["comment_id"] = id;
  return j.dump();
}

std::vector<std::int64_t> commentIdsOf(const std::vector<std::string>& wakeups) {
  std::vector<std::int64_t> out;
  for (const auto& w : wakeups) {
    auto j = nlohmann::json::parse(w);
    // A message without a comment ID gives 0 instead of being left out, so an unexpected message
    // makes a comparison of IDs fail.
    out.push_back(j.value("comment_id", std::int64_t{0}));
  }
  return out;
}

class HealingTest : public DispatcherFixture {
 protected:
  // One fake server plays the whole forge: it serves comments to the reader and takes the comments
  // the dispatcher posts. Posting is answered for issues 1 to 30 only, so a test on a higher
  // number has to add its own route.
  HealingTest() : comments_(forge_), reader_(forge_.url(), "service-token", realHttpClient()) {
    for (int n = 1; n <= 30; ++n)
      forge_.on("POST", commentsPath("o/r", n), [](const RecordedRequest&) {
        return Reply{201, "{}"};
      });
  }
  // The reader is always set, replacing one the caller gave, while a state file is kept if named.
  // Since the default name is the same each time, a second start in one test loads what the first
  // one saved, which is how a restart is played.
  FixtureSetup setup(FixtureSetup s = {}) {
    s.forge = &reader_;
    if (s.stateFile.empty()) s.stateFile = "default";
    return s;
  }
  // The messages are grouped by slot and not by time, so the first element need not be the
  // earliest. Callers count, sort or search them.
  std::vector<std::string> allWakeups(std::initializer_list<FakeSlot*> slots) {
    std::vector<std::string> out;
    for (auto* s : slots)
      for (auto& w : s->wakeups()) out.push_back(w);
    return out;
  }

  ForgeComments comments_;
  HttpForgeReader reader_;
};

TEST_F(HealingTest, TheForgeSaysWhoWroteWhatAndARepeatIsDroppedOnce) {
  FakeSlot a("slot-a"), b("slot-b");
  comments_.add({501, 4, "ann", "/claude the real request", kT0, kT0});
  auto& d = start({a.config(), b.config()}, setup());
  // The event claims another author and text: the forge's win.
  wakeup(commentEventWithId(501, 4, "/claude something else", "mallory"));
  auto got = allWakeups({&a, &b});
  ASSERT_EQ(got.size(), 1u);
  auto msg = nlohmann::json::parse(got[0]);
  EXPECT_EQ(msg["intent"], "the real request");
  EXPECT_EQ(msg["user"], "ann");
  EXPECT_EQ(msg["comment_id"], 501);
  EXPECT_EQ(msg["dispatch_id"], "d-1");

  // The same comment again, by the relay or anyone: logged, counted, dropped.
  wakeup(commentEventWithId(501, 4, "/claude the real request"));
  EXPECT_EQ(allWakeups({&a, &b}).size(), 1u);
  EXPECT_EQ(d.counts().repeats, 1u);
  EXPECT_TRUE(logged(
      "dispatcher: comment 501 on repo=o/r issue=4 was acted on already — ignoring the repeat"));
  EXPECT_NE(readState().find(R"("501": )"), std::string::npos);

  // Unknown to the forge: refused, and the ID stays free for the comment
  // that gets it.
  forge_.expect("GET", "/api/v1/repos/o/r/issues/comments/777",
                {404, R"({"message":"comment does not exist"})"});
  wakeup(commentEventWithId(777, 5, "/claude forged"));
  EXPECT_TRUE(logged("dispatcher: refusing comment 777 on repo=o/r: the forge does not know it"));
  // One slot is still busy with comment 501, and which one is left open. That the two aren't both
  // busy shows that the refused comment took no slot.
  EXPECT_FALSE(d.slots().at("slot-a").status == kStatusBusy &&
               d.slots().at("slot-b").status == kStatusBusy);
  comments_.add({777, 5, "ann", "/claude now real", kT0, kT0});
  wakeup(commentEventWithId(777, 5, "/claude now real"));
  EXPECT_EQ(allWakeups({&a, &b}).size(), 2u);

  // "No content" is the forge's other way of not knowing it.
  forge_.expect("GET", "/api/v1/repos/o/r/issues/comments/778", {204, ""});
  wakeup(commentEventWithId(778, 5, "/claude forged"));
  EXPECT_TRUE(logged("dispatcher: refusing comment 778 on repo=o/r: the forge does not know it"));
  // This wording belongs to a failed read, which leaves the comment for the resync. A 204 must
  // count as an answer, that the comment isn't there, and not as a failure.
  EXPECT_EQ(logs().find("reading comment 778"), std::string::npos) << logs();
  EXPECT_EQ(readState().find(R"("778": )"), std::string::npos);
}

// A stop taken in again after a restart would stop the issue's next request.
TEST_F(HealingTest, AStopIsKeptOnDiskEvenWhenItStopsNothing) {
  FakeSlot a("slot-a");
  comments_.add({401, 4, "ann", "/claude stop", kT0, kT0});
  comments_.add({402, 4, "ann", "/claude start over", kT0 + 1s, kT0 + 1s});
  start({a.config()}, setup());
  wakeup(commentEventWithId(401, 4, "/claude stop"));
  EXPECT_NE(readState().find(R"("401": )"), std::string::npos);
  auto& d = start({a.config()}, setup());  // a restart
  // Comment 402 comes before the repeated stop so that there is work to lose: had 401 not been
  // loaded from disk, the stop would act again and slot-a would end free.
  wakeup(commentEventWithId(402, 4, "/claude start over"));
  wakeup(commentEventWithId(401, 4, "/claude stop"));
  EXPECT_EQ(d.slots().at("slot-a").status, "busy");
  EXPECT_EQ(d.counts().repeats, 1u);
}

TEST_F(HealingTest, AForgeThatCannotBeAskedLeavesTheCommentForTheResync) {
  FakeSlot a("slot-a");
  // A 502 says nothing about the comment, unlike a 404, so it must lead neither to a refusal nor
  // to a record of the ID.
  forge_.expect("GET", "/api/v1/repos/o/r/issues/comments/601", {502, "bad gateway"});
  auto& d = start({a.config()}, setup());
  wakeup(commentEventWithId(601, 6, "/claude later"));
  EXPECT_TRUE(a.wakeups().empty());
  EXPECT_NE(logs().find("dispatcher: reading comment 601 from the forge failed: Forgejo returned "
                        "HTTP 502: bad gateway — left for the resync"),
            std::string::npos);
  EXPECT_EQ(d.counts().repeats, 0u);
  // Nothing was recorded: the same comment from the resync is taken in.
  comments_.add({601, 6, "ann", "/claude later", kT0 + 1s, kT0 + 1s});
  // The second try comes as an event, not through resync(). Had the failed read recorded 601, this
  // would be dropped as a repeat and reach no slot.
  wakeup(commentEventWithId(601, 6, "/claude later"));
  EXPECT_EQ(a.wakeups().size(), 1u);
}

TEST_F(HealingTest, ResyncPagesThroughCommentsSinceTheMarkAndTakesInWhatNoWebhookBrought) {
  FakeSlot a("slot-a"), b("slot-b"), c("slot-c");
  // A mark from an earlier run: ten minutes ago.
  writeState(R"({"slots":{},"resync_mark":")" +
             text::formatRFC3339(kT0 - std::chrono::minutes(10), true) + R"(","queue":null})");
  // 120 comments since the mark (three pages of 50), three of them requests;
  // one old request edited after the mark; one request already acted on.
  for (int i = 0; i < 120; ++i) {
    auto at = kT0 - std::chrono::minutes(9) + std::chrono::seconds(i);
    std::string body = "just talk " + std::to_string(i);
    std::int64_t issue = 10;
    // Both 7 and 119 are multiples of 7, so comments 1007 and 1119 are on issue 11, while 64 % 7
    // is 1 and puts 1064 on issue 12. With 1200 on issue 21 that makes three issues for three
    // slots, and all four requests can be delivered though no slot is freed.
    if (i == 7 || i == 64 || i == 119) {
      body = "/claude job " + std::to_string(i);
      issue = 11 + i % 7;
    }
    comments_.add({1000 + i, issue, "ann", body, at, at});
  }
  // Its update time brings it into the listing, but it was created long before the mark. It must
  // be passed over without a log line, or editing an old request would run it again.
  comments_.add({900, 20, "ann", "/claude old but edited", kT0 - std::chrono::hours(2),
                 kT0 - std::chrono::minutes(1)});
  comments_.add({1200, 21, "ann", "/claude seen by webhook", kT0 - std::chrono::minutes(1),
                 kT0 - std::chrono::minutes(1)});
  for (int n : {11 + 7 % 7, 11 + 64 % 7, 11 + 119 % 7, 21}) comments_.issue(n);
  auto& d = start({a.config(), b.config(), c.config()}, setup());
  // This goes in before the resync so that 1200 is on record when the listing brings it again. It
  // is therefore delivered once and not counted as recovered.
  wakeup(commentEventWithId(1200, 21, "/claude seen by webhook"));
  ASSERT_EQ(allWakeups({&a, &b, &c}).size(), 1u);

  d.resync();
  d.waitForDrains();
  auto ids = commentIdsOf(allWakeups({&a, &b, &c}));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1007, 1064, 1119, 1200}));
  // The mark lets through the 120 comments, the edited 900 and 1200, 122 in all, which makes pages
  // of 50, 50 and 22.
  EXPECT_EQ(comments_.lists(), 3);
  EXPECT_EQ(d.counts().resyncRecovered, 3u);
  std::string log = logs();
  EXPECT_NE(log.find("dispatcher: resync: comment 1064 by \"ann\" on repo=o/r issue=12 came by no "
                     "webhook — taking it in now\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("comment 900"), std::string::npos);
  // Recovered requests carry their issue's title, as a webhook's would.
  EXPECT_NE(allWakeups({&a, &b, &c})[0].find(R"("title":"Issue )"), std::string::npos);

  // The mark moves to the newest comment less the overlap, and is kept.
  auto newest = kT0 - std::chrono::minutes(1);
  // The newest update is one minute before kT0, so the mark lands three minutes before it.
  EXPECT_EQ(d.resyncMark(), newest - std::chrono::minutes(2));
  EXPECT_NE(readState().find(text::formatRFC3339Nano(d.resyncMark())), std::string::npos);

  // A second pass finds nothing new; a failing forge moves nothing and is counted.
  d.resync();
  EXPECT_EQ(allWakeups({&a, &b, &c}).size(), 4u);
  auto mark = d.resyncMark();
  comments_.failNextLists(1);
  d.resync();
  EXPECT_EQ(d.resyncMark(), mark);
  EXPECT_EQ(d.counts().resyncFailures, 1u);
  // The failed run counts as a run as well as a failure.
  EXPECT_EQ(d.counts().resyncRuns, 3u);
  EXPECT_NE(logs().find("dispatcher: resync: listing comments failed: Forgejo returned HTTP 500"),
            std::string::npos);
}

TEST_F(HealingTest, FirstStartSetsTheMarkAndBackFillsOnlyWhenAsked) {
  FakeSlot a("slot-a");
  comments_.add({42, 3, "ann", "/claude from before", kT0 - 30s, kT0 - 30s});
  comments_.issue(3);
  auto& d = start({a.config()}, setup());
  d.resync();
  // With no saved mark the first run only sets one, at the present time, and asks the forge for
  // nothing, so the request from 30 seconds before is not picked up.
  EXPECT_EQ(comments_.lists(), 0);
  EXPECT_EQ(d.resyncMark(), kT0);
  EXPECT_NE(readState().find(R"("resync_mark": ")"), std::string::npos);
  EXPECT_TRUE(a.wakeups().empty());

  // The mark saved by the first start would otherwise be loaded, and the second start would not be
  // a first one.
  std::filesystem::remove(stateFile());
  auto& again = start({a.config()}, setup({.resyncSince = std::chrono::minutes(1)}));
  again.resync();
  ASSERT_EQ(comments_.sinces().size(), 1u);
  // The listing starts exactly one minute back, with no overlap taken off. The comment from 30
  // seconds before falls inside it and is dispatched.
  EXPECT_EQ(comments_.sinces()[0], text::formatRFC3339(kT0 - std::chrono::minutes(1), true));
  EXPECT_EQ(a.wakeups().size(), 1u);
}

TEST_F(HealingTest, ResyncFreesASlotWhosePullRequestClosedWithoutAWebhook) {
  FakeSlot a("slot-a");
  comments_.issue(8, "closed", true);
  comments_.issue(9, "open", true);
  writeState(R"({"slots":{"slot-a":{"status":"busy","assigned_issue":8,"assigned_repo":"o/r"}},
    "resync_mark":"2023-11-14T22:00:00Z","queue":null})");
  auto& d = start({a.config()}, setup());
  d.resync();
  EXPECT_EQ(d.slots().at("slot-a").status, "free");
  // The only message is the stop: the loaded state has the slot busy but holds no hand-off to send
  // again. The slot itself never reports free, so its release comes from the resync alone.
  ASSERT_EQ(a.wakeups().size(), 1u);
  EXPECT_EQ(a.wakeups()[0], stopMsg("o/r", 8));
  EXPECT_NE(logs().find("dispatcher: resync: PR#8 merged in repo=o/r with no webhook"),
            std::string::npos);
}

// The dispatch is on disk before it leaves, and the slot is busy with it, so
// a slot that reports itself free from inside its /wakeup ends free.
TEST_F(HealingTest, HandOffIsSavedFirstAndAFreeFromInsideTheWakeupSticks) {
  FakeServer slot;
  std::string seenState;
  int dispatcherPort = 0;
  std::mutex mu;
  slot.on("GET", "/healthz", [](const RecordedRequest&) {
    return Reply{200, R"({"slot":"fast"})"};
  });
  slot.on("POST", "/wakeup", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    // The state is read while the dispatcher still waits for this reply, so it shows what was on
    // disk before the slot answered.
    seenState = readState();
    HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(dispatcherPort) + "/slot/free";
    r.body = R"({"slot":"fast"})";
    r.timeout = 10s;
    // The slot calls back before it answers, so the dispatcher has to serve /slot/free while its
    // own /wakeup request is open. If it could not, this call would time out and the wakeup would
    // be answered with 500.
    auto resp = realHttpClient().send(r);
    return Reply{resp && resp->status == 200 ? 200 : 500, ""};
  });
  comments_.add({301, 3, "ann", "/claude quick", kT0, kT0});
  auto& d = start({{"fast", slot.url(), "", ""}}, setup());
  // The port is known only after the start. It must be set before the event below, which sets off
  // the handler that uses it.
  dispatcherPort = server_->port();
  wakeup(commentEventWithId(301, 3, "/claude quick"));
  d.waitForDrains();
  EXPECT_EQ(d.slots().at("fast").status, "free");
  EXPECT_TRUE(d.slots().at("fast").pending.empty());
  auto state = decodeState(seenState);
  ASSERT_TRUE(state) << seenState;
  const auto& s = state->slots.at("fast");
  EXPECT_EQ(s.status, "busy");
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].dispatchId, "d-1");
  EXPECT_EQ(s.pending[0].work.evt.commentId, 301);
  // The comment is recorded in the same saved state as the hand-off, so a restart at this point
  // would neither lose the request nor take it in twice.
  EXPECT_EQ(state->acted.size(), 1u);
}

TEST_F(HealingTest, AHandOffNotSeenTakenIsSentAgainWithItsIdAfterARestart) {
  FakeSlot a("slot-a"), b("slot-b");
  // This is the state left by a stop between saving a hand-off and getting its answer: the slot is
  // busy, the hand-off is still listed, and comment 55 is on record. Loading it must send d-old
  // again to slot-a itself, not to the free slot-b.
  writeState(R"({"slots":{"slot-a":{"status":"busy","assigned_issue":5,"assigned_repo":"o/r",
      "request":{"evt":{"event":"issue_comment","repo":"o/r","issue":5,"comment_id":55},
                 "intent":"go"},
      "handoffs":[{"dispatch_id":"d-old","evt":{"event":"issue_comment","repo":"o/r","issue":5,
                   "comment_id":55},"intent":"go"}]}},
    "acted_comments":{"55":1700000000},"queue":null})");
  auto& d = start({a.config(), b.config()}, setup());
  ASSERT_EQ(a.wakeups().size(), 1u);
  auto msg = nlohmann::json::parse(a.wakeups()[0]);
  EXPECT_EQ(msg["dispatch_id"], "d-old");
  EXPECT_EQ(msg["comment_id"], 55);
  EXPECT_TRUE(b.wakeups().empty());
  EXPECT_TRUE(d.slots().at("slot-a").pending.empty());
  // The record came back too.
  wakeup(commentEventWithId(55, 5, "/claude go"));
  EXPECT_EQ(a.wakeups().size() + b.wakeups().size(), 1u);
}

// A kept follow-up sent again when the slot answers, and the slot freed
// while it travels: the follow-up reaches the slot once, and is not also
// handed on as if it had never left.
TEST_F(HealingTest, AKeptFollowUpOnItsWayIsNotHandedOnByAFreeMeanwhile) {
  FakeServer slot;
  std::mutex mu;
  bool up = false;
  int dispatcherPort = 0;
  std::vector<std::string> taken;
  slot.on("GET", "/healthz", [](const RecordedRequest&) {
    return Reply{200, R"({"slot":"fast"})"};
  });
  slot.on("POST", "/wakeup", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    // While the slot is starting it refuses the message before noting it, so taken holds only
    // accepted messages. The health check passes all along, so it is the refusal that keeps the
    // hand-off waiting after the start.
    if (!up) return Reply{503, "starting"};
    taken.push_back(r.body);
    // Only the first accepted message reports the slot free, from inside the request. A second
    // delivery would thus be noted without freeing anything and would show in the count.
    if (taken.size() == 1) {
      HttpRequest free{.method = "POST",
                       .url = "http://127.0.0.1:" + std::to_string(dispatcherPort) + "/slot/free",
                       .body = R"({"slot":"fast"})",
                       .timeout = 10s};
      auto resp = realHttpClient().send(free);
      EXPECT_TRUE(resp && resp->status == 200);
    }
    return Reply{200, ""};
  });
  writeState(R"({"slots":{"fast":{"status":"busy","assigned_issue":5,"assigned_repo":"o/r",
      "request":{"evt":{"event":"issue_comment","repo":"o/r","issue":5,"comment_id":56},
                 "intent":"more"},
      "handoffs":[{"dispatch_id":"d-kept","evt":{"event":"issue_comment","repo":"o/r","issue":5,
                   "comment_id":56},"intent":"more"}]}},
    "acted_comments":{"56":1700000000},"queue":null})");
  auto& d = start({{"fast", slot.url(), "", ""}}, setup());
  dispatcherPort = server_->port();
  {
    // The lock is held only for this change. The handler takes the same mutex, so keeping it
    // during checkSlots() would block the delivery being waited for.
    std::lock_guard lock(mu);
    up = true;
  }
  d.checkSlots();
  d.waitForDrains();
  std::lock_guard lock(mu);
  ASSERT_EQ(taken.size(), 1u) << logs();
  EXPECT_EQ(nlohmann::json::parse(taken[0])["dispatch_id"], "d-kept");
  EXPECT_TRUE(d.queue().empty());
  EXPECT_EQ(d.slots().at("fast").status, "free");
}

TEST_F(HealingTest, ABusySlotFailingEveryCheckIsLostAndItsRequestHandedOn) {
  // The slot is held by pointer so that reset() can take its server away in mid-test. Slot-b fails
  // its checks at first, so the request can only go to slot-a.
  auto dead = std::make_unique<FakeSlot>("slot-a");
  FakeSlot b("slot-b");
  b.health = FakeSlot::Health::k503;
  comments_.add({71, 7, "ann", "/claude build it", kT0, kT0});
  std::vector<Decision> decisions;
  std::mutex mu;
  auto& d = start({dead->config(), b.config()}, setup({.onDecision =
                                                           [&](const Decision& x) {
                                                             std::lock_guard lock(mu);
                                                             decisions.push_back(x);
                                                           },
                                                       .slotLostAfter = std::chrono::minutes(10)}));
  wakeup(commentEventWithId(71, 7, "/claude build it"));
  ASSERT_EQ(d.slots().at("slot-a").status, "busy");
  dead.reset();
  b.health = FakeSlot::Health::kNamed;

  struct Step {
    std::chrono::minutes advance;
    bool lost;
  };
  // The time runs from the first failed check, not from the dispatch. That check is at minute 1,
  // so at minute 10 the slot has failed for nine minutes and is kept, and at minute 11 it has
  // failed for ten and is lost.
  for (Step s : {Step{std::chrono::minutes(1), false}, Step{std::chrono::minutes(9), false},
                 Step{std::chrono::minutes(1), true}}) {
    te_.clock.advance(s.advance);
    d.checkSlots();
    d.waitForDrains();
    EXPECT_EQ(d.slots().at("slot-a").lost, s.lost);
  }
  // The request went to the next free slot with its comment ID.
  ASSERT_EQ(b.wakeups().size(), 1u);
  auto msg = nlohmann::json::parse(b.wakeups()[0]);
  EXPECT_EQ(msg["comment_id"], 71);
  EXPECT_EQ(msg["intent"], "build it");
  // A hand-off repeated to the same slot keeps its ID, but this one goes to another slot and gets
  // a new one.
  EXPECT_NE(msg["dispatch_id"], "d-1");
  EXPECT_EQ(d.counts().slotsLost, 1u);
  std::string log = logs();
  EXPECT_NE(log.find("dispatcher: slot slot-a lost: it failed every check for 10m0s"),
            std::string::npos)
      << log;
  bool commented = false;
  for (const auto& c : comments())
    commented |= commentBody(c).find("**slot-a** stopped answering") != std::string::npos;
  EXPECT_TRUE(commented);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::any_of(decisions.begin(), decisions.end(),
                            [](const Decision& x) { return x.kind == "lost"; }));
  }
  // A late report from the lost slot changes nothing.
  call("POST", "/slot/free", R"({"slot":"slot-a"})");
  EXPECT_TRUE(logged("dispatcher: ignoring /slot/free from lost slot slot-a"));
  // Slot-b now works on the same request, so a report from the slot that had it before must not
  // free it.
  EXPECT_EQ(d.slots().at("slot-b").status, "busy");
  // No work reaches it while it is lost.
  comments_.add({72, 9, "ann", "/claude more", kT0, kT0});
  wakeup(commentEventWithId(72, 9, "/claude more"));
  // Slot-a is lost and slot-b is busy with another issue, so the request has to wait in the queue.
  ASSERT_EQ(d.queue().size(), 1u);
  EXPECT_TRUE(logs().find("slot slot-a identity check failed") == std::string::npos);
}

TEST_F(HealingTest, WorkBusyPastTheLimitIsStopped) {
  FakeSlot a("slot-a");
  comments_.add({81, 8, "ann", "/claude forever", kT0, kT0});
  auto& d = start({a.config()}, setup({.maxBusy = std::chrono::hours(2)}));
  wakeup(commentEventWithId(81, 8, "/claude forever"));
  te_.clock.advance(std::chrono::hours(1));
  d.checkSlots();
  EXPECT_EQ(d.slots().at("slot-a").status, "busy");
  // The extra second takes the work past the two hours. The slot answers its checks throughout, so
  // it is freed for the length of the work and not as a lost slot, and without having reported
  // itself free.
  te_.clock.advance(std::chrono::hours(1) + 1s);
  d.checkSlots();
  EXPECT_EQ(d.slots().at("slot-a").status, "free");
  EXPECT_EQ(a.wakeups().back(), stopMsg("o/r", 8));
  bool commented = false;
  for (const auto& c : comments())
    commented |= commentBody(c).find("ran for more than 2h0m0s") != std::string::npos;
  EXPECT_TRUE(commented);
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
