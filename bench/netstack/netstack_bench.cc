// Throughput and round trips between two stacks joined by the in-memory pipe.
//
//   netstack_bench [seconds per run, default 3] [only: bulk1, bulk8, delay, rtt or held [N]]
//
// Prints MB/s (10^6 bytes) for bulk TCP with 1 and 8 connections and the process's CPU use
// during the run (100% = one core busy), the same single connection with 10 ms delay each way
// against what the largest receive window (4 MiB) allows at that round trip, and small
// request/response round trips per second. `held` holds N idle connections (default 30,000)
// between the stacks and measures what they cost: the time to open them, the CPU they take
// while idle, a bulk connection and round trips beside them, and the time to close them all.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "netstack/pipe.h"
#include "netstack/stack.h"

using namespace harbrix;
using namespace harbrix::netstack;
using namespace std::chrono;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

struct Link {
  std::unique_ptr<Stack> a, b;
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<TcpListener> listener;
  explicit Link(microseconds delay) {
    a = std::move(*Stack::create("10.0.0.1"));
    b = std::move(*Stack::create("10.0.0.2"));
    pipe = std::make_unique<Pipe>(*a, *b, delay);
    listener = std::move(*b->listen_tcp(80));
  }
  ~Link() {
    pipe.reset();
    listener.reset();
  }
};

struct BulkResult {
  double mbps, cpu_pct;
  std::vector<double> per_second;  // MB/s in each second of the run
};

BulkResult bulk(Link& link, int conns, double seconds) {
  std::vector<std::unique_ptr<TcpConn>> clients, servers;
  for (int i = 0; i < conns; i++) {
    auto c = link.a->dial_tcp(Context::background(), link.listener->local_addr());
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
      std::exit(1);
    }
    clients.push_back(std::move(*c));
    servers.push_back(std::move(*link.listener->accept_tcp()));
  }
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  double cpu0 = cpu_seconds();
  auto t0 = steady_clock::now();
  for (int i = 0; i < conns; i++) {
    threads.emplace_back([&, c = clients[i].get()] {
      std::vector<uint8_t> buf(256 * 1024, 0x5a);
      while (!stop.load(std::memory_order_relaxed)) {
        if (c->write(buf.data(), buf.size()).err) break;
      }
      (void)c->close_write();
    });
    threads.emplace_back([&, s = servers[i].get()] {
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        auto r = s->read(buf.data(), buf.size());
        if (!r) break;
        received.fetch_add(*r, std::memory_order_relaxed);
      }
    });
  }
  BulkResult res;
  uint64_t last = 0;
  auto end = t0 + duration<double>(seconds);
  for (auto t = t0 + 1s; t <= end; t += 1s) {
    std::this_thread::sleep_until(t);
    uint64_t now = received.load();
    res.per_second.push_back((now - last) / 1e6);
    last = now;
  }
  std::this_thread::sleep_until(end);
  uint64_t total = received.load();
  double wall = duration<double>(steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  stop = true;
  for (auto& t : threads) t.join();
  res.mbps = total / wall / 1e6;
  res.cpu_pct = 100 * cpu / wall;
  return res;
}

void round_trips(Link& link, double seconds) {
  auto c = std::move(*link.a->dial_tcp(Context::background(), link.listener->local_addr()));
  auto s = std::move(*link.listener->accept_tcp());
  std::thread echo([&] {
    char buf[64];
    for (;;) {
      auto r = s->read(buf, sizeof buf);
      if (!r || s->write(buf, *r).err) break;
    }
  });
  char req[64] = "request", rsp[64];
  uint64_t n = 0;
  double cpu0 = cpu_seconds();
  auto t0 = steady_clock::now();
  auto end = t0 + duration<double>(seconds);
  while (steady_clock::now() < end) {
    if (c->write(req, sizeof req).err) break;
    size_t got = 0;
    while (got < sizeof rsp) {
      auto r = c->read(rsp + got, sizeof rsp - got);
      if (!r) break;
      got += *r;
    }
    n++;
  }
  double wall = duration<double>(steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  (void)c->close();
  echo.join();
  std::printf("round trips (64-byte request and answer, 1 connection): %.0f /s  (%.1f us each, "
              "CPU %.0f%%)\n",
              n / wall, 1e6 * wall / n, 100 * cpu / wall);
}

// N idle connections between the stacks, then the usual runs beside them and the closes.
void held(int n, double seconds) {
  Link link(microseconds(0));
  std::vector<std::unique_ptr<TcpConn>> clients, servers;
  clients.reserve(n);
  servers.reserve(n);
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; i++) {
    auto c = link.a->dial_tcp(Context::background(), link.listener->local_addr());
    if (!c) {
      std::fprintf(stderr, "dial %d: %s\n", i, c.error().message().c_str());
      std::exit(1);
    }
    clients.push_back(std::move(*c));
    servers.push_back(std::move(*link.listener->accept_tcp()));
  }
  double open_s = duration<double>(steady_clock::now() - t0).count();
  std::printf("held: %d idle connections opened in %.2f s (%.1f us each)\n", n, open_s,
              1e6 * open_s / n);
  double cpu0 = cpu_seconds();
  t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  std::printf("held: CPU while they idle: %.1f%% of a core\n",
              100 * (cpu_seconds() - cpu0) / duration<double>(steady_clock::now() - t0).count());
  auto r = bulk(link, 1, seconds);
  std::printf("held: bulk TCP, 1 connection beside them: %.0f MB/s  (CPU %.0f%%)\n", r.mbps,
              r.cpu_pct);
  round_trips(link, seconds);
  // Closed oldest first: lwIP keeps the newest at the head of its lists.
  t0 = steady_clock::now();
  for (int i = 0; i < n; i++) {
    (void)clients[i]->close();
    (void)servers[i]->close();
  }
  clients.clear();
  servers.clear();
  double close_s = duration<double>(steady_clock::now() - t0).count();
  std::printf("held: %d connections closed in %.2f s (%.1f us each)\n", n, close_s,
              1e6 * close_s / n);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  if (seconds <= 0) seconds = 3;
  std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* name) { return only.empty() || only == name; };
  std::printf("netstack bench: two stacks over an in-memory pipe, MTU %d, %.0fs per run, %zu CPUs\n",
              kDefaultMtu, seconds, usable_cpus());
  for (int conns : {1, 8}) {
    if (!want(conns == 1 ? "bulk1" : "bulk8")) continue;
    Link link(microseconds(0));
    auto r = bulk(link, conns, seconds);
    std::printf("bulk TCP, %d connection%s, no delay: %.0f MB/s  (CPU %.0f%%)\n", conns,
                conns == 1 ? "" : "s", r.mbps, r.cpu_pct);
  }
  if (want("delay")) {
    Link link(milliseconds(10));
    double delayed_seconds = std::max(seconds, 5.0);
    auto r = bulk(link, 1, delayed_seconds);
    double window_limit = (4 << 20) / 0.020 / 1e6;
    std::printf("bulk TCP, 1 connection, 20 ms round trip: %.1f MB/s over %.0fs (CPU %.0f%%); "
                "window allows %.1f MB/s\n",
                r.mbps, delayed_seconds, r.cpu_pct, window_limit);
    std::printf("  per second:");
    for (double v : r.per_second) std::printf(" %.1f", v);
    std::printf(" MB/s\n");
  }
  if (want("rtt")) {
    Link link(microseconds(0));
    round_trips(link, seconds);
  }
  if (only == "held") held(argc > 3 ? std::max(1, std::atoi(argv[3])) : 30000, seconds);
  return 0;
}
