/*
 * Checks how many CPUs the program may use, as found from cgroup quotas and the thread's affinity
 * mask. FakeRoot builds a small directory tree in place of the system's root, and its path goes to
 * cgroup_cpu_limit() and usable_cpus(), so quotas can be tested without changing the machine. The
 * mask can't be faked that way, so on_cpus() sets a real one on a short-lived thread. Calls
 * without a path read the machine's own files.
 */
#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace harbrix {
namespace {

namespace fs = std::filesystem;

// A fake root with proc/self/cgroup and files under sys/fs/cgroup.
struct FakeRoot {
  std::string dir;
  FakeRoot() {
    // mkdtemp() replaces the X's in place, so it needs a writable string, and the final name is
    // read from it afterwards.
    std::string t = (fs::temp_directory_path() / "harbrix-cpus-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = t;
  }
  ~FakeRoot() {
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw. A failed
    // removal leaves the directory behind.
    fs::remove_all(dir, ec);
  }
  // `rel` must have no leading slash: joining an absolute path would drop `dir` and write outside
  // the fake root.
  void put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

TEST(CgroupCpuLimit, ReadsQuotasOfTheCgroupAndItsParents) {
  const std::string g = "sys/fs/cgroup/";
  struct Case {
    const char* name;
    // The text of proc/self/cgroup, one "id:controllers:path" per line. Lines starting with "0::"
    // are v2. When empty, the file isn't written at all.
    std::string cgroup;
    std::map<std::string, std::string> files;
    // The quota divided by the period, rounded up, and the smallest over the cgroup and its
    // parents: 150000/100000 gives 2, and levels of 8, 3 and 5 CPUs give 3. 0 means that no limit
    // was found, not that no CPU is allowed.
    size_t want;
  } cases[] = {
      {"v2 quota of 1.5 CPUs rounds up", "0::/system.slice/a.service\n",
       {{g + "system.slice/a.service/cpu.max", "150000 100000\n"}}, 2},
      {"v2 unlimited itself, its parent limited", "0::/system.slice/a.service\n",
       {{g + "system.slice/a.service/cpu.max", "max 100000\n"},
        {g + "system.slice/cpu.max", "50000 100000\n"}},
       1},
      {"v2 the smallest of several levels", "0::/a/b/c\n",
       {{g + "a/b/c/cpu.max", "800000 100000\n"},
        {g + "a/b/cpu.max", "300000 100000\n"},
        {g + "a/cpu.max", "500000 100000\n"}},
       3},
      {"v2 unlimited", "0::/system.slice/a.service\n",
       {{g + "system.slice/a.service/cpu.max", "max 100000\n"}}, 0},
      {"v2 no files at all", "0::/system.slice/a.service\n", {}, 0},
      {"v2 a container's own root", "0::/\n", {{g + "cpu.max", "400000 100000\n"}}, 4},
      {"v2 a tiny quota is still one CPU", "0::/x\n", {{g + "x/cpu.max", "1000 100000\n"}}, 1},
      {"v2 beside v1 (hybrid)", "1:cpu:/\n0::/u\n", {{g + "unified/u/cpu.max", "200000 100000\n"}},
       2},
      {"v2 text that is not a quota", "0::/x\n", {{g + "x/cpu.max", "abc 100000\n"}}, 0},
      {"v2 a zero period", "0::/x\n", {{g + "x/cpu.max", "100000 0\n"}}, 0},
      {"v1 parent's quota, own unlimited", "4:cpu,cpuacct:/docker/x\n",
       {{g + "cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n"},
        {g + "cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"},
        {g + "cpu,cpuacct/docker/cpu.cfs_quota_us", "300000\n"},
        {g + "cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 mounted as cpu alone, 2.5 CPUs", "2:cpu:/lxc\n",
       {{g + "cpu/lxc/cpu.cfs_quota_us", "250000\n"}, {g + "cpu/lxc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 a controller other than cpu is ignored", "3:cpuacct:/x\n",
       {{g + "cpuacct/x/cpu.cfs_quota_us", "100000\n"},
        {g + "cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 both: the smaller", "2:cpu:/v1\n0::/v2\n",
       {{g + "cpu/v1/cpu.cfs_quota_us", "200000\n"},
        {g + "cpu/v1/cpu.cfs_period_us", "100000\n"},
        {g + "v2/cpu.max", "500000 100000\n"}},
       2},
      {"no /proc/self/cgroup", "", {}, 0},
  };
  for (const auto& c : cases) {
    // A new root for each case, so files of one can't limit the next.
    FakeRoot root;
    if (!c.cgroup.empty()) root.put("proc/self/cgroup", c.cgroup);
    for (const auto& [path, text] : c.files) root.put(path, text);
    EXPECT_EQ(cgroup_cpu_limit(root.dir), c.want) << c.name;
  }
}

// Runs f on a thread whose affinity mask is the first n CPUs of this thread's; false when
// there are fewer than n.
template <typename F>
bool on_cpus(size_t n, F f) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // Pid 0 stands for the calling thread.
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || static_cast<size_t>(CPU_COUNT(&mine)) < n)
    return false;
  bool ok = false;
  // The mask belongs to a thread, so setting it on a new one leaves the test's own mask as it was.
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t taken = 0;
    // The allowed CPUs needn't start at 0: from a mask of {2, 3, 5} with n = 2 this takes 2 and 3.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &set);
        taken++;
      }
    }
    ok = sched_setaffinity(0, sizeof set, &set) == 0;
    if (ok) f();
  });
  // After the join, `ok` and whatever f stored can be read without a lock.
  t.join();
  return ok;
}

TEST(UsableCpus, CountsTheAffinityMaskBoundedByTheQuota) {
  FakeRoot none;  // no cgroup files: the mask alone
  FakeRoot one;
  one.put("proc/self/cgroup", "0::/slice\n");
  one.put("sys/fs/cgroup/slice/cpu.max", "100000 100000\n");
  FakeRoot four;
  four.put("proc/self/cgroup", "0::/slice\n");
  four.put("sys/fs/cgroup/slice/cpu.max", "400000 100000\n");
  size_t in_none = 0, in_one = 0, in_four = 0, real = 0;
  // The values are collected on the pinned thread and compared after it has ended.
  if (!on_cpus(2, [&] {
        in_none = usable_cpus(none.dir);
        in_one = usable_cpus(one.dir);
        in_four = usable_cpus(four.dir);
        real = usable_cpus();
      }))
    GTEST_SKIP() << "fewer than 2 CPUs to pin to";
  EXPECT_EQ(in_none, 2u);
  EXPECT_EQ(in_one, 1u);   // the quota is below the mask
  EXPECT_EQ(in_four, 2u);  // the mask is below the quota
  size_t quota = cgroup_cpu_limit();
  // The machine running the test may have a quota of its own: none gives 2, one CPU gives 1, and
  // eight give 2 because of the mask.
  EXPECT_EQ(real, quota == 0 ? 2u : std::min<size_t>(2, quota));
}

TEST(UsableCpus, IsAtLeastOne) {
  FakeRoot zero;
  zero.put("proc/self/cgroup", "0::/slice\n");
  // A quota of zero must not bring the result down to 0. One pinned CPU makes the expected value
  // exactly 1 on any machine.
  zero.put("sys/fs/cgroup/slice/cpu.max", "0 100000\n");
  size_t got = 0;
  ASSERT_TRUE(on_cpus(1, [&] { got = usable_cpus(zero.dir); }));
  EXPECT_EQ(got, 1u);
}

}  // namespace
}  // namespace harbrix
