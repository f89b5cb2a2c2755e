// Slot table and state file: the written format, load with identity checks,
// and what save leaves behind.

#include "dispatcher/dispatcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/rfc3339.hpp"
#include "dispatcher/test_support.hpp"

namespace tolvex::dispatcher::testing {
namespace {

// Pins the text of the state file, what a starting dispatcher takes from it and what a save leaves
// on disk. The format tests call encodeState and decodeState directly, without files. The load
// tests start a dispatcher over fake slots and judge it by its slots, queue, log and files;
// loading happens at start, so a state file must be in place before that call. This first test
// shows slots written in name order whatever the insertion order, and unset issue, repository and
// pull request left out.
TEST(StateFormat, NeverAssignedTableListsEveryFreeSlotAndNullQueue) {
  dispatcherState s;
  s.slots["slot-2"] = {};
  s.slots["slot-1"] = {};
  EXPECT_EQ(encodeState(s),
            "{\n"
            "  \"slots\": {\n"
            "    \"slot-1\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"slot-2\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");
}

// Entries are encoded once and spliced in: the text is byte for byte that
// of the whole document indented at once.
TEST(StateFormat, SplicedQueueEqualsTheDocumentEncodedWhole) {
  // The entries differ in issue number and intent, and only the second has matrixSource set, so an
  // entry spliced in twice or out of order would show.
  dispatcherState s;
  s.slots["a"] = {};
  for (int i = 1; i <= 3; ++i) {
    wakeupEvent e;
    e.event = "issue_comment";
    e.repo = "o/r";
    e.issue = i;
    // Newline, quotes, tab and angle brackets all need escaping, where two ways of encoding are
    // most likely to disagree.
    e.comment = "line one\nline \"two\"\t<x>";
    e.matrixSource = i == 2;
    s.queue.push_back({e, "intent " + std::to_string(i)});
  }
  // An ordered object keeps keys as inserted, so the order of the assignments below is part of the
  // expected text: slots before queue, status before assigned_at, evt before intent.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["slots"]["a"] = {{"status", "free"}, {"assigned_at", "0001-01-01T00:00:00Z"}};
  doc["queue"] = nlohmann::ordered_json::array();
  for (const auto& w : s.queue)
    doc["queue"].push_back({{"evt", agent::wakeupEventToJson(w.evt)}, {"intent", w.intent}});
  EXPECT_EQ(encodeState(s), toJsonIndent(doc));
}

TEST(StateFormat, BusySlotAndQueueRoundTrip) {
  dispatcherState s;
  persistedSlot busy;
  busy.status = "busy";
  busy.assignedIssue = 7;
  busy.assignedRepo = "o/r";
  // A quarter of a second shows that fractions survive. It is expected as .25, and the comparison
  // after decoding would fail if it were rounded to whole seconds.
  busy.assignedAt =
      std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  busy.openedPR = 12;
  s.slots["a"] = busy;
  wakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = 9;
  e.comment = "<b> & co";
  s.queue.push_back({e, "fix it"});
  std::string text = encodeState(s);
  EXPECT_NE(
      text.find(
          "\"assigned_issue\": 7,\n      \"assigned_repo\": \"o/r\",\n      \"assigned_at\": "),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(".25"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u003cb\\u003e \\u0026 co"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->slots.at("a"), busy);
  ASSERT_EQ(back->queue.size(), 1u);
  EXPECT_EQ(back->queue[0], (queuedWork{e, "fix it"}));
}

// Missing and unknown members are accepted, so older and newer files still load. A member of the
// wrong type fails the whole document, as do a fraction where an integer belongs, text after the
// closing brace and a cut-off document.
TEST(StateFormat, DecodeErrors) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"slots":{}})", true},
      {R"({"slots":{"a":{"status":"busy"}},"queue":null,"extra":1})", true},
      {R"({})", true},
      {R"({"slots":[]})", false},
      {R"({"slots":{"a":{"assigned_issue":"7"}}})", false},
      {R"({"slots":{"a":{"assigned_issue":1.5}}})", false},
      {R"({"slots":{"a":{"assigned_at":"yesterday"}}})", false},
      {R"({"queue":[{"evt":{"issue":"x"}}]})", false},
      {R"({"queue":{}})", false},
      {R"({"slots":{}} trailing)", false},
      {R"({"slots":{)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeState(c.text).has_value(), c.ok) << c.text;
  }
}

// Adds nothing to the fixture; it only gives the tests below a suite name of their own.
class LoadTest : public DispatcherFixture {};

TEST_F(LoadTest, EmptyPathNeitherReadsNorWrites) {
  FakeSlot a("a");
  // The file says busy with issue 7. If it were read, the slot would not start free; if it were
  // written, the word busy would be gone after the slot is freed.
  writeState(R"({"slots":{"a":{"status":"busy","assigned_issue":7,"assigned_repo":"o/r"}}})");
  auto& d = start({a.config()}, {.stateFile = ""});
  EXPECT_EQ(d.slots().at("a").status, "free");
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  EXPECT_EQ(logs(), "dispatcher: slot a marked free\n");
  EXPECT_NE(readState().find("\"busy\""), std::string::npos);  // untouched
  EXPECT_EQ(a.healthChecks(), 0);
}

TEST_F(LoadTest, MissingFileIsSilentAndFirstChangeCreatesIt) {
  FakeSlot a("a");
  auto& d = start({a.config()}, {.stateFile = "default"});
  EXPECT_EQ(logs(), "");
  EXPECT_EQ(d.slots().at("a").status, "free");
  // Reporting a pull request changes the table and therefore saves, which creates the file. The
  // slot stays free: only opened_pr is added.
  EXPECT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"a","pr":3})").status, 200);
  EXPECT_EQ(readState(),
            "{\n  \"slots\": {\n    \"a\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
            "\"0001-01-01T00:00:00Z\",\n      \"opened_pr\": 3\n    }\n  },\n  \"queue\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  // The mask drops the file type bits. Neither group nor others may write the file, which matters
  // because the loader refuses a state file they can write.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A busy slot that fails its check at start stays busy: its agent may still
// be at work, and only the lost-slot timer hands its request on.
TEST_F(LoadTest, RestoresBusySlotsAndStartsTheLostClockOfThoseThatFailTheCheck) {
  FakeSlot healthy("healthy"), impostor("impostor"), named("named");
  impostor.health = FakeSlot::Health::kMismatch;
  // Each entry takes another path: healthy passes its check, impostor answers under a wrong name,
  // down does not answer, named is free with leftovers of old work, and gone is not configured.
  writeState(R"({
  "slots": {
    "healthy": {"status": "busy", "assigned_issue": 7, "assigned_repo": "o/r",
                "assigned_at": "2024-01-02T03:04:05.5+01:00", "opened_pr": 4},
    "impostor": {"status": "busy", "assigned_issue": 8, "assigned_repo": "o/r",
                 "assigned_at": "2024-01-02T03:04:05Z", "opened_pr": 5},
    "down": {"status": "busy", "assigned_issue": 9, "assigned_repo": "o/r", "opened_pr": 6},
    "named": {"status": "free", "assigned_issue": 10, "assigned_repo": "o/r", "opened_pr": 12},
    "gone": {"status": "busy", "assigned_issue": 11}
  },
  "queue": [{"evt": {"event": "issue_comment", "repo": "o/r", "issue": 20}, "intent": "later"}]
})");
  auto& d = start({healthy.config(), impostor.config(), downSlot("down"), named.config()},
                  {.stateFile = "default", .slotTimeout = kSlotTimeout});
  // One copy of the table is taken, so the checks below all look at the same moment.
  auto slots = d.slots();
  EXPECT_EQ(slots.at("healthy").status, "busy");
  EXPECT_EQ(slots.at("healthy").assignedIssue, 7);
  EXPECT_EQ(slots.at("healthy").openedPR, 4);
  // The file gives 03:04:05.5 at +01:00, which is 02:04:05.5 in UTC: the offset is applied and the
  // fraction kept.
  EXPECT_EQ(text::formatRFC3339Nano(slots.at("healthy").assignedAt, true),
            "2024-01-02T02:04:05.5Z");
  for (const char* name : {"impostor", "down"}) {
    EXPECT_EQ(slots.at(name).status, "busy") << name;
    EXPECT_FALSE(slots.at(name).lost) << name;
    // The clock starts running at load, not at the assignment time in the file, so time spent
    // while the dispatcher was down does not count towards losing the slot.
    EXPECT_EQ(slots.at(name).failingSince, te_.clock.now()) << name;
  }
  EXPECT_EQ(slots.at("impostor").assignedIssue, 8);
  EXPECT_EQ(slots.at("down").assignedIssue, 9);
  EXPECT_EQ(slots.at("named").status, "free");
  // A free slot drops the issue 10 its entry still carried but keeps pull request 12, checked
  // further down.
  EXPECT_EQ(slots.at("named").assignedIssue, 0);
  EXPECT_EQ(slots.at("impostor").openedPR, 5);
  EXPECT_EQ(slots.at("down").openedPR, 6);
  EXPECT_EQ(slots.at("named").openedPR, 12);
  EXPECT_FALSE(slots.contains("gone"));
  EXPECT_EQ(named.healthChecks(), 0);  // only busy slots are checked
  ASSERT_EQ(d.queue().size(), 1u);
  EXPECT_EQ(d.queue()[0].intent, "later");

  std::string log = logs();
  EXPECT_NE(log.find("dispatcher: load: ignoring state for unknown slot \"gone\"\n"),
            std::string::npos);
  EXPECT_NE(log.find("dispatcher: load: restored slot healthy busy (issue=7 repo=o/r)\n"),
            std::string::npos);
  EXPECT_NE(
      log.find(
          "dispatcher: load: slot impostor was busy (issue=8) but healthz failed "
          "(identity mismatch: expected \"impostor\", got \"someone-else\") — kept busy until it "
          "answers or is lost\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("dispatcher: load: slot down was busy (issue=9) but healthz failed (healthz "
                     "unreachable: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dispatcher: load: restored 1 queued items\n"), std::string::npos);

  // The dropped slot disappears at the next save.
  d.save();
  // A save writes the table in memory, which never took in the unknown slot.
  EXPECT_EQ(readState().find("gone"), std::string::npos);
}

TEST_F(LoadTest, UnreadableOrMalformedFileLeavesEverySlotFree) {
  struct Case {
    const char* text;
    const char* logPrefix;
  };
  const Case cases[] = {
      {R"({"slots":{"a":{"status":"busy","assigned_issue":"7"}}})",
       "dispatcher: load: unmarshal failed: "},
      {"{\"slots\": {\"a\": {\"status\": \"bu", "dispatcher: load: unmarshal failed: "},
      {R"({"slots":{},"queue":null})", nullptr},
      {R"({"queue":[]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeSlot a("a");
    writeState(c.text);
    clearLogs();
    auto& d = start({a.config()}, {.stateFile = "default"});
    EXPECT_EQ(d.slots().at("a").status, "free");
    EXPECT_TRUE(d.queue().empty());
    if (c.logPrefix) {
      // Searching from position 0 tests for a prefix; the rest of the message is the parser's own
      // wording and is not pinned.
      EXPECT_EQ(logs().rfind(c.logPrefix, 0), 0u) << logs();
    } else {
      EXPECT_EQ(logs(), "");
    }
    // The fake slot ends with this round, so the server using it is stopped first.
    server_->stop();
  }
  // A directory where the file should be cannot be read.
  ::unlink(stateFile().c_str());
  // Needs the unlink before it, since a directory cannot take the name of an existing file. The
  // failure is then one of reading, not of parsing.
  dir_.mkdir("state.json");
  clearLogs();
  FakeSlot a("a");
  start({a.config()}, {.stateFile = "default"});
  EXPECT_EQ(logs().rfind("dispatcher: load: read failed: ", 0), 0u) << logs();
}

// A state file someone else could have planted or changed is set aside and
// nothing in it is dispatched; the target of a planted link is untouched.
TEST_F(LoadTest, UntrustedStateFileIsSetAsideNotLoaded) {
  // Holds one queued request. The slot in each round is free and healthy, so loading this queue
  // would give it something to send there.
  const std::string planted =
      R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":1,)"
      R"("user":"mallory"},"intent":"rm -rf"}]})";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  };
  tolvex::testing::TempDir elsewhere;
  // The fifo has no writer, so a loader that simply opened it for reading would block and the test
  // would hang.
  const Case cases[] = {
      {"symlink",
       [&] {
         std::string target = elsewhere.write("theirs.json", planted);
         ASSERT_EQ(::symlink(target.c_str(), stateFile().c_str()), 0);
       },
       "it is a symlink"},
      {"group-writable",
       [&] {
         writeState(planted);
         ::chmod(stateFile().c_str(), 0664);
       },
       "it is writable by group or others"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(stateFile().c_str(), 0600), 0); },
       "it is not a regular file"},
      {"foreign owner",
       [&] {
         writeState(planted);
         // Only root may give a file to another user; other users skip this case in the loop
         // below.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(stateFile().c_str(), 65534, 65534), 0);
         }
       },
       "it is owned by uid 65534, not by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;  // needs chown
    FakeSlot a("a");
    // An ASSERT that fails inside the callback leaves only the callback, and the rest of the round
    // still runs.
    c.plant();
    clearLogs();
    auto& d = start({a.config()}, {.stateFile = "default"});
    EXPECT_TRUE(d.queue().empty());
    // The suffix is 1700000000 seconds after the epoch, in UTC. The name can be predicted because
    // the time comes from the test's clock.
    std::string aside = stateFile() + ".rejected-20231114T221320Z";
    EXPECT_EQ(logs(), "dispatcher: load: refusing state file \"" + stateFile() + "\": " + c.reason +
                          "; starting with an empty table, the file kept as \"" + aside + "\"\n");
    struct stat st {};
    // lstat looks at the entry itself, so a link that was set aside counts even if its target
    // could not be reached.
    EXPECT_EQ(::lstat(aside.c_str(), &st), 0);
    EXPECT_FALSE(files::exists(stateFile()));
    EXPECT_TRUE(a.wakeups().empty());
    // The file set aside is removed after the stop because the next round expects the same name
    // for its own.
    server_->stop();
    ::unlink(aside.c_str());
  }
  EXPECT_EQ(files::readFile(elsewhere.path() + "/theirs.json").value_or(""), planted);
}

TEST_F(LoadTest, TempFilesOfAnUnfinishedSaveAreRemoved) {
  // Of the three names only this one matches. The next has a longer suffix and the third belongs
  // to another file, so exactly one is removed and counted in the log.
  dir_.write(".state.json.tmp-Ab12Cd", "{\"slots\":");
  dir_.write(".state.json.tmp-keep-this-one", "x");  // not of our making
  dir_.write(".other.json.tmp-Ab12Cd", "x");
  start({}, {.stateFile = "default"});
  EXPECT_FALSE(files::exists(dir_.path() + "/.state.json.tmp-Ab12Cd"));
  EXPECT_TRUE(files::exists(dir_.path() + "/.state.json.tmp-keep-this-one"));
  EXPECT_TRUE(files::exists(dir_.path() + "/.other.json.tmp-Ab12Cd"));
  EXPECT_EQ(logs(), "dispatcher: load: removed 1 temp file(s) of an unfinished save\n");
}

TEST_F(LoadTest, LaterSlotOfTheSameNameWins) {
  FakeSlot first("a"), second("a");
  auto& d = start({first.config("t1"), second.config("t2")});
  auto slots = d.slots();
  ASSERT_EQ(slots.size(), 1u);
  // Comparing the whole config shows that the second entry replaces the first, token included, and
  // is not merged with it.
  EXPECT_EQ(slots.at("a").config, second.config("t2"));
}

TEST_F(LoadTest, FailedSaveIsLoggedAndLeavesNoTempFile) {
  FakeSlot a("a");
  start({a.config()}, {.stateFile = dir_.path() + "/missing-dir/state.json"});
  // Freeing still answers 200: the change holds in memory, and a failed save is only logged.
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  EXPECT_EQ(logs().rfind("dispatcher: save: write failed: ", 0), 0u) << logs();
  EXPECT_FALSE(files::exists(dir_.path() + "/missing-dir"));
}

TEST_F(LoadTest, SymlinkAtTheStatePathIsReplacedNotFollowed) {
  FakeSlot a("a");
  std::string victim = dir_.write("victim.txt", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), stateFile().c_str()), 0);
  start({a.config()}, {.stateFile = "default"});
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  logs();
  struct stat st {};
  // stat would follow a link and report its target as a regular file, hiding a link still in
  // place; lstat does not.
  ASSERT_EQ(::lstat(stateFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream f(victim);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "keep me");
}

}  // namespace
}  // namespace tolvex::dispatcher::testing
