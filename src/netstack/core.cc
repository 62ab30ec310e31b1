#include "netstack/core.h"

#include "netstack/virtual_time.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
}

#ifdef HARBRIX_CHECK_TCP_HINTS
#include "tcp_hints_check.h"
#endif

namespace harbrix::netstack::detail {
namespace {

std::atomic<uint64_t> g_faults{0};
thread_local bool t_core_locked = false;

// The clock: the monotonic clock plus an offset, or virtual time, which moves only when a test
// advances it. The offset keeps the clock from going back when virtual time ends.
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_us{0};
std::atomic<int64_t> g_offset_us{0};
std::atomic<uint32_t (*)()> g_random{nullptr};

uint64_t steady_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t clock_us() {
  if (g_virtual.load(std::memory_order_acquire)) return g_virtual_us.load();
  return steady_us() + static_cast<uint64_t>(g_offset_us.load());
}

struct Timer {
  std::mutex mu;  // guards users, running, thread; never held with the core lock inside
  std::condition_variable cv;
  int users = 0;
  bool initialised = false;
  std::shared_ptr<bool> stop;  // the running thread's own flag: a restart never revives it
  std::atomic<bool> kicked{false};  // a timer was added: look at the timers again now
  std::thread thread;
};

Timer& timer() {
  static Timer* t = new Timer();  // lives for the process: stacks may close during exit
  return *t;
}

void timer_loop(std::shared_ptr<bool> stop) {
  Timer& t = timer();
  for (;;) {
    uint32_t sleep_ms;
    {
      CoreLock lock;
      // Under virtual time the timers run only as the test advances the clock.
      if (!g_virtual.load()) sys_check_timeouts();
      sleep_ms = sys_timeouts_sleeptime();
    }
    // Timers may be added between checks; a short cap keeps them prompt.
    if (sleep_ms > 50) sleep_ms = 50;
    if (sleep_ms == 0) sleep_ms = 1;
    std::unique_lock lk(t.mu);
    if (t.cv.wait_for(lk, std::chrono::milliseconds(sleep_ms),
                      [&] { return *stop || t.kicked.exchange(false); })) {
      if (*stop) return;
    }
  }
}

}  // namespace

Mutex& core_mutex() {
  static Mutex* mu = new Mutex();
  return *mu;
}

CoreLock::CoreLock() {
  core_mutex().lock();
  t_core_locked = true;
}
CoreLock::~CoreLock() {
#ifdef HARBRIX_CHECK_TCP_HINTS
  // Every change lwIP makes happens under this lock: the hints into its TCP queues are
  // checked before anyone else may make another.
  harbrix_tcp_hints_check_all();
#endif
  t_core_locked = false;
  core_mutex().unlock();
}

void core_retain() {
  Timer& t = timer();
  std::lock_guard lk(t.mu);
  if (t.users++ > 0) return;
  if (!t.initialised) {
    CoreLock lock;
    lwip_init();
    t.initialised = true;
  }
  t.stop = std::make_shared<bool>(false);
  t.thread = std::thread(timer_loop, t.stop);
}

void core_release() {
  Timer& t = timer();
  std::thread done;
  {
    std::lock_guard lk(t.mu);
    if (--t.users > 0) return;
    *t.stop = true;
    done = std::move(t.thread);
  }
  t.cv.notify_all();
  if (done.joinable()) done.join();
  // With no stack left, nothing would ever expire fragments still waiting for reassembly:
  // age them all out now.
  std::lock_guard lk(t.mu);
  if (t.users == 0 && t.initialised) {
    CoreLock lock;
    for (int i = 0; i <= IP_REASS_MAXAGE || i <= IPV6_REASS_MAXAGE; i++) {
      ip_reass_tmr();
      ip6_reass_tmr();
    }
  }
}

uint64_t core_fault_count() { return g_faults.load(); }

}  // namespace harbrix::netstack::detail

namespace harbrix::netstack {

VirtualTime::VirtualTime() {
  detail::CoreLock lock;
  detail::g_virtual_us = detail::clock_us();
  detail::g_virtual.store(true, std::memory_order_release);
}

VirtualTime::~VirtualTime() {
  detail::CoreLock lock;
  // Real time runs on from the virtual now (never back).
  int64_t ahead = static_cast<int64_t>(detail::g_virtual_us.load() - detail::steady_us());
  if (ahead > detail::g_offset_us.load()) detail::g_offset_us = ahead;
  detail::g_virtual.store(false, std::memory_order_release);
}

void VirtualTime::advance(std::chrono::microseconds d) {
  detail::CoreLock lock;
  uint64_t end = detail::g_virtual_us.load() + static_cast<uint64_t>(d.count());
  // lwIP's timers work in milliseconds: step from one due timer to the next, so each runs
  // at its own time and sees the clock it was due at.
  for (int i = 0; i < 1'000'000; i++) {
    sys_check_timeouts();
    uint64_t now = detail::g_virtual_us.load();
    uint32_t next_ms = sys_timeouts_sleeptime();
    if (next_ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) break;
    // The next timer is due at the next millisecond boundary of sys_now() + next_ms.
    uint64_t due = (now / 1000 + next_ms) * 1000;
    if (due <= now) due = now + 1;
    if (due > end) break;
    detail::g_virtual_us = due;
  }
  detail::g_virtual_us = end;
  sys_check_timeouts();
}

void set_random_source(uint32_t (*fn)()) { detail::g_random = fn; }

std::chrono::microseconds VirtualTime::now() const {
  return std::chrono::microseconds(detail::clock_us());
}

}  // namespace harbrix::netstack

using namespace harbrix::netstack::detail;

extern "C" {

uint32_t harbrix_lwip_rand(void) {
  if (auto fn = g_random.load()) return fn();
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != sizeof v) {
  }
  return v;
}

void harbrix_lwip_assert(const char* message, const char* file, int line) {
  if (g_faults.fetch_add(1) >= 20) return;  // the first few tell the story
  std::fprintf(stderr, "netstack: lwIP assertion failed: %s (%s:%d)\n", message, file, line);
}

void harbrix_lwip_assert_core_locked(void) {
  if (!t_core_locked) harbrix_lwip_assert("raw call without the core lock", __FILE__, __LINE__);
}

uint16_t harbrix_lwip_chksum(const void* data, int len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  auto add = [&](uint64_t v) {
    sum += v;
    sum += (sum < v);  // end-around carry
  };
  for (; len >= 32; p += 32, len -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
  }
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
  }
  // The rest as 16-bit words in memory order; an odd last byte is padded with a zero after it.
  for (; len >= 2; p += 2, len -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    add(w);
  }
  if (len == 1) {
    uint8_t pad[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, pad, 2);
    add(w);
  }
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Called with the core lock held, so it must not take the timer's mutex (the order is timer,
// then core). Without it a kick can, rarely, come just before the thread sleeps; the thread
// then sees the new timer at its next wake-up, within 50 ms.
void harbrix_timer_kick(void) {
  Timer& t = timer();
  t.kicked = true;
  t.cv.notify_all();
}

uint32_t sys_now(void) { return static_cast<uint32_t>(clock_us() / 1000); }

uint64_t harbrix_tcp_now_us(void) { return clock_us(); }

}  // extern "C"
