// The daemon's log: timestamped lines on standard error.

#ifndef KORVU_LOG_H_
#define KORVU_LOG_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace korvu {

// "YYYY/MM/DD hh:mm:ss " (local time, 24-hour, zero-padded), the message,
// and a line feed unless the message ends in one already.
std::string FormatLogLine(const std::tm& localTime, std::string_view message);

// Writes whole lines to one file descriptor. Thread-safe: each line goes out
// in one write under the logger's lock, so lines of concurrent update cycles
// never mix within a line.
class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs `message` with the current local date and time.
  void Log(std::string_view message);

 private:
  std::mutex mutex_;  // one line at a time on fd_
  const int fd_;
};

}  // namespace korvu

#endif  // KORVU_LOG_H_
