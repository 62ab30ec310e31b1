// For tests of the agent's listeners when the process has no descriptor left: the CPU time of
// a thread, and a descriptor limit lowered to what is open now.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace harbrix::testing {

// The ids of this process's threads now.
inline std::set<int> thread_ids() {
  std::set<int> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
  closedir(d);
  return out;
}

// The CPU time (user + system, in clock ticks) one thread of this process has used, read
// through a descriptor opened beforehand, so that it can be read when no new one can be.
class ThreadTicks {
 public:
  explicit ThreadTicks(int tid)
      : fd_(open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ThreadTicks() {
    if (fd_ >= 0) close(fd_);
  }
  ThreadTicks(const ThreadTicks&) = delete;
  ThreadTicks& operator=(const ThreadTicks&) = delete;

  // -1 when it cannot be read.
  long now() const {
    char buf[1024];
    ssize_t n = pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = 0;
    // After "pid (comm) " come the state (field 3), ..., utime (14) and stime (15).
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    std::istringstream in(p + 2);
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    if (utime < 0 || stime < 0) return -1;
    return utime + stime;
  }

 private:
  int fd_;
};

// Lowers the soft descriptor limit so that no new descriptor can be opened, while it lives.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    // The lowest free descriptor: a limit at it leaves every lower one taken.
    int lowest = dup(0);
    if (lowest < 0) return;
    close(lowest);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0 && dup(0) < 0;
  }
  ~NoNewDescriptors() { restore(); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

  bool ok() const { return ok_; }
  void restore() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
  bool ok_ = false;
};

}  // namespace harbrix::testing
