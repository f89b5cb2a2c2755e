// The scaler: its decisions as a table, and its passes against a real
// dispatcher and a fake scale subresource.

#include "dispatcher/scaler.hpp"

#include "dispatcher/test_support.hpp"
#include "kube/scale_client.hpp"

namespace tolvex::dispatcher::testing {
namespace {

using Time = std::chrono::system_clock::time_point;
// A fixed instant. Every idle time in the table is an offset from it, so no case depends on when
// the test runs.
const Time kNow = std::chrono::system_clock::from_time_t(1700000000);

// One letter per ordinal: F free and idle long, f free since just now, B
// busy, C cordoned (free), A not joined for long, a not joined just now,
// - no such pod and no slot.
ScaleInputs scaleInputs(std::string_view slots, std::int64_t replicas, std::size_t queued,
                        std::int64_t min, std::int64_t max) {
  // With a scale-down time of ten minutes, the eleven minutes given to F and A are long enough to
  // let a slot go and the one minute of f and a is not.
  ScaleInputs in{.queued = queued,
                 .replicas = replicas,
                 .minSlots = min,
                 .maxSlots = max,
                 .scaleDownAfter = std::chrono::minutes(10),
                 .now = kNow};
  for (int n = 0; n < static_cast<int>(slots.size()); ++n) {
    char c = slots[n];
    // The ordinal is the letter's position, so a skipped letter still uses up its number: "B-F"
    // gives s-0 and s-2.
    if (c == '-') continue;
    // Positional: ordinal, name, joined, busy, cordoned. B and C keep a zero idleSince, as the
    // header asks of a slot that is not free and uncordoned.
    ScaleSlot s{n, "s-" + std::to_string(n), c != 'A' && c != 'a', c == 'B', c == 'C'};
    if (c == 'F' || c == 'A') s.idleSince = kNow - std::chrono::minutes(11);
    if (c == 'f' || c == 'a') s.idleSince = kNow - std::chrono::minutes(1);
    // Only joined slots that are neither busy nor cordoned count. "BC" therefore has no free slot,
    // and one waiting request raises it from 2 to 3.
    if (c == 'F' || c == 'f') ++in.freeSlots;
    in.slots.push_back(s);
  }
  return in;
}

TEST(DecideScale, Table) {
  struct Case {
    const char* name;
    const char* slots;
    std::int64_t replicas;
    std::size_t queued;
    std::int64_t min, max;
    // No value means the StatefulSet must be left alone, which differs from a patch to 0.
    std::optional<std::int64_t> patch;
    std::string cordon;
    std::vector<std::string> uncordon;
  };
  // A case that leaves out the last two fields asserts that nothing is cordoned or uncordoned. In
  // "BC" with 1 replica and 2 waiting, the target is 1 + 2 = 3, which takes in ordinal 1 again, so
  // s-1 is uncordoned. In "FFFFFBF" the busy slot has ordinal 5 and needs 6 replicas, so 7 comes
  // down to 6 and not to the maximum of 4.
  const Case cases[] = {
      {"from none to what waits", "", 0, 3, 0, 4, 3},
      {"raise capped at max", "BB", 2, 5, 0, 4, 4},
      {"at max already", "BBBB", 4, 1, 0, 4, std::nullopt},
      {"asked-for pods not joined yet", "BBa", 3, 2, 0, 4, std::nullopt},
      {"a free slot takes the queue", "Bf", 2, 1, 0, 4, std::nullopt},
      {"a cordoned free slot takes nothing", "BC", 2, 1, 0, 4, 3},
      {"a raise brings back the slots let go", "BC", 1, 2, 0, 4, 3, "", {"s-1"}},
      {"top idle: cordoned, one less", "BFF", 3, 0, 0, 4, 2, "s-2"},
      {"top idle not long enough", "BFf", 3, 0, 0, 4, std::nullopt},
      {"never the busy top", "FFB", 3, 0, 0, 4, std::nullopt},
      {"only from the top", "FBf", 3, 0, 0, 4, std::nullopt},
      {"a top cordoned by an operator stays", "FFC", 3, 0, 0, 4, std::nullopt},
      {"nothing shrinks while requests wait", "BF", 2, 1, 0, 4, std::nullopt},
      {"down to min 0", "F", 1, 0, 0, 4, 0, "s-0"},
      {"not below min", "FF", 2, 0, 2, 4, std::nullopt},
      {"a pod that never joined goes", "BA", 2, 0, 0, 4, 1},
      {"a pod joining just now stays", "Ba", 2, 0, 0, 4, std::nullopt},
      {"set above max by someone else", "FFFFFF", 6, 0, 0, 4, 4},
      {"above max, never below a busy slot", "FFFFFBF", 7, 0, 0, 4, 6},
      {"above max, busy at the top", "FFFFFB", 6, 0, 0, 4, std::nullopt},
      {"set below min by someone else", "", 0, 0, 2, 4, 2},
  };
  for (const auto& c : cases) {
    auto d = decideScale(scaleInputs(c.slots, c.replicas, c.queued, c.min, c.max));
    // The reason is not compared: it is text for the log, free to change without touching the
    // table.
    EXPECT_EQ(d.replicas, c.patch) << c.name;
    EXPECT_EQ(d.cordon, c.cordon) << c.name;
    EXPECT_EQ(d.uncordon, c.uncordon) << c.name;
  }
}

TEST(DecideScale, PodOrdinal) {
  EXPECT_EQ(podOrdinal("kube-slot", "kube-slot-0"), 0);
  EXPECT_EQ(podOrdinal("kube-slot", "kube-slot-12"), 12);
  // Each name breaks one rule: no dash, no digits, a leading zero, a letter after the digits,
  // another prefix, or a second dash that a lenient number parser would read as a minus sign.
  for (const char* other : {"kube-slot", "kube-slot-", "kube-slot-01", "kube-slot-1a",
                            "kube-slots-1", "other-1", "kube-slot--1"})
    EXPECT_EQ(podOrdinal("kube-slot", other), -1) << other;
}

TEST(DecideScale, StateFileKeepsTheAskedReplicas) {
  dispatcherState state;
  state.scaleReplicas = 3;
  auto text = encodeState(state);
  // Pins the layout as well as the value, so a change of indentation in encodeState fails here
  // too.
  EXPECT_NE(text.find("\"scale\": {\n    \"replicas\": 3\n  }"), std::string::npos) << text;
  EXPECT_EQ(decodeState(text)->scaleReplicas, 3);
  // Files from before the scaler load, and say nothing.
  EXPECT_EQ(decodeState(R"({"slots":{},"queue":null})")->scaleReplicas, std::nullopt);
  // Without a count the key is left out altogether, not written as null or 0.
  EXPECT_EQ(encodeState(dispatcherState{}).find("scale"), std::string::npos);
  // A negative count or one given as a string fails the whole decode; it is not treated as absent.
  EXPECT_FALSE(decodeState(R"({"scale":{"replicas":-1}})"));
  EXPECT_FALSE(decodeState(R"({"scale":{"replicas":"2"}})"));
}

// The scale subresource: what a GET reads, and each PATCH.
class FakeScaleApi : public kube::ScaleApi {
 public:
  Result<kube::Scale> getScale(const std::string& name) override {
    std::lock_guard lock(mu);
    // Counted before the failure check, so a refused read shows up as a request as well. The
    // back-off test relies on this number standing still.
    ++gets;
    if (failGet) return fail(Error("kubernetes: GET: HTTP 503: down").setHttpStatus(503));
    return scale;
  }
  Result<kube::Scale> patchReplicas(const std::string& name, std::int64_t n) override {
    std::lock_guard lock(mu);
    // A refused patch returns before it is recorded: patches lists only the accepted ones, and the
    // scale stays as it was.
    if (failPatch) return fail(Error("kubernetes: PATCH: HTTP 403: forbidden").setHttpStatus(403));
    patches.push_back(n);
    // Only the asked-for count moves. The next getScale reports it at once, while no slot joins by
    // itself, which is how a test gets pods that are asked for but not there yet.
    scale.specReplicas = n;
    return scale;
  }
  std::mutex mu;
  kube::Scale scale;
  std::vector<std::int64_t> patches;
  int gets = 0;
  bool failGet = false, failPatch = false;
};

class ScalerTest : public DispatcherFixture {
 protected:
  Scaler& scaler(std::int64_t min = 0, std::int64_t max = 4) {
    // Takes the dispatcher d_ holds at this moment, so a test calls start first. A second call
    // destroys the previous Scaler and leaves references to it dangling.
    scaler_ = std::make_unique<Scaler>(ScalerOptions{.statefulSet = "kube-slot",
                                                     .minSlots = min,
                                                     .maxSlots = max,
                                                     .scaleDownAfter = std::chrono::minutes(10),
                                                     .api = &api_,
                                                     .dispatcher = d_.get(),
                                                     .clock = &te_.clock,
                                                     .log = &logger_});
    return *scaler_;
  }
  FakeScaleApi api_;
  std::unique_ptr<Scaler> scaler_;
};

TEST_F(ScalerTest, RaisesForWaitingRequestsOnceAndKeepsTheAskInTheStateFile) {
  FakeSlot s0("kube-slot-0");
  forge_.expect("POST", commentsPath("o/r", 1), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 2), {201, "{}"});
  forge_.expect("POST", commentsPath("o/r", 3), {201, "{}"});
  auto& d = start({s0.config()}, {.stateFile = "default"});
  for (int issue : {1, 2, 3}) wakeup(commentEvent("o/r", issue, "/claude go"));
  // One slot takes the first request and two wait, so the raise goes from 1 to 1 + 2 = 3.
  ASSERT_EQ(d.queue().size(), 2u);
  api_.scale = {1, 1};
  auto& s = scaler();
  s.tick();
  EXPECT_EQ(api_.patches, std::vector<std::int64_t>{3});
  EXPECT_NE(readState().find("\"replicas\": 3"), std::string::npos);
  // The two pods asked for have not joined: the same requests ask no more.
  s.tick();
  EXPECT_EQ(api_.patches, std::vector<std::int64_t>{3});
  EXPECT_EQ(s.counts().scaleUps, 1u);
  EXPECT_EQ(s.counts().desired, 3);
  EXPECT_NE(s.metrics().find("tolvex_dispatcher_scale_ups_total 1\n"), std::string::npos);
}

TEST_F(ScalerTest, LetsTheIdleTopSlotGoAndKeepsItCordoned) {
  FakeSlot s0("kube-slot-0"), s1("kube-slot-1");
  auto& d = start({s0.config(), s1.config()}, {.stateFile = "default"});
  api_.scale = {2, 2};
  auto& s = scaler();
  s.tick();  // both seen idle from now on
  // Nine of the ten minutes: the slots are idle, but not for long enough.
  te_.clock.advance(std::chrono::minutes(9));
  s.tick();
  EXPECT_TRUE(api_.patches.empty());
  // Exactly ten minutes since the first pass, so the limit itself already counts as long enough.
  te_.clock.advance(std::chrono::minutes(1));
  s.tick();
  EXPECT_EQ(api_.patches, std::vector<std::int64_t>{1});
  // The cordon outlasts the patch, so no new request lands on a slot whose pod is about to go.
  EXPECT_TRUE(d.slots().at("kube-slot-1").cordoned);
  EXPECT_FALSE(d.slots().at("kube-slot-0").cordoned);
  EXPECT_EQ(s.counts().scaleDowns, 1u);
  // kube-slot-0 was idle just as long: it goes next, to min 0.
  s.tick();
  EXPECT_EQ(api_.patches, (std::vector<std::int64_t>{1, 0}));
}

TEST_F(ScalerTest, AFailedPatchUncordonsAndBacksOff) {
  FakeSlot s0("kube-slot-0");
  auto& d = start({s0.config()}, {.stateFile = "default"});
  api_.scale = {1, 1};
  api_.failPatch = true;
  auto& s = scaler();
  s.tick();
  te_.clock.advance(std::chrono::minutes(10));
  s.tick();
  // The slot was cordoned ahead of the patch. With the patch refused its pod stays, so it has to
  // take work again.
  EXPECT_FALSE(d.slots().at("kube-slot-0").cordoned);
  EXPECT_EQ(s.counts().apiFailures, 1u);
  EXPECT_TRUE(
      logged("dispatcher: scaler: kubernetes: PATCH: HTTP 403: forbidden (next try in 10s)"))
      << logs();
  int gets = api_.gets;
  s.tick();  // backing off: no request
  EXPECT_EQ(api_.gets, gets);
  api_.failPatch = false;
  // Ten seconds end the first back-off. The slot goes on this very pass, so its idle time was not
  // started afresh by the cordon that was taken back.
  te_.clock.advance(std::chrono::seconds(10));
  s.tick();
  EXPECT_EQ(api_.patches, std::vector<std::int64_t>{0});
}

TEST_F(ScalerTest, AChangeBySomeoneElseIsKeptWithinTheBounds) {
  FakeSlot s0("kube-slot-0");
  start({s0.config()}, {.stateFile = "default"});
  // The second start loads this file, so the dispatcher believes it asked for 1 replica while the
  // API server will say 2.
  writeState(R"({"slots":{},"scale":{"replicas":1}})");
  auto& d = start({s0.config()}, {.stateFile = "default"});
  ASSERT_EQ(d.scaleReplicas(), 1);
  api_.scale = {2, 2};
  auto& s = scaler();
  s.tick();
  // Two is within 0 to 4, and the pod missing at ordinal 1 has been seen missing only since this
  // pass, so nothing is let go.
  EXPECT_TRUE(api_.patches.empty());
  EXPECT_EQ(d.scaleReplicas(), 2);
  EXPECT_TRUE(
      logged("dispatcher: scaler: statefulset/kube-slot has 2 replicas, not the 1 asked "
             "for: changed by someone else, kept"))
      << logs();
  // Nine is above the maximum of 4 and no slot at ordinal 4 or higher is busy, so this pass
  // patches at once, without waiting for idle time.
  api_.scale = {9, 9};
  s.tick();
  EXPECT_EQ(api_.patches, std::vector<std::int64_t>{4});
  EXPECT_EQ(d.scaleReplicas(), 4);
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
