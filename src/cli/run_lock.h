// One `run` per settings file: an exclusive lock on a file beside the settings file, which
// holds the PID of the agent that has it. The kernel drops the lock when the process ends, so
// a crashed agent leaves nothing to clean up.
#pragma once

#include <string>

#include "base/error.h"

namespace harbrix::cli {

// The lock file of a settings file: its path with ".lock" added.
std::string lock_path_for(const std::string& settings_path);

class RunLock {
 public:
  // Takes the lock without waiting. Fails at once when another process holds it, naming that
  // process's PID as written in the file. When the lock file cannot be made at all (a
  // read-only directory), gives a lock that holds nothing, with the reason in unavailable().
  static Result<RunLock> take(const std::string& settings_path);
  const Error& unavailable() const { return unavailable_; }
  RunLock(RunLock&& o) noexcept : fd_(o.fd_), unavailable_(std::move(o.unavailable_)) { o.fd_ = -1; }
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd, Error why = {}) : fd_(fd), unavailable_(std::move(why)) {}
  int fd_ = -1;
  Error unavailable_;
};

// The PID written in the lock file of a settings file while an agent holds it; 0 when no
// agent holds it (or the file cannot be read).
long running_pid(const std::string& settings_path);

}  // namespace harbrix::cli
