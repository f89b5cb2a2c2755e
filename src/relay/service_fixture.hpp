/*
 * Signs webhooks, sends requests to a relay running on a second thread, and reads back what
 * reached the target. Options go into opts_ before run(), which starts the thread and blocks until
 * the port is known; call() and the helpers built on it need that port. stop() joins the thread,
 * and only after that are result_ and the log final.
 */
#pragma once
// The relay service run in-process on loopback, for its tests: a real
// server, a real database file, a fake target.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/test_env.hpp"
#include "net/http_client.hpp"
#include "relay/service.hpp"
#include "relay/webhook.hpp"

namespace tolvex::relay::test {

using namespace std::chrono_literals;
using tolvex::testing::FakeServer;
using tolvex::testing::RecordedRequest;
using tolvex::testing::Reply;

// Twenty bytes, above kMinSecretBytes (16), so the default options need no insecureWeakSecret.
inline const char* kSecret = "s3cret-s3cret-s3cret";

// commentId 0: a payload without the comment's ID.
inline std::string commentHook(int issue, const std::string& body, std::int64_t commentId = 0) {
  nlohmann::json j = {{"action", "created"},
                      {"issue", {{"number", issue}, {"title", "T"}}},
                      {"comment", {{"body", body}, {"user", {{"login", "ann"}}}}},
                      {"repository", {{"full_name", "o/r"}}}};
  if (commentId) j["comment"]["id"] = commentId;
  return j.dump();
}

class RelayServiceTest : public ::testing::Test {
 protected:
  RelayServiceTest() {
    // Port 0 lets the system pick a free port; the real number arrives through onReady.
    opts_.port = 0;
    opts_.bind = "127.0.0.1";
    opts_.secret = kSecret;
    opts_.state = dir_.path() + "/relay.db";
    target_.on("POST", "/wakeup", [](const RecordedRequest&) { return Reply{200, ""}; });
  }
  // Destroying a std::thread that is still joinable ends the process, and the service works on te_
  // and opts_, so it is joined before the members go.
  ~RelayServiceTest() override { stop(); }

  void run() {
    opts_.stop = stop_.get_token();
    std::promise<int> ready;
    auto readyFuture = ready.get_future();
    opts_.onReady = [&ready](int port) { ready.set_value(port); };
    thread_ = std::thread([this] { result_ = runRelay(opts_, te_.env); });
    ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
    port_ = readyFuture.get();
  }
  Status stop() {
    // The source stays stopped, so another run() needs a fresh std::stop_source in stop_. The join
    // comes before result_ is read because the thread writes it; a repeated call skips the join
    // and returns the same result.
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                    HeaderList headers = {}) {
    HttpRequest r{.method = method,
                  .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                  .headers = std::move(headers),
                  .body = body,
                  .timeout = 20s};
    auto resp = realHttpClient().send(r);
    // A failed transfer is reported here and yields a default HttpResponse, so the caller's checks
    // still run.
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }
  HttpResponse hook(const std::string& event, const std::string& body,
                    const std::string& delivery = "", const std::string& secret = kSecret) {
    HeaderList h = {{"Content-Type", "application/json"},
                    {"X-Forgejo-Event", event},
                    {"X-Forgejo-Signature", hmacSha256Hex(secret, body)}};
    if (!delivery.empty()) h.emplace_back("X-Forgejo-Delivery", delivery);
    return call("POST", "/hooks/forgejo", body, h);
  }
  std::string registration(const std::string& url, int issue = 0) {
    nlohmann::ordered_json j = {{"repo", "o/r"}};
    if (issue) j["issue"] = issue;
    j["url"] = url;
    return j.dump();
  }
  // Waits until the target has received n deliveries.
  std::vector<RecordedRequest> delivered(std::size_t n) {
    // Gives up after 10 s and returns what has arrived, which may be fewer or more than n: callers
    // check the size.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (target_.requests().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return target_.requests();
  }
  // A delivery counter from /metrics ("ok", "failed", ...).
  int deliveries(const std::string& outcome) {
    // The closing quote and brace tie the match to the exact outcome; -1 means the counter is
    // absent from the output.
    std::string line = "tolvex_relay_deliveries_total{outcome=\"" + outcome + "\"} ";
    auto m = call("GET", "/metrics", "").body;
    auto at = m.find(line);
    return at == std::string::npos ? -1 : std::stoi(m.substr(at + line.size()));
  }

  tolvex::testing::TestEnv te_;
  tolvex::testing::TempDir dir_;
  FakeServer target_;
  RelayOptions opts_;
  std::stop_source stop_;
  std::thread thread_;
  Status result_;
  int port_ = 0;
};

}  // namespace tolvex::relay::test
