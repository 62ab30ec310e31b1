// One `run` per settings file: an exclusive lock on a file in the agent's runtime folder, which
// holds the PID of the agent that has it. The kernel drops the lock when the process ends, so a
// crashed agent leaves nothing that stops the next one.
//
// The runtime folder holds the run lock and the live view's socket, both named after the
// settings path. It depends only on the settings path and the user, never on the environment,
// so that `tunnels` and `doctor` find an agent however it was started (by the service, by hand,
// from cron, with or without $XDG_RUNTIME_DIR):
// - for the system settings file, the service's runtime folder (/run/harbrix-agent);
// - for any other, the user's private folder /tmp/harbrix-agent-<uid>.
// A folder is used only when it is a real folder (no symbolic link) of this user, which no one
// else can open (mode 0700); root also uses the service's folder that belongs to the service's
// user, since only root can have made it.
#pragma once

#include <string>

#include "base/error.h"

namespace harbrix::cli {

// The runtime folder of a settings file (as above); nothing is checked or made.
std::string runtime_dir(const std::string& settings_path);
void set_service_dir_for_tests(std::string dir);  // instead of /run/harbrix-agent

// The run lock and the live view's socket of a settings file, in its runtime folder.
std::string lock_path_for(const std::string& settings_path);
std::string socket_path_for(const std::string& settings_path);

// Whether a runtime folder may be trusted (see above); a folder that does not exist is no
// error. The error says what is wrong and what to do.
Error check_runtime_dir(const std::string& dir);

class RunLock {
 public:
  // Takes the lock without waiting, making the runtime folder when it is missing. Fails at once
  // when another process holds it (naming that process's PID as written in the file), and when
  // the folder or the lock file belongs to someone else or can be opened by others. When there
  // is no place for a lock at all (no right to make the folder, a read-only or full file
  // system), gives a lock that holds nothing, with the reason in unavailable().
  static Result<RunLock> take(const std::string& settings_path);
  const Error& unavailable() const { return unavailable_; }
  RunLock(RunLock&& o) noexcept
      : fd_(o.fd_), dir_fd_(o.dir_fd_), name_(std::move(o.name_)), unavailable_(std::move(o.unavailable_)) {
    o.fd_ = o.dir_fd_ = -1;
  }
  RunLock& operator=(RunLock&&) = delete;
  // Removes the lock file while still holding it, then lets it go.
  ~RunLock();

 private:
  RunLock(int fd, int dir_fd, std::string name, Error why = {})
      : fd_(fd), dir_fd_(dir_fd), name_(std::move(name)), unavailable_(std::move(why)) {}
  int fd_ = -1;
  int dir_fd_ = -1;  // the runtime folder, share-locked so that no clean-up of /tmp empties it
  std::string name_;
  Error unavailable_;
};

// The PID written in the lock file of a settings file while an agent holds it; 0 when no agent
// holds it, or the folder is not to be trusted, or the file cannot be read. Only looks: it never
// takes the lock, so it cannot make a starting agent fail.
long running_pid(const std::string& settings_path);

}  // namespace harbrix::cli
