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

// A service alone may take the whole bound; beside another, three quarters of it (at least
// one place), whichever kind, and what it gives back it may take again.
TEST(RelayLimits, EachOfSeveralServicesHoldsAtMostItsShare) {
  struct Case {
    int64_t bound, share;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{4, 3}, Case{8, 6}, Case{100000, 75000}}) {
    EXPECT_EQ(service_share(c.bound), c.share) << c.bound;
  }
  const Limits before = limits();
  for (Kind k : {Kind::tcp, Kind::udp}) {
    set_limits({8, 8});
    const Usage u0 = usage();
    auto held = [&] { return k == Kind::tcp ? usage().tcp_held : usage().udp_held; };
    auto admitted = [](ServicePlaces& s, int n) {
      int got = 0;
      for (int i = 0; i < n; ++i) got += s.admit().admitted ? 1 : 0;
      return got;
    };
    {
      ServicePlaces alone(k);
      EXPECT_EQ(admitted(alone, 10), 8);
      for (int i = 0; i < 8; ++i) alone.release();
    }
    EXPECT_EQ(held(), k == Kind::tcp ? u0.tcp_held : u0.udp_held);
    {
      ServicePlaces flooded(k), other(k);
      EXPECT_EQ(admitted(flooded, 10), 6);
      Admission a = flooded.admit();
      EXPECT_FALSE(a.admitted);
      EXPECT_TRUE(a.by_service);
      EXPECT_EQ(a.limit, 6);
      EXPECT_EQ(admitted(other, 10), 2);  // what the process has left
      flooded.release();
      EXPECT_EQ(admitted(flooded, 1), 1);
      for (int i = 0; i < 6; ++i) flooded.release();
      for (int i = 0; i < 2; ++i) other.release();
    }
    EXPECT_EQ(held(), k == Kind::tcp ? u0.tcp_held : u0.udp_held);
  }
  set_limits(before);
}

}  // namespace
}  // namespace harbrix::relay
