// Congestion control of our TCP senders, on top of lwIP's.
//
// lwIP alone halves the window at every loss (Reno) and sends whatever the window allows the
// moment an acknowledgement arrives. On a long path with a little random loss (a 20 ms round
// trip losing 0.1 % of packets) that holds one connection to about 20 Mbit/s, however fast the
// path is; and a batch of acknowledgements arriving together sends a burst that overflows the
// small buffers of the hops behind (a WireGuard peer's socket), which costs more losses.
//
// So each connection measures its path: the lowest round-trip time it has seen, a smoothed
// one, and the highest delivery rate (bytes acknowledged per round trip) of its recent round
// trips. With these:
// - After a loss the window goes to what the path was seen to carry, rate × lowest round trip,
//   and never below half. A random loss on a path without a queue costs little, since that is
//   about the window in flight; a loss from a filling queue still brings the window below the
//   queue, since the round trips that carried it grew above the lowest (the idea of TCP
//   Westwood+). While the latest round trip shows no queue, the cut waits: a recovery that
//   sends again no more than a segment and a fiftieth of the window was random loss and keeps
//   it whole; more than that (bursts dropped by a full buffer or a receiver that cannot keep
//   up) makes the cut then. With 0.1 % loss on a long path a loss comes about every round
//   trip, and each cutting to what the last rounds carried held the window there.
// - Slow start goes on through losses until the path is found full: the delivery rate stopped
//   growing for 3 round trips, or round trips grew by a queue's worth, or a time-out. Before
//   that a loss says nothing about the path's size, only that a packet was lost.
// - Sending is paced at about gain × window / smoothed round trip (gain 2 in slow start, 1.25
//   after), so a window leaves spread over most of a round trip (on paths of 4 ms and more).
// - After slow start the window grows by lwIP's one segment per round trip, and by a further
//   sixteenth of what each round trip delivered while round trips show no queue and the
//   window is under 9/8 of what the path was seen to carry: after a loss it finds the path's
//   rate again in some tens of round trips rather than hundreds.
// - Losses are read from the peer's SACK blocks: three segments' worth reported above the
//   cumulative acknowledgement start fast recovery (duplicate ACKs alone are few when the
//   peer batches its ACKs, or sends data of its own). During recovery the window is the
//   threshold plus what the peer reported holding, so sending goes on at the rate the peer
//   receives, and delivery rates count each byte once, when it is first reported.
// - A loss at the tail of what was sent (the last segments, or the only one: nothing follows
//   to draw the duplicate acknowledgements or SACK blocks that show it) is probed for after
//   about two round trips with no acknowledgement, not a retransmission time-out (the tail loss
//   probe of RFC 8985): one segment goes out, new data if there is some the peer has room
//   for, else the last one sent again. Its acknowledgement repairs a lost last segment, or
//   reports by SACK what is missing below it, and recovery goes on from there.
//
// Plain C, and nothing of lwIP: lwIP keeps one `harbrix_tcp_cc` in each of its TCP connections
// (zeroed with it, all of the connection's state) and calls these through the hooks in
// lwipopts.h and the glue of tcp_cc_lwip.h. The functions take the time as an argument, so
// tests drive the clock.
//
// Built with HARBRIX_TCP_CC_RENO (CMake option of that name), the stack leaves the loss
// response, slow start and pacing to lwIP's Reno (halving the window at each loss, no pacing)
// and keeps only the measurements and the SACK-driven recovery: the switch for A/B runs.
#ifndef HARBRIX_NETSTACK_TCP_CC_H
#define HARBRIX_NETSTACK_TCP_CC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Delivery rates of this many recent round trips are kept; each counts for at most
// HARBRIX_TCP_CC_RATE_MAX_AGE_MS, so a rate measured before a long pause is not trusted after it.
#define HARBRIX_TCP_CC_ROUNDS 8
#define HARBRIX_TCP_CC_RATE_MAX_AGE_MS 2000u
// The lowest round trip is measured afresh after this long (the path may have changed).
#define HARBRIX_TCP_CC_RTT_MAX_AGE_MS 10000u
// A round lasts at least this long, so a few acknowledgements arriving in a burst do not
// make a rate.
#define HARBRIX_TCP_CC_MIN_ROUND_US 1000u
// Connections whose smoothed round trip is shorter are not paced: held-back segments go out
// from a timer that runs every millisecond, which would be a large part of such a round trip.
#define HARBRIX_TCP_CC_PACE_MIN_RTT_US 4000u
// Up to this long's worth of sending, or a quarter of a round trip's if that is less, and at
// least 4 segments, may leave at once.
#define HARBRIX_TCP_CC_PACE_BURST_US 2000u

// Tail loss probe: the probe time-out is 2 smoothed round trips, at least
// HARBRIX_TCP_CC_TLP_MIN_US, plus HARBRIX_TCP_CC_TLP_ACK_DELAY_US when only one segment is in
// flight (the peer may delay its acknowledgement of a lone segment).
#define HARBRIX_TCP_CC_TLP_MIN_US 10000u
#define HARBRIX_TCP_CC_TLP_ACK_DELAY_US 40000u

// A loss while round trips show no queue keeps the window until the recovery has sent again
// more than 1/HARBRIX_TCP_CC_LOSS_SHARE of the window it began with, and more than a segment.
#define HARBRIX_TCP_CC_LOSS_SHARE 50u

struct harbrix_tcp_cc {
  uint32_t delivered;        // bytes the peer reported received so far, by SACK or by
                             // acknowledgement, each once (wraps)
  uint32_t sacked_out;       // bytes above the cumulative acknowledgement reported by SACK
  uint32_t round_end;        // the round closes once this sequence number is acknowledged
  uint32_t round_start_us;   // when the round began
  uint32_t round_delivered;  // `delivered` when the round began
  uint32_t rtt_start_us;     // when the segment lwIP is timing was sent
  uint32_t rtt_min_us;       // lowest round trip seen; 0 = none yet
  uint32_t rtt_min_at_ms;    // when it was seen
  uint32_t srtt_us;          // smoothed round trip; 0 = none yet
  uint32_t rtt_last_us;      // the latest round trip; 0 = none yet
  uint32_t rate[HARBRIX_TCP_CC_ROUNDS];     // bytes per second of recent rounds
  uint32_t rate_at_ms[HARBRIX_TCP_CC_ROUNDS];
  uint32_t full_rate;        // slow start: the rate the next rounds must beat by a quarter
  uint32_t losses;           // losses answered (fast retransmits and time-outs)
  uint32_t timeouts;         // of which time-outs
  int32_t pace_credit;       // bytes that may leave now (negative: owed)
  uint32_t pace_at_us;       // when the credit was last brought up to date
  uint8_t rate_next;         // where the next round's rate goes
  uint8_t started;           // a round is being measured
  uint8_t full_rounds;       // rounds in a row that did not beat full_rate
  uint8_t full;              // the path was found full: losses end slow start
  uint8_t resume_slow_start; // a loss came before the path was full: slow start goes on
  uint8_t pace_started;      // pace_credit and pace_at_us are set
  uint8_t pace_waiting;      // pacing held a segment back; the pacing timer sends it (on its
                             // list: 1 waiting, 2 being sent by the tick)
  uint8_t output_deferred;   // on the list of connections to send for once a batch is in
  uint8_t empty_ack_deferred; // and an ACK of its own is due then
  uint8_t tlp_armed;         // a tail loss probe is due at tlp_at_us (on the probe list: 1
                             // armed, 2 being fired by the tick)
  uint8_t tlp_out;           // a probe was sent and nothing new acknowledged since
  uint8_t tlp_sending;       // the probe is being sent (neither pacing nor the window hold it)
  uint32_t tlp_at_us;        // when the probe is due
  uint32_t tlp_probes;       // probes sent
  uint8_t cut_pending;       // a recovery kept the window; cut_to once it resends enough
  uint32_t cut_to;           // the threshold a cut would bring
  uint32_t cut_wnd;          // the window when the recovery began
  uint32_t cut_resent;       // bytes the recovery has sent again
};

// lwIP started timing the segment it is sending now.
void harbrix_tcp_cc_rtt_start(struct harbrix_tcp_cc* cc, uint64_t now_us);
// The segment being timed was acknowledged.
void harbrix_tcp_cc_rtt_sample(struct harbrix_tcp_cc* cc, uint64_t now_us);
// The peer reported a segment of `len` bytes above the cumulative acknowledgement by SACK.
void harbrix_tcp_cc_sacked(struct harbrix_tcp_cc* cc, uint32_t len);
// An acknowledgement of `acked` new bytes (leaving out those reported by SACK before) up to
// `ackno` arrived; `snd_nxt` is the next sequence number to be sent.
void harbrix_tcp_cc_acked(struct harbrix_tcp_cc* cc, uint32_t acked, uint32_t ackno,
                          uint32_t snd_nxt, uint64_t now_us);
// A loss was detected, by a time-out or not, with `wnd` bytes allowed in flight and `peer_wnd`
// offered by the peer: the slow-start threshold to use from now on. Before the path is full,
// a loss that is not a time-out keeps the window (and sets resume_slow_start). Otherwise it is
// rate × lowest round trip, at least half of `wnd` (lwIP applies its own floor of two segments
// afterwards) and at most `peer_wnd`: after a time-out, or losses in a row, the window climbs
// back to what the path carried, not to what was left. A loss that is not a time-out, while
// the latest round trip shows no queue, keeps `wnd` for now (random loss on a clear path says
// nothing about its rate) and sets cut_pending: harbrix_tcp_cc_resent makes the cut if the
// recovery finds more lost.
uint32_t harbrix_tcp_cc_loss_ssthresh(struct harbrix_tcp_cc* cc, uint32_t wnd, uint32_t peer_wnd,
                                      int timeout, uint64_t now_us);
// A recovery sent `len` bytes again, segments being `mss` bytes. The threshold to take now, or
// 0: once a recovery that kept the window has sent again more than a segment and more than
// 1/HARBRIX_TCP_CC_LOSS_SHARE of the window (bursts of loss: a full buffer, a receiver that
// cannot keep up), the cut it put off.
uint32_t harbrix_tcp_cc_resent(struct harbrix_tcp_cc* cc, uint32_t len, uint32_t mss);
// Congestion avoidance: bytes to add to the window, beyond lwIP's one segment per round trip,
// for an acknowledgement of `acked` bytes while `flight` bytes were in flight: a sixteenth of
// them while the latest round trip shows no queue, the window is at most 9/8 of what the path
// was recently seen to carry, at least half of it is in use and it is under `peer_wnd`.
uint32_t harbrix_tcp_cc_probe(const struct harbrix_tcp_cc* cc, uint32_t acked, uint32_t cwnd,
                              uint32_t flight, uint32_t peer_wnd, uint64_t now_us);
// Tail loss probe: how long after the last segment sent or the last acknowledgement of new
// data a probe goes out, with `one_segment` set when only one segment is in flight; 0 when no
// round trip has been measured yet (the retransmission time-out alone covers the tail then).
uint32_t harbrix_tcp_cc_probe_timeout_us(const struct harbrix_tcp_cc* cc, int one_segment);
// Pacing: whether a segment of `len` bytes may leave now. Without a round trip measured yet,
// or on a path shorter than HARBRIX_TCP_CC_PACE_MIN_RTT_US, nothing is held back.
int harbrix_tcp_cc_may_send(struct harbrix_tcp_cc* cc, uint32_t len, uint32_t cwnd,
                            uint32_t ssthresh, uint32_t mss, uint64_t now_us);

#ifdef __cplusplus
}
#endif

#endif
