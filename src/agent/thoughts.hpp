#pragma once
// The session thoughts stream: GET /thoughts follows the agent session's log
// (one stream-json object per line) and sends a short JSON summary of each
// recognised line as a server-sent event.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace tolvex::agent {

struct ThoughtsTiming {
  std::chrono::milliseconds poll{100};         // how often the file is read
  std::chrono::milliseconds keepAlive{15000};  // ": " comment while idle
  std::chrono::milliseconds retry{2000};       // ": waiting for session" while no file
};

// Sets the event-stream headers and streams a ThoughtsSource. GET only:
// any other method gets 405.
void serveThoughts(const ServerRequest& req, ResponseWriter& w, const std::string& logPath,
                   const ThoughtsTiming& timing = {});

// The /thoughts stream: waiting comments until the log can be opened,
// ": connected", then one "data: <summary>\n\n" per recognised line from the
// start of the file, and keep-alive comments. The file is opened once,
// without following a symlink, and read at its old position for the life of
// the stream. Lines longer than 8 MiB are skipped.
class ThoughtsSource final : public StreamSource {
 public:
  ThoughtsSource(std::string logPath, ThoughtsTiming timing);
  ~ThoughtsSource() override;
  std::optional<std::chrono::milliseconds> pull(std::string& out, std::size_t room) override;

 private:
  class Follower;
  std::string path_;
  ThoughtsTiming timing_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point nextKeepAlive_;
  std::unique_ptr<Follower> follower_;
};

// Compact summary (keys in byte order) of one session-log line, or "" when
// the line is not a JSON object of a recognised kind or a key has the wrong
// type. "content" values are copied as compact JSON, null when missing.
std::string formatThoughtEvent(std::string_view line);

// Removes carriage returns and terminal escape sequences (CSI sequences with
// their parameters and final byte, and two-byte ESC sequences); other bytes,
// UTF-8 included, pass unchanged.
std::string stripANSI(std::string_view text);

}  // namespace tolvex::agent
