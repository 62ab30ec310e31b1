// Loopback benchmark of the relays against the direct path and socat, in one run:
//   (a) bulk TCP throughput, 1 and 8 connections: direct, through the relay, through socat;
//   (b) short connections per second (connect, 100 bytes each way, close): relay and socat;
//   (c) UDP datagrams per second through the relay (64 and 1200 bytes), and direct;
//   (d) resident memory of the relay process per idle relayed TCP connection (1,000 held);
//   (e) the same per idle UDP session (1,000 clients, each answered once).
// The relay runs in a child process of its own (this program with --serve), like socat, so
// each measures only its own work.
// Usage: relay_bench [--scale F] [--only abcde]  (F scales sizes and times; --only picks parts)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/context.h"
#include "relay/os_net.h"
#include "relay/relay.h"
#include "relay/task_set.h"

using namespace harbrix;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

double g_scale = 1.0;
std::string g_only = "abcde";  // which parts to run
bool part(char p) { return g_only.find(p) != std::string::npos; }

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// ---- the relay child ------------------------------------------------------------------------

// Relays 127.0.0.1:<tcp> and :<udp> (ports printed on stdout) to the target ports until stdin
// ends.
int serve_main(uint16_t tcp_target, uint16_t udp_target) {
  auto ln = osnet::listen_tcp("127.0.0.1", 0);
  auto pc = osnet::listen_udp("127.0.0.1", 0);
  if (!ln || !pc) return 1;
  relay::Counters tc, uc;
  std::thread t([&] {
    relay::serve_tcp(
        **ln,
        [tcp_target](const Addr&) { return osnet::open_tcp("127.0.0.1", tcp_target); },
        tc, process_logger());
  });
  std::thread u([&] {
    relay::serve_udp(
        **pc, [udp_target](const Addr&) { return osnet::dial_udp("127.0.0.1", udp_target); }, uc,
        {}, process_logger());
  });
  std::printf("ports %d %d\n", (*ln)->local_addr().port, (*pc)->local_addr().port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)(*ln)->close();
  (void)(*pc)->close();
  t.join();
  u.join();
  std::fprintf(stderr, "relay child: tcp total %lld active %lld; udp total %lld active %lld\n",
               (long long)tc.total.load(), (long long)tc.active.load(), (long long)uc.total.load(),
               (long long)uc.active.load());
  return tc.active.load() == 0 && uc.active.load() == 0 ? 0 : 3;
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  uint16_t tcp_port = 0, udp_port = 0;

  static Child spawn_relay(uint16_t tcp_target, uint16_t udp_target) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string a = std::to_string(tcp_target), b = std::to_string(udp_target);
      execl("/proc/self/exe", "relay_bench", "--serve", a.c_str(), b.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.to_child = in[1];
    char buf[64] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t r = ::read(out[0], buf + got, 1);
      if (r <= 0 || buf[got] == '\n') break;
      got++;
    }
    close(out[0]);
    int tp = 0, up = 0;
    if (std::sscanf(buf, "ports %d %d", &tp, &up) != 2) {
      std::fprintf(stderr, "relay child did not start\n");
      std::exit(1);
    }
    c.tcp_port = tp;
    c.udp_port = up;
    return c;
  }

  static Child spawn_socat(uint16_t listen_port, uint16_t target) {
    Child c;
    c.tcp_port = listen_port;
    c.pid = fork();
    if (c.pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 2);
      std::string l =
          "TCP-LISTEN:" + std::to_string(listen_port) + ",fork,reuseaddr,bind=127.0.0.1";
      std::string t = "TCP:127.0.0.1:" + std::to_string(target);
      execlp("socat", "socat", l.c_str(), t.c_str(), (char*)nullptr);
      _exit(127);
    }
    return c;
  }

  void stop(bool kill_it) {
    if (pid <= 0) return;
    if (to_child >= 0) close(to_child);
    if (kill_it) ::kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
  }

  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }
  // CPU seconds used by the process and its reaped children (socat's per-connection forks).
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. after the name; utime, stime, cutime, cstime are fields 14 to 17.
    for (int i = 3; i <= 17 && rest >> field; i++)
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / sysconf(_SC_CLK_TCK);
  }
  long threads() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
  }
};

// ---- the target service ---------------------------------------------------------------------

// Each connection's first byte picks what the service does with it:
//   'B' bulk: read to the end, answer with the 8-byte count, close;
//   'E' echo: read 100 bytes (the first included), send them back, read to the end, close;
//   'H' hold: answer one byte and keep the connection open until the end of the run.
class Target {
 public:
  Target() {
    ln_ = std::move(*osnet::listen_tcp("127.0.0.1", 0));
    udp_ = std::move(*osnet::listen_udp("127.0.0.1", 0));
    accept_ = std::thread([this] { accept_loop(); });
    echo_ = std::thread([this] { udp_echo(); });
  }
  ~Target() {
    (void)ln_->close();
    (void)udp_->close();
    accept_.join();
    echo_.join();
    release_held();
    tasks_.join_all();
  }
  uint16_t tcp_port() const { return ln_->local_addr().port; }
  uint16_t udp_port() const { return udp_->local_addr().port; }
  size_t held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  void release_held() {
    std::vector<std::unique_ptr<StreamConn>> h;
    {
      std::lock_guard lk(mu_);
      h.swap(held_);
    }
    for (auto& c : h) (void)c->close();
  }

 private:
  void accept_loop() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      std::shared_ptr<StreamConn> conn = std::move(*c);
      tasks_.reap();
      if (tasks_.start([this, conn] { serve(conn); })) (void)conn->close();
    }
  }
  void serve(const std::shared_ptr<StreamConn>& c) {
    std::vector<char> buf(128 * 1024);
    auto first = c->read(buf.data(), buf.size());
    if (!first) return;
    char mode = buf[0];
    if (mode == 'B') {
      uint64_t total = *first;
      for (;;) {
        auto n = c->read(buf.data(), buf.size());
        if (!n) break;
        total += *n;
      }
      (void)c->write(&total, sizeof total);  // a failed answer shows as a short one at the client
      (void)c->close();
    } else if (mode == 'E') {
      size_t got = *first;
      while (got < 100) {
        auto n = c->read(buf.data() + got, 100 - got);
        if (!n) return;
        got += *n;
      }
      if (c->write(buf.data(), 100).err) {
        (void)c->close();
        return;
      }
      while (c->read(buf.data(), buf.size())) {
      }
      (void)c->close();
    } else if (mode == 'H') {
      if (c->write("h", 1).err) {
        (void)c->close();
        return;
      }
      // Kept open without a thread: the holder list owns it now.
      auto owned = std::make_unique<ProxyConn>(c);
      std::lock_guard lk(mu_);
      held_.push_back(std::move(owned));
    } else {
      (void)c->close();
    }
  }
  void udp_echo() {
    char buf[2048];
    for (;;) {
      auto got = udp_->read_from(buf, sizeof buf);
      if (!got) return;
      udp_->write_to(buf, got->first, got->second);
    }
  }
  // Shares a connection between its serving task and the holder list.
  struct ProxyConn : StreamConn {
    std::shared_ptr<StreamConn> c;
    explicit ProxyConn(std::shared_ptr<StreamConn> p) : c(std::move(p)) {}
    Result<size_t> read(void* b, size_t n) override { return c->read(b, n); }
    WriteResult write(const void* b, size_t n) override { return c->write(b, n); }
    Error close_write() override { return c->close_write(); }
    Error close() override { return c->close(); }
    Addr remote_addr() const override { return c->remote_addr(); }
    Addr local_addr() const override { return c->local_addr(); }
  };

  std::unique_ptr<StreamListener> ln_;
  std::unique_ptr<PacketConn> udp_;
  std::thread accept_, echo_;
  relay::TaskSet tasks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<StreamConn>> held_;
};

// ---- measurements ---------------------------------------------------------------------------

std::unique_ptr<StreamConn> connect_to(uint16_t port) {
  auto ctx = with_timeout(Context::background(), 10s).first;
  auto c = osnet::dial_tcp(ctx, "127.0.0.1", port);
  if (!c) return nullptr;
  return std::move(*c);
}

// Sends `bytes` on each of `conns` connections at once; MB/s (10^6 bytes) delivered to the sink.
double bulk(uint16_t port, int conns, uint64_t bytes) {
  std::atomic<uint64_t> delivered{0};
  std::atomic<int> failures{0};
  auto start = SteadyClock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; i++) {
    ts.emplace_back([&] {
      auto c = connect_to(port);
      if (!c) {
        failures++;
        return;
      }
      std::vector<char> buf(128 * 1024, 'x');
      buf[0] = 'B';
      uint64_t sent = 0;
      while (sent < bytes) {
        size_t n = std::min<uint64_t>(buf.size(), bytes - sent);
        if (c->write(buf.data(), n).err) {
          failures++;
          return;
        }
        sent += n;
        buf[0] = 'x';
      }
      if (c->close_write()) {
        failures++;
        return;
      }
      uint64_t count = 0;
      size_t got = 0;
      while (got < sizeof count) {
        auto n = c->read(reinterpret_cast<char*>(&count) + got, sizeof count - got);
        if (!n) break;
        got += *n;
      }
      delivered += count;
      (void)c->close();
    });
  }
  for (auto& t : ts) t.join();
  double s = seconds_since(start);
  if (failures) std::fprintf(stderr, "  (bulk: %d connections failed)\n", failures.load());
  return delivered.load() / s / 1e6;
}

// Connections per second over `secs` with `workers` clients, each connection carrying 100 bytes
// each way.
double short_conns(uint16_t port, int workers, double secs) {
  std::atomic<long> done{0}, failed{0};
  auto end = SteadyClock::now() + std::chrono::duration<double>(secs);
  auto start = SteadyClock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < workers; i++) {
    ts.emplace_back([&] {
      char msg[100];
      std::memset(msg, 'y', sizeof msg);
      msg[0] = 'E';
      char back[100];
      while (SteadyClock::now() < end) {
        auto c = connect_to(port);
        if (!c) {
          failed++;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        bool ok = !c->write(msg, sizeof msg).err;
        size_t got = 0;
        while (ok && got < sizeof back) {
          auto n = c->read(back + got, sizeof back - got);
          if (!n)
            ok = false;
          else
            got += *n;
        }
        (void)c->close();
        (ok ? done : failed)++;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) std::fprintf(stderr, "  (short connections: %ld failed)\n", failed.load());
  return done.load() / seconds_since(start);
}

// A UDP socket connected to port on loopback, or -1.
int udp_to_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Echo round trips per second with `clients` client sockets keeping `window` datagrams each in
// flight; every round trip is two datagrams through the relay.
double udp_rate(uint16_t port, size_t size, int clients, int window, double secs) {
  std::atomic<long> answers{0};
  auto end = SteadyClock::now() + std::chrono::duration<double>(secs);
  auto start = SteadyClock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; i++) {
    ts.emplace_back([&] {
      int fd = udp_to_loopback(port);
      std::vector<char> buf(size, 'u'), in(2048);
      for (int w = 0; w < window; w++) send(fd, buf.data(), size, 0);
      long mine = 0;
      while (SteadyClock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          // Lost datagrams: refill the window.
          for (int w = 0; w < window; w++) send(fd, buf.data(), size, 0);
          continue;
        }
        if (recv(fd, in.data(), in.size(), 0) > 0) {
          mine++;
          send(fd, buf.data(), size, 0);
        }
      }
      answers += mine;
      close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return answers.load() / seconds_since(start);
}

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint16_t free_port() {
  auto l = osnet::listen_tcp("127.0.0.1", 0);
  uint16_t p = (*l)->local_addr().port;
  (void)(*l)->close();
  return p;
}

bool wait_connectable(uint16_t port) {
  for (int i = 0; i < 200; i++) {
    if (auto c = connect_to(port)) {
      (void)c->close();
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve")
    return serve_main(std::atoi(argv[2]), std::atoi(argv[3]));
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--scale")
      g_scale = std::atof(argv[i + 1]);
    else if (std::string(argv[i]) == "--only")
      g_only = argv[i + 1];
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  Target target;
  Child relay = Child::spawn_relay(target.tcp_port(), target.udp_port());
  Child socat = Child::spawn_socat(free_port(), target.tcp_port());
  if (!wait_connectable(relay.tcp_port) || !wait_connectable(socat.tcp_port)) {
    std::fprintf(stderr, "relay or socat did not come up\n");
    relay.stop(true);
    socat.stop(true);
    return 1;
  }
  const double secs = 1.0 * g_scale;  // each timed run
  std::printf("relay benchmark on loopback (%zu CPUs), scale %.2f\n", usable_cpus(), g_scale);

  if (part('a')) {
    // (a) bulk
    const uint64_t total = static_cast<uint64_t>(512.0 * 1024 * 1024 * g_scale);
    // Rounds alternate the three paths, so a passing load on the machine hits them alike; each
    // path's best round counts.
    double res[2][3] = {};
    const uint16_t ports[3] = {target.tcp_port(), relay.tcp_port, socat.tcp_port};
    const int conns[2] = {1, 8};
    const int rounds = 3;
    // CPU seconds per GB moved, for the relay and socat: unlike throughput, not much swayed by
    // other work on the machine.
    // The direct path's figure is this process's (client and sink together).
    double cpu[3] = {0, 0, 0}, moved = 0;
    const Child* procs[3] = {nullptr, &relay, &socat};
    auto cpu_of = [&](int pi) { return procs[pi] ? procs[pi]->cpu_seconds() : self_cpu_seconds(); };
    for (int r = 0; r < rounds; r++)
      for (int ci = 0; ci < 2; ci++) {
        for (int pi = 0; pi < 3; pi++) {
          double c0 = cpu_of(pi);
          res[ci][pi] = std::max(res[ci][pi], bulk(ports[pi], conns[ci], total / conns[ci]));
          cpu[pi] += cpu_of(pi) - c0;
        }
        moved += total / 1e9;
      }
    std::printf("\n(a) bulk TCP throughput, MB/s (%.0f MiB per run, best of %d)\n",
                total / 1048576.0, rounds);
    std::printf("    %-14s %10s %10s %10s %12s %12s\n", "connections", "direct", "relay", "socat",
                "relay/socat", "relay/direct");
    bool bulk_ok = true;
    for (int ci = 0; ci < 2; ci++) {
      double rs = res[ci][1] / res[ci][2], rd = res[ci][1] / res[ci][0];
      bulk_ok = bulk_ok && rs >= 1.0 && rd >= 0.5;
      std::printf("    %-14d %10.0f %10.0f %10.0f %11.2fx %11.2fx\n", conns[ci], res[ci][0],
                  res[ci][1], res[ci][2], rs, rd);
    }
    std::printf(
        "    CPU seconds per GB: relay process %.2f, socat processes %.2f; client and sink "
        "of the direct path %.2f\n",
        cpu[1] / moved, cpu[2] / moved, cpu[0] / moved);
    std::printf("    target >= 1.0x socat and >= 0.5x direct: %s\n", verdict(bulk_ok));
  }
  if (part('b')) {
    // (b) short connections
    double cr = 0, cs = 0, cd = 0;
    for (int r = 0; r < 2; r++) {
      cr = std::max(cr, short_conns(relay.tcp_port, 4, secs));
      cs = std::max(cs, short_conns(socat.tcp_port, 4, secs));
      cd = std::max(cd, short_conns(target.tcp_port(), 4, secs));
    }
    std::printf(
        "\n(b) short connections per second (4 clients, 100 bytes each way, best of 2 "
        "runs of %.1f s)\n",
        secs);
    std::printf(
        "    direct %.0f/s, relay %.0f/s, socat %.0f/s: relay/socat %.2fx (target >= 2x: %s)\n", cd,
        cr, cs, cr / cs, verdict(cr / cs >= 2.0));
  }
  socat.stop(true);

  if (part('c')) {
    // (c) UDP
    std::printf(
        "\n(c) UDP echo through the relay (4 clients, 16 datagrams in flight each, %.1f s)\n",
        secs);
    for (size_t size : {64, 1200}) {
      double rt = udp_rate(relay.udp_port, size, 4, 16, secs);
      double dt = udp_rate(target.udp_port(), size, 4, 16, secs);
      std::printf(
          "    %4zu bytes: %.0f round trips/s = %.0f datagrams/s relayed (direct echo %.0f "
          "round trips/s)\n",
          size, rt, 2 * rt, dt);
    }
  }
  relay.stop(false);

  if (part('d')) {
    // (d) memory per idle relayed connection, in a fresh relay process
    const int held = 1000;
    Child mem = Child::spawn_relay(target.tcp_port(), target.udp_port());
    wait_connectable(mem.tcp_port);
    auto hold = [&](int n, std::vector<std::unique_ptr<StreamConn>>& out) {
      for (int i = 0; i < n; i++) {
        auto c = connect_to(mem.tcp_port);
        if (!c) break;
        if (c->write("H", 1).err) break;
        char b;
        if (!c->read(&b, 1)) break;  // the answer crossed the relay: both copies are running
        out.push_back(std::move(c));
      }
    };
    {
      // Warm up: code paths paged in, allocator arenas made.
      std::vector<std::unique_ptr<StreamConn>> warm;
      hold(50, warm);
      for (auto& c : warm) (void)c->close();
      target.release_held();
    }
    std::this_thread::sleep_for(300ms);
    long rss0 = mem.rss_kib();
    std::vector<std::unique_ptr<StreamConn>> clients;
    hold(held, clients);
    std::this_thread::sleep_for(300ms);
    long rss1 = mem.rss_kib();
    long threads = mem.threads();
    double per = (rss1 - rss0) * 1024.0 / clients.size();
    std::printf(
        "\n(d) idle relayed TCP connections held: %zu; relay RSS %ld KiB -> %ld KiB, "
        "%ld threads\n",
        clients.size(), rss0, rss1, threads);
    std::printf("    %.1f KiB per idle connection (target <= 64 KiB: %s)\n", per / 1024,
                verdict(per <= 64 * 1024 && clients.size() == static_cast<size_t>(held)));
    for (auto& c : clients) (void)c->close();
    target.release_held();
    // Ended connection tasks are joined without waiting for the next connection.
    std::this_thread::sleep_for(500ms);
    std::printf("    after closing them: relay RSS %ld KiB, %ld threads\n", mem.rss_kib(),
                mem.threads());
    mem.stop(false);
  }

  if (part('e')) {
    // (e) memory per idle UDP session, in a fresh relay process: each client's datagram makes a
    // session (a local socket watched by the loop), answered once, then left idle.
    const int held = 1000;
    Child mem = Child::spawn_relay(target.tcp_port(), target.udp_port());
    wait_connectable(mem.tcp_port);
    auto hold = [&](int n, std::vector<int>& out) {
      for (int i = 0; i < n; i++) {
        int fd = udp_to_loopback(mem.udp_port);
        if (fd < 0) break;
        out.push_back(fd);
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; attempt++) {
          (void)send(fd, "U", 1, 0);
          pollfd p{fd, POLLIN, 0};
          char b;
          answered = poll(&p, 1, 200) > 0 && recv(fd, &b, 1, 0) == 1;
        }
        if (!answered) break;
      }
    };
    {
      std::vector<int> warm;
      hold(50, warm);
      for (int fd : warm) close(fd);
    }
    std::this_thread::sleep_for(300ms);
    long rss0 = mem.rss_kib();
    std::vector<int> clients;
    hold(held, clients);
    std::this_thread::sleep_for(300ms);
    long rss1 = mem.rss_kib();
    std::printf("\n(e) idle UDP sessions held: %zu; relay RSS %ld KiB -> %ld KiB, %ld threads\n",
                clients.size(), rss0, rss1, mem.threads());
    std::printf("    %.1f KiB per idle session\n", (rss1 - rss0) / double(clients.size()));
    for (int fd : clients) close(fd);
    mem.stop(false);
  }
  return 0;
}
