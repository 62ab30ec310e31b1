#include "relay/limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>

namespace harbrix::relay {
namespace {

TEST(RelayLimits, DefaultsKeepTheRelaysWithinAQuarterOfTheSmallestThreadBound) {
  struct Case {
    const char* what;
    ThreadCapacity capacity;
    int64_t want;
  };
  const Case cases[] = {
      // 32768 / 4 threads for the UDP relays, a thread per session; TCP connections cost
      // none and are held up to the long-term bound everywhere.
      {"a common machine: pid_max is the smallest", {192675, 32768, 96337}, 8192},
      {"nothing readable: 32768 assumed", {-1, -1, -1}, 8192},
      {"a user limited to 4096 processes", {192675, 32768, 4096}, 1024},
      {"threads-max alone", {1000, -1, -1}, 250},
      {"a large machine: the long-term bound", {33554432, 4194304, -1}, kMaxRelayed},
      {"a tiny limit still admits one", {-1, -1, 3}, 1},
  };
  for (const Case& c : cases) {
    Limits got = default_limits(c.capacity);
    EXPECT_EQ(got, (Limits{kMaxRelayed, c.want})) << c.what;
    // Both at their limit, the relays' threads stay within a quarter of the table.
    if (c.want > 1) {
      int64_t table = c.capacity.pid_max > 0 ? c.capacity.pid_max : 32768;
      if (c.capacity.threads_max > 0) table = std::min(table, c.capacity.threads_max);
      if (c.capacity.nproc > 0) table = std::min(table, c.capacity.nproc);
      EXPECT_LE(got.tcp * kTcpThreads + got.udp * kUdpThreads, table / 4) << c.what;
    }
  }
}

TEST(RelayLimits, MissingOrUnreadableFilesAreUnknown) {
  char tmpl[] = "/tmp/relay-limits-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  std::filesystem::create_directory(dir / "kernel");
  std::ofstream(dir / "kernel" / "threads-max") << "1234\n";
  std::ofstream(dir / "kernel" / "pid_max") << "not a number\n";
  ThreadCapacity c = read_thread_capacity(dir.string());
  EXPECT_EQ(c.threads_max, 1234);
  EXPECT_EQ(c.pid_max, -1);
  std::filesystem::remove(dir / "kernel" / "threads-max");
  EXPECT_EQ(read_thread_capacity(dir.string()).threads_max, -1);
  EXPECT_EQ(read_thread_capacity((dir / "nowhere").string()).pid_max, -1);
  std::filesystem::remove_all(dir);
}

TEST(RelayLimits, TheProcessStartsWithThisComputersDefaults) {
  Limits l = limits();
  EXPECT_EQ(l, default_limits(read_thread_capacity()));
  EXPECT_GE(l.tcp, 1);
  EXPECT_LE(l.tcp, kMaxRelayed);
}

}  // namespace
}  // namespace harbrix::relay
