// Congestion control of our TCP senders (see port/tcp_cc.h).
#include "tcp_cc.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

#include <algorithm>
#include <chrono>

namespace {

uint32_t ms_of(uint64_t us) { return static_cast<uint32_t>(us / 1000); }

// How much longer than the lowest a round trip must be to show a queue rather than jitter.
uint32_t queue_delay_us(uint32_t rtt_min_us) {
  return std::clamp<uint32_t>(rtt_min_us / 8, 4000, 16000);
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
  if (cc->rtt_min_us != 0 &&
      rtt > cc->rtt_min_us + queue_delay_us(cc->rtt_min_us)) {
    cc->full = 1;
  }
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
  return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(carried, peer_wnd), half));
}

uint32_t harbrix_tcp_cc_probe(const harbrix_tcp_cc* cc, uint32_t acked, uint32_t cwnd,
                              uint32_t flight, uint32_t peer_wnd, uint64_t now_us) {
  if (cc->rtt_min_us == 0 || cc->rtt_last_us == 0) return 0;
  if (cc->rtt_last_us > cc->rtt_min_us + queue_delay_us(cc->rtt_min_us) / 2) return 0;
  if (uint64_t{flight} * 2 < cwnd || cwnd >= peer_wnd) return 0;
  if (cwnd >= carried_bytes(cc, now_us) * 9 / 8) return 0;
  return std::min(acked / 16, peer_wnd - cwnd);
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

uint64_t harbrix_tcp_now_us(void) {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- lwIP's side of pacing ---

namespace {

bool g_pace_timer_armed = false;  // under the core lock, as everything of lwIP's
// Connections with pace_waiting set (it may still count one freed since), so a tick stops
// walking the connections once it has found them all.
uint32_t g_pace_waiting = 0;

// Sends what pacing held back, on every connection that waits, as its credit allows; a
// connection held back again re-arms the timer.
void pace_tick(void*) {
  g_pace_timer_armed = false;
  uint32_t left = g_pace_waiting;
  g_pace_waiting = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr && left > 0; pcb = pcb->next) {
    if (!pcb->cc.pace_waiting) continue;
    left--;
    pcb->cc.pace_waiting = 0;
    tcp_output(pcb);
  }
}

// In fast recovery with a peer that sends SACK blocks, the window is the threshold plus what
// the peer reported holding above the cumulative acknowledgement, which has left the network:
// a new segment goes out for each one reported, however the peer batches its ACKs. (lwIP's
// own rule adds a segment per duplicate ACK and takes off all a partial acknowledgement
// covers: ACKs that each report many segments stall the sender until the recovery ends.)
// Holes sent again do not count against it.
void recovery_window(tcp_pcb* pcb) {
  if ((pcb->flags & (TF_INFR | TF_SACK)) != (TF_INFR | TF_SACK)) return;
  uint64_t w = uint64_t{pcb->ssthresh} + pcb->cc.sacked_out;
  pcb->cwnd = static_cast<tcpwnd_size_t>(std::min<uint64_t>(w, TCPWND_MAX));
}

}  // namespace

void harbrix_tcp_sacked(tcp_pcb* pcb, uint32_t len) {
  harbrix_tcp_cc_sacked(&pcb->cc, len);
  recovery_window(pcb);
}

void harbrix_tcp_acked(tcp_pcb* pcb, uint32_t acked) {
  harbrix_tcp_cc* cc = &pcb->cc;
  // Segments reported by SACK were counted as delivered then; counting them again when the
  // hole below them is filled would show a round that ends a recovery delivering far more
  // than the path carries. lwIP frees the acknowledged segments after this hook.
  uint32_t sacked = 0;
  for (const tcp_seg* q : {pcb->unacked, pcb->unsent}) {
    for (; q != nullptr && TCP_SEQ_LEQ(lwip_ntohl(q->tcphdr->seqno) + q->len, pcb->lastack);
         q = q->next) {
      if (q->flags & TF_SEG_SACKED) sacked += q->len;
    }
  }
  sacked = std::min(sacked, acked);
  cc->sacked_out -= std::min(sacked, cc->sacked_out);
  uint64_t now_us = harbrix_tcp_now_us();
  harbrix_tcp_cc_acked(cc, acked - sacked, pcb->lastack, pcb->snd_nxt, now_us);
  recovery_window(pcb);
  if (cc->full && !(pcb->flags & TF_INFR) && pcb->cwnd >= pcb->ssthresh) {
    uint32_t flight = pcb->snd_nxt - pcb->lastack + acked;
    TCP_WND_INC(pcb->cwnd, harbrix_tcp_cc_probe(cc, acked, pcb->cwnd, flight, pcb->snd_wnd, now_us));
  }
  // Out of the recovery from a loss that came before the path was full: lwIP has set the
  // window to the threshold; raising the threshold again lets slow start go on from there.
  if (cc->resume_slow_start && !(pcb->flags & TF_INFR)) {
    cc->resume_slow_start = 0;
    if (!cc->full) pcb->ssthresh = LWIP_MAX(pcb->ssthresh, TCP_SND_BUF);
  }
}

int harbrix_tcp_output_paced(tcp_pcb* pcb, uint32_t len) {
  // With nothing in flight no acknowledgement will come to send the next segment, and the
  // pacing timer's millisecond is many round trips on a short path: one segment goes now.
  if (harbrix_tcp_cc_may_send(&pcb->cc, len, pcb->cwnd, pcb->ssthresh, pcb->mss,
                              harbrix_tcp_now_us()) ||
      pcb->unacked == nullptr) {
    return 0;
  }
  if (!pcb->cc.pace_waiting) {
    pcb->cc.pace_waiting = 1;
    g_pace_waiting++;
  }
  if (!g_pace_timer_armed) {
    g_pace_timer_armed = true;
    sys_timeout(1, pace_tick, nullptr);
    harbrix_timer_kick();
  }
  return 1;
}

}  // extern "C"
