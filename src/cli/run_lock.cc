#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "cli/settings.h"

namespace harbrix::cli {

namespace {

std::string& service_dir_ref() {
  static std::string dir = "/run/harbrix-agent";
  return dir;
}

// FNV-1a: a short, stable name for a path.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool is_system_file(const std::string& settings_path) { return settings_path == system_dir() + "/agent.json"; }

// The name of the lock and the socket without their endings.
std::string base_name(const std::string& settings_path) {
  if (is_system_file(settings_path)) return "agent";
  char real[PATH_MAX];
  std::string key = realpath(settings_path.c_str(), real) ? std::string(real) : settings_path;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
  return "harbrix-agent-" + std::string(hex, 12);
}

std::string mode_text(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Empty when `st` (the folder `dir`, not followed) may be used by this process.
std::string distrust(const std::string& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  const uid_t me = geteuid();
  if (st.st_uid != me) {
    // Root may use a folder of another user in a place only root can write to: the service's
    // runtime folder, which systemd gives to the service's user.
    struct stat parent;
    std::string up = dir.substr(0, dir.rfind('/'));
    bool root_only_parent = lstat(up.empty() ? "/" : up.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
                            parent.st_uid == 0 && (parent.st_mode & 022) == 0;
    if (me != 0 || !root_only_parent) return format("it belongs to uid %d, not to this user (uid %d)", st.st_uid, me);
  }
  if (st.st_mode & 077) return format("other users can open it (mode %s)", mode_text(st.st_mode));
  return "";
}

Error distrusted(const std::string& dir, const std::string& why) {
  return errorf("%s is not a private folder of this user: %s; remove it, then start again", dir, why);
}

// What is wrong with the lock file `st` at `path` in a folder owned by `owner`; empty when
// nothing is.
std::string bad_lock(const std::string& path, const struct stat& st, uid_t owner, const std::string& settings_path) {
  if (!S_ISREG(st.st_mode)) return format("the run lock %s is not a regular file; remove it", path);
  if (st.st_uid != owner)
    return format("the run lock %s belongs to uid %d, not to uid %d; if no harbrix-agent runs with the settings %s, "
                  "remove it",
                  path, st.st_uid, owner, settings_path);
  return "";
}

long read_pid(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

// An open-file-description lock on the whole file: dropped when the last descriptor of this
// opening closes, and, unlike flock, visible to F_OFD_GETLK without taking it.
struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

std::string runtime_dir(const std::string& settings_path) {
  if (is_system_file(settings_path)) return service_dir_ref();
  return "/tmp/harbrix-agent-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

void set_service_dir_for_tests(std::string dir) { service_dir_ref() = std::move(dir); }

std::string lock_path_for(const std::string& settings_path) {
  return runtime_dir(settings_path) + "/" + base_name(settings_path) + ".lock";
}

std::string socket_path_for(const std::string& settings_path) {
  return runtime_dir(settings_path) + "/" + base_name(settings_path) + ".sock";
}

Error check_runtime_dir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errorf("%s: %s", dir, std::strerror(errno));
  }
  std::string why = distrust(dir, st);
  return why.empty() ? Error{} : distrusted(dir, why);
}

Result<RunLock> RunLock::take(const std::string& settings_path) {
  const std::string dir = runtime_dir(settings_path);
  const std::string name = base_name(settings_path) + ".lock";
  const std::string path = dir + "/" + name;
  if (mkdir(dir.c_str(), 0700) == 0) {
    (void)chmod(dir.c_str(), 0700);  // whatever the umask took away
  } else if (errno != EEXIST) {
    Error why = errorf("run lock: cannot make %s: %s", dir, std::strerror(errno));
    return RunLock(-1, -1, "", why);  // no place for a lock at all; not a sign of another agent
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat dst;
  if (dfd < 0) {
    int e = errno;
    if (lstat(dir.c_str(), &dst) == 0) {
      std::string why = distrust(dir, dst);
      if (!why.empty()) return fail(distrusted(dir, why));
    }
    return fail(errorf("run lock: %s: %s", dir, std::strerror(e)));
  }
  // From here on the folder is the one opened, whatever is renamed in its place.
  auto give_up = [&](Error e) {
    ::close(dfd);
    return fail(std::move(e));
  };
  if (fstat(dfd, &dst) != 0) return give_up(errorf("run lock: %s: %s", dir, std::strerror(errno)));
  if (std::string why = distrust(dir, dst); !why.empty()) return give_up(distrusted(dir, why));
  // systemd-tmpfiles leaves alone a folder that is share-locked.
  (void)flock(dfd, LOCK_SH | LOCK_NB);

  // A holder that ends removes the file while it still holds it; a run that locked the file
  // just then finds another file (or none) under the name and starts over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (std::string bad = bad_lock(path, st, dst.st_uid, settings_path); !bad.empty()) return give_up(Error(bad));
    }
    // No O_TRUNC: the PID of a running holder must stay readable until we hold the lock.
    int fd = openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int e = errno;
      Error why = errorf("run lock %s: %s", path, std::strerror(e));
      if (e != EROFS && e != ENOSPC && e != EDQUOT) return give_up(why);
      ::close(dfd);
      return RunLock(-1, -1, "", why);  // as when the folder cannot be made
    }
    struct stat fst;
    if (fstat(fd, &fst) != 0) {
      int e = errno;
      ::close(fd);
      return give_up(errorf("run lock %s: %s", path, std::strerror(e)));
    }
    // Root making the lock in the service's folder gives it to the folder's owner, so that the
    // service can take it after a run by hand.
    if (fst.st_uid != dst.st_uid && geteuid() == 0 && fst.st_uid == 0 && fst.st_size == 0) {
      if (fchown(fd, dst.st_uid, dst.st_gid) != 0) {
        int e = errno;
        ::close(fd);
        return give_up(errorf("run lock %s: cannot give it to uid %d: %s", path, dst.st_uid, std::strerror(e)));
      }
      fst.st_uid = dst.st_uid;
    }
    if (std::string bad = bad_lock(path, fst, dst.st_uid, settings_path); !bad.empty()) {
      ::close(fd);
      return give_up(Error(bad));
    }
    struct flock l = whole_file(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &l) != 0) {
      int e = errno;
      long pid = (e == EAGAIN || e == EACCES) ? read_pid(fd) : 0;
      ::close(fd);
      if (e != EAGAIN && e != EACCES) return give_up(errorf("run lock %s: %s", path, std::strerror(e)));
      ::close(dfd);
      if (pid > 0)
        return fail(errorf("another harbrix-agent (PID %d) is already running with the settings %s", pid,
                           settings_path));
      return fail(errorf("another harbrix-agent is already running with the settings %s", settings_path));
    }
    struct stat now;
    if (fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != fst.st_ino ||
        now.st_dev != fst.st_dev) {
      ::close(fd);
      continue;
    }
    std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      int e = errno;
      ::close(fd);
      return give_up(errorf("run lock %s: %s", path, std::strerror(e)));
    }
    return RunLock(fd, dfd, name);
  }
  return give_up(errorf("run lock %s: replaced again and again while being taken", path));
}

RunLock::~RunLock() {
  if (fd_ >= 0) {
    // Removed while held: a run that opened it meanwhile sees, once it holds it, that the name
    // is gone, and starts over.
    unlinkat(dir_fd_, name_.c_str(), 0);
    ::close(fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

long running_pid(const std::string& settings_path) {
  const std::string dir = runtime_dir(settings_path);
  struct stat dst;
  if (lstat(dir.c_str(), &dst) != 0 || !distrust(dir, dst).empty()) return 0;
  int fd = ::open(lock_path_for(settings_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  long pid = 0;
  struct stat st;
  struct flock l = whole_file(F_WRLCK);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == dst.st_uid && fcntl(fd, F_OFD_GETLK, &l) == 0 &&
      l.l_type != F_UNLCK)
    pid = read_pid(fd);
  ::close(fd);
  return pid;
}

}  // namespace harbrix::cli
