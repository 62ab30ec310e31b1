// The relay loop (relay/loop.h) against standalone Asio doing the same work, so that the choice
// of a hand-written loop rests on a figure. Both run the same number of threads, each handler
// bound to one of them (an io_context per thread for Asio, as a strand-free equivalent of the
// loop's one thread per handler), and both coalesce posts the same way (a handler already
// queued is not queued again).
//
//   loop_bench [seconds per case] [rounds]
//
// Cases, each run for both in turn, rounds times:
//   posts: one thread standing in for the stack's callbacks posts to 1,000 handlers in turn;
//          each run counts itself. Runs per second and CPU time per million runs.
//   pingpong: 64 tokens of 64 bytes bounce between the two ends of 64 socket pairs, read and
//          written back by handlers woken by epoll (the loop's edge-triggered watch; Asio's
//          async_read_some on a stream descriptor). Bounces per second and CPU per million.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "relay/loop.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace relay = harbrix::relay;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double per_s = 0;
  double cpu_per_million = 0;
};

// Counts over the measured interval: events done, and the process's CPU time.
template <class Done>
Result measure(std::chrono::duration<double> len, Done done) {
  const uint64_t e0 = done();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(len);
  const uint64_t e1 = done();
  const double c1 = cpu_seconds();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double n = static_cast<double>(e1 - e0);
  return {n / secs, n > 0 ? (c1 - c0) / n * 1e6 : 0};
}

// A pool of io_contexts, a thread each, as the loop has workers.
struct AsioPool {
  std::vector<std::unique_ptr<asio::io_context>> ctx;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  explicit AsioPool(size_t n) {
    for (size_t i = 0; i < n; i++) {
      ctx.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*ctx.back()));
    }
    for (auto& c : ctx) threads.emplace_back([p = c.get()] { p->run(); });
  }
  // Stops the threads: no handler runs after this; the io_contexts stay until the pool goes.
  void join() {
    for (auto& c : ctx) c->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~AsioPool() { join(); }
};

// A loop handler that its case stops on the handler's own thread (where unwatching and retiring
// belong) and waits for, so that nothing runs once the case has returned.
struct BenchHandler : relay::Handler {
  std::atomic<bool> stopping{false}, stopped{false};
  void run() final {
    if (stopping.load()) {
      on_stop();
      retire();
      stopped.store(true);
      return;
    }
    work();
  }
  virtual void work() = 0;
  virtual void on_stop() {}
};

template <class H>
void stop_all(const std::vector<std::shared_ptr<H>>& hs) {
  for (auto& h : hs) {
    h->stopping = true;
    h->post();
  }
  const auto deadline = Clock::now() + 5s;
  for (auto& h : hs) {
    while (!h->stopped.load()) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "loop_bench: a handler did not stop within 5 s\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
}

constexpr size_t kPostHandlers = 1000;
constexpr size_t kTokens = 64;
constexpr size_t kToken = 64;

// ---- posts ----

struct CountingHandler : BenchHandler {
  std::atomic<uint64_t>* runs;
  explicit CountingHandler(std::atomic<uint64_t>* r) : runs(r) {}
  void work() override { runs->fetch_add(1, std::memory_order_relaxed); }
};

Result posts_loop(double secs) {
  auto loop = relay::Loop::acquire();
  std::atomic<uint64_t> runs{0};
  std::vector<std::shared_ptr<CountingHandler>> hs;
  for (size_t i = 0; i < kPostHandlers; i++) {
    hs.push_back(std::make_shared<CountingHandler>(&runs));
    loop->add(hs.back());
  }
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (size_t i = 0; !stop.load(std::memory_order_relaxed); i++) hs[i % hs.size()]->post();
  });
  std::this_thread::sleep_for(200ms);
  Result r = measure(std::chrono::duration<double>(secs), [&] { return runs.load(); });
  stop = true;
  poster.join();
  stop_all(hs);
  return r;
}

struct AsioCounting {
  AsioCounting(asio::io_context* c, std::atomic<uint64_t>* r) : ctx(c), runs(r) {}
  asio::io_context* ctx;
  std::atomic<bool> queued{false};
  std::atomic<uint64_t>* runs;
  void post() {
    if (!queued.exchange(true, std::memory_order_acq_rel))
      asio::post(*ctx, [this] {
        queued.store(false, std::memory_order_release);
        runs->fetch_add(1, std::memory_order_relaxed);
      });
  }
};

Result posts_asio(size_t threads, double secs) {
  std::atomic<uint64_t> runs{0};
  std::vector<std::unique_ptr<AsioCounting>> hs;
  Result r;
  {
    AsioPool pool(threads);
    for (size_t i = 0; i < kPostHandlers; i++)
      hs.push_back(std::make_unique<AsioCounting>(pool.ctx[i % threads].get(), &runs));
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); i++) hs[i % hs.size()]->post();
    });
    std::this_thread::sleep_for(200ms);
    r = measure(std::chrono::duration<double>(secs), [&] { return runs.load(); });
    stop = true;
    poster.join();
  }  // the pool stops and joins before the handlers go
  return r;
}

// ---- pingpong ----

// Both ends of one socket pair: whatever arrives at one end is written back from it.
struct PingPong : BenchHandler {
  int fd[2];
  std::atomic<uint64_t>* bounces;
  PingPong(int a, int b, std::atomic<uint64_t>* n) : fd{a, b}, bounces(n) {}
  bool watching = false;
  void on_stop() override {
    if (watching) {
      unwatch_fd(fd[0]);
      unwatch_fd(fd[1]);
    }
  }
  void work() override {
    if (!watching) {
      watching = watch_fd(fd[0]) && watch_fd(fd[1]);
      if (!watching) return;
    }
    char buf[kToken];
    for (int s : fd) {
      for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        [[maybe_unused]] ssize_t w = ::send(s, buf, static_cast<size_t>(n), MSG_DONTWAIT);
        bounces->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
};

bool socket_pair(int sv[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0;
}

Result pingpong_loop(double secs) {
  auto loop = relay::Loop::acquire();
  std::atomic<uint64_t> bounces{0};
  std::vector<std::shared_ptr<PingPong>> hs;
  std::vector<int> fds;
  for (size_t i = 0; i < kTokens; i++) {
    int sv[2];
    if (!socket_pair(sv)) std::exit(1);
    fds.insert(fds.end(), {sv[0], sv[1]});
    hs.push_back(std::make_shared<PingPong>(sv[0], sv[1], &bounces));
    loop->add(hs.back());
  }
  std::this_thread::sleep_for(100ms);
  char token[kToken] = {};
  for (size_t i = 0; i < kTokens; i++) [[maybe_unused]] auto w = ::send(fds[2 * i], token, sizeof token, 0);
  std::this_thread::sleep_for(200ms);
  Result r = measure(std::chrono::duration<double>(secs), [&] { return bounces.load(); });
  stop_all(hs);
  for (int f : fds) ::close(f);
  return r;
}

struct AsioPingPong {
  asio::posix::stream_descriptor end[2];
  std::atomic<uint64_t>* bounces;
  char buf[2][kToken];
  AsioPingPong(asio::io_context& c, int a, int b, std::atomic<uint64_t>* n)
      : end{asio::posix::stream_descriptor(c, a), asio::posix::stream_descriptor(c, b)},
        bounces(n) {}
  void read(int i) {
    end[i].async_read_some(asio::buffer(buf[i]), [this, i](std::error_code ec, size_t n) {
      if (ec) return;
      [[maybe_unused]] ssize_t w = ::send(end[i].native_handle(), buf[i], n, MSG_DONTWAIT);
      bounces->fetch_add(1, std::memory_order_relaxed);
      read(i);
    });
  }
};

Result pingpong_asio(size_t threads, double secs) {
  std::atomic<uint64_t> bounces{0};
  std::vector<int> writers;
  Result r;
  {
    AsioPool pool(threads);
    std::vector<std::unique_ptr<AsioPingPong>> hs;
    for (size_t i = 0; i < kTokens; i++) {
      int sv[2];
      if (!socket_pair(sv)) std::exit(1);
      writers.push_back(sv[0]);
      auto& ctx = *pool.ctx[i % threads];
      hs.push_back(std::make_unique<AsioPingPong>(ctx, sv[0], sv[1], &bounces));
      AsioPingPong* p = hs.back().get();
      asio::post(ctx, [p] {
        p->read(0);
        p->read(1);
      });
    }
    std::this_thread::sleep_for(100ms);
    char token[kToken] = {};
    for (int w : writers) [[maybe_unused]] auto n = ::send(w, token, sizeof token, 0);
    std::this_thread::sleep_for(200ms);
    r = measure(std::chrono::duration<double>(secs), [&] { return bounces.load(); });
    pool.join();
    hs.clear();  // the descriptors close while their io_context is still there
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto loop = relay::Loop::acquire();  // held for the whole run, as a relay holds it
  const size_t threads = loop->threads();
  std::printf("relay loop against Asio %d.%d.%d, %zu threads each, %.1f s per case, %d rounds\n",
              ASIO_VERSION / 100000, ASIO_VERSION / 100 % 1000, ASIO_VERSION % 100, threads,
              secs, rounds);
  std::printf("%-9s %-5s %5s %14s %14s\n", "case", "which", "round", "per s", "CPU s/million");
  auto row = [](const char* c, const char* w, int round, Result r) {
    std::printf("%-9s %-5s %5d %14.0f %14.3f\n", c, w, round, r.per_s, r.cpu_per_million);
    std::fflush(stdout);
  };
  for (int i = 1; i <= rounds; i++) {
    row("posts", "loop", i, posts_loop(secs));
    row("posts", "asio", i, posts_asio(threads, secs));
    row("pingpong", "loop", i, pingpong_loop(secs));
    row("pingpong", "asio", i, pingpong_asio(threads, secs));
  }
  return 0;
}
