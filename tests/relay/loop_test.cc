#include "relay/loop.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "base/cpus.h"

namespace harbrix::relay {
namespace {

// The loop's thread count on a thread whose affinity mask is the first n CPUs of this one's;
// 0 when there are fewer.
size_t loop_threads_on(size_t n) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || static_cast<size_t>(CPU_COUNT(&mine)) < n)
    return 0;
  size_t got = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &set);
        taken++;
      }
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    auto loop = Loop::acquire();  // none is running in this program: a new one, sized here
    got = loop->threads();
  });
  t.join();
  return got;
}

TEST(LoopThreads, NoMoreThanTheCpusTheProcessMayUse) {
  EXPECT_EQ(loop_threads_on(1), 1u);
  size_t two = loop_threads_on(2);
  if (two == 0) GTEST_SKIP() << "fewer than 2 CPUs to pin to";
  EXPECT_EQ(two, std::min<size_t>(2, Loop::kMaxThreads));
}

TEST(LoopThreads, BoundedWhateverTheCpus) {
  for (size_t cpus : {0, 1, 2, 3, 4, 6, 15, 64, 1024}) {
    size_t n = Loop::threads_for(cpus);
    EXPECT_GE(n, 1u) << cpus;
    EXPECT_LE(n, std::max<size_t>(cpus, 1)) << cpus;
    EXPECT_LE(n, Loop::kMaxThreads) << cpus;
  }
  EXPECT_EQ(Loop::threads_for(64), Loop::kMaxThreads);
}

}  // namespace
}  // namespace harbrix::relay
