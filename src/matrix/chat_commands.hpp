#pragma once
// One-shot Matrix client commands: send a message, read a room's recent
// messages, list joined rooms. Independent of the sync loop.

#include <string>

#include "base/error.hpp"
#include "cli/json_output.hpp"

namespace tolvex {
struct Env;
}

namespace tolvex::matrix {

struct SendOptions {
  std::string homeserver;  // base URL; trailing "/" ignored
  std::string body;
  bool readStdin = false;  // take the body from env.in
};

struct ReadOptions {
  std::string homeserver;
  int limit = 50;
  cli::JsonFlags json;  // one record per message, oldest first
};

struct RoomsOptions {
  std::string homeserver;
  cli::JsonFlags json;
};

// Posts an m.text message and prints the new event ID. The body is checked
// before the token is looked up, so an empty message never needs a token.
Status runMatrixSend(const SendOptions& opts, const std::string& roomId, Env& env);

// Prints one page of the room's newest messages, oldest first, as
// "[HH:MM:SS] sender: body" in local time. Non-message events are skipped.
Status runMatrixRead(const ReadOptions& opts, const std::string& roomId, Env& env);

// Prints each joined room, with "  name" after it when the room has one.
Status runMatrixRooms(const RoomsOptions& opts, Env& env);

// The base URL without trailing slashes.
std::string homeserverBase(const std::string& homeserver);

// A transaction ID: the clock in nanoseconds since the epoch, strictly
// increasing within the process even when the clock does not move.
std::string nextTransactionId(Env& env);

}  // namespace tolvex::matrix
