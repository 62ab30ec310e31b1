// The receive window of our TCP connections, sized per connection.
//
// One window for every connection is either too small for a long fast path (1 MiB at a 20 ms
// round trip caps a connection near 400 Mbit/s, less through the recoveries of a lossy path,
// when the sender may not pass the window's edge while the hole is repaired) or too large to
// give each of thousands of connections: the window is what a peer may make us hold, in data
// our reader has not taken and in data above a hole.
//
// So each connection starts with HARBRIX_TCP_RCV_WND_START, and its window doubles, up to
// HARBRIX_TCP_RCV_WND_MAX, after each round trip in which the sender sent at least half of it
// while our reader kept up (it has taken all but a quarter of the window): as a receiver
// should, the window stays about twice what the sender sends in a round trip, ahead of a
// sender growing its own. A sender held back by a slow reader does not grow its window. What
// windows grow beyond the start comes from one pool for the process (HARBRIX_TCP_RCV_POOL
// bytes), so connections together hold at most the start each plus the pool. A connection
// returns its share once the peer has finished sending or the connection is gone.
//
// The round trip is the one the connection measured (sending data, or its handshake), and at
// least HARBRIX_TCP_CC_MIN_ROUND_US.
//
// Plain C: lwIP keeps one `harbrix_tcp_rcv` in each of its TCP connections (zeroed with it) and
// calls these through the hooks in lwipopts.h, under the core lock.
#ifndef HARBRIX_NETSTACK_TCP_RCV_H
#define HARBRIX_NETSTACK_TCP_RCV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HARBRIX_TCP_RCV_WND_START (256u * 1024u)
#define HARBRIX_TCP_RCV_WND_MAX (4u * 1024u * 1024u)
#define HARBRIX_TCP_RCV_POOL (64ull * 1024u * 1024u)
// A window grows by at least this much or not at all (the pool is nearly spent).
#define HARBRIX_TCP_RCV_GROW_MIN (64u * 1024u)

struct harbrix_tcp_rcv {
  uint32_t wnd_max;         // the connection's window; 0 = HARBRIX_TCP_RCV_WND_START
  uint32_t reserved;        // of which taken from the pool
  uint32_t round_start_us;  // when the round being counted began
  uint32_t round_bytes;     // bytes that arrived in it
  uint8_t started;          // a round is being counted
};

struct harbrix_tcp_rcv_pool {
  uint64_t limit;
  uint64_t reserved;
};

// The window `r` allows.
uint32_t harbrix_tcp_rcv_wnd(const struct harbrix_tcp_rcv* r);
// A segment of `len` bytes arrived at `now_us` while `open` bytes of the window were open (the
// rest holds data the reader has not taken), on a path of `rtt_us` round trip: the bytes the
// window grows by, taken from `pool`, or 0.
uint32_t harbrix_tcp_rcv_grow(struct harbrix_tcp_rcv* r, struct harbrix_tcp_rcv_pool* pool,
                              uint32_t len, uint32_t open, uint32_t rtt_us, uint64_t now_us);
// The connection needs no more than it holds: its share goes back to `pool` (its window stays,
// so what lwIP counts against it stays right).
void harbrix_tcp_rcv_release(struct harbrix_tcp_rcv* r, struct harbrix_tcp_rcv_pool* pool);

// lwIP's side, on the connection itself (tcp_rcv.cc), with the process's pool.
struct tcp_pcb;
// The receive window of a connection that scales its window.
uint32_t harbrix_tcp_rcv_wnd_max(const struct tcp_pcb* pcb);
// Every segment for a known connection (also listeners and TIME_WAIT ones), before lwIP reads
// it: `seqno`, `len` and `flags` are the segment's first sequence number, data length and TCP
// flags. Grows the window as above; a FIN gives the connection's share back; a SYN-ACK answering
// our SYN times the handshake. Always lets the segment in (0).
int8_t harbrix_tcp_rcv_input(struct tcp_pcb* pcb, uint32_t seqno, uint32_t len, uint8_t flags);
// The connection receives nothing more (the peer's FIN came, or it is freed): its share goes
// back to the pool.
void harbrix_tcp_rcv_done(struct tcp_pcb* pcb);
// The process's pool (for tests and figures).
struct harbrix_tcp_rcv_pool* harbrix_tcp_rcv_process_pool(void);

// What the process's stacks hold, all counted where lwIP allocates it (packets waiting in
// receive, out-of-order and send queues, our copies of small segments, connections), is
// bounded by one limit for the process: HARBRIX_TCP_MEM_LIMIT unless set otherwise
// (netstack::set_tcp_memory_limit). Over it, data segments are dropped as they arrive (except
// one that fills a hole, so queued data can reach its reader), windows reopen only as memory
// comes back (a reader's reads are credited to its sender later), and writes wait.
#define HARBRIX_TCP_MEM_LIMIT (256ull * 1024u * 1024u)
// Data is refused this much before the limit: what taking one segment may allocate besides it.
#define HARBRIX_TCP_MEM_SLACK 4096u
void* harbrix_mem_malloc(size_t n);
void* harbrix_mem_calloc(size_t count, size_t n);
void harbrix_mem_free(void* p);
uint64_t harbrix_mem_held(void);
uint64_t harbrix_mem_limit(void);
void harbrix_mem_set_limit(uint64_t limit);
// The process's stacks hold more than the limit.
int harbrix_mem_over(void);
// What one connection holds, roughly: bytes in its send queue and received bytes its reader
// has not taken (nor been credited for), out-of-order data left out.
uint64_t harbrix_tcp_conn_holds(const struct tcp_pcb* pcb);
// The last 16th of the limit is a reserve: only a connection holding less than this (and that
// waits for nothing, see the callers) takes from it. A new connection moves its first segments
// whatever the others hold.
#define HARBRIX_TCP_MEM_RESERVE_EACH (64u * 1024u)
uint64_t harbrix_mem_reserve(void);
// The process's stacks hold more than the limit less the reserve: connections that stall give
// way (stack.cc).
int harbrix_mem_pressed(void);
// True when a connection holding `holds` bytes may not take `more` now: past the limit less
// the reserve, unless it holds less than its share of the reserve, and never past the limit.
int harbrix_mem_refuses(uint64_t holds, uint64_t more);

#ifdef __cplusplus
}
#endif

#endif
