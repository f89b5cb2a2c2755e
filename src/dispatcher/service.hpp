#pragma once
// `dispatcher run` and `dispatcher broadcast`: options and behaviour,
// callable from tests without the command tree.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/json_output.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/secrets.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::dispatcher {

inline constexpr int kDefaultPort = 18081;
inline constexpr const char* kDefaultStateFile = "/tmp/tolvex-dispatcher-state.json";
inline constexpr SecretSource kForgejoTokenSource{"forgejo-token", "FORGEJO_TOKEN",
                                                  "forgejo-token"};
inline constexpr SecretSource kMatrixBotTokenSource{"matrix-bot-token", "MATRIX_BOT_TOKEN",
                                                    "matrix-bot-token"};
inline constexpr SecretSource kMatrixSyncTokenSource{"matrix-sync-token", "MATRIX_SYNC_TOKEN",
                                                     "matrix-sync-token"};

struct RunOptions {
  std::string repo;
  std::string relay;
  int port = kDefaultPort;
  std::string url;  // this dispatcher's base URL; "" = http://<LAN IP>:<port>
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::vector<std::string> slotMatrixRooms;
  std::string forgejoUrl;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string serviceToken;  // else TOLVEX_SERVICE_TOKEN or credential service-token
  std::string stateFile = kDefaultStateFile;
  // Who may trigger work.
  std::vector<std::string> allowSenders;
  bool allowAnyCommenter = false;
  // Queue bounds: beyond them a request is refused with a comment.
  int queueMaxEntries = 1000;
  std::int64_t queueMaxBytes = 16 << 20;
  // Healing: the resync with the forge, and the check of busy slots.
  std::chrono::nanoseconds resync = std::chrono::minutes(5);  // 0: off
  std::chrono::nanoseconds resyncSince{0};
  std::chrono::nanoseconds slotCheck = std::chrono::minutes(1);  // 0: off
  std::chrono::nanoseconds slotLostAfter = std::chrono::minutes(10);
  std::chrono::nanoseconds maxBusy{0};  // 0: off
  // The slots' StatefulSet, grown and shrunk with the queue: "statefulset/NAME"
  // ("" = the slots are what they are), between minSlots and maxSlots.
  std::string scale;
  int minSlots = 0;
  int maxSlots = 0;  // required with scale
  std::chrono::nanoseconds scaleDownAfter = std::chrono::minutes(10);
  // Slots may join and leave the table by themselves; --slot is optional then.
  bool acceptJoins = false;
  std::chrono::nanoseconds slotExpire = std::chrono::minutes(10);

  bool check = false;  // --check: report the configuration and its problems, start nothing

  // Not flags (tests).
  std::stop_token stop;                   // ends the service like SIGTERM
  std::function<void(int port)> onReady;  // called once the server accepts
  std::chrono::nanoseconds refreshInterval = std::chrono::hours(12);
  std::chrono::milliseconds slotTimeout = kSlotTimeout;
  std::function<Result<std::string>()> lanIP;                        // empty: the host's own
  std::chrono::nanoseconds scaleInterval = std::chrono::seconds(5);  // --scale-check
};

// name=URL values in flag order. "invalid --slot %q: expected name=URL".
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// name=token values; the named slot must exist (the last of that name wins).
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// name=roomID values, as applySlotTokens.
Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// The StatefulSet's name of a --scale value, "statefulset/NAME" with NAME a
// DNS label; "--scale: expected statefulset/NAME" for anything else.
Result<std::string> parseScaleTarget(const std::string& value);

// The whole life of the service: start-up, serving, shutdown on SIGINT or
// SIGTERM (or opts.stop) with deregistration. Succeeds when serving ended
// because of a shutdown.
Status runDispatcher(const RunOptions& opts, Env& env);

struct BroadcastOptions {
  int dispatcherPort = kDefaultPort;
  std::string message;
  std::string event = "broadcast";
};

Status runBroadcast(const BroadcastOptions& opts, Env& env);

struct StatusOptions {
  std::string dispatcher = "http://127.0.0.1:18081";  // base URL
  cli::JsonFlags json;                                // {slots, queue} instead of the tables
};

// dispatcher status: the slot table and the queue of a running dispatcher
// (its /slots and /queue) as aligned tables.
Status runStatus(const StatusOptions& opts, Env& env);

struct CordonOptions {
  std::string dispatcher = "http://127.0.0.1:18081";  // base URL
  std::string slot;
  // drain: how long to wait for the slot to be free; zero waits as long as
  // it takes.
  std::chrono::nanoseconds wait{0};
  std::chrono::milliseconds poll{1000};
};

// dispatcher cordon / uncordon: the slot gets no new request, or again does.
Status runCordon(const CordonOptions& opts, bool cordon, Env& env);
// dispatcher drain: cordon, then wait until the slot is free (an error when
// the wait is over first).
Status runDrain(const CordonOptions& opts, Env& env);

}  // namespace tolvex::dispatcher
