/*
 * Checks the time stamp and line ending of log lines, and that logf formats its text before
 * passing it on.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace harbrix {
namespace {

TEST(Log, LineFormatInLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::time_t t = 1709802300;  // 2024-03-07 09:05:00 UTC
  EXPECT_EQ(log_line(t, "hello"), "2024/03/07 09:05:00 hello\n");
  EXPECT_EQ(log_line(t, "already\n"), "2024/03/07 09:05:00 already\n");
  // Warsaw is an hour ahead of UTC in early March, so 09:05 becomes 10:05. tzset makes the C
  // library read TZ again.
  setenv("TZ", "Europe/Warsaw", 1);
  tzset();
  EXPECT_EQ(log_line(t, "x"), "2024/03/07 10:05:00 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(Log, LogfSkipsAbsentFunction) {
  LogFn none;
  logf(none, "nothing %d", 1);  // must not crash
  std::string got;
  LogFn fn = [&](const std::string& m) { got = m; };
  logf(fn, "stopped %q", "x");
  EXPECT_EQ(got, "stopped \"x\"");
}

}  // namespace
}  // namespace harbrix
