#include "agent/dispatch_router.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/raw_json.hpp"
#include "agent/relay.hpp"
#include "base/env.hpp"
#include "base/json_text.hpp"
#include "base/logger.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"

namespace tolvex::agent {
namespace {

// The event body's members, none when it is not a JSON object. Read by the
// same parse that makes the listener take the body as JSON, so an event it
// routes by kind always has its fields.
JsonMembers decodeObject(std::string_view body) {
  return objectMembers(body).value_or(JsonMembers());
}

// A key that is missing or of another type reads as empty.
std::string str(const JsonMembers& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return decodeJsonString(it->second).value_or("");
}

// An integer that fits in 64 bits; any other value (a fraction, an
// exponent, a string) reads as 0.
std::int64_t integer(const JsonMembers& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  std::string_view raw = it->second;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return 0;
  return v;
}

}  // namespace

struct DispatchRouter::State {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
};

DispatchRouter::DispatchRouter(std::string eventPipe, std::string onDispatch, Env& env, Logger& log,
                               std::chrono::milliseconds pipeWait)
    : eventPipe_(std::move(eventPipe)),
      onDispatch_(std::move(onDispatch)),
      env_(env),
      log_(log),
      pipeWait_(pipeWait),
      state_(std::make_shared<State>()) {}

DispatchRouter::~DispatchRouter() = default;

void DispatchRouter::route(std::string_view kind, const std::string& body) {
  bool delivered = false;
  if (!eventPipe_.empty()) {
    // The writer may block on a full pipe for as long as the reader likes;
    // it owns its inputs so it can outlive this call (and the router).
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> written;
    };
    auto outcome = std::make_shared<Outcome>();
    bool started = true;
    try {
      std::thread([outcome, path = eventPipe_, body] {
        bool ok = tryWriteEventPipe(path, body);
        std::lock_guard lock(outcome->mu);
        outcome->written = ok;
        outcome->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    if (started) {
      std::unique_lock lock(outcome->mu);
      if (outcome->cv.wait_for(lock, pipeWait_, [&] { return outcome->written.has_value(); })) {
        delivered = *outcome->written;
      } else {
        log_.log("event pipe write timed out — treating as no reader");
      }
    }
  }

  if ((kind != kind::kDispatch && kind != kind::kMatrixMessage) || onDispatch_.empty() || delivered)
    return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) {
      log_.log(std::string(kind) + " received but on-dispatch already running — skipping");
      return;
    }
    state_->running = true;
  }
  auto finished = [state = state_] {
    std::lock_guard lock(state->mu);
    state->running = false;
    state->cv.notify_all();
  };
  try {
    std::thread([finished, command = onDispatch_, token = slotToken_, body, &env = env_,
                 &log = log_] {
      runOnDispatch(command, body, token, env, log);
      finished();
    }).detach();
  } catch (const std::system_error& e) {
    log_.log(std::string("on-dispatch script failed: ") + e.what());
    finished();
  }
}

bool DispatchRouter::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return !state_->running; });
}

bool tryWriteEventPipe(const std::string& path, std::string_view body) {
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only a FIFO is a session's event pipe; a file planted at the path (it
  // usually lives in /tmp) must not be overwritten.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return false;
  }
  // A reader that goes away mid-write must give EPIPE, not kill the process;
  // a SIGPIPE raised for this thread stays pending and dies with it.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  std::string message = formatStreamJSONMessage(body);
  ssize_t n;
  do {
    n = ::write(fd, message.data(), message.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) {
    // Swallow the SIGPIPE before restoring the mask.
    struct timespec zero {};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == static_cast<ssize_t>(message.size());
}

std::string formatEventText(std::string_view body) {
  auto ev = decodeObject(body);
  std::string event = str(ev, key::kEvent);
  std::string room = str(ev, key::kMatrixRoomId);
  std::string roomLine = room.empty() ? "" : "\nMatrix room: " + room;
  if (event == kind::kDispatch) return "[Dispatch] " + str(ev, key::kIntent) + roomLine;
  if (event == kind::kActionRun) {
    std::string t = "[CI notification] " + str(ev, key::kTitle) + " on branch " +
                    text::quote(str(ev, key::kBranch)) + ": " + str(ev, key::kStatus);
    std::string url = str(ev, key::kRunUrl);
    if (!url.empty()) t += "\n" + url;
    return t;
  }
  if (event == kind::kIssueComment)
    return "[Issue comment from " + str(ev, key::kUser) + "]\n" + str(ev, key::kComment);
  if (event == kind::kMatrixMessage)
    return "[Matrix message from " + str(ev, key::kUser) + "]\n" + str(ev, key::kComment) +
           roomLine;
  if (event == kind::kPullRequestClosed)
    return "[PR " + str(ev, key::kStatus) + "] " + str(ev, key::kTitle);
  return "[Wakeup event: " + event + "]\n" + std::string(body);
}

std::string formatStreamJSONMessage(std::string_view body) {
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" +
         text::jsonString(formatEventText(body)) + "}}\n";
}

void runOnDispatch(const std::string& command, const std::string& body,
                   const std::string& slotToken, Env& env, Logger& log) {
  auto ev = decodeObject(body);
  std::string intent = str(ev, key::kIntent);
  if (intent.empty()) intent = str(ev, key::kComment);

  ProcessSpec proc;
  proc.argv = {"/bin/sh", "-c", command};
  proc.stdinData = body;
  // Standard output is the WAKEUP log when one is in use, so the command's
  // output is collected and passed to the diagnostics instead.
  proc.captureStdout = true;
  proc.captureStderr = true;
  proc.extraEnv = {
      {"DISPATCH_INTENT", intent},
      {"DISPATCH_SENDER", str(ev, key::kUser)},
      {"DISPATCH_REPO", str(ev, key::kRepo)},
      {"DISPATCH_ISSUE", std::to_string(integer(ev, key::kIssue))},
      {"DISPATCH_SLOT", str(ev, key::kSlotName)},
      {"DISPATCH_MATRIX_ROOM_ID", str(ev, key::kMatrixRoomId)},
      {"DISPATCH_DISPATCHER_URL", str(ev, key::kDispatcherUrl)},
  };
  proc.dropEnv = {"TOLVEX_SERVICE_TOKEN", "TOLVEX_SLOT_TOKEN", "CREDENTIALS_DIRECTORY"};
  if (!slotToken.empty()) proc.extraEnv.emplace_back("TOLVEX_SLOT_TOKEN", slotToken);
  auto result = env.processes->run(proc);
  if (!result) {
    log.log("on-dispatch script failed: " + result.error().message());
    return;
  }
  if (!result->out.empty()) log.log(result->out);
  if (!result->err.empty()) log.log(result->err);
  if (!result->ok()) log.log("on-dispatch script failed: " + processFailure(*result).message());
}

}  // namespace tolvex::agent
