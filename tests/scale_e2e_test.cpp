// The fleet follows the queue: the built relay and dispatcher, and a fake
// Kubernetes API whose StatefulSet starts and stops real listeners that
// join the dispatcher. Twenty requests at once grow it from zero to its
// maximum; once the work is done it shrinks back to zero, never removing a
// slot at work.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/child_process.hpp"
#include "fakes/fake_forge.hpp"
#include "fakes/fake_kube.hpp"
#include "fakes/test_env.hpp"
#include "fakes/tolvex_loop.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::waitFor;

// A shell word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ScaleE2E : public ::testing::Test {
 protected:
  static constexpr int kMaxSlots = 4;

  ScaleE2E() : loop_(dir_.path(), forge_.url(), podNames()) { loop_.useJoins(); }

  static std::vector<std::string> podNames() {
    std::vector<std::string> names;
    for (int n = 0; n < kMaxSlots; ++n) names.push_back("kube-slot-" + std::to_string(n));
    return names;
  }

  // The slot's agent: records the request and reports done a little later,
  // so that slots are busy while the queue still waits.
  std::string agent(const std::string& slot) const {
    const std::string dir = dir_.path();
    return "{ cat; echo; } >> " + dir + "/requests-" + slot + ".log; ( sleep 1; while [ -d " + dir +
           " ] && ! " + testing::tolvexBinary() + " agent done --slot " + slot +
           " --dispatcher-url " + loop_.dispatcherUrl() + "; do sleep 0.3; done ) </dev/null >>" +
           dir + "/agent-" + slot + ".log 2>&1 &";
  }

  // What the fake StatefulSet runs as pod NAME: that slot's listener, with
  // only its own environment.
  void writePodScripts() const {
    for (const auto& slot : loop_.slots()) {
      std::string line = "exec /usr/bin/env -i";
      for (const auto& e : loop_.listenerEnv(slot)) line += " " + quoted(e);
      for (const auto& a : loop_.listenerArgv(slot, agent(slot))) line += " " + quoted(a);
      std::ofstream(dir_.path() + "/pod-" + slot + ".sh") << line << "\n";
    }
  }

  std::size_t dispatchedOnce(const std::vector<std::int64_t>& ids, std::string* report) const {
    std::size_t once = 0;
    for (auto id : ids) {
      auto where = loop_.dispatchesOf(id);
      if (where.size() == 1)
        ++once;
      else
        *report += "comment " + std::to_string(id) + ": " + std::to_string(where.size()) + "\n";
    }
    return once;
  }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  testing::TolvexLoop loop_;
};

TEST_F(ScaleE2E, TwentyRequestsGrowTheFleetFromZeroToItsMaximumAndBack) {
  writePodScripts();
  testing::FakeKube kube({.replicas = 0,
                          .podCommand = {"/bin/sh", dir_.path() + "/pod-{name}.sh"},
                          .dispatcherUrl = loop_.dispatcherUrl(),
                          .dispatcherToken = testing::TolvexLoop::serviceToken()});
  auto relay = loop_.startRelay();
  ASSERT_TRUE(waitFor([&] { return loop_.relayUp(); })) << slurp(loop_.relayLog());
  auto dispatcher = loop_.startDispatcher(
      {"--resync", "1h", "--slot-check", "1s", "--scale", "statefulset/kube-slot", "--min-slots",
       "0", "--max-slots", std::to_string(kMaxSlots), "--scale-down-after", "3s", "--scale-check",
       "300ms"},
      kube.environment());
  ASSERT_TRUE(waitFor([&] { return loop_.dispatcherUp(); })) << slurp(loop_.dispatcherLog());
  EXPECT_TRUE(kube.pods().empty());

  // Twenty comments on twenty issues, at once.
  std::vector<std::int64_t> ids;
  for (int issue = 1; issue <= 20; ++issue) {
    auto id = forge_.addComment(issue, "ann", "/claude task " + std::to_string(issue));
    ids.push_back(id);
    ASSERT_EQ(loop_.webhook("issue_comment",
                            loop_.commentPayload(issue, forge_.title(issue), id, "ann",
                                                 "/claude task " + std::to_string(issue)),
                            "delivery-" + std::to_string(id)),
              202);
  }

  // Up to the maximum, and every request reaches a session once.
  std::size_t mostPods = 0;
  std::string report;
  ASSERT_TRUE(waitFor(
      [&] {
        mostPods = std::max(mostPods, kube.pods().size());
        report.clear();
        return dispatchedOnce(ids, &report) == ids.size();
      },
      120s))
      << report << "\n--- dispatcher\n"
      << slurp(loop_.dispatcherLog()) << "\n--- kube\n"
      << kube.log();
  EXPECT_EQ(mostPods, static_cast<std::size_t>(kMaxSlots));

  // Back to zero once the work is done and the slots sat idle.
  EXPECT_TRUE(waitFor([&] { return kube.pods().empty(); }, 90s))
      << slurp(loop_.dispatcherLog()) << "\n--- kube\n"
      << kube.log();
  EXPECT_TRUE(waitFor([&] {
    auto slots = loop_.dispatcherSlots();
    return slots.is_object() && slots["slots"].empty();
  })) << loop_.dispatcherSlots().dump();
  EXPECT_EQ(kube.violations(), "[]") << kube.log();
  report.clear();
  EXPECT_EQ(dispatchedOnce(ids, &report), ids.size()) << report;

  auto metrics = loop_.metrics(loop_.dispatcherUrl());
  EXPECT_GE(loop_.metric(metrics, "tolvex_dispatcher_scale_ups_total"), 1);
  EXPECT_EQ(loop_.metric(metrics, "tolvex_dispatcher_scale_downs_total"), kMaxSlots);
  EXPECT_EQ(loop_.metric(metrics, "tolvex_dispatcher_scale_desired_replicas"), 0);
  // The replicas asked for are kept for a restart.
  EXPECT_NE(slurp(loop_.stateFile()).find("\"scale\""), std::string::npos);
}

}  // namespace
}  // namespace tolvex
