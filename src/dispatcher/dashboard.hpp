#pragma once
// The operator dashboard of `dispatcher run`: one page (GET /) with its
// assets, the dispatcher's decisions as server-sent events (GET /events) and
// each slot's thoughts stream relayed (GET /slots/<name>/thoughts), so that
// the page needs nothing but the dispatcher. The page and its assets are
// compiled into the binary.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dispatcher/dispatcher.hpp"

namespace tolvex {
class Clock;
class Credentials;
class HttpServer;
class StreamSource;
}  // namespace tolvex

namespace tolvex::dispatcher {

inline constexpr std::size_t kEventReplay = 256;
inline constexpr int kMaxDashboardStreams = 32;
// The page's public files, which anyone may fetch.
std::vector<std::string> dashboardOpenPaths();

struct DashboardOptions {
  Clock* clock = nullptr;  // required
  std::string forgeUrl;    // issue and PR links point here
  std::string repo;        // the dispatcher's repository
  std::size_t replay = kEventReplay;
  // Open /events and thoughts streams together; beyond it a 503.
  int maxStreams = kMaxDashboardStreams;
  std::chrono::milliseconds keepAlive{15000};
  // Connecting to a slot and reading the head of its reply.
  std::chrono::milliseconds slotTimeout = kSlotTimeout;
  // How often a relayed stream looks for more from its slot.
  std::chrono::milliseconds relayPoll{100};
  // When it holds a service token, the page asks for it (see
  // dashboard_login.hpp); the relayed streams present each slot's token.
  const Credentials* credentials = nullptr;
};

// One file of the page as compiled in.
struct DashboardAsset {
  std::string_view name;  // "index.html", "dashboard.js", ...
  std::string_view bytes;
};
// Every file below src/dispatcher/dashboard/ that the build embeds.
const std::vector<DashboardAsset>& dashboardAssets();

struct DashboardState;

class Dashboard {
 public:
  explicit Dashboard(DashboardOptions options);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Records a decision and wakes the open /events streams; never blocks on
  // a client. The dispatcher's DispatcherOptions::onDecision. Each becomes
  // "id: <id>\nevent: <kind>\ndata: <json>\n\n", the JSON holding kind,
  // time (RFC 3339, UTC) and those of slot, repo, issue, user, intent and
  // reason that are set.
  void publish(const Decision& d);

  // Registers /, the assets, /events and /slots/<name>/thoughts, which
  // relays the thoughts of the slot slotUrl names (base URL; nullopt: no
  // such slot, 404) at the time of the request, so slots that join later
  // have theirs too. Routes and open streams share what they need with the
  // dashboard, so the server may outlive it.
  using SlotUrl = std::function<std::optional<std::string>(const std::string& name)>;
  void install(HttpServer& server, SlotUrl slotUrl);
  // The same over a fixed set of slots.
  void install(HttpServer& server, const std::vector<SlotConfig>& slots);

  // Ids of the decisions still kept for replay, oldest first (tests).
  std::vector<std::uint64_t> keptIds() const;
  // Streams open now.
  int openStreams() const;

 private:
  std::shared_ptr<DashboardState> state_;
};

// A relayed stream: GET <url> on a plain-http slot, the reply's head read
// within timeout. Fails when the slot cannot be reached or does not answer
// 200; otherwise the source passes the reply's body on as it arrives and
// ends when it ends. Ending the source ends the request.
// token, when set, goes with the request as a bearer credential.
Result<std::shared_ptr<StreamSource>> openRelay(const std::string& url,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds poll,
                                                const std::string& token = {});

}  // namespace tolvex::dispatcher
