// Assignment of requests to slots over real HTTP: sticky, PR-owner and free
// slot routing, the queue, acknowledgements and the dispatch message.

#include <thread>

#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// With several healthy slots the tests do not assume which one is picked. They ask receiver()
// after the first dispatch and compare later dispatches with its answer.
class RoutingTest : public DispatcherFixture {
 protected:
  // The one slot of `slots` that received dispatches, or nullptr.
  static FakeSlot* receiver(std::initializer_list<FakeSlot*> slots) {
    FakeSlot* found = nullptr;
    for (auto* s : slots) {
      // Health checks are not counted as dispatches: a slot that was only asked for its health
      // does not become the receiver.
      if (s->wakeups().empty()) continue;
      // Compared before `found` is overwritten, so a second slot with dispatches fails the test
      // while the scan goes on.
      EXPECT_EQ(found, nullptr) << "two slots received dispatches";
      found = s;
    }
    return found;
  }
};

TEST_F(RoutingTest, FirstRequestGoesToOneHealthySlotAndIsAcknowledged) {
  FakeSlot a("slot-a"), b("slot-b");
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  auto& d = start({a.config(), b.config()}, {.stateFile = "default"});
  EXPECT_EQ(wakeup(commentEvent("o/r", 7, "/claude fix the flaky test")).status, 200);

  FakeSlot* got = receiver({&a, &b});
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->wakeups().size(), 1u);
  // The body is compared as text, so key order counts: the keys are alphabetical, and the intent
  // arrives without its "/claude " prefix.
  EXPECT_EQ(got->wakeups()[0],
            R"({"dispatch_id":"d-1","dispatcher_url":"http://192.0.2.9:18081","event":"dispatch",)"
            R"("intent":"fix the flaky test",)"
            R"("issue":7,"repo":"o/r","title":"Issue 7","user":"ann"})");
  auto slot = d.slots().at(got->name());
  EXPECT_EQ(slot.status, "busy");
  EXPECT_EQ(slot.assignedRepo, "o/r");
  EXPECT_EQ(slot.assignedIssue, 7);
  // The test does not advance the clock after the request, so the time can be compared exactly.
  EXPECT_EQ(slot.assignedAt, te_.clock.now());

  auto posted = comments();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(commentBody(posted[0]),
            "Picked up by **" + got->name() + "** — I'll get started on: fix the flaky test");
  // Neither slot was configured with a token of its own, so the acknowledgement falls back to the
  // service token.
  EXPECT_EQ(posted[0].header("Authorization"), "token service-token");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  // The assignment is already in the state file when the request returns, so a restart could pick
  // it up from there.
  EXPECT_NE(readState().find("\"assigned_issue\": 7"), std::string::npos);
  EXPECT_TRUE(logged("dispatcher: assigned issue=7 repo=o/r to slot=" + got->name()));
}

TEST_F(RoutingTest, FollowUpGoesToTheBusySlotWithoutHealthCheck) {
  FakeSlot a("slot-a"), b("slot-b");
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  // Only slot-a has its own token. Since either slot may be picked, the expected Authorization
  // header is worked out further down from the one that was.
  auto& d = start({a.config("a-token"), b.config()});
  wakeup(commentEvent("o/r", 7, "/claude start"));
  FakeSlot* got = receiver({&a, &b});
  ASSERT_NE(got, nullptr);
  // The first assignment may have cost a health check, so the later comparison is with this count
  // and not with zero.
  int checks = got->healthChecks();
  auto before = d.slots().at(got->name());
  // Moves the clock so that a follow-up which wrongly renewed assignedAt would show up as a
  // different time.
  te_.clock.advance(std::chrono::minutes(5));

  wakeup(commentEvent("o/r", 7, "/claude also update the docs"));
  EXPECT_EQ(receiver({&a, &b}), got);
  ASSERT_EQ(got->wakeups().size(), 2u);
  EXPECT_NE(got->wakeups()[1].find(R"("intent":"also update the docs")"), std::string::npos);
  // A follow-up goes straight to the slot that holds the issue; the count must not have moved
  // since the first request.
  EXPECT_EQ(got->healthChecks(), checks);
  auto after = d.slots().at(got->name());
  EXPECT_EQ(after.assignedAt, before.assignedAt);
  EXPECT_EQ(after.assignedIssue, 7);

  auto posted = comments();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(commentBody(posted[1]),
            "**" + got->name() + "** received your follow-up: also update the docs");
  // A slot with its own token acknowledges with it.
  std::string want = got == &a ? "token a-token" : "token service-token";
  // The pick-up and the follow-up acknowledgement must both carry the token of the slot that has
  // the work.
  EXPECT_EQ(posted[0].header("Authorization"), want);
  EXPECT_EQ(posted[1].header("Authorization"), want);
}

// Kept for the slot rather than dropped: sent when it answers again, handed
// on when it is freed or lost.
TEST_F(RoutingTest, FollowUpForAnUnreachableBusySlotIsKeptForIt) {
  // One reply is enough: the pick-up is acknowledged, the follow-up that could not be delivered is
  // not.
  forge_.expect("POST", commentsPath("o/r", 7), {201, "{}"});
  // Held by pointer so that the test can destroy the slot, and with it its listener, while the
  // dispatcher still runs.
  auto slotA = std::make_unique<FakeSlot>("slot-a");
  auto& d = start({slotA->config()});
  wakeup(commentEvent("o/r", 7, "/claude start"));
  ASSERT_EQ(d.slots().at("slot-a").status, "busy");
  slotA.reset();  // the listener goes down

  // The sender still gets 200; that the slot could not be reached shows only in the log and in the
  // slot's pending list.
  EXPECT_EQ(wakeup(commentEvent("o/r", 7, "/claude more")).status, 200);
  EXPECT_EQ(comments().size(), 1u);
  // The follow-up belongs to slot-a and waits in that slot's own list, not in the shared queue.
  EXPECT_TRUE(d.queue().empty());
  EXPECT_NE(logs().find("dispatcher: sticky slot slot-a unreachable: "), std::string::npos);
  EXPECT_EQ(d.slots().at("slot-a").status, "busy");
  ASSERT_EQ(d.slots().at("slot-a").pending.size(), 1u);
  EXPECT_EQ(d.slots().at("slot-a").pending[0].work.intent, "more");
}

TEST_F(RoutingTest, PullRequestOwnerGetsCommentsOnItsPullRequest) {
  FakeSlot owner("owner"), other("other");
  forge_.expect("POST", commentsPath("o/r", 12), {201, "{}"});
  auto& d = start({owner.config(), other.config()});
  // Records the pull request without making the slot busy. Both slots are therefore free when the
  // comment arrives, and only this record can decide between them.
  ASSERT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"owner","pr":12})").status, 200);

  wakeup(commentEvent("o/r", 12, "/claude address the review"));
  EXPECT_EQ(receiver({&owner, &other}), &owner);
  auto s = d.slots().at("owner");
  EXPECT_EQ(s.status, "busy");
  // The opened-pr call named no repository, so this one comes from the comment event.
  EXPECT_EQ(s.assignedRepo, "o/r");
  // Taking the request uses up the pull request record; from here on the assigned issue ties the
  // slot to number 12.
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_EQ(commentBody(comments().at(0)),
            "Picked up by **owner** — I'll get started on: address the review");
  EXPECT_TRUE(
      logged("dispatcher: routed PR follow-up for issue=12 repo=o/r to PR-owner slot=owner"));
}

TEST_F(RoutingTest, BusyPullRequestOwnerIsPassedOver) {
  FakeSlot owner("owner"), other("other");
  forge_.expect("POST", commentsPath("o/r", 3), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 12), {201, "{}"});
  auto& d = start({owner.config(), other.config()});
  // Leaves owner as the only slot that can pass a health check, which fixes who gets issue 3.
  other.health = FakeSlot::Health::k503;
  wakeup(commentEvent("o/r", 3, "/claude first"));  // only owner can take it
  ASSERT_EQ(d.slots().at("owner").assignedIssue, 3);
  call("POST", "/slot/opened-pr", R"({"slot":"owner","pr":12})");
  // other has to be healthy again before the comment on 12 arrives: owner is busy, so the request
  // would otherwise end up in the queue.
  other.health = FakeSlot::Health::kNamed;

  wakeup(commentEvent("o/r", 12, "/claude review"));
  EXPECT_EQ(d.slots().at("other").assignedIssue, 12);
  // The owner did not take this request, so it keeps its record, unlike in the test above where
  // taking it reset openedPR to 0.
  EXPECT_EQ(d.slots().at("owner").openedPR, 12);
}

// A PR-owner slot that cannot take the request passes it to another slot
// rather than losing it.
TEST_F(RoutingTest, FailingPullRequestOwnerHandsTheRequestOn) {
  FakeSlot owner("owner"), other("other");
  // Number 12 gets a comment in each of the two rounds below, so the reply is set up with on(),
  // which answers repeatedly.
  forge_.on("POST", commentsPath("o/r", 12), [](const RecordedRequest&) {
    return Reply{201, "{}"};
  });
  auto& d = start({owner.config(), other.config()});
  call("POST", "/slot/opened-pr", R"({"slot":"owner","pr":12})");
  // Round one: owner answers its health check under another name, so the request must reach other
  // without a dispatch to owner.
  owner.health = FakeSlot::Health::kMismatch;
  wakeup(commentEvent("o/r", 12, "/claude review"));
  ASSERT_EQ(other.wakeups().size(), 1u);
  EXPECT_TRUE(d.queue().empty());
  EXPECT_NE(logs().find("dispatcher: PR-owner slot owner identity check failed: identity mismatch"),
            std::string::npos);
  // Without this, issue 12 would stay assigned to other and the next comment would go there as a
  // follow-up, bypassing the pull request owner.
  call("POST", "/slot/free", R"({"slot":"other"})");
  // Freeing a slot can set off a drain; it has to be over before the health settings are changed
  // for round two.
  d.waitForDrains();

  owner.health = FakeSlot::Health::kNamed;
  // Round two: owner passes the health check but refuses the dispatch itself, while other fails
  // its check, so nobody can take the request.
  owner.wakeupStatus = 500;
  other.health = FakeSlot::Health::k503;
  wakeup(commentEvent("o/r", 12, "/claude review"));
  EXPECT_TRUE(logged("dispatcher: PR-owner slot owner unreachable: slot returned HTTP 500: boom"));
  // A refused dispatch must not leave the slot assigned.
  EXPECT_EQ(d.slots().at("owner").status, "free");
  ASSERT_EQ(d.queue().size(), 1u);  // kept until a slot can take it
  // The fake records a dispatch even when it answers 500. One entry thus means that round one sent
  // owner nothing, and that round two did not try it again as an ordinary free slot after it had
  // failed as owner.
  EXPECT_TRUE(owner.wakeups().size() == 1u);
}

TEST_F(RoutingTest, QueuedWhenAllBusyAndUpdatedInPlace) {
  FakeSlot a("slot-a");
  // One reply per comment, in order: pick-up of 1, queue notices for 2 and 3, then the changed
  // intent of 2.
  for (int n : {1, 2, 3, 2}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  auto& d = start({a.config()}, {.stateFile = "default"});
  wakeup(commentEvent("o/r", 1, "/claude one"));
  wakeup(commentEvent("o/r", 2, "/claude two"));
  wakeup(commentEvent("o/r", 3, "/claude three"));
  // The same issue from another user: intent and user are replaced, but the entry keeps its place
  // ahead of issue 3.
  wakeup(commentEvent("o/r", 2, "/claude two, but better", "bob"));

  auto q = d.queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 2);
  EXPECT_EQ(q[0].intent, "two, but better");
  EXPECT_EQ(q[0].evt.user, "bob");
  EXPECT_EQ(q[1].evt.issue, 3);
  auto posted = comments();
  ASSERT_EQ(posted.size(), 4u);
  // posted[0] is the pick-up of issue 1, so the queue notice for issue 2 is the second comment.
  EXPECT_EQ(commentBody(posted[1]),
            "All slots are currently busy — your request has been queued and will be picked up "
            "when one becomes available.");
  EXPECT_EQ(commentBody(posted[3]),
            "Your request is already queued — updated the intent to: two, but better");
  // The logged length includes the entry just added: 1 for issue 2, then 2 for issue 3. The update
  // of issue 2 adds none.
  EXPECT_TRUE(logged("dispatcher: queued issue=2 repo=o/r (queue len=1)"));
  EXPECT_TRUE(logged("dispatcher: queued issue=3 repo=o/r (queue len=2)"));
  EXPECT_TRUE(logged("dispatcher: updated queued intent for issue=2 repo=o/r"));
  // An update in place must reach the state file as well, or a restart would bring back the old
  // intent.
  EXPECT_NE(readState().find("two, but better"), std::string::npos);
}

TEST_F(RoutingTest, UnhealthyFreeSlotsAreSkippedAndStayFree) {
  // `logPart` is null for the accepted cases, where no complaint is looked for.
  struct Case {
    const char* name;
    FakeSlot::Health health;
    int wakeupStatus;
    bool accepted;
    const char* logPart;
  };
  // A 200 health answer without a name, or one that is not JSON, still passes; only a different
  // name is a mismatch. A dispatch may be answered with 200 or 202, while 500 counts as
  // unreachable.
  const Case cases[] = {
      {"503", FakeSlot::Health::k503, 200, false, "identity check failed: healthz returned 503"},
      {"slow", FakeSlot::Health::kSlow, 200, false, "identity check failed: healthz unreachable: "},
      {"mismatch", FakeSlot::Health::kMismatch, 200, false,
       "identity check failed: identity mismatch: expected \"s\", got \"someone-else\""},
      {"empty body", FakeSlot::Health::kNoName, 200, true, nullptr},
      {"not json", FakeSlot::Health::kNotJson, 200, true, nullptr},
      {"wakeup 202", FakeSlot::Health::kNamed, 202, true, nullptr},
      {"wakeup 500", FakeSlot::Health::kNamed, 500, false,
       "unreachable: slot returned HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot s("s");
    s.health = c.health;
    s.wakeupStatus = c.wakeupStatus;
    // Each case posts exactly one comment: a pick-up if the slot accepts, a queue notice if it
    // does not.
    forge_.expect("POST", commentsPath("o/r", 5), {201, "{}"});
    clearLogs();
    bool slow = c.health == FakeSlot::Health::kSlow;
    // Only the slow case has to sit out the time-out, so only that one runs with kTestSlotTimeout.
    auto& d = start({s.config()}, {.slotTimeout = slow ? kTestSlotTimeout : kSlotTimeout});
    wakeup(commentEvent("o/r", 5, "/claude go"));
    EXPECT_EQ(d.slots().at("s").status, c.accepted ? "busy" : "free");
    // Being passed over must not lose the request: it is either with the slot or in the queue.
    EXPECT_EQ(d.queue().size(), c.accepted ? 0u : 1u);
    if (c.logPart) {
      EXPECT_NE(logs().find(std::string("dispatcher: slot s ") + c.logPart), std::string::npos)
          << logs();
    }
    // Stopped while `s` still exists, so that the dispatcher does not outlive its slot and the
    // next case can start a new one.
    server_->stop();
  }
}

// A slot that accepts and never answers costs one time-out, then is passed
// over (30 s, doubling) while readers and other requests go on.
TEST_F(RoutingTest, HungSlotCostsOneTimeOutAndIsBackedOff) {
  FakeSlot hung("hung"), busy("busy");
  hung.health = FakeSlot::Health::kSlow;
  for (int n : {5, 6, 7, 8}) forge_.expect("POST", commentsPath("o/r", n), {201, "{}"});
  // Written before start(), which loads it: busy comes up already assigned to issue 1, leaving
  // hung as the only candidate for each new request.
  writeState(R"({"slots":{"busy":{"status":"busy","assigned_issue":1,"assigned_repo":"o/r"}}})");
  auto& d = start({hung.config(), busy.config()},
                  {.stateFile = "default", .slotTimeout = kTestSlotTimeout});

  // The first request waits out the time-out; a reader meanwhile does not.
  std::thread first([&] { wakeup(commentEvent("o/r", 5, "/claude go")); });
  while (hung.healthChecks() == 0) std::this_thread::sleep_for(5ms);
  // The loop above has seen the health check arrive, so the first request is now waiting on the
  // slot. Readers held up by that wait would need about the whole time-out; half of it is the
  // limit here.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/slots").status, 200);
  EXPECT_EQ(call("GET", "/queue").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kTestSlotTimeout / 2);
  // The backoff is set and logged only once the time-out has passed, so the request has to return
  // before the log is read.
  first.join();
  EXPECT_TRUE(logged("dispatcher: slot hung unreachable, passed over for 30s"));

  // Within the backoff the slot is not asked again.
  wakeup(commentEvent("o/r", 6, "/claude go"));
  // Still the check made for issue 5. Issue 6 went to the queue without one, which makes two
  // entries.
  EXPECT_EQ(hung.healthChecks(), 1);
  EXPECT_EQ(d.queue().size(), 2u);
  auto metrics = call("GET", "/metrics").body;
  // The test clock has not moved since the backoff began, so the gauge shows the full 30 seconds.
  EXPECT_NE(metrics.find("tolvex_dispatcher_slot_backoff_seconds{slot=\"hung\"} 30\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tolvex_dispatcher_slot_backoff_seconds{slot=\"busy\"} 0\n"),
            std::string::npos);

  // Still hung after it: the wait doubles.
  te_.clock.advance(std::chrono::seconds(31));
  // 31 seconds are past the 30 of the first backoff, so the slot is asked a second time. It hangs
  // again, and 30 doubles to 60, logged as 1m0s.
  wakeup(commentEvent("o/r", 7, "/claude go"));
  EXPECT_EQ(hung.healthChecks(), 2);
  EXPECT_TRUE(logged("dispatcher: slot hung unreachable, passed over for 1m0s"));

  // Back: one successful check ends the backoff.
  hung.health = FakeSlot::Health::kNamed;
  // One second more than the 60 of the second backoff; any less and the recovered slot would still
  // be passed over.
  te_.clock.advance(std::chrono::seconds(61));
  wakeup(commentEvent("o/r", 8, "/claude go"));
  // The arriving request gets the slot itself, although 5, 6 and 7 were queued before it.
  EXPECT_EQ(d.slots().at("hung").assignedIssue, 8);
  EXPECT_TRUE(logged("dispatcher: slot hung reachable again"));
  EXPECT_EQ(d.slots().at("hung").backoff.count(), 0);
}

// A full queue refuses with a comment and a log line; nothing is dropped
// silently and what is queued stays as it was.
TEST_F(RoutingTest, FullQueueRefusesNewRequests) {
  struct Case {
    const char* name;
    std::size_t entries, bytes;
    std::vector<std::string> comments;  // on issues 1, 2, ...; the last is refused
  };
  const std::string big = "/claude " + std::string(900, 'x');
  // In the first case the third request exceeds two entries, with 16 MiB keeping the byte limit
  // out of the way. In the second only bytes matter: the intents come to 1 + 900 characters, less
  // than 1200, so the refusal shows that an entry is charged for more than its intent.
  const Case cases[] = {
      {"entries", 2, 16 << 20, {"/claude a", "/claude b", "/claude c"}},
      {"bytes", 1000, 1200, {"/claude a", big}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t last = c.comments.size();
    for (std::size_t n = 1; n <= last; ++n)
      forge_.expect("POST", commentsPath("o/r", static_cast<std::int64_t>(n)), {201, "{}"});
    clearLogs();
    // No slots are configured, so each request heads for the queue.
    auto& d = start({}, {.maxQueueEntries = c.entries, .maxQueueBytes = c.bytes});
    for (std::size_t n = 1; n <= last; ++n)
      wakeup(commentEvent("o/r", static_cast<std::int64_t>(n), c.comments[n - 1]));
    // Only the last request is refused; the ones before it stay queued.
    EXPECT_EQ(d.queue().size(), last - 1);
    EXPECT_TRUE(logged("dispatcher: queue full: refused issue=" + std::to_string(last) +
                       " repo=o/r (queue len=" + std::to_string(last - 1) + ")"))
        << logs();
    EXPECT_EQ(commentBody(comments().back()),
              "All slots are busy and the queue is full — this request was not queued. Please "
              "try again later.");
    EXPECT_NE(call("GET", "/metrics").body.find("tolvex_dispatcher_queue_refused_total 1\n"),
              std::string::npos);
    // Updating a queued entry in place is refused the same way when it would
    // not fit, and the entry keeps its intent.
    if (c.bytes < 2000) {
      // Issue 1 is the only entry left in the queue in this case, so replacing "a" by the long
      // intent is an update and adds no entry.
      forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
      wakeup(commentEvent("o/r", 1, big));
      EXPECT_EQ(d.queue().front().intent, "a");
    }
    server_->stop();
  }
}

// Refusals are each logged and counted, but told on the forge once per
// issue an hour and at most ten times a minute in all.
TEST_F(RoutingTest, QueueFullCommentsAreLimited) {
  // Counted in the reply handler, which may run on another thread than the test.
  std::atomic<int> posted{0};
  for (int n = 1; n <= 40; ++n)
    forge_.on("POST", commentsPath("o/r", n), [&](const RecordedRequest&) {
      ++posted;
      return Reply{201, "{}"};
    });
  // No slots and room for one entry: issue 1 fills the queue, and requests for other issues are
  // refused from then on.
  auto& d = start({}, {.maxQueueEntries = 1});
  wakeup(commentEvent("o/r", 1, "/claude queued"));
  ASSERT_EQ(posted.load(), 1);  // the queued acknowledgement
  for (int i = 0; i < 5; ++i) wakeup(commentEvent("o/r", 2, "/claude again"));
  EXPECT_EQ(posted.load(), 2);  // one for issue 2, however often it asks
  // Eighteen more refusals, but only nine more comments: with the one for issue 2 that makes ten
  // in this minute, and the acknowledgement of issue 1 brings the total to 11.
  for (int n = 3; n <= 20; ++n) wakeup(commentEvent("o/r", n, "/claude more"));
  EXPECT_EQ(posted.load(), 11);  // ten in the minute
  // Each refusal counts, whether or not it was told: 5 for issue 2 plus 18 for issues 3 to 20.
  EXPECT_NE(call("GET", "/metrics").body.find("tolvex_dispatcher_queue_refused_total 23\n"),
            std::string::npos);
  // Opens the limit per minute again but not the hourly one per issue: issue 2 stays silent while
  // issue 21, not told before, gets its comment.
  te_.clock.advance(std::chrono::minutes(1));
  wakeup(commentEvent("o/r", 2, "/claude again"));
  EXPECT_EQ(posted.load(), 11);  // issue 2 was told within the hour
  wakeup(commentEvent("o/r", 21, "/claude new"));
  EXPECT_EQ(posted.load(), 12);
  // Now 61 minutes after issue 2 was first told, so it may be told again.
  te_.clock.advance(std::chrono::hours(1));
  wakeup(commentEvent("o/r", 2, "/claude again"));
  EXPECT_EQ(posted.load(), 13);
  EXPECT_EQ(d.queue().size(), 1u);
}

TEST_F(RoutingTest, SlotTimeOutIsFiveSeconds) {
  FakeSlot quick("quick"), slow("slow");
  // Both slots answer late, one at 1.5 s and the other at 5.6 s. Accepting the first and giving up
  // on the second places kSlotTimeout between the two.
  quick.health = slow.health = FakeSlot::Health::kSlow;
  quick.slowMs = 1500;  // within the limit
  slow.slowMs = 5600;   // past it
  forge_.expect("POST", commentsPath("o/r", 5), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 6), {201, "{}"});
  auto& d = start({quick.config(), slow.config()}, {.slotTimeout = kSlotTimeout});
  // Whichever slot is asked first, issue 5 ends up with quick, as slow cannot answer in time.
  // Issue 6 then has only slow left and is queued.
  wakeup(commentEvent("o/r", 5, "/claude go"));
  wakeup(commentEvent("o/r", 6, "/claude go"));
  EXPECT_EQ(d.slots().at("quick").status, "busy");
  EXPECT_EQ(d.slots().at("slow").status, "free");
  EXPECT_EQ(d.queue().size(), 1u);
  EXPECT_EQ(d.slots().at("quick").assignedIssue, 5);
  EXPECT_TRUE(logged("dispatcher: queued issue=6 repo=o/r (queue len=1)"));
}

TEST_F(RoutingTest, ChatRequestsShareOneKeyAndGetNoForgeComment) {
  FakeSlot a("slot-a"), b("slot-b");
  auto& d = start({a.config(), b.config()}, {.botToken = "bot-token"});
  // Goes into the dispatcher directly, not through the webhook. The request has issue 0 and an
  // empty repository, and that pair is the key chat requests share.
  d.onChatMessage("!room1:hs", "@ann:hs", "!claude deploy it");
  FakeSlot* got = receiver({&a, &b});
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(
      got->wakeups()[0],
      R"({"dispatch_id":"d-1","dispatcher_url":"http://192.0.2.9:18081","event":"dispatch",)"
      R"("intent":"deploy it","issue":0,)"
      R"("matrix_bot_token":"bot-token","matrix_room_id":"!room1:hs","matrix_source":true,"repo":"",)"
      R"("title":"Matrix message from @ann:hs","user":"@ann:hs"})");
  // Every further chat request is a follow-up for that slot.
  d.onChatMessage("!room2:hs", "@bob:hs", "!claude and then this");
  // Another room and another user, yet the same key, so the message follows the first one although
  // the second slot is free.
  EXPECT_EQ(receiver({&a, &b}), got);
  EXPECT_EQ(got->wakeups().size(), 2u);
  EXPECT_TRUE(comments().empty());
  EXPECT_TRUE(
      logged("dispatcher: matrix_message room=!room2:hs user=@bob:hs intent=\"and then this\""));
}

TEST_F(RoutingTest, QueuedChatRequestIsReplacedByTheNextOne) {
  FakeSlot a("slot-a");
  forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
  auto& d = start({a.config()});
  // Occupies the only slot, so both chat messages have to wait.
  wakeup(commentEvent("o/r", 1, "/claude forge work"));
  d.onChatMessage("!r:hs", "@ann:hs", "!claude first");
  d.onChatMessage("!r:hs", "@ann:hs", "!claude second");
  auto q = d.queue();
  // Both messages have the same key, so the second updates the entry of the first instead of
  // adding one.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].intent, "second");
  // This is the pick-up of issue 1; neither chat message was acknowledged on the forge.
  EXPECT_EQ(comments().size(), 1u);
}

TEST(DispatchMessage, RoomTokenAndSourceTravelTogether) {
  struct Case {
    const char* name;
    SlotConfig slot;
    std::string evtRoom;
    std::string botToken;
    std::string want;
  };
  // There is no dispatch_id here, unlike in the bodies that slots receive: dispatchMsg() is called
  // directly and does not add one.
  const std::string head = R"({"dispatcher_url":"http://d","event":"dispatch",)";
  const std::string tail = R"("repo":"o/r","title":"","user":"ann"})";
  // The bot token is sent only along with a room, so the first case drops it. A room from the
  // event wins over the slot's own, and only such a room sets matrix_source. Empty tokens leave
  // their key out altogether.
  const Case cases[] = {
      {"forge request, no room",
       {"s", "u", "", ""},
       "",
       "bot",
       head + R"("intent":"i","issue":3,)" + tail},
      {"forge request, slot room",
       {"s", "u", "", "!def:hs"},
       "",
       "bot",
       head + R"("intent":"i","issue":3,"matrix_bot_token":"bot","matrix_room_id":"!def:hs",)" +
           tail},
      {"chat request overrides slot room",
       {"s", "u", "", "!def:hs"},
       "!chat:hs",
       "",
       head + R"("intent":"i","issue":3,"matrix_room_id":"!chat:hs","matrix_source":true,)" + tail},
      {"slot token",
       {"s", "u", "tok", ""},
       "",
       "",
       head + R"("forgejo_token":"tok","intent":"i","issue":3,)" + tail},
  };
  tolvex::testing::TestEnv te;
  std::ostringstream out;
  Logger log(out, te.clock, false);
  for (const auto& c : cases) {
    DispatcherOptions o;
    o.http = &realHttpClient();
    o.log = &log;
    o.clock = &te.clock;
    // Built anew for each case because the bot token and the slots are constructor arguments.
    // Nothing is sent: the test only looks at the text of the message.
    Dispatcher d("o/r", "http://d", "", c.botToken, {c.slot}, nullptr, "", o);
    wakeupEvent e;
    e.event = "issue_comment";
    e.repo = "o/r";
    e.issue = 3;
    e.user = "ann";
    // Comment and branch are filled in so that forwarding either would break the exact comparison
    // below.
    e.comment = "not forwarded";
    e.branch = "not forwarded";
    e.matrixRoomId = c.evtRoom;
    EXPECT_EQ(d.dispatchMsg("i", c.slot, e), c.want) << c.name;
  }
}

TEST(StopMessage, KeysInOrder) {
  // Compared as text, which pins the key order as well as the values.
  EXPECT_EQ(stopMsg("o/r", 12), R"({"event":"stop","issue":12,"repo":"o/r"})");
}

TEST(HttpCommenterTest, PostsAndReportsForgeErrors) {
  FakeServer forge;
  forge.expect("POST", "/api/v1/repos/o/r/issues/4/comments", {201, R"({"id":1})"});
  // The blanks and the newline around the body are there to show that the error message trims
  // them.
  forge.expect("POST", "/api/v1/repos/o/r/issues/5/comments", {403, "  forbidden\n"});
  HTTPCommenter c(forge.url(), "tk", realHttpClient());
  EXPECT_TRUE(c.PostComment("o/r", 4, "hi <there>"));
  auto st = c.PostComment("o/r", 5, "x");
  // A refusal by the forge comes back as an error value that holds the status and the response
  // body.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 403: forbidden");
  auto reqs = forge.requests();
  EXPECT_EQ(reqs[0].body, R"({"body":"hi \u003cthere\u003e"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tk");
}

TEST(HttpCommenterTest, RepositoryFromAnEventCannotClimbOutOfItsPath) {
  FakeServer forge;
  // A plain ".." would be a path segment that climbs from repos/o to repos. With its dots escaped
  // it stays an ordinary name, while the slash between owner and repository remains a separator.
  forge.expect("POST", "/api/v1/repos/o/%2E%2E/issues/4/comments", {201, "{}"});
  HTTPCommenter c(forge.url(), "tk", realHttpClient());
  EXPECT_TRUE(c.PostComment("o/..", 4, "x"));
  // Looks at the path as it was sent, since decoding would turn the escapes back into dots.
  EXPECT_EQ(forge.requests().at(0).rawPath, "/api/v1/repos/o/%2E%2E/issues/4/comments");
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
