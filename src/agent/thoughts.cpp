#include "agent/thoughts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "agent/raw_json.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"

namespace tolvex::agent {
namespace {

constexpr std::size_t kReadBuffer = 4096;
// A line longer than this is dropped rather than held in memory without end.
constexpr std::size_t kMaxLine = 8u << 20;

using Steady = std::chrono::steady_clock;

void send(ResponseWriter& w, std::string_view data) {
  w.write(data);
  w.flush();
}

// A member that is absent or null reads as the empty value; any other type
// than the expected one makes the whole line undecodable.
bool readString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool readBool(const nlohmann::json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

std::string rawOrNull(std::optional<std::string_view> raw) {
  return raw ? std::string(*raw) : std::string("null");
}

class LineFollower {
 public:
  LineFollower(ResponseWriter& w, int fd) : w_(w), fd_(fd) {}

  // Reads until no complete line is left, sending a summary per line.
  void poll() {
    char buf[kReadBuffer];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          append(chunk);
          break;
        }
        append(chunk.substr(0, nl + 1));
        chunk.remove_prefix(nl + 1);
        if (overlong_) {
          overlong_ = false;
        } else {
          handleLine(pending_);
        }
        pending_.clear();
      }
    }
  }

 private:
  void append(std::string_view part) {
    if (overlong_) return;
    if (pending_.size() + part.size() > kMaxLine) {
      overlong_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    pending_.append(part);
  }

  void handleLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string clean = stripANSI(line);
    if (clean.empty() || clean[0] != '{') return;
    std::string summary = formatThoughtEvent(clean);
    if (summary.empty()) return;
    send(w_, "data: " + summary + "\n\n");
  }

  ResponseWriter& w_;
  int fd_;
  std::string pending_;
  bool overlong_ = false;
};

}  // namespace

void serveThoughts(ResponseWriter& w, const std::string& logPath, const ThoughtsTiming& timing) {
  w.setStatus(200);
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("X-Accel-Buffering", "no");
  tailThoughts(w, logPath, timing);
}

void tailThoughts(ResponseWriter& w, const std::string& logPath, const ThoughtsTiming& timing) {
  int fd;
  // Non-blocking so that a FIFO planted at the path cannot hang the open.
  while ((fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) < 0) {
    send(w, ": waiting for session\n\n");
    if (w.waitDone(static_cast<int>(timing.retry.count())) || w.done()) return;
  }
  send(w, ": connected\n\n");

  LineFollower follower(w, fd);
  auto nextPoll = Steady::now() + timing.poll;
  auto nextKeepAlive = Steady::now() + timing.keepAlive;
  while (!w.done()) {
    auto wake = std::min(nextPoll, nextKeepAlive);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now());
    if (wait.count() > 0 && w.waitDone(static_cast<int>(wait.count()))) break;
    auto now = Steady::now();
    if (now >= nextKeepAlive) {
      send(w, ": \n\n");
      nextKeepAlive = now + timing.keepAlive;
    }
    if (now >= nextPoll) {
      follower.poll();
      nextPoll = Steady::now() + timing.poll;
    }
  }
  ::close(fd);
}

std::string formatThoughtEvent(std::string_view line) {
  // Compacting first also turns invalid UTF-8 into U+FFFD, which the
  // decoder below would otherwise reject.
  auto compact = compactJson(line);
  if (!compact) return "";
  nlohmann::json obj = nlohmann::json::parse(*compact, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return "";

  std::string type, subtype, toolUseId, result, sessionId;
  bool isError = false;
  if (!readString(obj, "type", &type) || !readString(obj, "subtype", &subtype) ||
      !readString(obj, "tool_use_id", &toolUseId) || !readString(obj, "result", &result) ||
      !readString(obj, "session_id", &sessionId) || !readBool(obj, "is_error", &isError)) {
    return "";
  }
  bool hasMessage = false;
  if (auto it = obj.find("message"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return "";
    std::string role;
    if (!readString(*it, "role", &role)) return "";
    hasMessage = true;
  }
  auto messageContent = [&] {
    auto message = rawMember(*compact, "message");
    return rawOrNull(message ? rawMember(*message, "content") : std::nullopt);
  };

  using text::jsonString;
  if (type == "tool") {
    return "{\"content\":" + rawOrNull(rawMember(*compact, "content")) +
           ",\"is_error\":" + (isError ? "true" : "false") +
           ",\"kind\":\"tool_result\",\"tool_use_id\":" + jsonString(toolUseId) + "}";
  }
  if (type == "user" || type == "assistant") {
    if (!hasMessage) return "";
    return "{\"content\":" + messageContent() + ",\"kind\":" + jsonString(type) + "}";
  }
  if (type == "result") {
    return "{\"kind\":\"result\",\"result\":" + jsonString(result) +
           ",\"subtype\":" + jsonString(subtype) + "}";
  }
  if (type == "system" && subtype == "init") {
    return "{\"kind\":\"init\",\"session_id\":" + jsonString(sessionId) + "}";
  }
  return "";
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\r') {
      ++i;
    } else if (c != '\x1b') {
      out += c;
      ++i;
    } else if (i + 1 >= s.size()) {
      break;
    } else if (s[i + 1] == '[') {
      i += 2;
      if (i < s.size() && std::string_view("<=>?").find(s[i]) != std::string_view::npos) ++i;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
      if (i < s.size()) ++i;  // the final byte
    } else {
      i += 2;
    }
  }
  return out;
}

}  // namespace tolvex::agent
