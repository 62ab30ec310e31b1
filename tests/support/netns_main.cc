// The main of test programs whose tests all need network namespaces, veth pairs and a TUN
// device (see netns.h). Run as root, the tests run as they are. Run by an ordinary user, the
// program runs itself again, with the same arguments:
//  1. in a user namespace of its own where it is root, with network, mount and process
//     namespaces of its own (/run and /tmp are fresh tmpfs there; /run for `ip netns` and
//     wireguard-go's control sockets). This needs unprivileged user namespaces and a
//     /dev/net/tun open to all users, as on a standard Debian install. Nothing outside is
//     touched; the namespaces and every process started in them go when the run ends or is
//     interrupted.
//  2. otherwise through `sudo -n -E` when sudo lets this user do so without a password.
// When neither works, the tests skip, each saying in one line what was tried and why it failed.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"

namespace harbrix::testsupport {
namespace {

// Set in the environment of the program run again, so that it never tries a second time.
constexpr const char* kAgainVar = "HARBRIX_TEST_PRIVILEGED";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// Makes this (single-threaded) process root of a new user namespace with its own network and
// mount namespaces, loopback up and a private /run and /tmp; its children go to a new process
// namespace. Returns what failed, or empty.
std::string enter_namespaces() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) {
    std::string why = errno_text("unshare");
    if (errno == EPERM || errno == ENOSPC || errno == EUSERS)
      why += ": unprivileged user namespaces are not allowed here (turned off, or this is a chroot)";
    return why;
  }
  if (!write_file("/proc/self/setgroups", "deny") && errno != ENOENT) return errno_text("/proc/self/setgroups");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return errno_text("/proc/self/uid_map");
  if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return errno_text("/proc/self/gid_map");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making / private");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return errno_text("a tmpfs on /run");
  // Process ids start again at 1 in the new process namespace, and the fixtures name their
  // files in /tmp by process id: each run gets a /tmp of its own.
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return errno_text("a tmpfs on /tmp");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  std::string why = up ? "" : errno_text("bringing lo up");
  close(s);
  return why;
}

// Ends this process the way a child ended (status from waitpid).
[[noreturn]] void exit_as(int st) {
  if (WIFSIGNALED(st)) {
    signal(WTERMSIG(st), SIG_DFL);
    raise(WTERMSIG(st));
    _exit(128 + WTERMSIG(st));
  }
  _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
}

// Runs `argv` inside new namespaces (enter_namespaces) as the first process of a new process
// namespace, so that everything it starts ends with it; its standard output and error go to
// `out_fd` when that is not -1. Returns the pid of the process waiting for it (it exits the way
// the first process does), or -1 with `why` set.
pid_t spawn_in_namespaces(char* const* argv, bool self, int out_fd, std::string& why) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    why = errno_text("pipe");
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    why = errno_text("fork");
    close(err[0]);
    close(err[1]);
    return -1;
  }
  if (pid == 0) {
    close(err[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    std::string w = enter_namespaces();
    pid_t first = -1;
    if (w.empty()) {
      first = fork();
      if (first == 0) {
        // The first process of a process namespace sees no parent (getppid() is 0), so unlike
        // above there is nothing to check; the waiter does nothing else until this one ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (out_fd >= 0) {
          dup2(out_fd, 1);
          dup2(out_fd, 2);
        }
        setenv(kAgainVar, "userns", 1);
        if (self)
          execv("/proc/self/exe", argv);
        else
          execvp(argv[0], argv);
        std::string e = errno_text("exec");
        (void)!write(err[1], e.data(), e.size());
        _exit(127);
      }
      if (first < 0) w = errno_text("fork");
    }
    if (!w.empty()) {
      (void)!write(err[1], w.data(), w.size());
      _exit(127);
    }
    close(err[1]);
    if (out_fd >= 0) close(out_fd);
    int st = 0;
    while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
    }
    exit_as(st);
  }
  close(err[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) why.append(buf, size_t(n));
  close(err[0]);
  if (!why.empty()) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Why the tests cannot run in an unprivileged user namespace here, or empty: a TUN device this
// user may open, and a veth pair made in the namespaces.
std::string userns_problem() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno_text("/dev/net/tun is not open to this user");
  close(fd);
  if (!have("ip")) return "ip (iproute2) is not installed";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return errno_text("pipe");
  const char* probe[] = {"ip", "link", "add", "hbxprobe0", "type", "veth", "peer", "name", "hbxprobe1", nullptr};
  std::string why;
  pid_t pid = spawn_in_namespaces(const_cast<char* const*>(probe), false, out[1], why);
  close(out[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) said.append(buf, size_t(n));
  close(out[0]);
  if (pid < 0) return why;
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (said.empty()) said = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : "killed";
  return "a veth pair cannot be made in one (ip: " + said + ")";
}

std::string sudo_problem() {
  if (!have("sudo")) return "sudo is not installed";
  if (run("sudo -n -E true") != 0) return "sudo -n -E true fails (a password is asked, or sudo is not allowed)";
  return "";
}

pid_t child_pid = -1;
volatile sig_atomic_t stopped_by = 0;

// An interruption ends the child's whole process namespace: every process the tests started.
void stop_child(int sig) {
  stopped_by = sig;
  if (child_pid > 0) kill(child_pid, SIGKILL);
}

// Waits for the child and ends this process the way the child ended, or the way it was
// interrupted itself.
[[noreturn]] void exit_like(pid_t pid) {
  child_pid = pid;
  struct sigaction sa {};
  sa.sa_handler = stop_child;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (stopped_by != 0) {
    std::fprintf(stderr, "[namespace] stopped by signal %d; every process in the namespace is gone\n", int(stopped_by));
    signal(stopped_by, SIG_DFL);
    raise(stopped_by);
  }
  exit_as(st);
}

bool only_lists(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--gtest_list_tests" || a == "--help" || a == "-h" || a == "-?" || a == "/?") return true;
  }
  return false;
}

// Runs the tests with the rights they need (see the top of this file), or records in
// privilege_problem() why it cannot. Returns only when this process is to run the tests.
void gain_privileges(int argc, char** argv) {
  if (geteuid() == 0 || only_lists(argc, argv)) return;
  if (const char* again = std::getenv(kAgainVar)) {
    privilege_problem() = std::string("not root after running again (") + again + ")";
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::string userns = userns_problem();
  if (userns.empty()) {
    std::fprintf(stderr, "[namespace] not root: running again in an unprivileged user and network namespace\n");
    std::string why;
    pid_t pid = spawn_in_namespaces(argv, true, -1, why);
    if (pid > 0) exit_like(pid);
    userns = why;
  }
  std::string sudo = sudo_problem();
  if (sudo.empty()) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      std::fprintf(stderr, "[namespace] not root: running again through sudo -n -E\n");
      std::fflush(stderr);
      std::vector<char*> args = {const_cast<char*>("sudo"), const_cast<char*>("-n"), const_cast<char*>("-E"),
                                 const_cast<char*>("--"), self};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      setenv(kAgainVar, "sudo", 1);
      execvp("sudo", args.data());
      unsetenv(kAgainVar);
      sudo = errno_text("exec sudo");
    } else {
      sudo = errno_text("/proc/self/exe");
    }
  }
  privilege_problem() = "needs root; not root, no user namespace (" + userns + ") and no sudo (" + sudo + ")";
}

}  // namespace
}  // namespace harbrix::testsupport

int main(int argc, char** argv) {
  harbrix::testsupport::gain_privileges(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
