// Many idle connections held by one stack and relay, as the agent holds them, with no
// descriptor per connection: the connections come from client stacks in child processes (each
// its own lwIP, so each its own 32,768 local ports), their packets reach this process over
// loopback UDP, and the relay joins each to a local echo service in memory. Prints what the
// holding process spends per connection (its stack, the relay's pairs and the in-memory
// services), its threads, and the time for every connection to answer one echo.
//
//   hold_bench [connections, default 100000] [client processes, default 4]
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "echo_conn.h"
#include "process_usage.h"
#include "netstack/stack.h"
#include "relay/limits.h"
#include "relay/relay.h"

using namespace harbrix;
using namespace harbrix::netstack;
using namespace std::chrono;

namespace {

constexpr const char* kHolder = "10.64.0.2";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// A UDP socket on 127.0.0.1 with room for bursts (a full one drops, as a link would).
int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int size = 8 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

void join(int a, int b) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  if (connect(a, reinterpret_cast<sockaddr*>(&addr), len) != 0) die("connect");
}

// Feeds what arrives on fd into the stack until the socket is shut down.
std::thread feed(Stack& stack, int fd) {
  return std::thread([&stack, fd] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      stack.inject(buf.data(), static_cast<size_t>(n));
    }
  });
}

std::string line_from(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

void say(int fd, const std::string& s) {
  std::string l = s + "\n";
  if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write");
}

// One client process: opens n connections to the holder, reports, echoes on each when told,
// reports, closes them when told.
int client(int k, int n, int sock, int ctl_in, int ctl_out) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "10.64.1.%d", k + 1);
  auto stack = Stack::create(addr).value();
  stack->set_output([sock](const uint8_t* p, size_t len) { (void)send(sock, p, len, MSG_DONTWAIT); });
  std::thread feeder = feed(*stack, sock);
  std::vector<std::unique_ptr<TcpConn>> conns;
  conns.reserve(n);
  (void)line_from(ctl_in);  // start: the holder listens
  auto t0 = steady_clock::now();
  int failed = 0;
  for (int i = 0; i < n; i++) {
    auto [ctx, cancel] = with_timeout(Context::background(), 30s);
    auto c = stack->dial_tcp(ctx, Addr{kHolder, 80});
    if (!c) {
      if (failed++ < 3) std::fprintf(stderr, "client %d: %s\n", k, c.error().message().c_str());
      continue;
    }
    conns.push_back(std::move(*c));
  }
  char report[96];
  std::snprintf(report, sizeof report, "open %zu %d %.3f", conns.size(), failed,
                duration<double>(steady_clock::now() - t0).count());
  say(ctl_out, report);
  (void)line_from(ctl_in);  // go
  int answered = 0;
  for (size_t i = 0; i < conns.size(); i++) {
    char msg_text[48];
    std::string msg(msg_text, std::snprintf(msg_text, sizeof msg_text, "ping %d.%zu", k, i));
    if (conns[i]->write(msg.data(), msg.size()).err) continue;
    std::string got;
    char buf[64];
    while (got.size() < msg.size()) {
      auto r = conns[i]->read(buf, sizeof buf);
      if (!r) break;
      got.append(buf, *r);
    }
    if (got == msg) answered++;
  }
  std::snprintf(report, sizeof report, "echo %d", answered);
  say(ctl_out, report);
  (void)line_from(ctl_in);  // close
  for (auto& c : conns) (void)c->close();
  say(ctl_out, "closed");
  (void)line_from(ctl_in);  // exit
  (void)stack->close();
  shutdown(sock, SHUT_RDWR);
  feeder.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int kids = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 200) : 4;
  std::printf("hold bench: %d connections from %d client processes, %zu CPUs\n", total, kids,
              usable_cpus());
  std::fflush(stdout);

  // Every socket and child before any thread.
  struct Child {
    pid_t pid = -1;
    int sock = -1;      // ours, joined to the child's
    int to = -1, from = -1;  // control lines
    int n = 0;
  };
  std::vector<Child> children(kids);
  for (int k = 0; k < kids; k++) {
    Child& c = children[k];
    c.n = total / kids + (k < total % kids ? 1 : 0);
    int theirs = udp_socket();
    c.sock = udp_socket();
    join(c.sock, theirs);
    join(theirs, c.sock);
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) die("pipe");
    c.pid = fork();
    if (c.pid < 0) die("fork");
    if (c.pid == 0) {
      close(down[1]);
      close(up[0]);
      std::_Exit(client(k, c.n, theirs, down[0], up[1]));
    }
    close(theirs);
    close(down[0]);
    close(up[1]);
    c.to = down[1];
    c.from = up[0];
  }

  auto holder = Stack::create(kHolder).value();
  holder->set_output([&children](const uint8_t* p, size_t len) {
    if (len < 20 || (p[0] >> 4) != 4) return;
    int k = p[19] - 1;  // the client's address, 10.64.1.(k + 1)
    if (k < 0 || k >= static_cast<int>(children.size())) return;
    (void)send(children[k].sock, p, len, MSG_DONTWAIT);
  });
  std::vector<std::thread> feeders;
  for (auto& c : children) feeders.push_back(feed(*holder, c.sock));
  auto listener = holder->listen_tcp(80).value();
  // The service is in memory: its connections hold no descriptor, so the process's bound is
  // the long-term one whatever the descriptor limit.
  relay::set_limits({relay::kMaxRelayed, relay::kMaxRelayed});
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_tcp(*listener, echo_opener(), counters, {});
  });
  const long rss0 = rss_kib();
  const int threads0 = threads_now();

  auto t0 = steady_clock::now();
  for (auto& c : children) say(c.to, "start");
  int opened = 0, failed = 0;
  double slowest = 0;
  for (auto& c : children) {
    std::string l = line_from(c.from);
    int o = 0, f = 0;
    double s = 0;
    if (std::sscanf(l.c_str(), "open %d %d %lf", &o, &f, &s) != 3) {
      std::fprintf(stderr, "a client stopped: \"%s\"\n", l.c_str());
      return 2;
    }
    opened += o;
    failed += f;
    slowest = std::max(slowest, s);
  }
  const double open_s = duration<double>(steady_clock::now() - t0).count();
  const long rss1 = rss_kib();
  const int threads1 = threads_now();
  std::printf("held: %d connections open (%d failed) in %.1f s (the slowest client %.1f s); "
              "relay active %lld, refused at the process's limit %lld\n",
              opened, failed, open_s, slowest, static_cast<long long>(counters.active.load()),
              static_cast<long long>(relay::usage().tcp_refused));
  std::printf("held: %.2f KiB resident per connection in the holding process (stack, relay "
              "pairs, in-memory services; %ld MB in all), threads %d -> %d\n",
              double(rss1 - rss0) / std::max(1, opened), rss1 / 1024, threads0, threads1);
  std::fflush(stdout);

  t0 = steady_clock::now();
  for (auto& c : children) say(c.to, "go");
  int answered = 0;
  for (auto& c : children) {
    int a = 0;
    std::string l = line_from(c.from);
    if (std::sscanf(l.c_str(), "echo %d", &a) == 1) answered += a;
  }
  std::printf("held: %d of %d answered one echo in %.1f s; threads %d\n", answered, opened,
              duration<double>(steady_clock::now() - t0).count(), threads_now());
  std::fflush(stdout);

  t0 = steady_clock::now();
  for (auto& c : children) say(c.to, "close");
  for (auto& c : children) (void)line_from(c.from);
  for (int i = 0; i < 600 && counters.active.load() > 0; i++) std::this_thread::sleep_for(100ms);
  std::printf("held: all closed by the clients, the relay let go of them in %.1f s (active %lld)\n",
              duration<double>(steady_clock::now() - t0).count(),
              static_cast<long long>(counters.active.load()));

  for (auto& c : children) say(c.to, "exit");
  for (auto& c : children) waitpid(c.pid, nullptr, 0);
  (void)listener->close();
  relay_thread.join();
  (void)holder->close();
  for (auto& c : children) shutdown(c.sock, SHUT_RDWR);
  for (auto& t : feeders) t.join();
  return answered == opened && failed == 0 ? 0 : 1;
}
