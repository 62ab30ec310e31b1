#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace harbrix::cli {

namespace {

long read_pid(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

}  // namespace

std::string lock_path_for(const std::string& settings_path) { return settings_path + ".lock"; }

Result<RunLock> RunLock::take(const std::string& settings_path) {
  const std::string path = lock_path_for(settings_path);
  // No O_TRUNC: the PID of a running holder must stay readable until we hold the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Error why = errorf("lock %s: %s", path, std::strerror(errno));
    if (errno == EACCES || errno == EROFS || errno == EPERM) return RunLock(-1, why);
    return fail(why);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    long pid = e == EWOULDBLOCK ? read_pid(fd) : 0;
    ::close(fd);
    if (e != EWOULDBLOCK) return fail(errorf("lock %s: %s", path, std::strerror(e)));
    if (pid > 0)
      return fail(errorf("another harbrix-agent (PID %d) is already running with the settings %s", pid,
                         settings_path));
    return fail(errorf("another harbrix-agent is already running with the settings %s", settings_path));
  }
  std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    int e = errno;
    ::close(fd);
    return fail(errorf("lock %s: %s", path, std::strerror(e)));
  }
  return RunLock(fd);
}

RunLock::~RunLock() {
  if (fd_ < 0) return;
  // The file stays: removing it would let a third run lock a fresh file while a second one
  // still waits on the old one.
  (void)!ftruncate(fd_, 0);
  ::close(fd_);
}

long running_pid(const std::string& settings_path) {
  int fd = ::open(lock_path_for(settings_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  long pid = 0;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) pid = read_pid(fd);
  else
    flock(fd, LOCK_UN);
  ::close(fd);
  return pid;
}

}  // namespace harbrix::cli
