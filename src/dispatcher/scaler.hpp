#pragma once
// Grows and shrinks the StatefulSet of the slots with the queue. A pod
// NAME-<n> joins the dispatcher as the slot of that name; the StatefulSet
// removes its highest ordinal first, so only the top slot is ever let go,
// and only after it sat free and uncordoned for the scale-down time.
//
// decideScale is the whole policy and touches nothing; Scaler applies it
// against the API server and the dispatcher, one tick at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
class Clock;
class Logger;
namespace kube {
class ScaleApi;
}
}  // namespace tolvex

namespace tolvex::dispatcher {

class Dispatcher;

// n for the slot "<statefulSet>-<n>" (digits only, no leading zero), else -1.
int podOrdinal(std::string_view statefulSet, std::string_view slot);

// One ordinal below the StatefulSet's replicas, as the scaler sees it.
struct ScaleSlot {
  int ordinal = 0;
  std::string name;
  bool joined = false;    // a slot of this name is in the dispatcher's table
  bool busy = false;      // at work, lost, or claimed for a hand-off or a stop
  bool cordoned = false;  // by an operator, or by the scaler on its way out
  // Free and uncordoned (or not joined) without a break since then; zero
  // while it is not.
  std::chrono::system_clock::time_point idleSince{};
};

struct ScaleInputs {
  std::size_t queued = 0;     // requests waiting
  std::size_t freeSlots = 0;  // slots of any kind that could take one now
  std::vector<ScaleSlot> slots;
  std::int64_t replicas = 0;  // the replicas asked for, as the API server has them
  std::int64_t minSlots = 0;
  std::int64_t maxSlots = 1;
  std::chrono::milliseconds scaleDownAfter{0};
  std::chrono::system_clock::time_point now{};
};

struct ScaleDecision {
  std::optional<std::int64_t> replicas;  // the patch; none: leave the StatefulSet be
  // Cordoned before the patch, which goes out only if the slot is still
  // free then.
  std::string cordon;
  // Slots the scaler cordoned on their way out that a raise brings back.
  std::vector<std::string> uncordon;
  std::string reason;  // for the log

  bool operator==(const ScaleDecision&) const = default;
};

// Up: requests wait, no slot could take one, and every pod asked for has
// joined: replicas + queued, at most maxSlots. Down: nothing waits and the
// top ordinal has been idle for scaleDownAfter: one less, not below
// minSlots; a busy or cordoned top slot holds it. Replicas outside
// [minSlots, maxSlots] (set by someone else) are brought inside, never
// below a busy slot.
ScaleDecision decideScale(const ScaleInputs& in);

struct ScalerOptions {
  std::string statefulSet;
  std::int64_t minSlots = 0;
  std::int64_t maxSlots = 1;
  std::chrono::milliseconds scaleDownAfter = std::chrono::minutes(10);
  kube::ScaleApi* api = nullptr;     // required
  Dispatcher* dispatcher = nullptr;  // required
  Clock* clock = nullptr;            // required
  Logger* log = nullptr;             // required
};

struct ScalerCounts {
  std::int64_t desired = -1;  // replicas asked for, last read; -1: not yet
  std::int64_t current = -1;  // status.replicas last read
  std::uint64_t scaleUps = 0;
  std::uint64_t scaleDowns = 0;
  std::uint64_t apiFailures = 0;
};

inline constexpr std::chrono::milliseconds kScalerFirstBackoff = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kScalerMaxBackoff = std::chrono::minutes(5);

class Scaler {
 public:
  explicit Scaler(ScalerOptions options);
  // One pass: read the scale, look at the slots and the queue, act. After
  // an API failure the passes until the backoff is over do nothing. Holds
  // no dispatcher lock across a request; one pass at a time.
  void tick();
  ScalerCounts counts() const;
  // The scaler's lines of /metrics.
  std::string metrics() const;

 private:
  void failed(const Error& e);
  ScaleInputs inputs(std::int64_t replicas);
  // Cordons the slot, then lets it go only when it is still free.
  bool cordonIfFree(const std::string& slot);

  ScalerOptions options_;
  std::mutex tickMu_;
  std::map<std::string, std::chrono::system_clock::time_point> idleSince_;  // under tickMu_
  std::chrono::system_clock::time_point retryAt_{};                         // under tickMu_
  std::chrono::milliseconds backoff_{0};                                    // under tickMu_
  mutable std::mutex mu_;
  ScalerCounts counts_;  // under mu_
};

}  // namespace tolvex::dispatcher
