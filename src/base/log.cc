#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace harbrix {

std::string log_line(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void log_print(std::string_view message) {
  static std::mutex mu;
  // A message may carry text from outside (the panel's words, service ids); no control
  // character of it reaches the log as it is.
  std::string line = log_line(std::time(nullptr), escape_controls(message, true));
  std::lock_guard lk(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogFn process_logger() {
  return [](const std::string& m) { log_print(m); };
}

}  // namespace harbrix
