// Load generator and local services for the end-to-end benchmark (bench/e2e/run.sh).
//
//   e2e_load serve BASE                      local services on 127.0.0.1, until SIGINT/SIGTERM:
//                                              BASE    TCP sink: counts what it reads; at end of
//                                                      stream answers the count (8 bytes)
//                                              BASE+1  TCP source: writes until the peer goes
//                                              BASE+2  TCP ping: 100 bytes in, 100 bytes out
//                                              BASE+3  UDP sink: counts datagrams per run and
//                                                      answers a query with the count
//                                              BASE+4  TCP ping that closes first: 100 bytes in,
//                                                      100 bytes out, then closes
//                                              BASE+5, BASE+6  TCP echo on one epoll thread, for
//                                                      any number of idle connections
//   e2e_load bulk up|down HOST PORT CONNS SECS
//                                            "up" sends to a sink, "down" reads a source.
//                                            Prints: bulk DIR CONNS MBIT_PER_S BYTES SECONDS ERRORS
//   e2e_load rate HOST PORT CONC SECS        connect, 100 bytes each way, close; CONC at a time.
//                                            Prints: rate CONC PER_S P50_MS P99_MS COUNT ERRORS SLOW
//                                            (SLOW: exchanges that took over 1 s, a stall)
//   e2e_load udp HOST PORT SIZE SECS [RATE]  sends SIZE-byte datagrams to a UDP sink as fast as
//                                            it can, or RATE per second, then asks how many arrived.
//                                            Prints: udp SIZE SENT_PER_S DELIVERED_PER_S LOSS_PCT MBIT RATE
//   e2e_load hold HOST PORT N SECS [echo]    opens N idle connections, prints "held N" and keeps
//                                            them until SECS pass or SIGTERM arrives; with "echo"
//                                            (at an echo port), first has each send a byte and
//                                            read it back, one after the other, and prints
//                                            "echoed K SECONDS".
//
// Threads, blocking sockets and plain loops: the point is that this side is never the limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "e2e_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "e2e_load: %s is not an IPv4 address\n", host);
    std::exit(2);
  }
  return a;
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected TCP socket, or -1. Connect, reads and writes give up after `ms`.
int dial(const sockaddr_in& a, int ms = 10000) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, ms);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w, n -= size_t(w);
  }
  return true;
}

bool read_full(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(r.rlim_max, 1 << 20));
  setrlimit(RLIMIT_NOFILE, &r);
}

// ---- services ------------------------------------------------------------------------------

constexpr size_t kChunk = 64 * 1024;

void serve_sink(int c) {
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(c, buf.data(), buf.size());
    if (n <= 0) {
      if (n == 0) write_all(c, reinterpret_cast<const char*>(&total), sizeof total);
      break;
    }
    total += uint64_t(n);
  }
}

void serve_source(int c) {
  std::vector<char> buf(kChunk, 'd');
  while (write_all(c, buf.data(), buf.size())) {
  }
}

void serve_ping(int c) {
  char buf[100];
  if (!read_full(c, buf, sizeof buf)) return;
  if (!write_all(c, buf, sizeof buf)) return;
  while (read(c, buf, sizeof buf) > 0) {
  }
}

// The same exchange, but this side closes first (as an HTTP server with "Connection: close"
// does), so the TIME_WAIT is on the service's side of every hop.
void serve_ping_close(int c) {
  char buf[100];
  if (!read_full(c, buf, sizeof buf)) return;
  write_all(c, buf, sizeof buf);
}

struct Job {
  int fd;
  void (*fn)(int);
};

// One detached thread with a small stack per connection, like a forking relay would have one
// process: simple, and enough for thousands of idle connections.
void start_conn_thread(int fd, void (*fn)(int)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* job = new Job{fd, fn};
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->fn(j->fd);
        close(j->fd);
        delete j;
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    close(fd);
    delete job;
  }
}

int tcp_listener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = address("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(fd, 4096) != 0) die("listen");
  return fd;
}

void accept_loop(int lfd, void (*fn)(int)) {
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) usleep(1000);
        continue;
      }
      return;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    start_conn_thread(c, fn);
  }
}

// Echoes on every connection of listeners `a` and `b` from one thread, so that connections in
// the hundred thousands cost this side no thread each.
void echo_loop(int a, int b) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int l : {a, b}) {
    fcntl(l, F_SETFL, fcntl(l, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l;
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  }
  std::vector<epoll_event> evs(256);
  std::vector<char> buf(4096);
  for (;;) {
    int n = epoll_wait(ep, evs.data(), int(evs.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == a || fd == b) {
        for (;;) {
          int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        close(fd);  // leaves the epoll set with it
        continue;
      }
      // An echo this small always fits the socket's buffer.
      if (write(fd, buf.data(), size_t(r)) != r) close(fd);
    }
  }
}

struct UdpQuery {
  char kind;  // 'D' data, 'Q' query
  char pad[7];
  uint64_t run;
};

void udp_sink(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a = address("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind udp");
  uint64_t run = 0, count = 0;
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < ssize_t(sizeof(UdpQuery))) continue;
    UdpQuery q;
    std::memcpy(&q, buf.data(), sizeof q);
    if (q.run != run) run = q.run, count = 0;
    if (q.kind == 'D') {
      ++count;
    } else if (q.kind == 'Q') {
      uint64_t answer[2] = {run, count};
      sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
}

int serve(int base) {
  raise_fd_limit();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sink = tcp_listener(base), source = tcp_listener(base + 1), ping = tcp_listener(base + 2);
  std::thread(accept_loop, sink, serve_sink).detach();
  std::thread(accept_loop, source, serve_source).detach();
  std::thread(accept_loop, ping, serve_ping).detach();
  std::thread(accept_loop, tcp_listener(base + 4), serve_ping_close).detach();
  std::thread(udp_sink, base + 3).detach();
  std::thread(echo_loop, tcp_listener(base + 5), tcp_listener(base + 6)).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);  // detached threads and their sockets go with the process
}

// ---- clients -------------------------------------------------------------------------------

int bulk(bool up, const sockaddr_in& a, int conns, double secs) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = dial(a);
    if (fd < 0) die("connect");
    fds.push_back(fd);
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> errors{0};
  std::vector<double> ends(size_t(conns), 0.0);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      int fd = fds[size_t(i)];
      std::vector<char> buf(kChunk, 'u');
      if (up) {
        while (seconds_since(t0) < secs)
          if (!write_all(fd, buf.data(), buf.size())) break;
        shutdown(fd, SHUT_WR);
        uint64_t got = 0;
        set_timeouts(fd, 30000);
        if (read_full(fd, reinterpret_cast<char*>(&got), sizeof got)) bytes += got;
        else ++errors;
      } else {
        uint64_t got = 0;
        set_timeouts(fd, 200);
        for (;;) {
          double t = seconds_since(t0);
          if (t >= secs) break;
          ssize_t n = read(fd, buf.data(), buf.size());
          if (n > 0) got += uint64_t(n);
          else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ++errors;
            break;
          }
        }
        bytes += got;
      }
      ends[size_t(i)] = seconds_since(t0);
    });
  }
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  double elapsed = *std::max_element(ends.begin(), ends.end());
  std::printf("bulk %s %d %.1f %llu %.3f %d\n", up ? "up" : "down", conns, double(bytes) * 8 / elapsed / 1e6,
              (unsigned long long)bytes.load(), elapsed, errors.load());
  return 0;
}

int rate(const sockaddr_in& a, int conc, double secs) {
  std::mutex mu;
  std::vector<double> all;
  std::atomic<int> errors{0}, slow{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conc; ++i) {
    threads.emplace_back([&] {
      std::vector<double> lat;
      char buf[100];
      std::memset(buf, 'p', sizeof buf);
      while (seconds_since(t0) < secs) {
        auto s = Clock::now();
        int fd = dial(a, 5000);
        bool ok = fd >= 0 && write_all(fd, buf, sizeof buf) && read_full(fd, buf, sizeof buf);
        if (fd >= 0) close(fd);
        if (ok) {
          lat.push_back(seconds_since(s) * 1000);
          if (lat.back() > 1000) ++slow;
        } else {
          ++errors;
          usleep(10000);
        }
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = seconds_since(t0);
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * double(all.size())))]; };
  std::printf("rate %d %.0f %.2f %.2f %zu %d %d\n", conc, double(all.size()) / elapsed, pct(0.50), pct(0.99),
              all.size(), errors.load(), slow.load());
  return 0;
}

int udp(const sockaddr_in& a, int size, double secs, double pace) {
  size = std::max<int>(size, int(sizeof(UdpQuery)));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) die("connect udp");
  std::vector<char> buf(size_t(size), 'x');
  UdpQuery q{};
  q.kind = 'D';
  q.run = std::random_device{}() | (uint64_t(std::random_device{}()) << 32);
  std::memcpy(buf.data(), &q, sizeof q);
  uint64_t sent = 0;
  auto t0 = Clock::now();
  for (;;) {
    if ((sent & 63) == 0) {
      double t = seconds_since(t0);
      if (t >= secs) break;
      if (pace > 0 && double(sent) >= pace * t) {  // ahead of the schedule: wait a little
        usleep(100);
        continue;
      }
    }
    if (send(fd, buf.data(), buf.size(), 0) == ssize_t(buf.size())) ++sent;
    else if (errno != ENOBUFS && errno != EAGAIN && errno != ECONNREFUSED) die("send udp");
  }
  double elapsed = seconds_since(t0);
  usleep(500000);  // what is still on its way
  q.kind = 'Q';
  std::memcpy(buf.data(), &q, sizeof q);
  set_timeouts(fd, 300);
  uint64_t answer[2] = {0, 0};
  bool got = false;
  for (int i = 0; i < 20 && !got; ++i) {
    send(fd, buf.data(), sizeof q, 0);
    while (recv(fd, answer, sizeof answer, 0) == ssize_t(sizeof answer))
      if (answer[0] == q.run) {
        got = true;
        break;
      }
  }
  close(fd);
  if (!got) {
    std::printf("udp %d %.0f 0 100.0 0 %.0f\n", size, double(sent) / elapsed, pace);
    return 1;
  }
  double delivered = double(answer[1]) / elapsed;
  double loss = sent ? 100.0 * (1.0 - double(answer[1]) / double(sent)) : 0;
  std::printf("udp %d %.0f %.0f %.2f %.1f %.0f\n", size, double(sent) / elapsed, delivered, loss,
              delivered * size * 8 / 1e6, pace);
  return 0;
}

int hold(const sockaddr_in& a, int n, double secs, bool echo) {
  raise_fd_limit();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = dial(a);
    if (fd < 0) {
      std::fprintf(stderr, "e2e_load: connection %d: %s\n", i + 1, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  std::printf("held %zu\n", fds.size());
  std::fflush(stdout);
  if (echo) {
    // Every connection answers once, in turn; each wait is bounded by the socket's time-out.
    auto t0 = std::chrono::steady_clock::now();
    size_t echoed = 0;
    for (int fd : fds) {
      char c = 'e', back = 0;
      if (write(fd, &c, 1) == 1 && read(fd, &back, 1) == 1 && back == c) ++echoed;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("echoed %zu %.1f\n", echoed, s);
    std::fflush(stdout);
  }
  // Until SECS pass or SIGTERM/SIGINT; the connections close with the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  timespec ts{time_t(secs), long((secs - double(time_t(secs))) * 1e9)};
  sigtimedwait(&set, nullptr, &ts);
  for (int fd : fds) close(fd);
  std::printf("released\n");
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_load serve BASE | bulk up|down HOST PORT CONNS SECS | rate HOST PORT CONC SECS |\n"
               "       udp HOST PORT SIZE SECS [RATE] | hold HOST PORT N SECS [echo]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(std::atoi(argv[2]));
  if (mode == "bulk" && argc == 7) {
    std::string dir = argv[2];
    if (dir != "up" && dir != "down") return usage();
    return bulk(dir == "up", address(argv[3], std::atoi(argv[4])), std::max(1, std::atoi(argv[5])),
                std::atof(argv[6]));
  }
  if (mode == "udp" && argc == 7)
    return udp(address(argv[2], std::atoi(argv[3])), std::atoi(argv[4]), std::atof(argv[5]), std::atof(argv[6]));
  bool hold_echo = mode == "hold" && argc == 7 && std::string(argv[6]) == "echo";
  if (argc != 6 && !hold_echo) return usage();
  sockaddr_in a = address(argv[2], std::atoi(argv[3]));
  int n = std::max(1, std::atoi(argv[4]));
  double secs = std::atof(argv[5]);
  if (mode == "rate") return rate(a, n, secs);
  if (mode == "udp") return udp(a, n, secs, 0);
  if (mode == "hold") return hold(a, n, secs, hold_echo);
  return usage();
}
