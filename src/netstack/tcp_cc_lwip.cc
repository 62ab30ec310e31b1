// The congestion control's side in lwIP (see port/tcp_cc_lwip.h): what walks lwIP's queues
// and the pacing timer. The policy itself is in tcp_cc.cc.
#include "tcp_cc_lwip.h"

#include <algorithm>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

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

extern "C" {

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
#ifndef HARBRIX_TCP_CC_RENO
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
#endif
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
