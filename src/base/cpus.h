// How many CPUs this process may keep busy at once, for sizing its pools of threads.
//
// std::thread::hardware_concurrency() counts the machine's online CPUs. A process under
// `taskset`, in a container or under a systemd unit with CPUQuota= gets fewer: its affinity
// mask names the CPUs it may run on, and a CPU quota of its cgroup (or of any parent cgroup)
// caps how much of them it may use per period.
#pragma once

#include <cstddef>
#include <string>

namespace harbrix {

// The CPU quota of the calling process's cgroups as a whole number of CPUs, rounded up
// (a quota of 1.5 CPUs is 2): the smallest of its own cgroup's and each parent's, cgroup v2
// ("cpu.max") and v1 ("cpu.cfs_quota_us" over "cpu.cfs_period_us"). 0 when none is set or
// none can be read. `root` is prepended to /proc/self/cgroup and /sys/fs/cgroup (tests give a
// fake tree); "" reads the real ones.
size_t cgroup_cpu_limit(const std::string& root = "");

// The CPUs in the calling thread's affinity mask, bounded by cgroup_cpu_limit(root); at least 1.
size_t usable_cpus(const std::string& root = "");

}  // namespace harbrix
