// The stand-in edge as a user runs it: the harbrix-edge program with a service file, the real
// harbrix-agent logged in to it and running, and local echo services reached through the
// tunnel from the edge's public ports. Then the service file changes and the agent serves the
// new service after its next poll of the panel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "binary.h"
#include "edge.h"
#include "relay/os_net.h"

extern char** environ;

namespace harbrix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output and error are collected as they come.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args_s = args;
    std::vector<char*> argv;
    for (auto& a : args_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      throw std::runtime_error("spawn " + args[0]);
    }
    readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
  }

  ~Child() { stop(SIGKILL, 5s); }

  // Waits until the collected standard output satisfies `pred`, at most `timeout`.
  bool wait_out(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(out_); });
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Sends `sig` and waits for the exit, killing the child after `timeout`. Gives the exit status
  // (128 + signal when killed by one).
  int stop(int sig, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    int st = 0;
    auto end = Clock::now() + timeout;
    pid_t r = 0;
    while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    for (auto& t : readers_) t.join();  // everything it wrote has been read
    readers_.clear();
    return status_;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// Echo services on this computer, as the agent's local services.
class Echo {
 public:
  Echo() {
    tcp_ = osnet::listen_tcp("127.0.0.1", 0).value();
    udp_ = osnet::listen_udp("127.0.0.1", 0).value();
    std::lock_guard lk(mu_);
    threads_.emplace_back([this] {
      while (auto c = tcp_->accept()) {
        std::shared_ptr<StreamConn> conn(std::move(*c));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          char buf[4096];
          while (auto n = conn->read(buf, sizeof buf))
            if (conn->write(buf, *n).err) break;
          (void)conn->close_write();
        });
      }
    });
    threads_.emplace_back([this] {
      char buf[2048];
      while (auto r = udp_->read_from(buf, sizeof buf)) udp_->write_to(buf, r->first, r->second);
    });
  }
  ~Echo() {
    (void)tcp_->close();
    (void)udp_->close();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->close();
    }
    // The accept loop has ended once close() returned; no new threads are added after it.
    for (size_t i = 0;; ++i) {
      std::thread t;
      {
        std::lock_guard lk(mu_);
        if (i >= threads_.size()) break;
        t = std::move(threads_[i]);
      }
      t.join();
    }
  }
  int tcp_port() const { return tcp_->local_addr().port; }
  int udp_port() const { return udp_->local_addr().port; }

 private:
  std::unique_ptr<StreamListener> tcp_;
  std::unique_ptr<PacketConn> udp_;
  std::mutex mu_;
  std::vector<std::shared_ptr<StreamConn>> conns_;
  std::vector<std::thread> threads_;
};

int loopback_socket(int type, int port, std::chrono::seconds timeout) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One TCP exchange through the edge's public port: what came back before the end of stream.
std::string tcp_exchange(int port, const std::string& msg) {
  // The edge waits up to 10 s for a connection through the tunnel before it gives up.
  int fd = loopback_socket(SOCK_STREAM, port, 15s);
  if (fd < 0) return "";
  std::string back;
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) {
    shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) back.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return back;
}

std::string udp_exchange(int port, const std::string& msg) {
  int fd = loopback_socket(SOCK_DGRAM, port, 1s);
  if (fd < 0) return "";
  std::string back;
  if (send(fd, msg.data(), msg.size(), 0) == ssize_t(msg.size())) {
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) back.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return back;
}

// Repeats `exchange` until it echoes `msg` or `within` has passed.
bool echoes(const std::function<std::string(int, const std::string&)>& exchange, int port, const std::string& msg,
            std::chrono::seconds within) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (exchange(port, msg) == msg) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The text after `prefix` up to the end of its line, or empty.
std::string line_after(const std::string& out, const std::string& prefix) {
  size_t at = out.rfind("\n" + prefix, std::string::npos);
  size_t start = at == std::string::npos ? (out.rfind(prefix, 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (start == std::string::npos) return "";
  start += prefix.size();
  return out.substr(start, out.find('\n', start) - start);
}

// The public port of the "forward PROTO 127.0.0.1:PORT -> 10.99.0.2:TUNNEL (service ID, ..."
// line, or 0.
int forwarded_port(const std::string& out, const std::string& proto, const std::string& id) {
  const std::string head = "forward " + proto + " 127.0.0.1:";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    if (at != 0 && out[at - 1] != '\n') continue;
    std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.find(" -> 10.99.0.2:") == std::string::npos || line.find("(service " + id + ",") == std::string::npos)
      continue;
    return std::atoi(line.c_str() + head.size());
  }
  return 0;
}

void write_atomically(const std::string& path, const std::string& text) {
  write_file(path + ".tmp", text);
  std::filesystem::rename(path + ".tmp", path);
}

std::string services_json(const std::vector<std::string>& entries) {
  std::string s = "{\"services\": [";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? ", " : "") + entries[i];
  return s + "]}";
}

TEST(EdgeProgram, AgentServesTcpAndUdpThroughTheTunnelAndFollowsTheServiceFile) {
  TempDir tmp;
  Echo echo;
  const std::string file = tmp.file("services.json");
  const std::string tcp_svc = format(R"({"id": "echo-tcp", "protocol": "tcp", "tunnelPort": 7001, "localPort": %d})",
                                     echo.tcp_port());
  const std::string udp_svc = format(R"({"id": "echo-udp", "protocol": "udp", "tunnelPort": 7002, "localPort": %d})",
                                     echo.udp_port());
  write_atomically(file, services_json({tcp_svc, udp_svc}));

  Child edge({HARBRIX_EDGE_BIN, "--services", file, "--key", "hx-test-key"});
  ASSERT_TRUE(edge.wait_out([](const std::string& o) { return o.find("\nready\n") != std::string::npos; }, 20s))
      << edge.out() << edge.err();
  std::string out = edge.out();
  const std::string panel = line_after(out, "panel: ");
  ASSERT_EQ(panel.rfind("http://127.0.0.1:", 0), 0u) << out;
  const int tcp_port = forwarded_port(out, "tcp", "echo-tcp");
  const int udp_port = forwarded_port(out, "udp", "echo-udp");
  ASSERT_NE(tcp_port, 0) << out;
  ASSERT_NE(udp_port, 0) << out;

  // Log in with a settings file of our own, then run.
  std::map<std::string, std::string> env = {
      {"HOME", tmp.file("home")}, {"PATH", "/usr/bin:/bin"}, {"HARBRIX_AGENT_CONFIG", tmp.file("agent.json")}};
  RunResult login = run_agent({"login", "-panel", panel, "-key", "hx-test-key", "-name", "edge-test"}, env);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  ASSERT_TRUE(edge.wait_out([](const std::string& o) { return o.find("agent registered: \"edge-test\"") != std::string::npos; },
                            5s))
      << edge.out();

  Child agent({HARBRIX_AGENT_BIN, "run"}, env);
  EXPECT_TRUE(echoes(tcp_exchange, tcp_port, "hello over tcp", 40s)) << agent.err() << edge.err();
  EXPECT_TRUE(echoes(udp_exchange, udp_port, "hello over udp", 20s)) << agent.err() << edge.err();
  // A bigger exchange on the same path, to see more than one segment go through.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  EXPECT_TRUE(tcp_exchange(tcp_port, big) == big);

  // The service file changes: the UDP service goes, a new TCP service comes. The edge follows
  // at once; the agent at its next poll of the panel (every 15 s).
  const std::string late_svc = format(R"({"id": "late", "protocol": "tcp", "tunnelPort": 7003, "localPort": %d})",
                                      echo.tcp_port());
  write_atomically(file, services_json({tcp_svc, late_svc}));
  ASSERT_TRUE(edge.wait_out([](const std::string& o) { return forwarded_port(o, "tcp", "late") != 0; }, 10s))
      << edge.out() << edge.err();
  out = edge.out();
  EXPECT_NE(out.find("stop forward udp 127.0.0.1:" + std::to_string(udp_port)), std::string::npos) << out;
  const int late_port = forwarded_port(out, "tcp", "late");
  EXPECT_TRUE(echoes(tcp_exchange, late_port, "served after the poll", 40s)) << agent.err() << edge.err();
  EXPECT_EQ(tcp_exchange(tcp_port, "still here"), "still here");

  EXPECT_EQ(agent.stop(SIGTERM, 20s), 0) << agent.err();
  EXPECT_NE(agent.err().find("stopped"), std::string::npos) << agent.err();
  EXPECT_EQ(edge.stop(SIGTERM, 20s), 0) << edge.err();
  EXPECT_NE(edge.out().find("\nstopped\n"), std::string::npos) << edge.out();
  // The public ports are closed with the edge.
  EXPECT_EQ(loopback_socket(SOCK_STREAM, tcp_port, 1s), -1);
}

// Logging in without a key pairs through the stand-in's panel; a wrong key is refused.
TEST(EdgeProgram, LoginByPairingAndRefusedKey) {
  TempDir tmp;
  Child edge({HARBRIX_EDGE_BIN, "--service", "web:tcp:0:80"});
  ASSERT_TRUE(edge.wait_out([](const std::string& o) { return o.find("\nready\n") != std::string::npos; }, 20s))
      << edge.out() << edge.err();
  std::string out = edge.out();
  const std::string panel = line_after(out, "panel: "), key = line_after(out, "api key: ");
  ASSERT_EQ(panel.rfind("http://127.0.0.1:", 0), 0u) << out;
  ASSERT_FALSE(key.empty()) << out;
  std::map<std::string, std::string> env = {
      {"HOME", tmp.file("home")}, {"PATH", "/usr/bin:/bin"}, {"HARBRIX_AGENT_CONFIG", tmp.file("agent.json")}};

  RunResult refused = run_agent({"login", "-panel", panel, "-key", "not-" + key}, env);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_FALSE(std::filesystem::exists(tmp.file("agent.json")));

  RunResult paired = run_agent({"login", "-panel", panel, "-no-browser", "-name", "paired"}, env);
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
  EXPECT_NE(read_file(tmp.file("agent.json")).find(key), std::string::npos);
  EXPECT_TRUE(edge.wait_out([](const std::string& o) { return o.find("agent registered: \"paired\"") != std::string::npos; },
                            5s))
      << edge.out();
  EXPECT_EQ(edge.stop(SIGINT, 20s), 0) << edge.err();
}

TEST(EdgeProgram, RefusesBadServicesWithAClearMessage) {
  TempDir tmp;
  const std::string file = tmp.file("services.json");
  struct Case {
    std::vector<std::string> args;
    std::string file_text;
    std::string message;
  } cases[] = {
      {{"--service", "web:tcp:8080"}, "", "expected ID:PROTO:PUBLIC:LOCAL"},
      {{"--service", "web:sctp:0:80"}, "", "service \"web\""},
      {{"--service", "web:tcp:0:99999"}, "", "local port \"99999\" is not a port number"},
      {{"--services", file}, "not json", "is not JSON"},
      {{"--services", file}, R"({"services": [{"id": "a", "protocol": "tcp", "localPort": 80},
                                              {"id": "a", "protocol": "udp", "localPort": 81}]})",
       "service \"a\" is given twice"},
      {{"--services", file}, R"({"services": [{"id": "a", "protocol": "tcp", "publicPort": 9000, "localPort": 80},
                                              {"id": "b", "protocol": "both", "publicPort": 9000, "localPort": 81}]})",
       "public port 9000 is used twice"},
      {{"--services", tmp.file("missing.json")}, "", "cannot read"},
  };
  for (const auto& c : cases) {
    if (!c.file_text.empty()) write_file(file, c.file_text);
    std::vector<std::string> args = {HARBRIX_EDGE_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child edge(args);
    int status = edge.stop(0, 10s);  // signal 0: only waits
    EXPECT_NE(status, 0) << c.args.back();
    EXPECT_NE(edge.err().find(c.message), std::string::npos) << c.args.back() << ": " << edge.err();
    EXPECT_EQ(edge.out().find("ready"), std::string::npos);
  }
}

// The command line's forms (-x and --x, a value after "=" or as the next argument) and its
// refusals: 2 for a command line it cannot read, 1 for a value it cannot use.
TEST(EdgeProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  } cases[] = {
      {{"-h"}, 0, "usage: harbrix-edge ", ""},
      {{"--help", "--bogus"}, 0, "usage: harbrix-edge ", ""},
      {{"--wg-port", "70000"}, 2, "", "harbrix-edge: --wg-port: WireGuard port \"70000\" is not a port number\n"},
      {{"-wg-port=12x"}, 2, "", "harbrix-edge: --wg-port: WireGuard port \"12x\" is not a port number\n"},
      {{"--service=web:tcp:0:80", "-service", "web:udp"}, 2, "", "harbrix-edge: service \"web:udp\": expected ID:PROTO:"},
      {{"--bogus", "x"}, 2, "", "harbrix-edge: flag provided but not defined: -bogus\nusage: harbrix-edge "},
      {{"--key"}, 2, "", "harbrix-edge: flag needs an argument: -key\nusage: harbrix-edge "},
      {{"--key", "k", "stray"}, 2, "", "harbrix-edge: unexpected argument \"stray\"\nusage: harbrix-edge "},
      {{"--panel", "127.0.0.1:http"}, 1, "", "harbrix-edge: --panel: panel port \"http\" is not a port number\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {HARBRIX_EDGE_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child edge(args);
    EXPECT_EQ(edge.stop(0, 10s), c.status) << c.args[0];  // signal 0: only waits
    EXPECT_TRUE(edge.out().starts_with(c.out)) << c.args[0] << ": " << edge.out();
    EXPECT_TRUE(edge.err().starts_with(c.err)) << c.args[0] << ": " << edge.err();
    EXPECT_EQ(edge.out().empty(), c.out.empty()) << c.args[0];
    EXPECT_EQ(edge.err().empty(), c.err.empty()) << c.args[0];
  }
}

TEST(EdgeServices, SpecsAndFilesParse) {
  auto s = edge::parse_service_spec("web:both:8080:80:8000").value();
  EXPECT_EQ(s, (edge::Service{"web", "both", 8080, 80, 8000}));
  s = edge::parse_service_spec("dns:udp:0:53").value();
  EXPECT_EQ(s, (edge::Service{"dns", "udp", 0, 53, 53}));
  auto list = edge::parse_services_json(
                  R"({"services": [{"id": "web", "protocol": "tcp", "publicPort": 8080, "tunnelPort": 80, "localPort": 8000},
                                   {"id": "dns", "protocol": "udp", "localPort": 53}]})")
                  .value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (edge::Service{"web", "tcp", 8080, 80, 8000}));
  EXPECT_EQ(list[1], (edge::Service{"dns", "udp", 0, 53, 53}));
  EXPECT_TRUE(edge::parse_services_json(R"({"services": []})").value().empty());
  for (const char* bad : {"[]", R"({"services": [1]})", R"({"services": [{"id": "x", "protocol": "tcp", "localPort": 1.5}]})",
                          R"({"services": [{"id": "x", "protocol": "tcp", "localPort": 70000}]})",
                          R"({"services": [{"protocol": "tcp", "localPort": 80}]})"})
    EXPECT_FALSE(edge::parse_services_json(bad)) << bad;
}

}  // namespace
}  // namespace harbrix::testing
