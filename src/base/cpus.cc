#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace harbrix {
namespace {

bool read_first_line(const std::string& path, std::string& line) {
  std::ifstream f(path);
  return f && std::getline(f, line);
}

// ceil(quota / period) CPUs, or 0 for no limit (or text that is not a limit).
size_t cpus_of(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<size_t>((quota + period - 1) / period);
}

bool parse_int(std::string_view s, int64_t& v) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return false;
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  v = neg ? -n : n;
  return true;
}

// "max 100000" or "QUOTA PERIOD".
size_t v2_limit(const std::string& dir) {
  std::string line;
  if (!read_first_line(dir + "/cpu.max", line)) return 0;
  std::istringstream in(line);
  std::string q, p;
  int64_t quota, period;
  if (!(in >> q >> p) || !parse_int(q, quota) || !parse_int(p, period)) return 0;
  return cpus_of(quota, period);
}

size_t v1_limit(const std::string& dir) {
  std::string q, p;
  int64_t quota, period;
  if (!read_first_line(dir + "/cpu.cfs_quota_us", q) ||
      !read_first_line(dir + "/cpu.cfs_period_us", p) || !parse_int(q, quota) ||
      !parse_int(p, period))
    return 0;
  return cpus_of(quota, period);
}

// The smallest limit over `path` ("/a/b") and each of its parents up to the mount's top.
template <typename Limit>
size_t walk_up(const std::string& mount, std::string path, Limit limit) {
  if (path.find("/..") != std::string::npos) path = "/";  // outside our cgroup namespace
  size_t best = 0;
  for (int guard = 0; guard < 256; guard++) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t n = limit(mount + (path == "/" ? "" : path));
    if (n != 0 && (best == 0 || n < best)) best = n;
    if (path.empty() || path == "/") break;
    size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

void keep_smaller(size_t& best, size_t n) {
  if (n != 0 && (best == 0 || n < best)) best = n;
}

}  // namespace

size_t cgroup_cpu_limit(const std::string& root) {
  std::ifstream f(root + "/proc/self/cgroup");
  if (!f) return 0;
  const std::string fs = root + "/sys/fs/cgroup";
  size_t best = 0;
  std::string line;
  for (int lines = 0; lines < 64 && std::getline(f, line); lines++) {
    // "ID:CONTROLLERS:PATH"; cgroup v2 is "0::PATH".
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') continue;
    if (controllers.empty()) {
      // The unified hierarchy: at /sys/fs/cgroup, or beside v1 at /sys/fs/cgroup/unified.
      keep_smaller(best, walk_up(fs, path, v2_limit));
      keep_smaller(best, walk_up(fs + "/unified", path, v2_limit));
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      size_t c = rest.find(',');
      if (rest.substr(0, c) == "cpu") cpu = true;
      rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
    }
    if (!cpu) continue;
    // Mounted under its controllers' names ("cpu,cpuacct"), often with a "cpu" link beside it.
    keep_smaller(best, walk_up(fs + "/" + controllers, path, v1_limit));
    if (controllers != "cpu") keep_smaller(best, walk_up(fs + "/cpu", path, v1_limit));
  }
  return best;
}

size_t usable_cpus(const std::string& root) {
  size_t cpus = 0;
  // A mask big enough for the machine: grown while the kernel says it is too small.
  for (size_t n = 1024; n <= (size_t{1} << 20) && cpus == 0; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    if (sched_getaffinity(0, size, set) == 0) {
      cpus = static_cast<size_t>(CPU_COUNT_S(size, set));
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  if (cpus == 0) cpus = 1;
  size_t quota = cgroup_cpu_limit(root);
  if (quota != 0) cpus = std::min(cpus, quota);
  return std::max<size_t>(cpus, 1);
}

}  // namespace harbrix
