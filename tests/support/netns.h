// Fixtures for tests that need root: a network namespace joined to the host by a veth pair, and
// wireguard-go (an independent WireGuard implementation, run only as a black box) with a TUN
// inside it. Programs using them link harbrix_netns_main (netns_main.cc), which gives an
// ordinary user's run those rights in user and network namespaces of its own, or through sudo. Everything a fixture makes is removed when it is destroyed, also when a test
// fails half-way; every wait is bounded.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace harbrix::testsupport {

// The command's standard output (standard error is left alone).
inline std::string capture(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  pclose(f);
  return s;
}

// The command's exit status; its output is discarded.
inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline bool have(const char* tool) { return run(std::string("command -v ") + tool) == 0; }

// Why this process cannot gain the rights the fixtures need, set by the main of the test
// programs that use them (netns_main.cc); empty when it is root.
inline std::string& privilege_problem() {
  static std::string why;
  return why;
}

// One wireguard-go build the interop tests run against.
struct WireguardGoBuild {
  std::string name;  // the test name's suffix
  std::string path;  // the executable
  std::string from;  // how it gets there, for the line a test skips with
};
inline void PrintTo(const WireguardGoBuild& b, std::ostream* os) { *os << b.name; }

// The two independent peer versions: Debian 12's package, installed system-wide, and Debian
// 13's, which scripts/install-deps unpacks into third_party/wireguard-go-13 (the path comes from
// the build, HARBRIX_WIREGUARD_GO_13).
inline const std::vector<WireguardGoBuild>& wireguard_go_builds() {
  static const std::vector<WireguardGoBuild> builds = {
      {"Debian12", "/usr/bin/wireguard-go", "apt-get install wireguard-go"},
      {"Debian13", HARBRIX_WIREGUARD_GO_13, "scripts/install-deps unpacks it"},
  };
  return builds;
}
// For INSTANTIATE_TEST_SUITE_P over wireguard_go_builds(): the test name's suffix.
struct WireguardGoName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// The first line of `path --version`, empty when it does not run.
inline std::string wireguard_go_version(const std::string& path) {
  std::string v = capture("'" + path + "' --version 2>/dev/null");
  return v.substr(0, v.find('\n'));
}

// Why the interop fixtures cannot run here with `build`, or empty when they can.
inline std::string interop_unavailable(const WireguardGoBuild& build) {
  if (geteuid() != 0) {
    const std::string& why = privilege_problem();
    return why.empty() ? "needs root for a network namespace (link the program with harbrix_netns_main)" : why;
  }
  for (const char* t : {"wg", "ip"})
    if (!have(t)) return std::string(t) + " is not installed";
  if (access(build.path.c_str(), X_OK) != 0)
    return build.name + "'s wireguard-go is not at " + build.path + " (" + build.from + ")";
  return "";
}

// Polls `cond` every 10 ms until it holds or `ms` milliseconds have passed.
inline bool eventually(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts `cmd` through /bin/sh; the caller ends it with stop_process.
inline pid_t spawn_shell(const std::string& cmd) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// Sends `sig`, waits up to `ms` for the exit, then kills. Returns the wait status.
inline int stop_process(pid_t pid, int sig = SIGTERM, int ms = 5000) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  int st = 0;
  bool gone = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  return st;
}

// A namespace with a veth pair: host_if/host_ip on the host, ns_if/ns_ip inside, on a /30 of
// 10.<octet>.0.0/16 chosen from the process id and `slot`, so parallel tests do not collide.
class Netns {
 public:
  Netns(int octet, int slot = 0) {
    int id = int(getpid() % 100000);
    int n = int((getpid() * 4 + slot) % 16384);
    name = "hbx" + std::to_string(id) + "s" + std::to_string(slot);
    host_if = "hbxh" + std::to_string(id) + "s" + std::to_string(slot);
    ns_if = "hbxn" + std::to_string(id) + "s" + std::to_string(slot);
    std::string net = "10." + std::to_string(octet) + "." + std::to_string(n / 64) + ".";
    host_ip = net + std::to_string((n % 64) * 4 + 1);
    ns_ip = net + std::to_string((n % 64) * 4 + 2);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() { remove(); }

  // Makes the namespace and the veth pair with both ends up. False on any failure.
  bool create() {
    remove();
    made_ = true;
    return run("ip netns add " + name) == 0 &&
           run("ip link add " + host_if + " type veth peer name " + ns_if) == 0 &&
           run("ip link set " + ns_if + " netns " + name) == 0 &&
           run("ip addr add " + host_ip + "/30 dev " + host_if + " && ip link set " + host_if + " up") == 0 &&
           run(in("ip addr add " + ns_ip + "/30 dev " + ns_if) + " && " + in("ip link set " + ns_if + " up") +
               " && " + in("ip link set lo up")) == 0;
  }

  void remove() {
    if (!made_) return;
    run("ip netns del " + name);
    run("ip link del " + host_if);  // gone with the namespace already, unless the move failed
    made_ = false;
  }

  // `cmd` run inside the namespace.
  std::string in(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }

  std::string name, host_if, ns_if, host_ip, ns_ip;

 private:
  bool made_ = false;
};

// wireguard-go (the executable `binary`) in the foreground inside a namespace, so its process is
// ours to end. Its private key is written to a file of mode 0600 for `wg set`.
class WireguardGo {
 public:
  WireguardGo(const Netns& ns, std::string ifname, std::string binary)
      : ns_(ns), ifname_(std::move(ifname)), binary_(std::move(binary)) {
    log_path = "/tmp/" + ifname_ + "-" + std::to_string(getpid()) + ".log";
    key_path_ = "/tmp/" + ifname_ + "-" + std::to_string(getpid()) + ".key";
  }
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;
  ~WireguardGo() {
    stop();
    unlink(log_path.c_str());
    unlink(key_path_.c_str());
  }

  // Starts the process and waits (up to 5 s) for its interface; then sets the private key
  // (base64) and listen port, gives the interface `cidr` and brings it up. False also when the
  // process serving the interface is not `binary` (it is the shell's and ip's last exec).
  bool start(const std::string& private_key_b64, int listen_port, const std::string& cidr) {
    stop();
    pid_ = spawn_shell("exec " + ns_.in("env WG_PROCESS_FOREGROUND=1 '" + binary_ + "' -f " + ifname_) + " >" +
                       log_path + " 2>&1");
    if (pid_ <= 0) return false;
    if (!eventually([&] { return run(ns_.in("ip link show " + ifname_)) == 0; }, 5000)) return false;
    if (executable() != canonical(binary_)) return false;
    {
      std::ofstream f(key_path_);
      f << private_key_b64 << "\n";
    }
    chmod(key_path_.c_str(), 0600);
    return wg("set " + ifname_ + " listen-port " + std::to_string(listen_port) + " private-key " + key_path_) &&
           run(ns_.in("ip addr add " + cidr + " dev " + ifname_)) == 0 &&
           run(ns_.in("ip link set " + ifname_ + " up")) == 0;
  }

  void stop() {
    if (pid_ > 0) stop_process(pid_);
    pid_ = -1;
  }

  // `wg ARGS` inside the namespace; true on success.
  bool wg(const std::string& args) const { return run(ns_.in("wg " + args)) == 0; }
  // Sets a peer: "peer KEY allowed-ips ... [endpoint ...]".
  bool set_peer(const std::string& args) const { return wg("set " + ifname_ + " peer " + args); }
  // The seconds since the epoch of the last handshake with the (only) peer; 0 when none.
  long latest_handshake() const {
    std::string s = capture(ns_.in("wg show " + ifname_ + " latest-handshakes"));
    auto tab = s.find('\t');
    return tab == std::string::npos ? 0 : std::atol(s.c_str() + tab + 1);
  }
  std::string log() const {
    std::ifstream f(log_path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  const std::string& ifname() const { return ifname_; }
  // The file the running process executes (its /proc/PID/exe), empty when none runs.
  std::string executable() const {
    if (pid_ <= 0) return "";
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string log_path;

 private:
  static std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
  }

  const Netns& ns_;
  std::string ifname_;
  std::string binary_;
  std::string key_path_;
  pid_t pid_ = -1;
};

}  // namespace harbrix::testsupport
