#pragma once
// The whole loop from the built binary on loopback: a relay, slot listeners
// and a dispatcher as child processes (each with one log file that its
// restarts append to), a forge on the other side of both, and signed forge
// webhooks in. The relay's and the dispatcher's ports stay the same across
// restarts, as a service's address does.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/child_process.hpp"

namespace tolvex::testing {

class TolvexLoop {
 public:
  // dir holds every file; the slots are named as given.
  TolvexLoop(std::string dir, std::string forgeUrl, std::vector<std::string> slots);

  // Started without waiting: a listener or a dispatcher that finds no relay
  // serves all the same and registers once the relay answers.
  std::unique_ptr<ChildProcess> startRelay(const std::vector<std::string>& extra = {}) const;
  // onDispatch: the listener's --on-dispatch command ("" for none).
  std::unique_ptr<ChildProcess> startListener(const std::string& slot,
                                              const std::string& onDispatch = "",
                                              int nofile = 0) const;
  // Checks authors with the forge; --resync and the slot checks as given;
  // env is added to the loop's own.
  std::unique_ptr<ChildProcess> startDispatcher(const std::vector<std::string>& extra,
                                                const std::vector<std::string>& env = {}) const;

  // From now on the dispatcher takes no --slot but --accept-joins, and
  // listeners join it.
  void useJoins() { joins_ = true; }
  // A listener's command line (the binary first) and environment, for a
  // caller that starts it some other way.
  std::vector<std::string> listenerArgv(const std::string& slot,
                                        const std::string& onDispatch = "") const;
  std::vector<std::string> listenerEnv(const std::string& slot) const;

  // Whether the service answers /healthz now.
  bool relayUp() const;
  bool listenerUp(const std::string& slot) const;
  bool dispatcherUp() const;

  // Posts a signed webhook as the forge does; the relay's status, or -1 when
  // it gave none.
  int webhook(const std::string& event, const nlohmann::json& payload,
              const std::string& deliveryId,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // A created comment's issue_comment payload.
  static nlohmann::json commentPayload(std::int64_t issue, const std::string& title,
                                       std::int64_t commentId, const std::string& user,
                                       const std::string& body);

  // The dispatcher's GET /slots and GET /queue (null when it does not answer)
  // and a service's /metrics text ("" when it does not answer).
  nlohmann::json dispatcherSlots() const;
  nlohmann::json dispatcherQueue() const;
  std::string metrics(const std::string& baseUrl) const;
  // The value of one sample ("name" or "name{labels}") in /metrics text; 0
  // when it is not there.
  static double metric(const std::string& text, const std::string& sample);

  // The events of one kind in a slot's WAKEUP log, in order.
  std::vector<nlohmann::json> wakeups(const std::string& slot,
                                      const std::string& event = "dispatch") const;
  // The dispatch lines with this comment_id across every slot's log, as
  // "slot: line".
  std::vector<std::string> dispatchesOf(std::int64_t commentId) const;

  const std::vector<std::string>& slots() const { return slots_; }
  int slotPort(const std::string& slot) const { return slotPorts_.at(slot); }
  std::string relayUrl() const;
  std::string dispatcherUrl() const;
  std::string wakeupLog(const std::string& slot) const { return dir_ + "/wakeup-" + slot + ".log"; }
  std::string listenerLog(const std::string& slot) const {
    return dir_ + "/listener-" + slot + ".log";
  }
  std::string relayLog() const { return dir_ + "/relay.log"; }
  std::string dispatcherLog() const { return dir_ + "/dispatcher.log"; }
  std::string stateFile() const { return dir_ + "/state.json"; }
  std::string relayDb() const { return dir_ + "/relay.db"; }
  static const char* secret() { return "loop-secret-loop-secret"; }
  // The relay's and the dispatcher's service token; the slots hold only
  // their own slot tokens.
  static const char* serviceToken() { return "loop-token-loop-token"; }
  // A slot's token, derived here with OpenSSL rather than by the services'
  // own code: what `tolvex service-token slot NAME` prints.
  static std::string slotToken(const std::string& slot);
  static std::pair<std::string, std::string> authorization() {
    return {"Authorization", std::string("Bearer ") + serviceToken()};
  }

 private:
  // nofile > 0: the process runs with that descriptor limit.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& log,
                                      std::vector<std::string> env = {}, int nofile = 0) const;
  bool healthy(const std::string& baseUrl) const;

  std::string dir_;
  std::string forgeUrl_;
  std::vector<std::string> slots_;
  std::map<std::string, int> slotPorts_;
  int relayPort_;
  int dispatcherPort_;
  std::vector<std::string> env_;
  bool joins_ = false;
};

}  // namespace tolvex::testing
