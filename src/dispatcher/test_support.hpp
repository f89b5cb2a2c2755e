#pragma once
// Fixtures shared by the dispatcher's tests: fake slots on loopback, a fake
// forge, and a dispatcher served over real HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/logger.hpp"
#include "dispatcher/dispatcher.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace tolvex::dispatcher::testing {

using namespace std::chrono_literals;
using tolvex::testing::FakeServer;
using tolvex::testing::RecordedRequest;
using tolvex::testing::Reply;

// A short slot time-out for the tests of slow slots, so that they cost
// little; every other test keeps the real one, which a loaded (or
// sanitised) run needs.
inline constexpr std::chrono::milliseconds kTestSlotTimeout{1000};

// A slot's wakeup listener: /healthz answers as `health` says, /wakeup with
// `wakeupStatus`.
class FakeSlot {
 public:
  enum class Health { kNamed, kNoName, kNotJson, kMismatch, k503, kSlow };

  explicit FakeSlot(std::string name) : name_(std::move(name)) {
    server_.on("GET", "/healthz", [this](const RecordedRequest&) -> Reply {
      healthChecks_++;
      switch (health.load()) {
        case Health::kNamed:
          return {200, R"({"slot":")" + name_ + R"(","status":"ok"})"};
        case Health::kNoName:
          return {200, ""};
        case Health::kNotJson:
          return {200, "ok", {{"Content-Type", "text/plain"}}};
        case Health::kMismatch:
          return {200, R"({"slot":"someone-else"})"};
        case Health::k503:
          return {503, "draining"};
        case Health::kSlow:
          return {
              200, R"({"slot":")" + name_ + R"("})", {}, std::chrono::milliseconds(slowMs.load())};
      }
      return {500, ""};
    });
    server_.on("POST", "/wakeup", [this](const RecordedRequest& r) -> Reply {
      std::string body = wakeupStatus.load() >= 300 ? "  boom \n"
                         : hadIt(r.body)            ? agent::kRepeatReply
                                                    : "";
      return {wakeupStatus.load(), body, {}, std::chrono::milliseconds(wakeupDelayMs.load())};
    });
  }

  SlotConfig config(std::string token = "", std::string room = "") const {
    return {name_, server_.url(), std::move(token), std::move(room)};
  }
  const std::string& name() const { return name_; }
  // Bodies POSTed to /wakeup, in order.
  std::vector<std::string> wakeups() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.method == "POST" && r.path == "/wakeup") out.push_back(r.body);
    return out;
  }
  // The Authorization header of each /wakeup, in order.
  std::vector<std::string> wakeupAuthorizations() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.method == "POST" && r.path == "/wakeup") out.push_back(r.header("Authorization"));
    return out;
  }
  int healthChecks() const { return healthChecks_.load(); }

  std::atomic<Health> health{Health::kNamed};
  std::atomic<int> wakeupStatus{200};
  std::atomic<int> wakeupDelayMs{0};  // how long /wakeup takes to answer
  // Dispatches /wakeup answers as had already, by ID.
  void had(std::string dispatchId) {
    std::lock_guard lock(hadMu_);
    had_.insert(std::move(dispatchId));
  }
  // How long a kSlow /healthz takes: past the fixtures' slot time-out.
  std::atomic<int> slowMs{static_cast<int>(kTestSlotTimeout.count() * 3)};

 private:
  bool hadIt(const std::string& body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    std::lock_guard lock(hadMu_);
    return v.is_object() && had_.contains(v.value("dispatch_id", ""));
  }

  std::string name_;
  std::atomic<int> healthChecks_{0};
  std::mutex hadMu_;
  std::set<std::string> had_;
  FakeServer server_;
};

// A configured slot nobody listens on.
inline SlotConfig downSlot(const std::string& name) { return {name, "http://127.0.0.1:1", "", ""}; }

inline std::string commentEvent(const std::string& repo, std::int64_t issue,
                                const std::string& comment, const std::string& user = "ann") {
  nlohmann::ordered_json j;
  j["event"] = "issue_comment";
  j["repo"] = repo;
  j["issue"] = issue;
  j["title"] = "Issue " + std::to_string(issue);
  j["user"] = user;
  j["comment"] = comment;
  return toJson(j);
}

inline std::string commentsPath(const std::string& repo, std::int64_t issue) {
  return "/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments";
}

// The comment text of a recorded comment request.
inline std::string commentBody(const RecordedRequest& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("body") ? j["body"].get<std::string>() : "<bad body>";
}

// A stream buffer whose text can be read while other threads write to it:
// the log is read by the test thread while request threads log.
class SyncStringBuf : public std::streambuf {
 public:
  std::string str() {
    std::lock_guard lock(mu_);
    return data_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    data_.clear();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    data_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      data_.push_back(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// How a fixture builds its dispatcher.
struct FixtureSetup {
  std::string stateFile;  // "" = none; "default" = stateFile()
  CommenterCheck check;
  std::set<std::string> senders;
  std::string botToken;
  bool load = true;
  std::chrono::milliseconds slotTimeout = kSlotTimeout;
  std::size_t maxQueueEntries = 1000;
  std::size_t maxQueueBytes = 16 << 20;
  std::function<void(const Decision&)> onDecision;
  ForgeReader* forge = nullptr;
  std::chrono::milliseconds resyncSince{0};
  std::chrono::milliseconds slotLostAfter = std::chrono::minutes(10);
  std::chrono::milliseconds maxBusy{0};
  // Registers more routes on the server before it starts.
  std::function<void(HttpServer&)> alsoServe;
  const Credentials* credentials = nullptr;
  bool acceptJoins = false;
  std::chrono::milliseconds slotExpire = std::chrono::minutes(10);
  std::function<std::string(const std::string&)> joinedSlotToken;
};

class DispatcherFixture : public ::testing::Test {
 protected:
  DispatcherFixture() : logStream_(&logBuf_), logger_(logStream_, te_.clock, false) {}
  ~DispatcherFixture() override {
    if (server_) server_->stop();
    if (d_) d_->waitForDrains();
  }

  // Builds, loads and serves a dispatcher over the given slots.
  Dispatcher& start(const std::vector<SlotConfig>& slots, FixtureSetup s = {}) {
    // A second start replaces the first: its server goes before its dispatcher.
    if (server_) server_->stop();
    if (d_) d_->waitForDrains();
    server_.reset();
    d_.reset();
    DispatcherOptions o;
    o.http = &realHttpClient();
    o.log = &logger_;
    o.clock = &te_.clock;
    o.slotTimeout = s.slotTimeout;
    o.commenterCheck = s.check;
    o.allowedSenders = s.senders;
    o.maxQueueEntries = s.maxQueueEntries;
    o.maxQueueBytes = s.maxQueueBytes;
    o.onDecision = s.onDecision;
    o.forge = s.forge;
    o.resyncSince = s.resyncSince;
    o.slotLostAfter = s.slotLostAfter;
    o.maxBusy = s.maxBusy;
    o.credentials = s.credentials;
    o.acceptJoins = s.acceptJoins;
    o.slotExpire = s.slotExpire;
    o.joinedSlotToken = s.joinedSlotToken;
    // Hand-offs numbered d-1, d-2, ... so that messages can be compared whole.
    o.newDispatchId = [n = std::make_shared<std::atomic<int>>(0)] {
      return "d-" + std::to_string(++*n);
    };
    auto commenter =
        std::make_shared<HTTPCommenter>(forge_.url(), "service-token", realHttpClient());
    d_ = std::make_unique<Dispatcher>("o/r", "http://192.0.2.9:18081", "http://relay.invalid",
                                      s.botToken, slots, commenter,
                                      s.stateFile == "default" ? stateFile() : s.stateFile, o);
    if (s.load) d_->load();
    server_ = std::make_unique<HttpServer>();
    d_->install(*server_);
    if (s.alsoServe) s.alsoServe(*server_);
    auto st = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
    server_->start();
    return *d_;
  }

  // `bearer`: the Authorization: Bearer credential, if any.
  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& bearer = "") {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
    r.body = body;
    r.timeout = 30s;
    auto resp = realHttpClient().send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }
  HttpResponse wakeup(const std::string& body) { return call("POST", "/wakeup", body); }

  // The log so far, once no drain is running.
  std::string logs() {
    if (d_) d_->waitForDrains();
    return logBuf_.str();
  }
  void clearLogs() { logBuf_.clear(); }
  bool logged(const std::string& line) { return logs().find(line + "\n") != std::string::npos; }

  std::string stateFile() const { return dir_.path() + "/state.json"; }
  std::string readState() const {
    std::ifstream f(stateFile(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void writeState(const std::string& text) { dir_.write("state.json", text); }

  // Comment requests the forge received.
  std::vector<RecordedRequest> comments() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : forge_.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  tolvex::testing::TestEnv te_;
  tolvex::testing::TempDir dir_;
  FakeServer forge_;
  SyncStringBuf logBuf_;
  std::ostream logStream_;
  Logger logger_;
  std::unique_ptr<Dispatcher> d_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tolvex::dispatcher::testing
