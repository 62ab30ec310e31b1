// Memory after a burst: bulk traffic both ways through the relays over a lossy, delayed path
// between two stacks makes the process hold megabytes more at its peak; once the relays have
// gone quiet the resident memory must come back near where it was before the burst, and the
// heap in use with it. The arenas are limited as in the agent. A program of its own, so that nothing else in the process moves the
// figures; the heap is counted with the allocator's per-thread caches off (the test starts
// itself again with GLIBC_TUNABLES set), so that what they hold is not taken for a leak.
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../relay/test_util.h"
#include "base/context.h"
#include "base/heap.h"
#include "netstack/pipe.h"
#include "netstack/stack.h"
#include "process_usage.h"
#include "relay/loop.h"
#include "relay/os_net.h"
#include "relay/relay.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HARBRIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HARBRIX_SANITIZED 1
#endif
#endif

using namespace std::chrono_literals;

namespace harbrix::netstack {
namespace {

using relay::testing::eventually;

#ifdef HARBRIX_SANITIZED
// The sanitizers keep their own heap and shadow memory: the figures are not checked, the idle
// trims still run.
constexpr bool kCheckMemory = false;
constexpr size_t kBurstBytes = 2 << 20;
#else
constexpr bool kCheckMemory = true;
constexpr size_t kBurstBytes = 24 << 20;
#endif

#ifndef HARBRIX_SANITIZED
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";
[[maybe_unused]] const bool restarted_without_thread_caches = [] {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::string t = tunables ? tunables : "";
  if (t.find(kNoThreadCache) != std::string::npos) return false;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("GLIBC_TUNABLES", (t.empty() ? t : t + ":").append(kNoThreadCache).c_str(), 1);
  execv("/proc/self/exe", argv.data());
  return false;
}();
#endif
// As the agent's main does, before any thread starts.
[[maybe_unused]] const bool arenas_limited = [] {
  limit_heap_arenas();
  return true;
}();

long heap_in_use_kib() { return long(mallinfo2().uordblks / 1024); }

// Connections through the relay to a local echo service, each writing `bytes` and reading them
// back at the same time. True when every byte came back.
bool echo_burst(Stack& edge, const Addr& to, int conns, size_t bytes) {
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < conns; i++) {
    clients.emplace_back([&] {
      auto [ctx, cancel] = with_timeout(Context::background(), 60s);
      auto c = edge.dial_tcp(ctx, to);
      if (!c) return;
      std::thread writer([&] {
        std::vector<char> chunk(64 * 1024, 'x');
        for (size_t sent = 0; sent < bytes;) {
          size_t n = std::min(chunk.size(), bytes - sent);
          if ((*c)->write(chunk.data(), n).err) return;
          sent += n;
        }
        (void)(*c)->close_write();
      });
      std::vector<char> buf(64 * 1024);
      size_t got = 0;
      for (;;) {
        auto n = (*c)->read(buf.data(), buf.size());
        if (!n) break;
        got += *n;
      }
      writer.join();
      (void)(*c)->close();
      if (got == bytes) good++;
    });
  }
  for (auto& t : clients) t.join();
  return good == conns;
}

// Waits until the relay loop has trimmed since it counted `t0` trims (taken before the work,
// so that a trim coming before this call is not missed: there is one per quiet spell).
bool trimmed_since(uint64_t t0) {
  return eventually([&] { return relay::Loop::heap_trims() > t0; }, 20s);
}

TEST(IdleMemory, ABurstThroughALossyPathIsGivenBackWhenTheRelaysGoQuiet) {
  relay::Loop::set_idle_period(100ms);
  auto edge = Stack::create("10.62.0.1").value();
  auto agent = Stack::create("10.62.0.2").value();
  Pipe pipe(*edge, *agent, 2ms);
  // Loses one packet in 200 each way: holes, out-of-order queues, retransmissions.
  std::atomic<uint64_t> seen{0};
  pipe.set_filter([&](std::vector<uint8_t>&) { return ++seen % 200 != 0; });

  auto service = osnet::listen_tcp("127.0.0.1", 0).value();
  uint16_t port = service->local_addr().port;
  std::vector<std::thread> serving;
  std::thread acceptor([&] {
    for (;;) {
      auto c = service->accept();
      if (!c) return;
      serving.emplace_back([conn = std::shared_ptr<StreamConn>(std::move(*c))] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto n = conn->read(buf.data(), buf.size());
          if (!n || conn->write(buf.data(), *n).err) break;
        }
        (void)conn->close_write();
        (void)conn->close();
      });
    }
  });
  auto listener = agent->listen_tcp(80).value();
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_tcp(*listener, [&](const Addr&) { return osnet::open_tcp("127.0.0.1", port); }, counters, {});
  });
  const Addr to{"10.62.0.2", 80};

  // In a function of its own: a failed assertion still ends the relay and the service below.
  [&] {
    // Warm-up: every kind of work once (threads, their buffers, the pipe's spare packets),
    // then the first quiet spell.
    uint64_t trims = relay::Loop::heap_trims();
    ASSERT_TRUE(echo_burst(*edge, to, 8, 1 << 20));
    ASSERT_TRUE(eventually([&] { return counters.active == 0; }));
    ASSERT_TRUE(trimmed_since(trims));
    const long rss0 = rss_kib(), heap0 = heap_in_use_kib();

    std::atomic<bool> sampling{true};
    std::atomic<long> peak{rss0};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(5ms);
      }
    });
    trims = relay::Loop::heap_trims();
    bool echoed = echo_burst(*edge, to, 8, kBurstBytes);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(echoed);
    ASSERT_TRUE(eventually([&] { return counters.active == 0; }));
    const long rss_end = rss_kib();
    ASSERT_TRUE(trimmed_since(trims));
    const long rss1 = rss_kib(), heap1 = heap_in_use_kib();
    std::printf("resident KiB: before %ld, peak %ld, at the end %ld, quiet %ld; heap in use KiB: %ld -> %ld\n",
                rss0, peak.load(), rss_end, rss1, heap0, heap1);

    // The burst made the process hold much more; quiet, it gives back all but a little.
    if (kCheckMemory) {
      ASSERT_GT(peak - rss0, 4 * 1024) << "the burst should have raised the resident memory";
      EXPECT_LT(rss1 - rss0, (peak - rss0) / 3);
      EXPECT_LT(heap1 - heap0, 2 * 1024);
    }
  }();

  EXPECT_FALSE(listener->close());
  relay_thread.join();
  EXPECT_FALSE(service->close());
  acceptor.join();
  for (auto& t : serving) t.join();
}

}  // namespace
}  // namespace harbrix::netstack
