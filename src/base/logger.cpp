#include "base/logger.hpp"

#include <ostream>

#include "base/env.hpp"
#include "base/rfc3339.hpp"

namespace tolvex {

Logger::Logger(std::ostream& out, Clock& clock, bool timestamps)
    : out_(out), clock_(clock), timestamps_(timestamps) {}

void Logger::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  // The time is read under the lock so stamps never go backwards in the log.
  std::string buf =
      timestamps_ ? text::formatLocal(clock_.now(), "%Y/%m/%d %H:%M:%S ") : std::string();
  buf += line;
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out_.flush();
}

}  // namespace tolvex
