#pragma once
// Line logger for services. With time stamps each line starts with the local
// "YYYY/MM/DD HH:MM:SS ". Thread-safe; one write per line.

#include <iosfwd>
#include <mutex>
#include <string>

namespace tolvex {

class Clock;

class Logger {
 public:
  Logger(std::ostream& out, Clock& clock, bool timestamps);
  // Writes one line; a trailing newline is added when missing.
  void log(const std::string& line);

 private:
  std::ostream& out_;
  Clock& clock_;
  bool timestamps_;
  std::mutex mu_;
};

}  // namespace tolvex
