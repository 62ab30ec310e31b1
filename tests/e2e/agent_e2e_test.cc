// The real harbrix-agent binary end to end: wireguard-go as the edge in a network namespace
// (Debian 12's and Debian 13's in turn), the panel stand-in on loopback, local services on
// loopback, and clients on the kernel's side of the edge (inside the namespace). Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "../support/netns.h"
#include "standin.h"

namespace harbrix {
namespace {

using testsupport::capture;
using testsupport::eventually;
using testsupport::Netns;
using testsupport::WireguardGo;

// A TCP server on 127.0.0.1. Echo mode copies back what it reads as it reads it; answer mode
// reads the request to its end and then answers "answer:" + request.
class LocalTcp {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back into `port`. The accept thread starts last, in the constructor body, when the socket
  // is listening and the members declared after `thread_` already exist.
  explicit LocalTcp(bool echo) : echo_(echo) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is the only way out of this loop; the destructor causes one by shutting
        // the listening socket down.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, the join ends the only thread that adds
  // to `conns_`, and only then is the descriptor closed. That is why `conns_` can be walked here
  // without `mu_`.
  ~LocalTcp() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (auto& t : conns_) t.join();
  }
  int port = 0;

 private:
  void serve(int c) {
    // A peer that goes silent without closing makes read fail after 30 seconds, which bounds how
    // long the destructor waits when it joins this connection's thread.
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[32768];
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      // Zero is the client's end of stream, negative an error or the timeout; each ends the
      // reading. In answer mode the reply still goes out afterwards, so a client that has closed
      // only its sending side can receive it.
      if (n <= 0) break;
      if (echo_) {
        if (write_all(c, buf, size_t(n)) < 0) break;
      } else {
        request.append(buf, size_t(n));
      }
    }
    if (!echo_) {
      std::string answer = "answer:" + request;
      write_all(c, answer.data(), answer.size());
    }
    close(c);
  }
  // A write may take only part of the buffer, so the loop moves on by what was accepted: if 20000
  // of 32768 bytes go out, the next call offers the remaining 12768. Returns -1 as soon as a write
  // makes no progress.
  static int write_all(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(c, p, n);
      if (w <= 0) return -1;
      p += w, n -= size_t(w);
    }
    return 0;
  }
  bool echo_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// A UDP service on 127.0.0.1 that answers "re:" + datagram and notes each sender's port.
class LocalUdp {
 public:
  LocalUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) return;
        // The destructor's wake-up message. A test datagram of exactly "stop" would end the
        // service too, so clients must send something else.
        if (n == 4 && std::string(buf, 4) == "stop") return;
        {
          std::lock_guard lock(mu_);
          senders_.insert(ntohs(from.sin_port));
        }
        std::string reply = "re:" + std::string(buf, size_t(n));
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // Ends the receive loop by sending it a datagram through a throwaway socket, then joins before
  // closing the descriptor the thread was reading.
  ~LocalUdp() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    thread_.join();
    close(fd_);
  }
  // Returns a copy taken under the lock, because the receive thread may still be inserting.
  std::set<int> senders() {
    std::lock_guard lock(mu_);
    return senders_;
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> senders_;
};

// A file that cannot be opened reads as an empty string, so callers can poll a log that does not
// exist yet.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Svc {
  std::string id, protocol;
  int tunnel_port, local_port;
};

class AgentEndToEnd : public ::testing::TestWithParam<testsupport::WireguardGoBuild> {
 protected:
  Netns ns{216, 1};  // the veth pair; the tunnel has 10.215.t.0/24 inside the namespace
  WireguardGo edge{ns, "hbxe" + std::to_string(getpid() % 100000), GetParam().path};
  int t = int(getpid() % 250);
  std::string edge_ip = "10.215." + std::to_string(t) + ".1";
  std::string agent_ip = "10.215." + std::to_string(t) + ".2";
  std::string dir;
  std::string env;
  std::string edge_priv, edge_pub, agent_pub;
  standin::PanelStandin panel;
  const std::string api_key = "hbx-e2e-key-0123456789";
  // Positive only while there is an agent to stop; TearDown and agent_exit rely on this.
  pid_t agent_pid = -1;
  std::string agent_log;
  std::string script = HARBRIX_KERNEL_PEER;
  std::string bin = HARBRIX_AGENT_BIN;

  void SetUp() override {
    if (auto why = testsupport::interop_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/hbx-e2e-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    env = "HARBRIX_AGENT_CONFIG=" + dir + "/settings.json HARBRIX_TEST_POLL_MS=300 ";
    agent_log = dir + "/agent.log";
    ASSERT_TRUE(ns.create());
    edge_priv = trim(capture("wg genkey"));
    edge_pub = trim(capture("echo " + edge_priv + " | wg pubkey"));
    // A WireGuard key is 32 bytes, which base64 turns into 43 characters and one "=". Any other
    // length means the wg commands failed.
    ASSERT_EQ(edge_pub.size(), 44u);
    ASSERT_FALSE(panel.start());
  }

  // Runs after a skipped or failed SetUp as well, hence the checks on `agent_pid` and `dir`.
  void TearDown() override {
    if (agent_pid > 0) testsupport::stop_process(agent_pid);
    panel.stop();
    edge.stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // Sets the configuration the panel hands out. Calling it again while the agent runs is how the
  // test changes services or moves the edge; the agent picks the change up by polling.
  void serve(int edge_port, const std::vector<Svc>& svcs) {
    std::string list;
    for (const auto& s : svcs)
      list += std::string(list.empty() ? "" : ",") + "{\"id\":\"" + s.id + "\",\"protocol\":\"" + s.protocol +
              "\",\"tunnelPort\":" + std::to_string(s.tunnel_port) +
              ",\"localPort\":" + std::to_string(s.local_port) + "}";
    panel.serve_panel(api_key, "{\"agent\":{\"id\":\"a-1\",\"name\":\"e2e\",\"address\":\"" + agent_ip +
                                   "\"},\"edge\":{\"publicKey\":\"" + edge_pub + "\",\"endpoint\":\"" + ns.ns_ip +
                                   ":" + std::to_string(edge_port) + "\",\"address\":\"" + edge_ip +
                                   "\"},\"services\":[" + list + "]}");
  }

  // Needs `agent_pub`, so login and pubkey must have run first. The edge keeps the same private
  // key on each start, so the public key in the panel's configuration stays right across a
  // restart.
  void start_edge(int port) {
    ASSERT_TRUE(edge.start(edge_priv, port, edge_ip + "/24")) << edge.log();
    // The agent starts the handshake (keepalive); the edge needs only its key and address.
    ASSERT_TRUE(edge.set_peer(agent_pub + " allowed-ips " + agent_ip + "/32"));
  }

  void start_agent() {
    // Without this, log_has could match a line from the previous run before the new shell has
    // truncated the file.
    std::filesystem::remove(agent_log);
    // `exec` replaces the shell with the agent, so `agent_pid` is the agent itself and signals and
    // the wait status are its own.
    agent_pid = testsupport::spawn_shell(env + "exec " + bin + " run >" + agent_log + " 2>&1");
    ASSERT_GT(agent_pid, 0);
  }

  bool log_has(const std::string& text, int ms) {
    return eventually([&] { return read_file(agent_log).find(text) != std::string::npos; }, ms);
  }

  // Waits up to `ms` for the agent's exit; its wait status, or -1.
  int agent_exit(int ms) {
    int st = -1;
    bool gone = eventually([&] { return waitpid(agent_pid, &st, WNOHANG) == agent_pid; }, ms);
    if (!gone) return -1;
    // The process has been reaped and its pid may be reused, so TearDown must not signal it.
    agent_pid = -1;
    return st;
  }

  std::string kernel(const std::string& args) {
    // stderr is merged in because the test also matches the client's error text, such as the
    // refused connection.
    return capture("timeout 60 " + ns.in("/usr/bin/python3 " + script + " " + args) + " 2>&1");
  }
  // Retries a kernel-side client (each try bounded) until its output starts with `want`.
  std::string kernel_until(const std::string& args, const std::string& want, int tries = 20) {
    std::string out;
    for (int i = 0; i < tries; ++i) {
      out = kernel(args);
      // rfind with position 0 tests for a prefix only. If no try matches, the last output is
      // returned, so the caller's assertion shows it.
      if (out.rfind(want, 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return out;
  }
};

TEST_P(AgentEndToEnd, ServesFollowsThePanelAndStops) {
  LocalTcp echo(true), answer(false);
  LocalUdp dns;
  const int port1 = 43000 + t, port2 = 44000 + t;
  std::vector<Svc> svcs = {{"echo", "tcp", 8080, echo.port}, {"ask", "tcp", 8081, answer.port},
                           {"dns", "udp", 5353, dns.port}};
  serve(port1, svcs);

  std::string login = capture(env + bin + " login --key " + api_key + " --panel " + panel.url() + " 2>&1");
  agent_pub = trim(capture(env + bin + " pubkey 2>/dev/null"));
  ASSERT_EQ(agent_pub.size(), 44u) << login;
  EXPECT_EQ(read_file(dir + "/settings.json").find(api_key) != std::string::npos, true);
  start_edge(port1);
  start_agent();
  ASSERT_TRUE(log_has("connected as \"e2e\" (" + agent_ip + "), edge " + ns.ns_ip + ":" + std::to_string(port1),
                      10000))
      << read_file(agent_log);

  {
    SCOPED_TRACE("TCP: 1 MiB echoed, and a half-closed request answered");
    EXPECT_EQ(kernel_until("echo-tcp " + agent_ip + " 8080 1048576", "ok"), "ok 1048576\n");
    EXPECT_EQ(kernel("half-close " + agent_ip + " 8081 hello-after-fin"), "answer:hello-after-fin");
  }
  {
    SCOPED_TRACE("UDP: two client ports are two sessions");
    EXPECT_EQ(kernel("udp-ask " + agent_ip + " 5353 one 35001"), "re:one\n");
    EXPECT_EQ(kernel("udp-ask " + agent_ip + " 5353 two 35002"), "re:two\n");
    // The set holds the source ports the service saw. Had both clients shared one local socket, it
    // would hold a single port.
    EXPECT_EQ(dns.senders().size(), 2u);
  }
  {
    SCOPED_TRACE("a service added in the panel is served after the next poll; a removed one is refused");
    svcs.erase(svcs.begin() + 1);  // "ask"
    svcs.push_back({"late", "tcp", 8082, echo.port});
    serve(port1, svcs);
    EXPECT_EQ(kernel_until("echo-tcp " + agent_ip + " 8082 4096", "ok"), "ok 4096\n");
    // Errno 111 is ECONNREFUSED on Linux. A timeout would not match this prefix, so the removed
    // port has to refuse actively.
    std::string refused = kernel_until("half-close " + agent_ip + " 8081 x", "half-close: [Errno 111]");
    EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
  }
  {
    SCOPED_TRACE("the edge restarts on a new port and the panel says so");
    edge.stop();
    // The new edge is up before the panel names its port, so the agent is never sent to a port
    // where nothing listens yet.
    start_edge(port2);
    serve(port2, svcs);
    EXPECT_TRUE(log_has("the connection to the edge changed: reconnected (" + ns.ns_ip + ":" +
                            std::to_string(port2) + ")",
                        10000))
        << read_file(agent_log);
    // Retried because the restarted edge has no session with the agent until a new handshake
    // completes.
    EXPECT_EQ(kernel_until("echo-tcp " + agent_ip + " 8080 65536", "ok"), "ok 65536\n");
    EXPECT_EQ(kernel_until("udp-ask " + agent_ip + " 5353 three", "re:"), "re:three\n");
  }
  {
    SCOPED_TRACE("the panel answers 404: removed");
    standin::Reply gone;
    gone.status = 404;
    gone.body = "{\"error\":{\"code\":\"not_found\"}}";
    panel.push_reply("/api/agent/config", gone);
    int st = agent_exit(10000);
    // On a timeout agent_exit gives -1, whose low seven bits are 127 rather than 0, so WIFEXITED
    // is false and a hung agent fails here.
    ASSERT_TRUE(WIFEXITED(st)) << read_file(agent_log);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(read_file(agent_log).find("this computer was removed in the panel; run login again to connect it back"),
              std::string::npos)
        << read_file(agent_log);
  }
  {
    SCOPED_TRACE("SIGTERM: stopped, exit status 0");
    start_agent();
    ASSERT_TRUE(log_has("connected as", 10000)) << read_file(agent_log);
    EXPECT_EQ(kernel_until("echo-tcp " + agent_ip + " 8080 4096", "ok"), "ok 4096\n");
    kill(agent_pid, SIGTERM);
    int st = agent_exit(10000);
    ASSERT_TRUE(WIFEXITED(st)) << read_file(agent_log);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string log = read_file(agent_log);
    EXPECT_TRUE(trim(log).ends_with("stopped")) << log;
  }
  EXPECT_EQ(read_file(agent_log).find(api_key), std::string::npos) << "the API key was logged";
}

// Runs the whole scenario once for each wireguard-go build, with a new fixture each time; the
// builds' names tell the runs apart.
INSTANTIATE_TEST_SUITE_P(, AgentEndToEnd, ::testing::ValuesIn(testsupport::wireguard_go_builds()),
                         testsupport::WireguardGoName());

}  // namespace
}  // namespace harbrix
