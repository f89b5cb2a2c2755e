#pragma once
// Hand-off of accepted events to the agent session: written into the
// session's event pipe (FIFO) as a stream-json user message, and, for a
// dispatch or chat message that no running session took, the on-dispatch
// shell command (at most one at a time).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {
struct Env;
class Logger;
}  // namespace tolvex

namespace tolvex::agent {

class DispatchRouter {
 public:
  // env gives the on-dispatch command its process runner and environment;
  // log receives the router's messages and the command's output. Both must
  // outlive every command the router starts.
  DispatchRouter(std::string eventPipe, std::string onDispatch, Env& env, Logger& log,
                 std::chrono::milliseconds pipeWait = std::chrono::milliseconds(500));
  // The slot token the on-dispatch command is given; before route().
  void setSlotToken(std::string token) { slotToken_ = std::move(token); }
  ~DispatchRouter();
  DispatchRouter(const DispatchRouter&) = delete;
  DispatchRouter& operator=(const DispatchRouter&) = delete;

  // Writes body to the pipe (waiting at most pipeWait for the write; a
  // slower write finishes on its own thread and counts as undelivered), then
  // starts the on-dispatch command for an undelivered `dispatch` or
  // `matrix_message` unless one is still running, in which case the event is
  // skipped with a message. Safe to call from any thread.
  void route(std::string_view kind, const std::string& body);
  // Whether route() may wait: only for the event pipe; the on-dispatch
  // command runs on a thread of its own.
  bool mayWait() const { return !eventPipe_.empty(); }

  // Waits until no on-dispatch command started by this router is running;
  // false on time-out.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::string eventPipe_;
  std::string onDispatch_;
  std::string slotToken_;
  Env& env_;
  Logger& log_;
  std::chrono::milliseconds pipeWait_;
  std::shared_ptr<State> state_;
};

// Opens path for writing without blocking, creating it or following a
// symlink (fails at once on a FIFO without reader; anything but a FIFO is
// refused), then writes formatStreamJSONMessage(body) with one blocking
// write. True when written.
bool tryWriteEventPipe(const std::string& path, std::string_view body);

// The event text the session sees, chosen by the body's own `event`.
std::string formatEventText(std::string_view body);

// {"type":"user","message":{"role":"user","content":<event text>}} + "\n".
std::string formatStreamJSONMessage(std::string_view body);

// Runs `/bin/sh -c command` with body on stdin and the DISPATCH_ variables,
// to its end; its output goes to log. Reports a failure there as
// "on-dispatch script failed: %v".
// The command gets the slot's own token as TOLVEX_SLOT_TOKEN and never the
// service token (nor the systemd credentials it may be read from): an agent
// session acts on text anyone can write, so it may act only as its slot.
void runOnDispatch(const std::string& command, const std::string& body,
                   const std::string& slotToken, Env& env, Logger& log);

}  // namespace tolvex::agent
