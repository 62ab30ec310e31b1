// The congestion control's glue to lwIP (tcp_cc_lwip.cc): the hooks that read lwIP's TCP
// connections and queues, the pacing timer and the tail loss probe's timer. The policy they
// apply is port/tcp_cc.h.
#ifndef HARBRIX_NETSTACK_TCP_CC_LWIP_H
#define HARBRIX_NETSTACK_TCP_CC_LWIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
// A connection's places on the lists the port keeps beside lwIP's, each doubly linked so that
// joining or leaving costs the same however many connections are held: the connections with a
// tail loss probe armed, those waiting for the pacing timer, those with work for lwIP's fast
// timer (lwip_hooks.cc), and its predecessor on lwIP's connected or TIME_WAIT list
// (pcb_index.cc), so that lwIP takes it off without a walk.
struct harbrix_tcp_links {
  struct tcp_pcb* listed_prev;
  struct tcp_pcb *tlp_prev, *tlp_next;
  struct tcp_pcb *pace_prev, *pace_next;
  struct tcp_pcb *fast_prev, *fast_next;
  uint8_t fast;  // 1: on the fast timer's list for its next tick, 2: for the tick running
};
// lwIP frees `pcb`: it leaves the probe and pacing lists.
void harbrix_tcp_cc_forget(struct tcp_pcb* pcb);
// After each acknowledgement of new data, before the segments it covers are freed.
void harbrix_tcp_acked(struct tcp_pcb* pcb, uint32_t acked);
// The peer reported a segment of `len` bytes by SACK.
void harbrix_tcp_sacked(struct tcp_pcb* pcb, uint32_t len);
// True when `pcb` must hold a segment of `len` bytes back for now; the pacing timer then sends
// it (and the rest) as credit allows.
int harbrix_tcp_output_paced(struct tcp_pcb* pcb, uint32_t len);
// `seg` was just handed to IP: (re)arms the tail loss probe.
struct tcp_seg;
void harbrix_tcp_segment_out(struct tcp_pcb* pcb, const struct tcp_seg* seg);
// Wakes the core's timer thread so a timer just added runs on time (defined by the core).
void harbrix_timer_kick(void);
// The stack's clock (monotonic, microseconds; virtual in tests that ask for it), defined by
// the core.
uint64_t harbrix_tcp_now_us(void);

#ifdef __cplusplus
}
#endif

#endif
