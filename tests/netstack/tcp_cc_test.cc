// Our TCP congestion control on paths made of a rate and round trips: how far a loss brings
// the window down, when slow start ends, and how sending is paced.
#include "tcp_cc.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint64_t kMs = 1000;   // in microseconds
constexpr uint32_t kSeg = 1400;  // segment size

// A sender whose window stays full: every millisecond `rate / 1000` bytes are acknowledged,
// and each acknowledgement comes one round trip after its segment left; one segment per round
// trip is timed, as lwIP does.
struct Path {
  harbrix_tcp_cc cc{};
  uint64_t now = 5'000'000 * kMs;  // far from zero, as a monotonic clock is
  uint32_t ackno = 0xfff00000;     // wraps during the test
  uint64_t next_timed = 0;

  // `ms` milliseconds at `rate` bytes per second and `rtt_us` round trip.
  void run(uint64_t rate, uint64_t rtt_us, int ms) {
    uint32_t in_flight = static_cast<uint32_t>(rate * rtt_us / 1'000'000);
    for (int i = 1; i <= ms; i++) {
      now += kMs;
      auto acked = static_cast<uint32_t>(rate / 1000);
      ackno += acked;
      harbrix_tcp_cc_acked(&cc, acked, ackno, ackno + in_flight, now);
      if (now >= next_timed) {
        harbrix_tcp_cc_rtt_start(&cc, now - rtt_us);
        harbrix_tcp_cc_rtt_sample(&cc, now);
        next_timed = now + rtt_us;
      }
    }
  }
  uint32_t loss(uint32_t wnd, uint32_t peer_wnd = 4 << 20, int timeout = 0) {
    return harbrix_tcp_cc_loss_ssthresh(&cc, wnd, peer_wnd, timeout, now);
  }
  // The threshold a loss brings once its recovery turns out to be more than a random loss
  // (it sends the whole window again): the cut a loss without a queue puts off.
  uint32_t cut(uint32_t wnd) {
    uint32_t s = loss(wnd);
    if (!cc.cut_pending) return s;
    return harbrix_tcp_cc_resent(&cc, wnd, kSeg);
  }
  // Slow start: `rounds` round trips of `rtt_us`, the rate doubling each, from `rate`.
  void slow_start(uint64_t rate, uint64_t rtt_us, int rounds) {
    for (int i = 0; i < rounds; i++, rate *= 2) run(rate, rtt_us, int(rtt_us / kMs));
  }
};

constexpr uint64_t kRate = 25'000'000;  // 200 Mbit/s
constexpr uint32_t kWnd = 500'000;      // kRate over 20 ms

TEST(TcpCongestion, BeforeThePathIsFullALossKeepsTheWindow) {
  Path p;
  p.slow_start(1'000'000, 20 * kMs, 6);
  EXPECT_FALSE(p.cc.full);
  EXPECT_EQ(p.loss(kWnd), kWnd);
  EXPECT_TRUE(p.cc.resume_slow_start);
  EXPECT_EQ(p.cc.losses, 1u);
}

TEST(TcpCongestion, ThePathIsFoundFull) {
  {
    SCOPED_TRACE("the rate stops growing");
    Path p;
    p.slow_start(1'000'000, 20 * kMs, 6);
    p.run(32'000'000, 20 * kMs, 40);
    EXPECT_FALSE(p.cc.full) << "after two rounds";
    p.run(32'000'000, 20 * kMs, 40);
    EXPECT_TRUE(p.cc.full);
  }
  {
    SCOPED_TRACE("round trips grow by a queue");
    Path p;
    p.slow_start(1'000'000, 20 * kMs, 4);
    p.run(16'000'000, 23 * kMs, 23);
    EXPECT_FALSE(p.cc.full) << "3 ms is jitter";
    p.run(16'000'000, 26 * kMs, 26);
    EXPECT_TRUE(p.cc.full);
  }
  {
    SCOPED_TRACE("a time-out");
    Path p;
    EXPECT_EQ(p.loss(kWnd, 4 << 20, 1), kWnd / 2) << "without measurements, halved";
    EXPECT_TRUE(p.cc.full);
    EXPECT_FALSE(p.cc.resume_slow_start);
  }
}

TEST(TcpCongestion, ARandomLossOnAPathWithoutAQueueCostsLittle) {
  Path p;
  p.run(kRate, 20 * kMs, 500);
  uint32_t s = p.loss(kWnd);
  EXPECT_GE(s, kWnd * 95 / 100);
  EXPECT_LE(s, kWnd);
}

TEST(TcpCongestion, ALossWithoutAQueueKeepsTheWindowUnlessTheRecoveryFindsMore) {
  // The window has grown a fifth above what the path was seen to carry, round trips show no
  // queue: a loss keeps it while the recovery sends again at most a fiftieth of it.
  Path p;
  p.run(kRate, 20 * kMs, 300);
  ASSERT_TRUE(p.cc.full);
  const uint32_t wnd = kWnd * 6 / 5, share = wnd / HARBRIX_TCP_CC_LOSS_SHARE;
  EXPECT_EQ(p.loss(wnd), wnd);
  EXPECT_EQ(harbrix_tcp_cc_resent(&p.cc, share - 1000, kSeg), 0u);
  EXPECT_EQ(harbrix_tcp_cc_resent(&p.cc, 1000, kSeg), 0u) << "a fiftieth exactly is still random loss";
  // One byte more: the cut put off, to what the path carried.
  uint32_t s = harbrix_tcp_cc_resent(&p.cc, 1, kSeg);
  EXPECT_GE(s, kWnd * 95 / 100);
  EXPECT_LE(s, kWnd * 105 / 100);
  EXPECT_EQ(harbrix_tcp_cc_resent(&p.cc, wnd, kSeg), 0u) << "only once";
  // Each loss counts its own recovery's resending; the peer's window bounds what is kept.
  EXPECT_EQ(p.loss(wnd), wnd);
  EXPECT_EQ(harbrix_tcp_cc_resent(&p.cc, share, kSeg), 0u);
  EXPECT_EQ(p.loss(wnd, kWnd * 11 / 10), kWnd * 11 / 10);
  EXPECT_EQ(harbrix_tcp_cc_resent(&p.cc, share, kSeg), 0u);
  // A small window: one segment is more than a fiftieth of it, and still a random loss.
  Path slow;
  slow.run(1'000'000, 20 * kMs, 300);  // 20 kB per round trip
  EXPECT_EQ(slow.loss(24'000), 24'000u);
  EXPECT_EQ(harbrix_tcp_cc_resent(&slow.cc, kSeg, kSeg), 0u);
  EXPECT_EQ(harbrix_tcp_cc_resent(&slow.cc, 1, kSeg), 20'000u);
  // A time-out cuts at once, and ends what an earlier loss put off.
  EXPECT_LE(p.loss(wnd, 4 << 20, 1), kWnd * 105 / 100);
  EXPECT_FALSE(p.cc.cut_pending);
  EXPECT_EQ(harbrix_tcp_cc_resent(&p.cc, wnd, kSeg), 0u);
}

TEST(TcpCongestion, ALossFromAFillingQueueDrainsTheQueue) {
  // 20 ms measured while the path was clear, then a queue adds 10 ms: the window in flight is
  // 750 kB, of which the path itself holds 500 kB.
  Path p;
  p.run(kRate, 20 * kMs, 300);
  p.run(kRate, 30 * kMs, 300);
  uint32_t s = p.loss(750'000);
  EXPECT_GE(s, kWnd * 95 / 100);
  EXPECT_LE(s, kWnd * 105 / 100);
  EXPECT_FALSE(p.cc.cut_pending) << "the queue answers for the loss: cut at once";
}

TEST(TcpCongestion, NeverBelowHalfNorAboveWhatThePeerOffers) {
  Path p;
  p.run(kRate, 20 * kMs, 300);
  ASSERT_TRUE(p.cc.full);
  // A path seen carrying far less than the window (the queue is most of it): half, as Reno.
  EXPECT_EQ(p.cut(4 * kWnd), 2 * kWnd);
  p.run(kRate, 80 * kMs, 100);
  EXPECT_EQ(p.loss(4 * kWnd), 2 * kWnd) << "round trips showing that queue";
  // Never more than the peer lets us send.
  EXPECT_EQ(p.loss(kWnd, kWnd / 2), kWnd / 2);
}

TEST(TcpCongestion, AfterATimeOutTheWindowClimbsBackToWhatThePathCarried) {
  // Losses in a row (a time-out after a fast retransmit) find a small window: the threshold
  // stays at what the path carried, so slow start goes back there.
  Path p;
  p.run(kRate, 20 * kMs, 300);
  EXPECT_GE(p.loss(kWnd), kWnd * 95 / 100);
  EXPECT_GE(p.loss(3000, 4 << 20, 1), kWnd * 95 / 100);
}

TEST(TcpCongestion, BurstsOfAcknowledgementsDoNotInflateTheRate) {
  // Each round trip's acknowledgements arrive in one burst, 50 of them 10 us apart, each
  // acknowledging all that was sent: measured over the burst, the rate would look 40 times
  // higher than the 25 MB/s the path carries.
  Path p;
  p.run(kRate, 20 * kMs, 100);
  ASSERT_TRUE(p.cc.full);
  for (int round = 0; round < 25; round++) {
    p.now += 20 * kMs - 500;
    for (int i = 0; i < 50; i++) {
      p.now += 10;
      p.ackno += kWnd / 50;
      harbrix_tcp_cc_acked(&p.cc, kWnd / 50, p.ackno, p.ackno, p.now);
    }
  }
  EXPECT_LE(p.cut(kWnd * 3 / 2), kWnd * 105 / 100);
}

TEST(TcpCongestion, OldMeasurementsAreNotTrusted) {
  Path p;
  p.run(kRate, 20 * kMs, 300);
  p.now += 3000 * kMs;  // a pause of 3 s: what the path carried before is no longer known
  EXPECT_EQ(p.loss(kWnd), kWnd / 2);
  // Sending again measures again.
  p.run(kRate, 20 * kMs, 300);
  EXPECT_GE(p.loss(kWnd), kWnd * 95 / 100);
}

TEST(TcpCongestion, TheLowestRoundTripIsMeasuredAfresh) {
  // The path grows longer for good (a new route): after a while the old, shorter round trip
  // is forgotten and the longer path counts as carrying a full window.
  Path p;
  p.run(kRate, 20 * kMs, 300);
  p.run(kRate, 40 * kMs, 12'000);
  EXPECT_GE(p.cc.rtt_min_us, 40 * kMs);
  EXPECT_GE(p.loss(2 * kWnd), 2 * kWnd * 95 / 100);
}

TEST(TcpCongestion, TheWindowGrowsFasterWhileRoundTripsShowNoQueue) {
  // A path seen carrying kWnd per round trip; the window was brought down by a loss.
  Path p;
  p.run(kRate, 20 * kMs, 300);
  ASSERT_TRUE(p.cc.full);
  const uint32_t peer = 4 << 20, acked = 16'000;
  struct Case {
    const char* what;
    uint32_t cwnd, flight, peer_wnd, extra;
  } cases[] = {
      {"below what the path carried: a sixteenth of what was acknowledged", kWnd * 3 / 4,
       kWnd * 3 / 4, peer, 1000},
      {"a little above it, still probing", kWnd * 11 / 10, kWnd * 11 / 10, peer, 1000},
      {"9/8 of it: lwIP's one segment per round trip alone", kWnd * 9 / 8, kWnd * 9 / 8, peer, 0},
      {"less than half the window in use: the window does not limit the sender", kWnd / 2,
       kWnd / 5, peer, 0},
      {"never beyond what the peer offers", kWnd / 2, kWnd / 2, kWnd / 2 + 300, 300},
      {"at what the peer offers", kWnd / 2, kWnd / 2, kWnd / 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harbrix_tcp_cc_probe(&p.cc, acked, c.cwnd, c.flight, c.peer_wnd, p.now), c.extra)
        << c.what;
  }
  // Round trips 3 ms above the lowest show a queue building: no probing.
  p.run(kRate, 23 * kMs, 100);
  EXPECT_EQ(harbrix_tcp_cc_probe(&p.cc, acked, kWnd * 3 / 4, kWnd * 3 / 4, peer, p.now), 0u);
  // Without a recent rate there is nothing to measure against.
  p.run(kRate, 20 * kMs, 100);
  EXPECT_EQ(harbrix_tcp_cc_probe(&p.cc, acked, kWnd * 3 / 4, kWnd * 3 / 4, peer, p.now), 1000u);
  p.now += 3000 * kMs;
  EXPECT_EQ(harbrix_tcp_cc_probe(&p.cc, acked, kWnd * 3 / 4, kWnd * 3 / 4, peer, p.now), 0u);
}

TEST(TcpCongestion, BytesReportedBySackCountTowardTheRateOnce) {
  // Each millisecond half of what arrives is reported by SACK above a hole and the other half
  // acknowledged (the caller leaves out of `acked` what SACK reported before): the rate is the
  // path's, neither half of it nor more.
  Path p;
  p.run(kRate, 20 * kMs, 100);
  for (int i = 0; i < 200; i++) {
    p.now += kMs;
    uint32_t each = static_cast<uint32_t>(kRate / 1000 / 2);
    harbrix_tcp_cc_sacked(&p.cc, each);
    p.ackno += 2 * each;
    harbrix_tcp_cc_acked(&p.cc, each, p.ackno, p.ackno + kWnd, p.now);
  }
  uint32_t s = p.cut(kWnd * 3 / 2);
  EXPECT_GE(s, kWnd * 95 / 100);
  EXPECT_LE(s, kWnd * 105 / 100);
}

TEST(TcpCongestion, PacingSpreadsAWindowOverTheRoundTrip) {
  // 500 kB window, 20 ms round trip, past slow start: 1.25 × 25 MB/s. A sender offering the
  // whole window at once gets out 2 ms worth at first, then the rest as time passes.
  harbrix_tcp_cc cc{};
  uint64_t now = 7'000'000 * kMs;
  constexpr uint32_t kSeg = 1400;
  auto send_all = [&] {
    uint32_t sent = 0;
    while (sent < kWnd && harbrix_tcp_cc_may_send(&cc, kSeg, kWnd, kWnd / 2, kSeg, now)) {
      sent += kSeg;
    }
    return sent;
  };
  EXPECT_GE(send_all(), kWnd) << "no round trip measured yet: nothing is held back";
  cc.srtt_us = 20 * kMs;
  cc.pace_started = 0;
  uint32_t first = send_all();
  EXPECT_GE(first, 60'000u);
  EXPECT_LE(first, 66'000u);
  uint32_t total = first;
  for (int i = 0; i < 100; i++) {  // 10 ms in steps of 100 us
    now += 100;
    total += send_all();
  }
  // 2 ms burst + 10 ms at 31.25 MB/s = 375 kB.
  EXPECT_GE(total, 370'000u);
  EXPECT_LE(total, 380'000u);
  // In slow start the gain is 2: twice the window per round trip.
  harbrix_tcp_cc ss{};
  ss.srtt_us = 20 * kMs;
  uint32_t sent = 0;
  for (int i = 0; i < 100; i++) {
    now += 100;
    while (harbrix_tcp_cc_may_send(&ss, kSeg, kWnd, 4 * kWnd, kSeg, now)) sent += kSeg;
  }
  EXPECT_GE(sent, 580'000u);  // 2 ms burst (100 kB) + 10 ms at 50 MB/s
  EXPECT_LE(sent, 610'000u);
  // A burst is at most a quarter of a round trip's sending: 6 ms round trip, 400 kB window,
  // 83 MB/s: 125 kB (2 ms would be 167 kB).
  harbrix_tcp_cc shorter{};
  shorter.srtt_us = 6000;
  sent = 0;
  while (harbrix_tcp_cc_may_send(&shorter, kSeg, 400'000, 200'000, kSeg, now)) sent += kSeg;
  EXPECT_GE(sent, 125'000u);
  EXPECT_LE(sent, 128'000u);
  // Round trips under 4 ms are not paced at all.
  harbrix_tcp_cc lan{};
  lan.srtt_us = 3000;
  sent = 0;
  while (sent < 400'000 && harbrix_tcp_cc_may_send(&lan, kSeg, 400'000, 200'000, kSeg, now)) {
    sent += kSeg;
  }
  EXPECT_GE(sent, 400'000u);
}

// The tail loss probe's time-out: 2 smoothed round trips, at least 10 ms, and 40 ms more with
// one segment in flight; none before a round trip is measured.
TEST(TcpCongestion, TailLossProbeTimeout) {
  struct Case {
    uint32_t srtt_us;
    int one_segment;
    uint32_t want_us;
  };
  const Case cases[] = {
      {0, 0, 0},          {0, 1, 0},          {20'000, 0, 40'000}, {20'000, 1, 80'000},
      {2'000, 0, 10'000}, {2'000, 1, 50'000}, {300'000, 0, 600'000},
  };
  for (const Case& c : cases) {
    harbrix_tcp_cc cc{};
    cc.srtt_us = c.srtt_us;
    EXPECT_EQ(harbrix_tcp_cc_probe_timeout_us(&cc, c.one_segment), c.want_us)
        << c.srtt_us << " us, one segment " << c.one_segment;
  }
}

}  // namespace
