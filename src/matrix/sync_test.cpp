#include "matrix/sync.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_server.hpp"
#include "net/http_client.hpp"

namespace tolvex::matrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kSync = "/_matrix/client/v3/sync";
constexpr const char* kWhoami = "/_matrix/client/v3/account/whoami";

json textMessage(const std::string& sender, const std::string& body,
                 const std::string& msgtype = "m.text") {
  return {{"type", "m.room.message"},
          {"sender", sender},
          {"event_id", "$" + body},
          {"origin_server_ts", 1},
          {"content", {{"msgtype", msgtype}, {"body", body}}}};
}

// A /sync reply in the shape the client-server API gives.
std::string batch(const std::string& next, const std::map<std::string, json>& join = {},
                  const std::vector<std::string>& invite = {}) {
  json rooms = json::object();
  for (const auto& [room, events] : join)
    rooms["join"][room] = {{"timeline", {{"events", events}}}};
  for (const auto& room : invite)
    rooms["invite"][room] = {{"invite_state", {{"events", json::array()}}}};
  return json{{"next_batch", next}, {"rooms", rooms}}.dump();
}

// A homeserver whose /sync replies are scripted per "since" token; an
// unscripted sync long-polls briefly and reports nothing new.
class FakeHomeserver {
 public:
  FakeHomeserver() {
    server.on("GET", kSync, [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto& q = replies_[r.query("since")];
      if (!q.empty()) {
        Reply reply = q.front();
        q.erase(q.begin());
        return reply;
      }
      std::string since = r.query("since");
      return Reply{200, batch(since), {}, 20ms};
    });
  }
  void sync(const std::string& since, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[since].push_back(std::move(reply));
  }
  void join(const std::string& room, Reply reply = {200, R"({"room_id":"x"})"}) {
    server.expect("POST", "/_matrix/client/v3/join/" + room, std::move(reply));
  }
  std::vector<RecordedRequest> syncs() {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == kSync) out.push_back(r);
    return out;
  }
  FakeServer server;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Reply>> replies_;
};

struct Delivered {
  std::string room, sender, body;
  bool operator==(const Delivered&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << d.room << "|" << d.sender << "|" << d.body;
}

class MatrixSyncerTest : public ::testing::Test {
 protected:
  std::unique_ptr<MatrixSyncer> make(const std::string& mxid, bool watchAll = false) {
    auto s = std::make_unique<MatrixSyncer>(
        MatrixSyncClient(hs_.server.url(), "tok", realHttpClient()), mxid, watchAll,
        [this](const std::string& room, const std::string& sender, const std::string& body) {
          std::lock_guard lock(mu_);
          got_.push_back({room, sender, body});
          cv_.notify_all();
        });
    s->setLog([this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
      cv_.notify_all();
    });
    s->setRetryDelay(50ms);
    return s;
  }
  void start(MatrixSyncer& s) {
    thread_ = std::jthread([this, &s](std::stop_token st) {
      auto r = s.run(st);
      std::lock_guard lock(mu_);
      result_ = r ? "ok" : r.error().message();
      cv_.notify_all();
    });
  }
  bool waitDelivered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
  }
  bool waitLog(const std::string& line, std::size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] {
      return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), line)) >= times;
    });
  }
  std::string waitResult() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return !result_.empty(); });
    return result_;
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { stop(); }

  FakeHomeserver hs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> got_;
  std::vector<std::string> log_;
  std::string result_;
  std::jthread thread_;
};

TEST_F(MatrixSyncerTest, DeliversOnlyNewTextMessagesFromOthers) {
  hs_.server.expect("GET", kWhoami, {200, R"({"user_id":"@me:x","device_id":"D"})"});
  hs_.sync("", {200, batch("s1", {{"!a:x", json::array({textMessage("@u:x", "old")})}})});
  hs_.sync(
      "s1",
      {200,
       batch("s2",
             {{"!a:x", json::array({
                           textMessage("@me:x", "mine"),
                           textMessage("@u:x", "notice", "m.notice"),
                           textMessage("@u:x", "pic", "m.image"),
                           textMessage("@u:x", ""),
                           json{{"type", "m.room.member"}, {"sender", "@u:x"}},
                           json{{"type", "m.room.message"}, {"sender", "@u:x"}, {"content", "bad"}},
                           textMessage("@u:x", "first"),
                           textMessage("@v:x", "second"),
                       })}})});
  auto s = make("");
  start(*s);
  ASSERT_TRUE(waitDelivered(2));
  ASSERT_TRUE(waitLog("matrix sync: initial sync complete, entering loop"));
  std::this_thread::sleep_for(100ms);  // later syncs deliver nothing again
  stop();
  EXPECT_EQ(got_, (std::vector<Delivered>{{"!a:x", "@u:x", "first"}, {"!a:x", "@v:x", "second"}}));
  EXPECT_EQ(log_.front(), "matrix sync: running as @me:x");
  EXPECT_EQ(result_, "ok");

  auto syncs = hs_.syncs();
  ASSERT_GE(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].rawQuery, "timeout=8000");
  EXPECT_EQ(syncs[1].rawQuery, "since=s1&timeout=8000");
  EXPECT_EQ(syncs[2].query("since"), "s2");
  EXPECT_EQ(syncs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(syncs[0].header("Content-Type"), "");
}

TEST_F(MatrixSyncerTest, AllowedSendersFilterAndLogTheRest) {
  hs_.sync("", {200, batch("s1", {{"!a:x", json::array()}})});
  hs_.sync("s1", {200, batch("s2", {{"!a:x", json::array({textMessage("@stranger:x", "hi"),
                                                          textMessage("@boss:x", "do it")})}})});
  auto s = make("@me:x");
  s->setAllowedSenders({"@boss:x"});
  start(*s);
  ASSERT_TRUE(waitDelivered(1));
  ASSERT_TRUE(waitLog("matrix sync: dropping message from unlisted sender @stranger:x"));
  stop();
  EXPECT_EQ(got_, (std::vector<Delivered>{{"!a:x", "@boss:x", "do it"}}));
  EXPECT_TRUE(hs_.server.requests().front().path == kSync);  // own ID given: no whoami
}

TEST_F(MatrixSyncerTest, InvitesAreAcceptedAtStartAndLaterAndFailedJoinsAreNotWatched) {
  hs_.sync("", {200, batch("s1", {}, {"!pending:x"})});
  hs_.join("!pending:x");
  hs_.sync("s1", {200, batch("s2", {}, {"!new:x", "!broken:x"})});
  hs_.join("!new:x");
  hs_.join("!broken:x", {403, "{\"errcode\":\"M_FORBIDDEN\",\"error\":\"no\"}\n"});
  hs_.sync("s2", {200, batch("s3", {{"!pending:x", json::array({textMessage("@u:x", "a")})},
                                    {"!new:x", json::array({textMessage("@u:x", "b")})},
                                    {"!broken:x", json::array({textMessage("@u:x", "c")})}})});
  auto s = make("@me:x");
  start(*s);
  ASSERT_TRUE(waitDelivered(2));
  std::this_thread::sleep_for(100ms);
  stop();
  std::sort(got_.begin(), got_.end(), [](auto& a, auto& b) { return a.room < b.room; });
  EXPECT_EQ(got_, (std::vector<Delivered>{{"!new:x", "@u:x", "b"}, {"!pending:x", "@u:x", "a"}}));
  EXPECT_TRUE(waitLog("matrix sync: accepting pending invite to !pending:x"));
  EXPECT_TRUE(waitLog("matrix sync: accepting invite to !new:x"));
  EXPECT_TRUE(
      waitLog("matrix sync: join !broken:x failed: Matrix POST "
              "/_matrix/client/v3/join/%21broken:x: HTTP 403: "
              "{\"errcode\":\"M_FORBIDDEN\",\"error\":\"no\"}"));
  for (const auto& r : hs_.server.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.rawPath.rfind("/_matrix/client/v3/join/%21", 0), 0u) << r.rawPath;
  }
}

// An allow-list also decides whose invitations are accepted; the inviter is
// the sender of the "invite" membership event in the room's invite_state.
TEST_F(MatrixSyncerTest, AllowListAcceptsOnlyInvitationsFromListedSenders) {
  auto invited = [](const std::string& inviter) {
    json events = json::array();
    if (!inviter.empty()) {
      events.push_back({{"type", "m.room.member"},
                        {"sender", inviter},
                        {"state_key", "@me:x"},
                        {"content", {{"membership", "invite"}}}});
    }
    return json{{"invite_state", {{"events", events}}}};
  };
  json rooms = {{"invite",
                 {{"!boss:x", invited("@boss:x")},
                  {"!stranger:x", invited("@stranger:x")},
                  {"!anon:x", invited("")}}}};
  hs_.sync("", {200, json{{"next_batch", "s1"}, {"rooms", rooms}}.dump()});
  hs_.join("!boss:x");
  auto s = make("@me:x");
  s->setAllowedSenders({"@boss:x"});
  start(*s);
  ASSERT_TRUE(waitLog("matrix sync: initial sync complete, entering loop"));
  stop();
  EXPECT_TRUE(waitLog("matrix sync: accepting pending invite to !boss:x"));
  EXPECT_TRUE(
      waitLog("matrix sync: declining invite to !stranger:x from unlisted sender @stranger:x"));
  EXPECT_TRUE(waitLog("matrix sync: declining invite to !anon:x from unlisted sender (unknown)"));
  for (const auto& r : hs_.server.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.path, "/_matrix/client/v3/join/!boss:x");
    }
  }
}

TEST_F(MatrixSyncerTest, UnwatchedRoomIsIgnoredUntilAddRoom) {
  hs_.sync("", {200, batch("s1")});
  hs_.sync("s1", {200, batch("s2", {{"!late:x", json::array({textMessage("@u:x", "early")})}})});
  auto s = make("@me:x");
  start(*s);
  ASSERT_TRUE(waitLog("matrix sync: initial sync complete, entering loop"));
  // Wait until s2 was answered, then watch the room and send more.
  for (int i = 0; i < 200 && hs_.syncs().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->shouldProcess("!late:x"));
  s->addRoom("!late:x");
  s->addRoom("");
  EXPECT_TRUE(s->shouldProcess("!late:x"));
  EXPECT_FALSE(s->shouldProcess(""));
  hs_.sync("s2", {200, batch("s3", {{"!late:x", json::array({textMessage("@u:x", "now")})}})});
  ASSERT_TRUE(waitDelivered(1));
  stop();
  EXPECT_EQ(got_, (std::vector<Delivered>{{"!late:x", "@u:x", "now"}}));
}

TEST_F(MatrixSyncerTest, WatchAllDeliversFromEveryJoinedRoom) {
  hs_.sync("", {200, batch("s1")});
  hs_.sync("s1", {200, batch("s2", {{"!any:x", json::array({textMessage("@u:x", "hi")})}})});
  auto s = make("@me:x", true);
  start(*s);
  ASSERT_TRUE(waitDelivered(1));
  EXPECT_TRUE(s->shouldProcess("!whatever:x"));
  stop();  // before the syncer goes away under the running loop
}

TEST_F(MatrixSyncerTest, FailedSyncsAreRetriedFromTheSameToken) {
  hs_.sync("", {200, batch("s1")});
  hs_.sync("s1", {502, "<html>Bad Gateway</html>\n", {{"Content-Type", "text/html"}}});
  hs_.sync("s1", {502, "<html>Bad Gateway</html>\n", {{"Content-Type", "text/html"}}});
  hs_.sync("s1", {200, "{\"next_batch\":5}"});  // not a sync response
  hs_.sync("s1", {200, batch("s2", {{"!a:x", json::array({textMessage("@u:x", "back")})}})});
  auto s = make("@me:x", true);
  start(*s);
  ASSERT_TRUE(waitDelivered(1));
  stop();
  const std::string retry =
      "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 502: "
      "<html>Bad Gateway</html> — retrying in 5s";
  EXPECT_TRUE(waitLog(retry, 2));
  std::size_t parseErrors = 0;
  for (const auto& l : log_)
    if (l.rfind("matrix sync: sync error: parsing sync response: ", 0) == 0) ++parseErrors;
  EXPECT_EQ(parseErrors, 1u);
  auto syncs = hs_.syncs();
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(syncs[i].query("since"), "s1") << i;
}

TEST_F(MatrixSyncerTest, StopEndsTheRetryPause) {
  hs_.sync("", {200, batch("s1")});
  hs_.sync("s1", {500, "down"});
  auto s = make("@me:x");
  s->setRetryDelay(std::chrono::hours(1));
  start(*s);
  ASSERT_TRUE(
      waitLog("matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: down — "
              "retrying in 5s"));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(result_, "ok");
}

TEST_F(MatrixSyncerTest, StartUpFailuresEndRunWithAnError) {
  struct Case {
    const char* name;
    std::string mxid;
    std::function<void(FakeHomeserver&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"bad token", "",
       [](FakeHomeserver& hs) {
         hs.server.expect("GET", kWhoami,
                          {401, "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid token\"}\n"});
       },
       "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
       "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid token\"}"},
      {"initial sync refused", "@me:x",
       [](FakeHomeserver& hs) {
         hs.sync("", {500, "  oops \n"});
       },
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 500: oops"},
      {"initial sync not JSON", "@me:x",
       [](FakeHomeserver& hs) {
         hs.sync("", {200, "<html>"});
       },
       "initial sync: parsing sync response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs;
    c.script(hs);
    MatrixSyncer s(MatrixSyncClient(hs.server.url(), "tok", realHttpClient()), c.mxid, false,
                   [](auto&, auto&, auto&) {});
    std::stop_source never;
    auto r = s.run(never.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
  }
}

TEST(ParseSyncResponseTest, ReadsOnlyTheNeededMembers) {
  auto r = parseSyncResponse(
      R"({"next_batch":"n","account_data":{},"rooms":{"join":{"!a:x":{"timeline":{"events":[)"
      R"({"type":"m.room.message","sender":"@u:x","content":{"body":"b","msgtype":"m.text"}},null]}},)"
      R"("!b:x":{}},"invite":{"!i:x":{}},"leave":{}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->nextBatch, "n");
  ASSERT_EQ(r->join.size(), 2u);
  ASSERT_EQ(r->join["!a:x"].size(), 2u);
  EXPECT_EQ(r->join["!a:x"][0].sender, "@u:x");
  EXPECT_EQ(json::parse(r->join["!a:x"][0].content)["body"], "b");
  EXPECT_TRUE(r->join["!b:x"].empty());
  EXPECT_EQ(r->invite, std::vector<std::string>{"!i:x"});

  for (std::string bad : {"[]", R"({"next_batch":1})", R"({"rooms":{"join":[]}})",
                          R"({"rooms":{"join":{"!a":{"timeline":{"events":{}}}}}})"}) {
    auto e = parseSyncResponse(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message().rfind("parsing sync response: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tolvex::matrix
