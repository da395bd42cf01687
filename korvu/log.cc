#include "korvu/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvu {

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatLogLine(local, message);
  std::lock_guard<std::mutex> lock(mutex_);
  // One write for the line; a short write (a full pipe) sends the rest after.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to: the daemon goes on regardless
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace korvu
