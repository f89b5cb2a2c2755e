#pragma once
// `agent wakeup`: the options of the verb and its behaviour, callable from
// tests without the command tree.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/relay.hpp"
#include "base/error.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::agent {

struct WakeupOptions {
  RelayFlags relay;
  int port = 19999;
  std::string slot;
  std::string logFile;
  // Where --join joins; else only accepted.
  std::string dispatcherUrl;
  // Join the dispatcher's slot table once listening, and leave it at stop.
  bool join = false;
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
  std::string matrixHomeserver;
  std::string slotToken;     // else TOLVEX_SLOT_TOKEN or credential slot-token
  std::string serviceToken;  // else TOLVEX_SERVICE_TOKEN or credential service-token
  bool check = false;        // --check: report the configuration and its problems, start nothing
  // Whether --slot, --port and --log-file were given on the command line.
  bool slotGiven = false;
  bool portGiven = false;
  bool logFileGiven = false;
  bool dispatcherUrlGiven = false;

  // Not flags. The command makes the log file the process's standard output;
  // in-process tests leave their own alone.
  bool takeOverStdout = true;
  // Ends the listener like SIGINT/SIGTERM (tests).
  std::stop_token stop;
  // Called with the bound port once the server accepts connections (tests).
  std::function<void(int port)> onReady;
  std::chrono::nanoseconds refreshInterval = std::chrono::hours(12);
  // The join's refresh, and the first wait after a failed join (tests).
  std::chrono::milliseconds joinRefresh = std::chrono::minutes(1);
  std::chrono::milliseconds joinFirstRetry = std::chrono::seconds(1);
  // Session log streamed by /thoughts; "" means /tmp/claude-<slot>.log.
  std::string sessionLogPath;
};

// The whole life of the listener: start-up, serving, and deregistration on
// SIGINT/SIGTERM (or opts.stop). Returns success also when another instance
// already answers on the port.
Status runWakeup(const WakeupOptions& opts, Env& env);

}  // namespace tolvex::agent
