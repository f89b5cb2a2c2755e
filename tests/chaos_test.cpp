// The chaos run: the whole loop from the built binary (a relay, a dispatcher
// and three slot listeners whose agents finish their work and report done)
// takes a stream of "/claude" comments from a forge while the relay, the
// dispatcher and one listener are killed with SIGKILL at random moments and
// started again, and the relay stays down for a while. At the end every
// comment must have reached exactly one session, no slot may be left busy,
// and every file must still be valid.
//
// The seed is printed; TOLVEX_CHAOS_SEED=<n> replays the same comments and
// the same kill schedule (the processes' own timing still varies).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "dispatcher/dispatcher.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_forge.hpp"
#include "fakes/test_env.hpp"
#include "fakes/tolvex_loop.hpp"
#include "relay/store.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::slurp;
using testing::waitFor;

// The run's size: enough comments and issues that requests meet in the
// queue and at busy slots, and enough kills that every kind lands in the
// middle of something.
constexpr int kComments = 220;
constexpr int kIssues = 45;
constexpr int kMinKills = 15;
// Safety limits, far above what a run takes, that keep a run that goes
// wrong within a few minutes.
constexpr auto kDriveLimit = 100s;
constexpr auto kChaosLimit = 110s;
constexpr auto kQuietLimit = 60s;
// How long the loop must stay idle to count as quiet: longer than two
// resyncs, so a comment still waiting for one is not missed.
constexpr auto kQuietFor = 8s;
constexpr const char* kResync = "3s";

std::uint64_t chaosSeed() {
  if (const char* s = std::getenv("TOLVEX_CHAOS_SEED"); s && *s)
    return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The wall-clock time of day to the millisecond, as the services' logs
// show it to the second.
std::string timeOfDay(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return buf;
}

// What happened when, for the diagnosis of a failed run.
class Timeline {
 public:
  void note(const std::string& what) {
    std::string line = timeOfDay(std::chrono::system_clock::now()) + " " + what;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out = "timeline:\n";
    for (const auto& l : lines_) out += "  " + l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps each service running as a service manager does: one that exits is
// started again after a pause (none should: a listener or a dispatcher that
// finds no relay serves and keeps registering); one that was killed stays
// down for the time the chaos asked.
class Supervisor {
 public:
  explicit Supervisor(Timeline& timeline) : timeline_(timeline) {}
  ~Supervisor() { stop(); }

  void add(const std::string& name, std::function<std::unique_ptr<ChildProcess>()> start) {
    std::lock_guard lock(mu_);
    services_[name].start = std::move(start);
  }
  void run() {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        tick();
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // SIGKILL, and no start again for downFor; false when it was not running.
  bool kill(const std::string& name, std::chrono::milliseconds downFor) {
    std::lock_guard lock(mu_);
    Service& s = services_.at(name);
    if (!s.proc || s.proc->poll()) return false;
    s.proc->kill(SIGKILL);
    s.proc.reset();
    ++s.kills;
    s.notBefore = Steady::now() + downFor;
    timeline_.note("kill -9 " + name + ", down for " + std::to_string(downFor.count()) + " ms");
    return true;
  }
  int kills(const std::string& name) const {
    std::lock_guard lock(mu_);
    return services_.at(name).kills;
  }
  int exits(const std::string& name) const {
    std::lock_guard lock(mu_);
    return services_.at(name).exits;
  }
  // Stops restarting, then ends every service with SIGTERM (SIGKILL when
  // one does not end in time); names in the order given first.
  void stop(const std::vector<std::string>& order = {}) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard lock(mu_);
    std::vector<std::string> names = order;
    for (const auto& [name, s] : services_)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    for (const auto& name : names) {
      auto& proc = services_[name].proc;
      if (!proc) continue;
      proc->signal(SIGTERM);
      if (proc->wait(15s) < 0) proc->kill(SIGKILL);
      proc.reset();
    }
  }

 private:
  struct Service {
    std::function<std::unique_ptr<ChildProcess>()> start;
    std::unique_ptr<ChildProcess> proc;
    Steady::time_point notBefore{};
    int kills = 0;
    int exits = 0;
  };
  void tick() {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : services_) {
      if (s.proc) {
        auto status = s.proc->poll();
        if (!status) continue;
        ++s.exits;
        timeline_.note(name + " exited with status " + std::to_string(*status));
        s.proc.reset();
        s.notBefore = Steady::now() + 500ms;
      }
      if (Steady::now() < s.notBefore) continue;
      s.proc = s.start();
      timeline_.note("start " + name);
    }
  }

  Timeline& timeline_;
  mutable std::mutex mu_;
  std::map<std::string, Service> services_;
  std::jthread thread_;
};

// Watches the WAKEUP logs and notes when each comment's dispatch first
// appeared: the log itself carries no times.
class DispatchWatch {
 public:
  explicit DispatchWatch(const testing::TolvexLoop& loop) : loop_(loop) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        scan();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
    scan();
  }
  std::map<std::int64_t, Steady::time_point> firstSeen() const {
    std::lock_guard lock(mu_);
    return firstSeen_;
  }

 private:
  void scan() {
    for (const auto& slot : loop_.slots()) {
      std::ifstream f(loop_.wakeupLog(slot), std::ios::binary);
      if (!f) continue;
      auto& offset = offsets_[slot];
      f.seekg(static_cast<std::streamoff>(offset));
      std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      auto end = chunk.rfind('\n');
      if (end == std::string::npos) continue;
      offset += end + 1;
      std::istringstream in(chunk.substr(0, end + 1));
      const auto now = Steady::now();
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("WAKEUP ")) continue;
        auto j = nlohmann::json::parse(line.substr(7), nullptr, false);
        if (!j.is_object() || j.value("event", "") != "dispatch") continue;
        std::lock_guard lock(mu_);
        firstSeen_.emplace(j.value("comment_id", std::int64_t{0}), now);
      }
    }
  }

  const testing::TolvexLoop& loop_;
  std::map<std::string, std::size_t> offsets_;  // the scanning thread's own
  mutable std::mutex mu_;
  std::map<std::int64_t, Steady::time_point> firstSeen_;
  std::jthread thread_;
};

struct SentComment {
  std::int64_t id = 0;
  std::int64_t issue = 0;
  std::string deliveryId;
  Steady::time_point at;
  std::chrono::system_clock::time_point madeAt;
  int status = 0;            // the relay's answer to the webhook; -1: none
  int redeliveryStatus = 0;  // the answer to the forge's redelivery, 0: none
};

class Chaos : public ::testing::Test {
 protected:
  Chaos() : loop_(dir_.path(), forge_.url(), {"slot-1", "slot-2", "slot-3"}) {}

  // The slot's agent: records the request, returns at once, and reports
  // done after a short pause, trying again while the dispatcher is away (it
  // gives up once the test's directory is gone). A follow-up gets a done of
  // its own too, so now and then a slot is freed while it works on a later
  // request, as an early done frees it.
  std::string agent(const std::string& slot) const {
    const std::string dir = dir_.path();
    return "{ date +%s.%N; cat; echo; } >> " + dir + "/requests-" + slot +
           ".log; ( sleep $(( $$ % 2 )).$(( $$ % 10 )); while [ -d " + dir + " ] && ! " +
           testing::tolvexBinary() + " agent done --slot " + slot + " --dispatcher-url " +
           loop_.dispatcherUrl() + "; do sleep 0.5; done ) </dev/null >>" + dir + "/agent-" + slot +
           ".log 2>&1 &";
  }

  // Every log line that names the comment or its issue, and the issue's
  // dispatches: how a comment went through the loop.
  std::string journey(const SentComment& c) const {
    const std::string id = std::to_string(c.id);
    const std::string issue = "issue=" + std::to_string(c.issue);
    auto names = [&](const std::string& line) {
      if (line.find(id) != std::string::npos || line.find(c.deliveryId) != std::string::npos)
        return true;
      auto at = line.find(issue);
      if (at == std::string::npos) return false;
      auto after = at + issue.size();
      return after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]));
    };
    auto grep = [&](const std::string& title, const std::string& path) {
      std::string out = "  --- " + title + "\n";
      std::istringstream in(slurp(path));
      for (std::string line; std::getline(in, line);)
        if (names(line)) out += "  " + line + "\n";
      return out;
    };
    std::string out = "comment " + id + " on issue " + std::to_string(c.issue) + " made at " +
                      timeOfDay(c.madeAt) + ", delivery " + c.deliveryId + ", webhook answered " +
                      std::to_string(c.status) +
                      (c.redeliveryStatus ? ", redelivery " + std::to_string(c.redeliveryStatus)
                                          : std::string()) +
                      "\n";
    out += grep("relay", loop_.relayLog());
    out += grep("dispatcher", loop_.dispatcherLog());
    for (const auto& s : loop_.slots()) {
      out += grep(s + " listener", loop_.listenerLog(s));
      std::string d = "  --- " + s + " dispatches of issue " + std::to_string(c.issue) + "\n";
      for (const auto& j : loop_.wakeups(s))
        if (j.value("issue", std::int64_t{0}) == c.issue) d += "  " + j.dump() + "\n";
      out += d;
    }
    return out;
  }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  testing::TolvexLoop loop_;
};

TEST_F(Chaos, EveryCommentReachesOneSessionThroughKillsAndAnOutage) {
  const std::uint64_t seed = chaosSeed();
  std::printf("chaos seed: %llu (replay with TOLVEX_CHAOS_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  const auto start = Steady::now();
  Timeline timeline;

  Supervisor services(timeline);
  services.add("relay", [&] { return loop_.startRelay(); });
  services.add("dispatcher", [&] {
    return loop_.startDispatcher(
        {"--resync", kResync, "--slot-check", "1s", "--slot-lost-after", "60s"});
  });
  for (const auto& s : loop_.slots())
    services.add(s, [this, s] { return loop_.startListener(s, agent(s)); });
  services.run();
  ASSERT_TRUE(waitFor(
      [&] {
        if (!loop_.relayUp() || !loop_.dispatcherUp()) return false;
        for (const auto& s : loop_.slots())
          if (!loop_.listenerUp(s)) return false;
        return true;
      },
      30s))
      << timeline.text() << slurp(loop_.dispatcherLog());
  timeline.note("all services up");
  DispatchWatch watch(loop_);

  // The chaos: kills at random moments, one of them a relay outage of a
  // few seconds in the middle of the comments.
  const std::string victim = "slot-3";
  std::atomic<bool> driving{true};
  std::jthread chaos([&](std::stop_token st) {
    std::mt19937_64 rng(seed + 1);
    auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto outageAt = Steady::now() + std::chrono::milliseconds(between(15000, 30000));
    bool outage = false;
    int kills = 0;
    const auto limit = Steady::now() + kChaosLimit;
    while (!st.stop_requested() && (driving || kills < kMinKills) && Steady::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(between(1200, 3200)));
      if (!outage && Steady::now() >= outageAt) {
        outage = true;
        timeline.note("relay outage");
        kills += services.kill("relay", std::chrono::milliseconds(between(3000, 5000)));
        continue;
      }
      const std::string kinds[] = {"relay", "dispatcher", victim};
      kills += services.kill(kinds[between(0, 2)], std::chrono::milliseconds(between(100, 1500)));
    }
  });

  // The forge: each comment is stored, then its webhook sent once; now and
  // then the forge delivers one again under a new delivery ID.
  std::mt19937_64 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::int64_t> firstRound(kIssues);
  for (int i = 0; i < kIssues; ++i) firstRound[i] = i + 1;
  std::shuffle(firstRound.begin(), firstRound.end(), rng);
  const char* users[] = {"ann", "bob", "cy"};
  auto deliveryId = [&] {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx-%08x", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned>(rng()));
    return std::string(buf);
  };
  std::vector<SentComment> sent;
  const auto driveLimit = Steady::now() + kDriveLimit;
  for (int k = 0; k < kComments && Steady::now() < driveLimit; ++k) {
    SentComment c;
    c.issue = k < kIssues ? firstRound[k] : between(1, kIssues);
    const std::string user = users[between(0, 2)];
    const std::string body = "/claude task " + std::to_string(k);
    c.id = forge_.addComment(c.issue, user, body);
    c.at = Steady::now();
    c.madeAt = std::chrono::system_clock::now();
    c.deliveryId = deliveryId();
    auto payload = loop_.commentPayload(c.issue, forge_.title(c.issue), c.id, user, body);
    c.status = loop_.webhook("issue_comment", payload, c.deliveryId, 3s);
    if (c.status == 202 && between(0, 9) == 0)
      c.redeliveryStatus = loop_.webhook("issue_comment", payload, deliveryId(), 3s);
    sent.push_back(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(between(80, 320)));
  }
  driving = false;
  timeline.note("all comments sent");
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kComments)) << "the forge ran out of time";
  chaos.join();
  timeline.note("chaos over");

  // Quiet: every service up, and for a while no request queued and no slot busy.
  nlohmann::json table;
  Steady::time_point idleSince{};
  bool quiet = waitFor(
      [&] {
        table = loop_.dispatcherSlots();
        auto queue = loop_.dispatcherQueue();
        bool idle =
            table.is_object() && table["queue_length"] == 0 && queue.is_array() && queue.empty();
        for (const auto& s : loop_.slots())
          idle = idle && loop_.listenerUp(s) && table["slots"][s]["status"] == "free";
        idle = idle && loop_.relayUp();
        if (!idle) {
          idleSince = {};
          return false;
        }
        if (idleSince == Steady::time_point{}) idleSince = Steady::now();
        return Steady::now() - idleSince >= kQuietFor;
      },
      kQuietLimit);
  timeline.note(quiet ? "quiet" : "not quiet in time");
  watch.stop();
  const auto firstSeen = watch.firstSeen();
  const std::string dispatcherMetrics = loop_.metrics(loop_.dispatcherUrl());
  services.stop({"dispatcher", "slot-1", "slot-2", "slot-3", "relay"});
  const double wall = seconds(Steady::now() - start);

  // Who got what: every dispatch line, by comment.
  std::map<std::int64_t, std::vector<std::string>> reached;  // comment -> slots, one per line
  std::vector<std::string> strays;
  std::set<std::int64_t> ours;
  for (const auto& c : sent) ours.insert(c.id);
  for (const auto& s : loop_.slots())
    for (const auto& j : loop_.wakeups(s)) {
      auto id = j.value("comment_id", std::int64_t{0});
      if (!ours.contains(id)) strays.push_back(s + ": " + j.dump());
      reached[id].push_back(s);
    }

  std::vector<std::string> lost, twice, two;
  int direct = 0, merged = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& c = sent[i];
    const auto& slots = reached[c.id];
    if (!slots.empty()) {
      ++direct;
      std::set<std::string> distinct(slots.begin(), slots.end());
      if (distinct.size() > 1) two.push_back(journey(c));
      if (distinct.size() < slots.size()) twice.push_back(journey(c));
      continue;
    }
    bool later = false;
    for (std::size_t j = i + 1; j < sent.size() && !later; ++j)
      later = sent[j].issue == c.issue && !reached[sent[j].id].empty();
    if (later) {
      ++merged;
    } else {
      lost.push_back(journey(c));
    }
  }

  // The run's figures.
  int accepted = 0, failed = 0, redelivered = 0, relayDuplicates = 0;
  std::set<std::int64_t> issues;
  for (const auto& c : sent) {
    issues.insert(c.issue);
    accepted += c.status == 202;
    failed += c.status != 202;
    redelivered += c.redeliveryStatus != 0;
    relayDuplicates += c.redeliveryStatus == 200;
  }
  const std::string dlog = slurp(loop_.dispatcherLog());
  std::size_t listenerDispatchRepeats = 0, listenerCommentRepeats = 0, onDispatchSkipped = 0;
  for (const auto& s : loop_.slots()) {
    const std::string l = slurp(loop_.listenerLog(s));
    listenerDispatchRepeats += count(l, "duplicate dispatch ");
    listenerCommentRepeats += count(l, "duplicate issue_comment ");
    onDispatchSkipped += count(l, "on-dispatch already running — skipping");
  }
  double longest = 0, total = 0;
  std::int64_t slowest = 0;
  std::vector<double> latencies;
  for (const auto& c : sent) {
    auto it = firstSeen.find(c.id);
    if (it == firstSeen.end()) continue;
    double d = seconds(it->second - c.at);
    latencies.push_back(d);
    total += d;
    if (d > longest) {
      longest = d;
      slowest = c.id;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  std::printf(
      "chaos figures (seed %llu):\n"
      "  comments: %zu on %zu issues; webhooks: %d accepted, %d failed; %d redelivered by the "
      "forge\n"
      "  kills (SIGKILL): relay %d, dispatcher %d, %s %d; exits on their own: "
      "dispatcher %d, listeners %d\n"
      "  reached a session: %d by their own dispatch, %d through a later comment on the issue\n"
      "  recovered by the resync (\"came by no webhook\"): %zu; slots declared lost: %zu\n"
      "  repeats dropped: relay %d (same comment, new delivery ID), dispatcher %zu (\"acted on "
      "already\"), listeners %zu dispatches and %zu comments\n"
      "  on-dispatch skipped while one ran: %zu\n"
      "  comment to dispatch: longest %.1f s (comment %lld), median %.1f s, mean %.1f s\n"
      "  wall time: %.1f s\n",
      static_cast<unsigned long long>(seed), sent.size(), issues.size(), accepted, failed,
      redelivered, services.kills("relay"), services.kills("dispatcher"), victim.c_str(),
      services.kills(victim), services.exits("dispatcher"),
      services.exits("slot-1") + services.exits("slot-2") + services.exits("slot-3"), direct,
      merged, count(dlog, "came by no webhook"), count(dlog, " lost: it failed every check"),
      relayDuplicates, count(dlog, "was acted on already"), listenerDispatchRepeats,
      listenerCommentRepeats, onDispatchSkipped, longest, static_cast<long long>(slowest), median,
      latencies.empty() ? 0 : total / static_cast<double>(latencies.size()), wall);
  std::fflush(stdout);

  const std::string replay = "replay with TOLVEX_CHAOS_SEED=" + std::to_string(seed) + "\n";
  EXPECT_GE(services.kills("relay") + services.kills("dispatcher") + services.kills(victim),
            kMinKills);
  // A service started while the relay is down serves and keeps registering.
  EXPECT_EQ(services.exits("dispatcher"), 0) << timeline.text() << replay;
  for (const auto& s : loop_.slots()) EXPECT_EQ(services.exits(s), 0) << s << "\n" << replay;
  auto tail = [](const std::string& path, std::size_t lines) {
    std::string text = slurp(path);
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
      at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
  };
  std::string stuck;
  for (const auto& s : loop_.slots())
    if (table.is_object() && table["slots"][s]["status"] != "free")
      stuck += "--- " + s + " " + table["slots"][s].dump() + "\n" + tail(loop_.listenerLog(s), 15) +
               tail(loop_.wakeupLog(s), 5) + tail(dir_.path() + "/agent-" + s + ".log", 5);
  EXPECT_TRUE(quiet) << "the loop did not come to rest: " << table.dump() << "\n"
                     << stuck << timeline.text() << replay;
  auto all = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s;
    return out;
  };
  EXPECT_TRUE(lost.empty()) << lost.size() << " comment(s) reached no session:\n"
                            << all(lost) << timeline.text() << replay;
  EXPECT_TRUE(twice.empty()) << twice.size() << " comment(s) reached a session twice:\n"
                             << all(twice) << timeline.text() << replay;
  EXPECT_TRUE(two.empty()) << two.size() << " comment(s) reached two sessions:\n"
                           << all(two) << timeline.text() << replay;
  EXPECT_TRUE(strays.empty()) << "dispatches of no comment the forge was given:\n"
                              << all(strays) << replay;
  for (const auto& s : loop_.slots())
    EXPECT_EQ(table["slots"][s]["status"], "free") << s << " is left busy\n" << replay;
  EXPECT_EQ(testing::TolvexLoop::metric(dispatcherMetrics, "tolvex_dispatcher_slots_busy"), 0);

  // Every file is whole.
  auto stateText = slurp(loop_.stateFile());
  EXPECT_TRUE(nlohmann::json::accept(stateText)) << stateText;
  auto state = dispatcher::decodeState(stateText);
  ASSERT_TRUE(state) << state.error().message() << "\n" << stateText;
  EXPECT_TRUE(state->queue.empty()) << stateText;
  for (const auto& [name, slot] : state->slots) EXPECT_EQ(slot.status, "free") << name;
  {
    auto store = relay::Store::open(loop_.relayDb());
    ASSERT_TRUE(store) << store.error().message();
    auto heads = (*store)->heads();
    EXPECT_TRUE(heads) << heads.error().message();
  }

  if (HasFailure()) {
    // The run's files outlive the test for a closer look.
    auto keep = std::filesystem::temp_directory_path() /
                ("tolvex-chaos-" + std::to_string(seed) + "-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::copy(dir_.path(), keep, std::filesystem::copy_options::recursive, ec);
    std::printf("the run's logs and files: %s\n", ec ? ec.message().c_str() : keep.c_str());
  }
}

}  // namespace
}  // namespace tolvex
