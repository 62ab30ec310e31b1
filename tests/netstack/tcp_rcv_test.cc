// Per-connection receive windows: when one grows, by how much, and what the process's pool
// allows.
#include "tcp_rcv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t kMss = 1460;
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kStart = HARBRIX_TCP_RCV_WND_START;
constexpr uint32_t kRtt = 20'000;  // µs

// A connection whose sender sends `sent` bytes in each round trip of kRtt, in segments spread
// over the round; `open` is the window left open when each round ends.
struct Receiver {
  harbrix_tcp_rcv r{};
  uint64_t now = 7'000'000'000;  // far from zero, as a monotonic clock is
  uint32_t round(harbrix_tcp_rcv_pool* pool, uint32_t sent, uint32_t open) {
    uint32_t grown = 0;
    uint32_t n = (sent + kMss - 1) / kMss;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t len = std::min(kMss, sent - i * kMss);
      grown += harbrix_tcp_rcv_grow(&r, pool, len, open, kRtt, now + uint64_t{i} * kRtt / n);
    }
    now += kRtt;
    return grown;
  }
};

TEST(TcpReceiveWindow, DoublesAfterARoundInWhichTheSenderSentHalfOfItAndTheReaderKeptUp) {
  struct Case {
    const char* what;
    uint32_t wnd;   // the connection's window before
    uint32_t sent;  // bytes the sender sends per round trip
    uint32_t open;  // window open (the rest is unread)
    uint32_t grown; // expected growth
  };
  const Case cases[] = {
      {"the sender sends little", kStart, kStart / 2 - kMss, kStart, 0},
      {"the sender sends half the window", kStart, kStart / 2, kStart, kStart},
      {"a quarter unread", kStart, kStart, kStart * 3 / 4, kStart},
      {"over a quarter unread: the reader is behind", kStart, kStart, kStart * 3 / 4 - kMss, 0},
      {"a grown window doubles again", 1024 * kKiB, 600 * kKiB, 1024 * kKiB, 1024 * kKiB},
      {"the last step stops at the largest window", 3 * 1024 * kKiB, 2 * 1024 * kKiB,
       3 * 1024 * kKiB, 1024 * kKiB},
      {"the largest window does not grow", HARBRIX_TCP_RCV_WND_MAX, HARBRIX_TCP_RCV_WND_MAX,
       HARBRIX_TCP_RCV_WND_MAX, 0},
  };
  for (const auto& c : cases) {
    Receiver rx;
    rx.r.wnd_max = c.wnd == kStart ? 0 : c.wnd;
    rx.r.reserved = c.wnd - kStart;
    harbrix_tcp_rcv_pool pool{HARBRIX_TCP_RCV_POOL, rx.r.reserved};
    EXPECT_EQ(rx.round(&pool, c.sent, c.open), 0u) << c.what << ": not before a round is over";
    EXPECT_EQ(rx.round(&pool, c.sent, c.open), c.grown) << c.what;
    EXPECT_EQ(harbrix_tcp_rcv_wnd(&rx.r), c.wnd + c.grown) << c.what;
    EXPECT_EQ(pool.reserved, uint64_t{harbrix_tcp_rcv_wnd(&rx.r)} - kStart) << c.what;
  }
}

TEST(TcpReceiveWindow, KeepsUpWithASenderInSlowStart) {
  // The sender doubles what it sends each round trip, from ten segments, as far as the window
  // lets it; the reader takes everything. The window keeps ahead: the sender still doubles
  // every other round at worst, and both reach the largest window within 14 round trips.
  Receiver rx;
  harbrix_tcp_rcv_pool pool{HARBRIX_TCP_RCV_POOL, 0};
  uint32_t sent = 10 * kMss;
  for (int i = 0; i < 14; i++) {
    uint32_t wnd = harbrix_tcp_rcv_wnd(&rx.r);
    sent = std::min(sent, wnd);
    rx.round(&pool, sent, wnd);
    sent *= 2;
  }
  EXPECT_EQ(harbrix_tcp_rcv_wnd(&rx.r), HARBRIX_TCP_RCV_WND_MAX);
  EXPECT_GE(sent / 2, HARBRIX_TCP_RCV_WND_MAX / 2);
}

TEST(TcpReceiveWindow, ConnectionsTogetherGrowNoFurtherThanThePoolAndGiveItBack) {
  harbrix_tcp_rcv_pool pool{3 * kStart + 32 * kKiB, 0};
  Receiver a, b, c;
  // a takes kStart, then 2 * kStart; what is left (32 KiB) is too little to grow b by.
  a.round(&pool, kStart, kStart);
  EXPECT_EQ(a.round(&pool, kStart, kStart), kStart);
  EXPECT_EQ(a.round(&pool, 2 * kStart, 2 * kStart), 2 * kStart);
  b.round(&pool, kStart, kStart);
  EXPECT_EQ(b.round(&pool, kStart, kStart), 0u);
  EXPECT_EQ(harbrix_tcp_rcv_wnd(&b.r), kStart);
  EXPECT_EQ(pool.reserved, 3u * kStart);

  // a is done: b can grow now; c only once b is done too.
  harbrix_tcp_rcv_release(&a.r, &pool);
  EXPECT_EQ(harbrix_tcp_rcv_wnd(&a.r), 4 * kStart) << "a window once announced stays";
  EXPECT_EQ(pool.reserved, 0u);
  EXPECT_EQ(b.round(&pool, kStart, kStart), kStart);
  EXPECT_EQ(b.round(&pool, 2 * kStart, 2 * kStart), 2 * kStart);
  c.round(&pool, kStart, kStart);
  EXPECT_EQ(c.round(&pool, kStart, kStart), 0u);
  harbrix_tcp_rcv_release(&b.r, &pool);
  harbrix_tcp_rcv_release(&b.r, &pool);  // twice (FIN, then freed) gives back once
  EXPECT_EQ(pool.reserved, 0u);
  EXPECT_EQ(c.round(&pool, kStart, kStart), kStart);
  harbrix_tcp_rcv_release(&c.r, &pool);
  EXPECT_EQ(pool.reserved, 0u);
}

}  // namespace
