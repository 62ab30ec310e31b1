// The congestion control's side in lwIP (see port/tcp_cc_lwip.h): what walks lwIP's queues,
// the pacing timer and the tail loss probe. The policy itself is in tcp_cc.cc.
#include "tcp_cc_lwip.h"

#include <algorithm>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "pcb_list.h"

namespace {

using harbrix::netstack::detail::PcbList;

// Connections with pace_waiting 1 and 2. A tick moves every waiting one to the second list
// and sends for them from there one by one: what a send does (another connection freed, or
// held back again) never disturbs a walk.
bool g_pace_timer_armed = false;
PcbList g_pace_waiting{&harbrix_tcp_links::pace_prev, &harbrix_tcp_links::pace_next};
PcbList g_pace_sending{&harbrix_tcp_links::pace_prev, &harbrix_tcp_links::pace_next};

// Sends what pacing held back, on every connection that waits, as its credit allows; a
// connection held back again re-arms the timer.
void pace_tick(void*) {
  g_pace_timer_armed = false;
  while (tcp_pcb* pcb = g_pace_waiting.pop()) {
    pcb->cc.pace_waiting = 2;
    g_pace_sending.add(pcb);
  }
  while (tcp_pcb* pcb = g_pace_sending.pop()) {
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

// --- Tail loss probe (RFC 8985) ---
// One lwIP timer for all connections, due at the earliest probe it knows of; each connection
// keeps its own due time on the list of armed ones (tlp_armed 1), and a tick moves those due
// to a second list (tlp_armed 2), fires them from there and re-arms for the next.
bool g_tlp_timer_armed = false;  // under the core lock
uint32_t g_tlp_timer_at_us = 0;  // when it fires, if armed
PcbList g_tlp_armed{&harbrix_tcp_links::tlp_prev, &harbrix_tcp_links::tlp_next};
PcbList g_tlp_firing{&harbrix_tcp_links::tlp_prev, &harbrix_tcp_links::tlp_next};

bool due_by(uint32_t at_us, uint32_t now_us) { return static_cast<int32_t>(now_us - at_us) >= 0; }

void tlp_tick(void*);

void tlp_timer_at(uint32_t at_us, uint32_t now_us) {
  if (g_tlp_timer_armed && due_by(g_tlp_timer_at_us, at_us)) return;  // fires by then anyway
  if (g_tlp_timer_armed) sys_untimeout(tlp_tick, nullptr);
  g_tlp_timer_armed = true;
  g_tlp_timer_at_us = at_us;
  uint32_t wait_us = due_by(at_us, now_us) ? 0 : at_us - now_us;
  sys_timeout((wait_us + 999) / 1000, tlp_tick, nullptr);
  harbrix_timer_kick();
}

void tlp_disarm(tcp_pcb* pcb) {
  if (pcb->cc.tlp_armed == 1) g_tlp_armed.remove(pcb);
  if (pcb->cc.tlp_armed == 2) g_tlp_firing.remove(pcb);
  pcb->cc.tlp_armed = 0;
}

// Whether the connection sends data and is in a state for a probe: not in a recovery (fast
// recovery, or after a time-out until new data is acknowledged).
bool tlp_may_probe(const tcp_pcb* pcb) {
  switch (pcb->state) {
    case ESTABLISHED:
    case CLOSE_WAIT:
    case FIN_WAIT_1:
    case CLOSING:
    case LAST_ACK:
      break;
    default:
      return false;
  }
  return !(pcb->flags & TF_INFR) && pcb->nrtx == 0 && !pcb->cc.tlp_out;
}

// Arms the probe a probe time-out from now, with `flight` bytes in flight.
void tlp_arm(tcp_pcb* pcb, uint32_t flight) {
  harbrix_tcp_cc* cc = &pcb->cc;
  uint32_t pto = flight == 0 || !tlp_may_probe(pcb)
                     ? 0
                     : harbrix_tcp_cc_probe_timeout_us(cc, flight <= pcb->mss);
  if (pto == 0) {
    tlp_disarm(pcb);
    return;
  }
  auto now = static_cast<uint32_t>(harbrix_tcp_now_us());
  if (cc->tlp_armed != 1) {
    tlp_disarm(pcb);
    cc->tlp_armed = 1;
    g_tlp_armed.add(pcb);
  }
  cc->tlp_at_us = now + pto;
  tlp_timer_at(cc->tlp_at_us, now);
}

// The probe: one segment of new data if the peer has room for it (the window does not hold it
// back), else the last segment sent again.
void tlp_fire(tcp_pcb* pcb) {
  harbrix_tcp_cc* cc = &pcb->cc;
  if (pcb->unacked == nullptr || !tlp_may_probe(pcb)) return;
  cc->tlp_out = 1;  // no probe is armed by what the probe sends
  uint32_t nxt = pcb->snd_nxt;
  const tcp_seg* next = pcb->unsent;
  if (next != nullptr &&
      lwip_ntohl(next->tcphdr->seqno) - pcb->lastack + next->len <= pcb->snd_wnd) {
    tcpwnd_size_t cwnd = pcb->cwnd;
    pcb->cwnd = static_cast<tcpwnd_size_t>(lwip_ntohl(next->tcphdr->seqno) - pcb->lastack +
                                           next->len);
    cc->tlp_sending = 1;
    tcp_output(pcb);
    cc->tlp_sending = 0;
    pcb->cwnd = cwnd;
  }
  if (pcb->snd_nxt == nxt && tcp_rexmit_last(pcb) != ERR_OK) {
    cc->tlp_out = 0;  // nothing went out: the retransmission time-out covers the tail
    return;
  }
  cc->tlp_probes++;
  pcb->rtime = 0;  // the time-out counts from the probe
}

void tlp_tick(void*) {
  g_tlp_timer_armed = false;
  auto now = static_cast<uint32_t>(harbrix_tcp_now_us());
  bool next = false;
  uint32_t next_at = 0;  // the earliest of those not due yet
  for (tcp_pcb *pcb = g_tlp_armed.head, *after; pcb != nullptr; pcb = after) {
    after = pcb->links.tlp_next;
    if (!due_by(pcb->cc.tlp_at_us, now)) {
      if (!next || due_by(pcb->cc.tlp_at_us, next_at)) next_at = pcb->cc.tlp_at_us;
      next = true;
      continue;
    }
    g_tlp_armed.remove(pcb);
    pcb->cc.tlp_armed = 2;
    g_tlp_firing.add(pcb);
  }
  // A probe armed while these fire sets the timer for itself (tlp_arm).
  while (tcp_pcb* pcb = g_tlp_firing.pop()) {
    pcb->cc.tlp_armed = 0;
    tlp_fire(pcb);
  }
  if (next) tlp_timer_at(next_at, now);
}

}  // namespace

extern "C" {

void harbrix_tcp_cc_forget(tcp_pcb* pcb) {
  tlp_disarm(pcb);
  if (pcb->cc.pace_waiting == 1) g_pace_waiting.remove(pcb);
  if (pcb->cc.pace_waiting == 2) g_pace_sending.remove(pcb);
  pcb->cc.pace_waiting = 0;
}

void harbrix_tcp_segment_out(tcp_pcb* pcb, const tcp_seg* seg) {
  // Called before tcp_output counts the segment in snd_nxt: below it, a retransmission.
  uint32_t seqno = lwip_ntohl(seg->tcphdr->seqno);
  if ((pcb->flags & TF_INFR) && TCP_SEQ_LT(seqno, pcb->snd_nxt)) {
    uint32_t cut = harbrix_tcp_cc_resent(&pcb->cc, seg->len, pcb->mss);
    if (cut != 0) {
      pcb->ssthresh = static_cast<tcpwnd_size_t>(LWIP_MAX(cut, 2u * pcb->mss));
      recovery_window(pcb);
    }
  }
  if (pcb->cc.tlp_sending) return;  // the probe itself: tlp_fire set tlp_out
  uint32_t end = seqno + TCP_TCPLEN(seg);
  if (TCP_SEQ_LT(end, pcb->snd_nxt)) end = pcb->snd_nxt;
  tlp_arm(pcb, end - pcb->lastack);
}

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
  if (!(pcb->flags & TF_INFR)) cc->cut_pending = 0;  // the recovery ended as it began
  // New data acknowledged: a probe may go out again, a probe time-out from now.
  cc->tlp_out = 0;
  tlp_arm(pcb, pcb->snd_nxt - pcb->lastack);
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
  if (pcb->cc.tlp_sending ||
      harbrix_tcp_cc_may_send(&pcb->cc, len, pcb->cwnd, pcb->ssthresh, pcb->mss,
                              harbrix_tcp_now_us()) ||
      pcb->unacked == nullptr) {
    return 0;
  }
  if (pcb->cc.pace_waiting != 1) {
    if (pcb->cc.pace_waiting == 2) g_pace_sending.remove(pcb);
    pcb->cc.pace_waiting = 1;
    g_pace_waiting.add(pcb);
  }
  if (!g_pace_timer_armed) {
    g_pace_timer_armed = true;
    sys_timeout(1, pace_tick, nullptr);
    harbrix_timer_kick();
  }
  return 1;
}

}  // extern "C"
