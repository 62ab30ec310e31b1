// Receive windows sized per connection (see port/tcp_rcv.h).
#include "tcp_rcv.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "tcp_cc.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

extern "C" {

uint32_t harbrix_tcp_rcv_wnd(const harbrix_tcp_rcv* r) {
  return r->wnd_max != 0 ? r->wnd_max : HARBRIX_TCP_RCV_WND_START;
}

uint32_t harbrix_tcp_rcv_grow(harbrix_tcp_rcv* r, harbrix_tcp_rcv_pool* pool, uint32_t len,
                              uint32_t open, uint32_t rtt_us, uint64_t now_us) {
  auto now = static_cast<uint32_t>(now_us);
  if (!r->started || now - r->round_start_us > 10u * 1000 * 1000) {  // first, or after a pause
    r->started = 1;
    r->round_start_us = now;
    r->round_bytes = len;
    return 0;
  }
  if (now - r->round_start_us < std::max<uint32_t>(rtt_us, HARBRIX_TCP_CC_MIN_ROUND_US)) {
    r->round_bytes += len;
    return 0;
  }
  // The round is over: this segment opens the next.
  uint32_t sent = r->round_bytes;
  r->round_start_us = now;
  r->round_bytes = len;

  uint32_t wnd = harbrix_tcp_rcv_wnd(r);
  if (wnd >= HARBRIX_TCP_RCV_WND_MAX || open > wnd) return 0;
  // The sender sent less than half the window in the round: the window is not what holds it.
  if (sent < wnd / 2) return 0;
  // The reader is behind: a bigger window would only hold more for it.
  if (wnd - open > wnd / 4) return 0;
  uint64_t room = pool->limit > pool->reserved ? pool->limit - pool->reserved : 0;
  uint64_t grow = std::min<uint64_t>({wnd, HARBRIX_TCP_RCV_WND_MAX - wnd, room});
  if (grow < HARBRIX_TCP_RCV_GROW_MIN) return 0;
  r->wnd_max = wnd + static_cast<uint32_t>(grow);
  r->reserved += static_cast<uint32_t>(grow);
  pool->reserved += grow;
  return static_cast<uint32_t>(grow);
}

void harbrix_tcp_rcv_release(harbrix_tcp_rcv* r, harbrix_tcp_rcv_pool* pool) {
  pool->reserved -= std::min<uint64_t>(pool->reserved, r->reserved);
  r->reserved = 0;
}

harbrix_tcp_rcv_pool* harbrix_tcp_rcv_process_pool(void) {
  static harbrix_tcp_rcv_pool pool{HARBRIX_TCP_RCV_POOL, 0};  // under the core lock
  return &pool;
}

uint32_t harbrix_tcp_rcv_wnd_max(const tcp_pcb* pcb) { return harbrix_tcp_rcv_wnd(&pcb->rcv); }

namespace {
// Atomic: lwIP allocates under the core lock, but readers of the figure need not hold it.
std::atomic<uint64_t> g_mem_held{0};
std::atomic<uint64_t> g_mem_limit{HARBRIX_TCP_MEM_LIMIT};
}  // namespace

void* harbrix_mem_malloc(size_t n) {
  void* p = std::malloc(n);
  if (p) g_mem_held.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}

void* harbrix_mem_calloc(size_t count, size_t n) {
  void* p = std::calloc(count, n);
  if (p) g_mem_held.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}

void harbrix_mem_free(void* p) {
  if (!p) return;
  g_mem_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

uint64_t harbrix_mem_held(void) { return g_mem_held.load(std::memory_order_relaxed); }
uint64_t harbrix_mem_limit(void) { return g_mem_limit.load(std::memory_order_relaxed); }
void harbrix_mem_set_limit(uint64_t limit) { g_mem_limit.store(limit); }
int harbrix_mem_over(void) { return harbrix_mem_held() > harbrix_mem_limit(); }

uint64_t harbrix_tcp_conn_holds(const tcp_pcb* pcb) {
  uint64_t queued = TCP_SND_BUF - pcb->snd_buf;
  uint32_t wnd = harbrix_tcp_rcv_wnd(&pcb->rcv);
  uint64_t unread = wnd > pcb->rcv_wnd ? wnd - pcb->rcv_wnd : 0;
  return queued + unread;
}

uint64_t harbrix_mem_reserve(void) { return harbrix_mem_limit() / 16; }

int harbrix_mem_pressed(void) {
  return harbrix_mem_held() > harbrix_mem_limit() - harbrix_mem_reserve();
}

int harbrix_mem_refuses(uint64_t holds, uint64_t more) {
  uint64_t held = harbrix_mem_held() + more;
  uint64_t limit = harbrix_mem_limit();
  if (held <= limit - harbrix_mem_reserve()) return 0;
  if (holds >= HARBRIX_TCP_MEM_RESERVE_EACH) return 1;
  return held > limit;
}

int8_t harbrix_tcp_rcv_input(tcp_pcb* pcb, uint32_t seqno, uint32_t len, uint8_t flags) {
  // Listeners and TIME_WAIT connections come here too (a listener is a smaller struct: only
  // its state may be read).
  if (pcb->state == SYN_SENT || pcb->state == SYN_RCVD) {
    // The handshake's round trip, unless our SYN or SYN-ACK had to be sent again (the answer
    // may be to the first one: Karn's rule). lwIP times an answered SYN not at all, and an
    // answered SYN-ACK only as a first step from its 3 s retransmission time-out (to 2.25 s):
    // a connection's first lost segment would wait that long. The window's rounds need the
    // round trip too.
    uint8_t answer = pcb->state == SYN_SENT ? (TCP_SYN | TCP_ACK) : TCP_ACK;
    if ((flags & answer) == answer && pcb->nrtx == 0 && pcb->cc.rtt_start_us != 0 &&
        pcb->cc.srtt_us == 0) {
      harbrix_tcp_cc_rtt_sample(&pcb->cc, harbrix_tcp_now_us());
      // As RFC 6298 starts: smoothed = the sample, variation = half of it, so the timeout is
      // 3 samples, in lwIP's ticks and at least 3 of them (lwIP's own floor, in effect).
      auto m = static_cast<int32_t>(pcb->cc.srtt_us / (TCP_SLOW_INTERVAL * 1000u));
      m = std::min<int32_t>(m, 0x7ff);
      pcb->sa = static_cast<s16_t>(m << 3);
      pcb->sv = static_cast<s16_t>(std::max<int32_t>(2 * m, 3));
      pcb->rto = static_cast<s16_t>(m + pcb->sv);
      pcb->rttest = 0;  // timed here, not again by lwIP
    }
    return ERR_OK;
  }
  if (pcb->state != ESTABLISHED && pcb->state != FIN_WAIT_1 && pcb->state != FIN_WAIT_2) {
    return ERR_OK;
  }
  // A segment from the next expected byte while data above a hole waits fills all or part of
  // the hole: it is acknowledged at once (RFC 5681), with what the rest of the queue adds,
  // so the sender learns of the repair a round trip sooner than by the delayed ACK.
  if (pcb->ooseq != nullptr && len > 0 && TCP_SEQ_LEQ(seqno, pcb->rcv_nxt) &&
      TCP_SEQ_GT(seqno + len, pcb->rcv_nxt)) {
    tcp_ack_now(pcb);
  }
  if (flags & TCP_FIN) {  // the peer sends nothing past this: its share of the pool goes back
    harbrix_tcp_rcv_done(pcb);
    return ERR_OK;
  }
  // Over the process's memory limit, data is not taken in (the sender sends it again), except
  // a segment at the receive point that fills the hole below a connection's out-of-order data:
  // it lets that data go to the reader, which frees it.
  // (Data taken may make us allocate a little more: a buffer small segments are copied to, a
  // queue entry. The check leaves room for that, so all together stay under the limit.)
  // A connection waiting for data above a hole takes nothing from the reserve.
  uint64_t holds = pcb->ooseq == nullptr ? harbrix_tcp_conn_holds(pcb) + len
                                         : HARBRIX_TCP_MEM_RESERVE_EACH;
  if (len != 0 && harbrix_mem_refuses(holds, HARBRIX_TCP_MEM_SLACK) &&
      !(seqno == pcb->rcv_nxt && pcb->ooseq != nullptr &&
        TCP_SEQ_GEQ(seqno + len, pcb->ooseq->tcphdr->seqno))) {
    return ERR_MEM;
  }
  if (len == 0 || !(pcb->flags & TF_WND_SCALE)) return ERR_OK;  // unscaled: 64 KiB at most
  uint32_t end_off = seqno + len - pcb->rcv_nxt;
  if (end_off == 0 || end_off > pcb->rcv_wnd + len) return ERR_OK;  // old, or beyond the window
  uint32_t rtt = pcb->cc.srtt_us != 0 ? pcb->cc.srtt_us : pcb->cc.rtt_min_us;
  uint32_t grow = harbrix_tcp_rcv_grow(&pcb->rcv, harbrix_tcp_rcv_process_pool(), len,
                                       pcb->rcv_wnd, rtt, harbrix_tcp_now_us());
  // The new room is open at once; the next ACK announces it.
  pcb->rcv_wnd += grow;
  return ERR_OK;
}

void harbrix_tcp_rcv_done(tcp_pcb* pcb) {
  harbrix_tcp_rcv_release(&pcb->rcv, harbrix_tcp_rcv_process_pool());
}

}  // extern "C"
