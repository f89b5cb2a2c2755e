#include "agent/thoughts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/raw_json.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "net/http_server.hpp"

namespace tolvex::agent {
namespace {

constexpr std::size_t kReadBuffer = 4096;
// A line longer than this is dropped rather than held in memory without end.
constexpr std::size_t kMaxLine = 8u << 20;

using Steady = std::chrono::steady_clock;

std::string rawOrNull(std::optional<std::string_view> raw) {
  return raw ? std::string(*raw) : std::string("null");
}

}  // namespace

// Splits what is read from the log into lines and appends one event per
// recognised line to the output.
class ThoughtsSource::Follower {
 public:
  // Reads at most `budget` bytes; returns how many were read (0 at the end
  // of what the file holds now).
  std::size_t poll(int fd, std::size_t budget, std::string& out) {
    char buf[kReadBuffer];
    std::size_t total = 0;
    while (total < budget) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, budget - total));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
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
          handleLine(pending_, out);
        }
        pending_.clear();
      }
    }
    return total;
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

  static void handleLine(std::string_view line, std::string& out) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string clean = stripANSI(line);
    if (clean.empty() || clean[0] != '{') return;
    std::string summary = formatThoughtEvent(clean);
    if (summary.empty()) return;
    out += "data: ";
    out += summary;
    out += "\n\n";
  }

  std::string pending_;
  bool overlong_ = false;
};

ThoughtsSource::ThoughtsSource(std::string logPath, ThoughtsTiming timing)
    : path_(std::move(logPath)), timing_(timing), follower_(std::make_unique<Follower>()) {}

ThoughtsSource::~ThoughtsSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::chrono::milliseconds> ThoughtsSource::pull(std::string& out, std::size_t room) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  auto now = Steady::now();
  if (fd_ < 0) {
    // Non-blocking so that a FIFO planted at the path cannot hang the open.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) {
      out += ": waiting for session\n\n";
      return timing_.retry;
    }
    out += ": connected\n\n";
    nextKeepAlive_ = now + timing_.keepAlive;
  }
  // A long log is replayed a bounded piece at a time, each piece written
  // before the next is read, so a slow or departed client costs no more.
  std::size_t read = follower_->poll(fd_, std::max<std::size_t>(room, kReadBuffer), out);
  if (read >= room) return milliseconds(0);
  now = Steady::now();
  if (now >= nextKeepAlive_) {
    out += ": \n\n";
    nextKeepAlive_ = now + timing_.keepAlive;
  }
  return std::min(timing_.poll, ceil<milliseconds>(nextKeepAlive_ - now));
}

void serveThoughts(const ServerRequest& req, ResponseWriter& w, const std::string& logPath,
                   const ThoughtsTiming& timing) {
  if (req.method != "GET") return replyError(w, 405, "method not allowed");
  w.setStatus(200);
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("X-Accel-Buffering", "no");
  w.stream(std::make_shared<ThoughtsSource>(logPath, timing));
}

std::string formatThoughtEvent(std::string_view line) {
  // Compacting first also turns invalid UTF-8 into U+FFFD, which the
  // decoder below would otherwise reject.
  auto compact = compactJson(line);
  if (!compact) return "";
  nlohmann::json obj = nlohmann::json::parse(*compact, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return "";

  // A member of another kind than expected makes the whole line undecodable.
  JsonFields f(obj, "sessionLine");
  std::string type = f.str("type");
  std::string subtype = f.str("subtype");
  std::string toolUseId = f.str("tool_use_id");
  std::string result = f.str("result");
  std::string sessionId = f.str("session_id");
  bool isError = f.boolean("is_error");
  bool hasMessage = false;
  if (const auto* message = f.object("message")) {
    JsonFields m(*message, "sessionLine.message");
    m.str("role");  // only its kind matters
    if (!m.status()) return "";
    hasMessage = true;
  }
  if (!f.status()) return "";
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
