// Congestion control of our TCP senders (see port/tcp_cc.h): the policy alone, in plain numbers.
// lwIP's side (its queues, the pacing timer) is in tcp_cc_lwip.cc.
#include "tcp_cc.h"

#include <algorithm>

namespace {

uint32_t ms_of(uint64_t us) { return static_cast<uint32_t>(us / 1000); }

// How much longer than the lowest a round trip must be to show a queue rather than jitter.
uint32_t queue_delay_us(uint32_t rtt_min_us) {
  return std::clamp<uint32_t>(rtt_min_us / 8, 4000, 16000);
}

// Whether the latest round trip is a queue's worth above the lowest.
bool queue_shows(const harbrix_tcp_cc* cc) {
  return cc->rtt_min_us != 0 && cc->rtt_last_us > cc->rtt_min_us + queue_delay_us(cc->rtt_min_us);
}

// The most the path was recently seen to carry in one lowest round trip: the highest delivery
// rate of the recent rounds × the lowest round trip.
uint64_t carried_bytes(const harbrix_tcp_cc* cc, uint64_t now_us) {
  uint32_t now_ms = ms_of(now_us);
  uint32_t rate = 0;
  for (int i = 0; i < HARBRIX_TCP_CC_ROUNDS; i++) {
    if (now_ms - cc->rate_at_ms[i] <= HARBRIX_TCP_CC_RATE_MAX_AGE_MS) {
      rate = std::max(rate, cc->rate[i]);
    }
  }
  return uint64_t{rate} * cc->rtt_min_us / 1'000'000;
}

}  // namespace

extern "C" {

void harbrix_tcp_cc_rtt_start(harbrix_tcp_cc* cc, uint64_t now_us) {
  cc->rtt_start_us = static_cast<uint32_t>(now_us);
}

void harbrix_tcp_cc_rtt_sample(harbrix_tcp_cc* cc, uint64_t now_us) {
  uint32_t rtt = static_cast<uint32_t>(now_us) - cc->rtt_start_us;
  if (rtt == 0) rtt = 1;  // 0 means "none yet"
  cc->rtt_last_us = rtt;
  cc->srtt_us = cc->srtt_us == 0 ? rtt : static_cast<uint32_t>((uint64_t{cc->srtt_us} * 7 + rtt) / 8);
  // Round trips grown by a queue's worth above the lowest: the path is full.
  if (queue_shows(cc)) cc->full = 1;
  uint32_t now_ms = ms_of(now_us);
  if (cc->rtt_min_us == 0 || rtt <= cc->rtt_min_us ||
      now_ms - cc->rtt_min_at_ms > HARBRIX_TCP_CC_RTT_MAX_AGE_MS) {
    cc->rtt_min_us = rtt;
    cc->rtt_min_at_ms = now_ms;
  }
}

void harbrix_tcp_cc_sacked(harbrix_tcp_cc* cc, uint32_t len) {
  cc->delivered += len;
  cc->sacked_out += len;
}

void harbrix_tcp_cc_acked(harbrix_tcp_cc* cc, uint32_t acked, uint32_t ackno, uint32_t snd_nxt,
                          uint64_t now_us) {
  auto now = static_cast<uint32_t>(now_us);
  cc->delivered += acked;
  if (!cc->started) {
    cc->started = 1;
    cc->round_end = snd_nxt;
    cc->round_start_us = now;
    cc->round_delivered = cc->delivered;
    return;
  }
  // A round ends when what was in flight at its start has been acknowledged, and not before
  // the lowest round trip has passed.
  if (static_cast<int32_t>(ackno - cc->round_end) < 0) return;
  uint32_t elapsed = now - cc->round_start_us;
  if (elapsed < std::max(cc->rtt_min_us, HARBRIX_TCP_CC_MIN_ROUND_US)) return;
  uint64_t rate = uint64_t{cc->delivered - cc->round_delivered} * 1'000'000 / elapsed;
  rate = std::min<uint64_t>(rate, UINT32_MAX);
  // Slow start doubles the rate each round while the path has room; three rounds in a row
  // without a quarter more mean it has none.
  if (!cc->full) {
    if (rate >= uint64_t{cc->full_rate} * 5 / 4) {
      cc->full_rate = static_cast<uint32_t>(rate);
      cc->full_rounds = 0;
    } else if (++cc->full_rounds >= 3) {
      cc->full = 1;
    }
  }
  cc->rate[cc->rate_next] = static_cast<uint32_t>(rate);
  cc->rate_at_ms[cc->rate_next] = ms_of(now_us);
  cc->rate_next = static_cast<uint8_t>((cc->rate_next + 1) % HARBRIX_TCP_CC_ROUNDS);
  cc->round_end = snd_nxt;
  cc->round_start_us = now;
  cc->round_delivered = cc->delivered;
}

uint32_t harbrix_tcp_cc_loss_ssthresh(harbrix_tcp_cc* cc, uint32_t wnd, uint32_t peer_wnd,
                                      int timeout, uint64_t now_us) {
  cc->losses++;
  cc->cut_pending = 0;
  if (timeout) {
    cc->timeouts++;
    cc->full = 1;
  }
  if (!cc->full) {
    cc->resume_slow_start = 1;
    return wnd;
  }
  uint32_t half = wnd / 2;
  if (cc->rtt_min_us == 0) return half;
  uint64_t carried = carried_bytes(cc, now_us);
  auto cut = static_cast<uint32_t>(
      std::max<uint64_t>(std::min<uint64_t>(carried, peer_wnd), half));
  // Recent measurements and round trips without a queue: the loss is not ours to answer yet.
  if (!timeout && cut < wnd && carried != 0 && cc->rtt_last_us != 0 && !queue_shows(cc)) {
    cc->cut_pending = 1;
    cc->cut_to = cut;
    cc->cut_wnd = wnd;
    cc->cut_resent = 0;
    return std::min(wnd, peer_wnd);
  }
  return cut;
}

uint32_t harbrix_tcp_cc_resent(harbrix_tcp_cc* cc, uint32_t len, uint32_t mss) {
  if (!cc->cut_pending) return 0;
  cc->cut_resent += len;
  if (uint64_t{cc->cut_resent} * HARBRIX_TCP_CC_LOSS_SHARE <= cc->cut_wnd ||
      cc->cut_resent <= mss) {
    return 0;
  }
  cc->cut_pending = 0;
  return cc->cut_to;
}

uint32_t harbrix_tcp_cc_probe(const harbrix_tcp_cc* cc, uint32_t acked, uint32_t cwnd,
                              uint32_t flight, uint32_t peer_wnd, uint64_t now_us) {
  if (cc->rtt_min_us == 0 || cc->rtt_last_us == 0) return 0;
  if (cc->rtt_last_us > cc->rtt_min_us + queue_delay_us(cc->rtt_min_us) / 2) return 0;
  if (uint64_t{flight} * 2 < cwnd || cwnd >= peer_wnd) return 0;
  if (cwnd >= carried_bytes(cc, now_us) * 9 / 8) return 0;
  return std::min(acked / 16, peer_wnd - cwnd);
}

uint32_t harbrix_tcp_cc_probe_timeout_us(const harbrix_tcp_cc* cc, int one_segment) {
  if (cc->srtt_us == 0) return 0;
  uint64_t pto = std::max<uint64_t>(uint64_t{cc->srtt_us} * 2, HARBRIX_TCP_CC_TLP_MIN_US);
  if (one_segment) pto += HARBRIX_TCP_CC_TLP_ACK_DELAY_US;
  return static_cast<uint32_t>(std::min<uint64_t>(pto, UINT32_MAX / 2));
}

int harbrix_tcp_cc_may_send(harbrix_tcp_cc* cc, uint32_t len, uint32_t cwnd, uint32_t ssthresh,
                            uint32_t mss, uint64_t now_us) {
  if (cc->srtt_us < HARBRIX_TCP_CC_PACE_MIN_RTT_US) return 1;
  auto now = static_cast<uint32_t>(now_us);
  // Bytes per second: 2 × cwnd per round trip in slow start, 1.25 × after.
  uint64_t gain_x4 = cwnd < ssthresh ? 8 : 5;
  uint64_t rate = uint64_t{cwnd} * gain_x4 * 1'000'000 / 4 / cc->srtt_us;
  uint64_t burst_us = std::min<uint64_t>(HARBRIX_TCP_CC_PACE_BURST_US, cc->srtt_us / 4);
  int64_t burst = std::max<int64_t>(int64_t(rate * burst_us / 1'000'000), int64_t{4} * mss);
  burst = std::min<int64_t>(burst, INT32_MAX / 2);
  int64_t credit;
  if (!cc->pace_started) {
    cc->pace_started = 1;
    credit = burst;
  } else {
    credit = cc->pace_credit + int64_t(rate * uint32_t(now - cc->pace_at_us) / 1'000'000);
    credit = std::min(credit, burst);
  }
  cc->pace_at_us = now;
  if (credit < 0) {
    cc->pace_credit = static_cast<int32_t>(credit);
    return 0;
  }
  cc->pace_credit = static_cast<int32_t>(std::max<int64_t>(credit - len, INT32_MIN / 2));
  return 1;
}

}  // extern "C"
