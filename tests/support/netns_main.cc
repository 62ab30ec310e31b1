// The main of test programs whose tests all need network namespaces, veth pairs and a TUN
// device (see netns.h). Run as root, the tests run as they are. Run by an ordinary user, the
// program runs itself again, with the same arguments:
//  1. through `unshare --user --map-root-user --net --mount --pid --fork --mount-proc
//     --kill-child`: as root of a user namespace of its own, with network, mount and process
//     namespaces (and /proc) of its own, where it mounts fresh tmpfs on /run (for `ip netns` and wireguard-go's control sockets)
//     and /tmp, and brings loopback up. This needs unprivileged user namespaces and a
//     /dev/net/tun open to all users, as on a standard Debian install. Nothing outside is
//     touched; the namespaces and every process started in them go when the run ends or is
//     interrupted. (The unshare program does the entering: a process under ThreadSanitizer
//     always has a second thread, and a multithreaded process cannot enter a user namespace.)
//  2. otherwise through `sudo -n -E` when sudo lets this user do so without a password.
// When neither works, the tests skip, each saying in one line what was tried and why it failed.
#include <errno.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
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

// Set in the environment of the program run again ("userns" or "sudo"), so that it finishes
// setting up its namespaces and never tries a second time.
constexpr const char* kAgainVar = "HARBRIX_TEST_PRIVILEGED";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string first_line(std::string s) {
  auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

// In the program run again through unshare, as root of its user namespace: a private /run and
// /tmp (process ids start again at 1 in the new process namespace, and the fixtures name their
// files in /tmp by process id) and loopback up. Returns what failed, or empty.
std::string finish_namespaces() {
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return errno_text("a tmpfs on /run");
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

constexpr const char* kUnshare[] = {"unshare", "--user", "--map-root-user", "--net", "--mount", "--propagation",
                                    "private"};
// A process namespace of its own, with its own /proc: without it /proc/<pid> would name the
// outer namespace's processes, and LeakSanitizer, which lists its threads in /proc/<own pid>/task,
// gives up at the exit of every sanitized program started there.
constexpr const char* kUnsharePid[] = {"--pid", "--fork", "--mount-proc"};

// Why the tests cannot run in an unprivileged user namespace here, or empty: a TUN device this
// user may open, and in the namespaces the mounts above and a veth pair.
std::string userns_problem() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno_text("/dev/net/tun is not open to this user");
  close(fd);
  for (const char* t : {"unshare", "ip"})
    if (!have(t)) return std::string(t) + " is not installed";
  std::string cmd;
  for (const char* a : kUnshare) cmd += std::string(a) + " ";
  for (const char* a : kUnsharePid) cmd += std::string(a) + " ";
  cmd +=
      "sh -c 'mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /tmp && ip link set lo up && "
      "ip link add hbxprobe0 type veth peer name hbxprobe1 && echo namespaces-work' 2>&1";
  std::string said = capture(cmd);
  if (said.find("namespaces-work") != std::string::npos) return "";
  said = first_line(said);
  if (said.find("Operation not permitted") != std::string::npos && said.find("unshare failed") != std::string::npos)
    said += ": unprivileged user namespaces are not allowed here (turned off, or this is a chroot)";
  return said.empty() ? "unshare and ip failed in one" : said;
}

std::string sudo_problem() {
  if (!have("sudo")) return "sudo is not installed";
  if (run("sudo -n -E true") != 0) return "sudo -n -E true fails (a password is asked, or sudo is not allowed)";
  return "";
}

std::string self_path() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  return std::string(self, size_t(n));
}

pid_t child_pid = -1;
volatile sig_atomic_t stopped_by = 0;

// An interruption ends the unshare process, and with it (--kill-child) the whole process
// namespace: every process the tests started.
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
  int sig = stopped_by != 0 ? int(stopped_by) : WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  if (stopped_by != 0)
    std::fprintf(stderr, "[namespace] stopped by signal %d; every process in the namespace is gone\n", sig);
  if (sig != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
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
  if (only_lists(argc, argv)) return;
  const char* again = std::getenv(kAgainVar);
  if (again && std::string_view(again) == "userns" && geteuid() == 0) {
    if (std::string why = finish_namespaces(); !why.empty()) privilege_problem() = "in the user namespace: " + why;
    return;
  }
  if (geteuid() == 0) return;
  if (again) {
    privilege_problem() = std::string("not root after running again (") + again + ")";
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::string self = self_path();
  if (self.empty()) {
    privilege_problem() = "needs root; not root, and " + errno_text("/proc/self/exe");
    return;
  }
  std::vector<char*> args;
  auto add_args = [&] {
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
  };

  std::string userns = userns_problem();
  if (userns.empty()) {
    std::fprintf(stderr, "[namespace] not root: running again in an unprivileged user and network namespace\n");
    std::fflush(stderr);
    for (const char* a : kUnshare) args.push_back(const_cast<char*>(a));
    for (const char* a : kUnsharePid) args.push_back(const_cast<char*>(a));
    for (const char* a : {"--kill-child", "--"}) args.push_back(const_cast<char*>(a));
    add_args();
    setenv(kAgainVar, "userns", 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "unshare", nullptr, nullptr, args.data(), environ);
    unsetenv(kAgainVar);
    if (rc == 0) exit_like(pid);
    userns = std::string("unshare: ") + std::strerror(rc);
    args.clear();
  }
  std::string sudo = sudo_problem();
  if (sudo.empty()) {
    std::fprintf(stderr, "[namespace] not root: running again through sudo -n -E\n");
    std::fflush(stderr);
    for (const char* a : {"sudo", "-n", "-E", "--"}) args.push_back(const_cast<char*>(a));
    add_args();
    setenv(kAgainVar, "sudo", 1);
    execvp("sudo", args.data());
    unsetenv(kAgainVar);
    sudo = errno_text("exec sudo");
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
