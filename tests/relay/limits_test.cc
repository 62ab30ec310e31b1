#include "relay/limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

namespace harbrix::relay {
namespace {

TEST(RelayLimits, TheProcessStartsWithTheLongTermBoundOfEach) {
  // Relayed connections and sessions cost no thread of their own, so the machine's thread
  // table no longer caps them: the same bound everywhere, within the descriptors the process
  // may open.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const int64_t want = lim.rlim_cur == RLIM_INFINITY ? kMaxRelayed : bound_for_open_files(static_cast<int64_t>(lim.rlim_cur));
  EXPECT_EQ(limits(), (Limits{want, want}));
}

// Each relayed connection and session holds one descriptor: the bound leaves the rest of the
// process its reserve.
TEST(RelayLimits, TheBoundLeavesDescriptorsForTheRestOfTheProcess) {
  struct Case {
    int64_t open_files, bound;
  } cases[] = {
      {1048576, kMaxRelayed},
      {131072, kMaxRelayed},
      {kMaxRelayed + kDescriptorReserve, kMaxRelayed},
      {65536, 65536 - kDescriptorReserve},
      {20000, 20000 - kDescriptorReserve},
      {1024, 1024 - kDescriptorReserve},
      {600, 450},  // a quarter kept of a small limit
      {8, 6},
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bound_for_open_files(c.open_files), c.bound) << c.open_files;
}

}  // namespace
}  // namespace harbrix::relay
