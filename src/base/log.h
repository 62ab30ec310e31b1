// Log functions. A LogFn takes one finished message; an empty LogFn logs nothing. logf formats
// only when there is somewhere to write.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace harbrix {

using LogFn = std::function<void(const std::string& message)>;

template <class... A>
void logf(const LogFn& fn, format_string<A...> fmt, const A&... args) {
  if (fn) fn(format(fmt, args...));
}

// "YYYY/MM/DD HH:MM:SS message\n" in local time (a newline is added unless the message ends
// in one).
std::string log_line(std::time_t when, std::string_view message);

// The process-wide logger: writes each line whole to standard error, from any thread.
void log_print(std::string_view message);
LogFn process_logger();

}  // namespace harbrix
