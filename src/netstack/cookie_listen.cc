// The listener's side of SYN cookies, as lwIP's listen hook: a SYN that finds the half-open
// queue full is answered with a cookie and nothing is kept; an ACK that returns a valid cookie
// makes the connection as if it had waited in SYN_RCVD. The cookie itself is syncookie.cc's.
// Runs under the core lock, as all of lwIP.
#include <algorithm>
#include <cstring>

#include "netstack/lwip_hooks.h"
#include "netstack/syncookie.h"

extern "C" {
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "harbrix_hooks.h"  // TCP_REG_ACTIVE tells the pcb index
#include "lwip/tcp.h"
}

namespace {

// A connection was just made from a cookie: the packet that carried it goes in again.
bool g_cookie_reinject = false;

using harbrix::netstack::detail::SynCookieOptions;
using harbrix::netstack::detail::SynCookieTuple;
using harbrix::netstack::detail::syncookie_check;
using harbrix::netstack::detail::syncookie_make;

// The connection of the segment being processed (lwIP's current addresses), ports in host order.
SynCookieTuple cookie_tuple(u16_t local_port, u16_t remote_port) {
  SynCookieTuple t;
  const ip_addr_t* local = ip_current_dest_addr();
  const ip_addr_t* remote = ip_current_src_addr();
  if (IP_IS_V6(local)) {
    std::memcpy(t.local, ip_2_ip6(local)->addr, 16);
    std::memcpy(t.remote, ip_2_ip6(remote)->addr, 16);
  } else {
    std::memcpy(t.local, &ip_2_ip4(local)->addr, 4);
    std::memcpy(t.remote, &ip_2_ip4(remote)->addr, 4);
  }
  t.local_port = local_port;
  t.remote_port = remote_port;
  return t;
}

// The MSS, SACK and window scale options of a SYN (its options lie after the header, or in
// two parts when the header spans two pbufs).
SynCookieOptions syn_options(const struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len,
                             const u8_t* opt2) {
  const u8_t* opt1 = reinterpret_cast<const u8_t*>(hdr) + TCP_HLEN;
  auto at = [&](u16_t i) -> u8_t { return i < opt1len ? opt1[i] : opt2[i - opt1len]; };
  SynCookieOptions o;
  uint16_t mss = 536;
  for (u16_t i = 0; i < optlen;) {
    u8_t kind = at(i);
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= optlen) break;
    u8_t len = at(static_cast<u16_t>(i + 1));
    if (len < 2 || i + len > optlen) break;
    if (kind == 2 && len == 4) mss = static_cast<uint16_t>((at(i + 2) << 8) | at(i + 3));
    if (kind == 3 && len == 3) o.wscale = std::min<u8_t>(at(i + 2), 14);
    if (kind == 4 && len == 2) o.sack = true;
    i = static_cast<u16_t>(i + len);
  }
  o.mss = mss;
  return o;
}

// The SYN-ACK of a cookie: MSS, and window scale and SACK when the SYN offered them, as lwIP's
// own SYN-ACK would say.
void send_cookie_syn_ack(tcp_pcb_listen* l, const struct tcp_hdr* hdr, uint32_t isn,
                         const SynCookieOptions& o) {
  struct netif* nif = ip_current_input_netif();
  const ip_addr_t* local = ip_current_dest_addr();
  const ip_addr_t* remote = ip_current_src_addr();
  u8_t opts[12];
  size_t n = 0;
  u16_t mss = tcp_eff_send_mss_netif(TCP_MSS, nif, remote);
  for (u8_t b : {u8_t(2), u8_t(4), u8_t(mss >> 8), u8_t(mss)}) opts[n++] = b;
  if (o.wscale) {
    for (u8_t b : {u8_t(1), u8_t(3), u8_t(3), u8_t(TCP_RCV_SCALE)}) opts[n++] = b;
  }
  if (o.sack) {
    for (u8_t b : {u8_t(1), u8_t(1), u8_t(4), u8_t(2)}) opts[n++] = b;
  }
  struct pbuf* q = pbuf_alloc(PBUF_IP, static_cast<u16_t>(TCP_HLEN + n), PBUF_RAM);
  if (!q) return;
  auto* th = static_cast<struct tcp_hdr*>(q->payload);
  th->src = lwip_htons(l->local_port);
  th->dest = lwip_htons(hdr->src);
  th->seqno = lwip_htonl(isn);
  th->ackno = lwip_htonl(hdr->seqno + 1);
  TCPH_HDRLEN_FLAGS_SET(th, (TCP_HLEN + n) / 4, TCP_SYN | TCP_ACK);
  th->wnd = lwip_htons(0xffff);  // a SYN's window is never scaled
  th->chksum = 0;
  th->urgp = 0;
  std::memcpy(reinterpret_cast<u8_t*>(th) + TCP_HLEN, opts, n);
  th->chksum = ip_chksum_pseudo(q, IP_PROTO_TCP, q->tot_len, local, remote);
  ip_output_if(q, local, remote, l->ttl, l->tos, IP_PROTO_TCP, nif);
  pbuf_free(q);
}

// A connection in SYN_RCVD for the ACK of a valid cookie, with what the cookie kept: our
// SYN-ACK as sent (and not to be sent again), the peer's MSS from the table, its window scale
// and SACK. False when there is no memory for it.
bool cookie_connection(tcp_pcb_listen* l, const struct tcp_hdr* hdr, const SynCookieOptions& o) {
  tcp_pcb* npcb = tcp_alloc(l->prio);
  if (!npcb) return false;
  ip_addr_copy(npcb->local_ip, *ip_current_dest_addr());
  ip_addr_copy(npcb->remote_ip, *ip_current_src_addr());
  npcb->local_port = l->local_port;
  npcb->remote_port = hdr->src;
  npcb->state = SYN_RCVD;
  npcb->rcv_nxt = hdr->seqno;
  npcb->rcv_ann_right_edge = npcb->rcv_nxt;
  uint32_t iss = hdr->ackno - 1;
  npcb->snd_wl2 = iss;
  npcb->lastack = iss;
  npcb->snd_nxt = iss + 1;  // the SYN-ACK went out
  npcb->snd_lbb = iss + 1;
  npcb->snd_wl1 = hdr->seqno - 2;  // below the ACK's: its window is taken
  npcb->callback_arg = l->callback_arg;
  npcb->listener = l;
  npcb->so_options = l->so_options & SOF_INHERITED;
  npcb->netif_idx = l->netif_idx;
  if (o.wscale) {
    npcb->snd_scale = *o.wscale;
    npcb->rcv_scale = TCP_RCV_SCALE;
    tcp_set_flags(npcb, TF_WND_SCALE);
    npcb->rcv_wnd = npcb->rcv_ann_wnd = TCP_WND_MAX(npcb);
  }
  if (o.sack) tcp_set_flags(npcb, TF_SACK);
  npcb->snd_wnd = static_cast<tcpwnd_size_t>(hdr->wnd) << npcb->snd_scale;
  npcb->snd_wnd_max = npcb->snd_wnd;
  npcb->mss = tcp_eff_send_mss(o.mss, &npcb->local_ip, &npcb->remote_ip);
  TCP_REG_ACTIVE(npcb);
  return true;
}

}  // namespace

namespace harbrix::netstack::detail {

bool cookie_reinject_taken() {
  bool r = g_cookie_reinject;
  g_cookie_reinject = false;
  return r;
}

}  // namespace harbrix::netstack::detail

extern "C" {

int harbrix_tcp_listen_input(tcp_pcb* pcb, const struct tcp_hdr* hdr, u16_t optlen,
                             u16_t opt1len, const u8_t* opt2, const struct pbuf* p) {
  if (pcb->state != LISTEN) return 0;
  auto* l = reinterpret_cast<tcp_pcb_listen*>(pcb);
  u8_t flags = TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK | TCP_RST);
  SynCookieTuple t = cookie_tuple(l->local_port, hdr->src);
  uint64_t now = harbrix_tcp_now_us();
  const bool queue_full = harbrix::netstack::detail::accept_queue_full(l->callback_arg);
  if (flags == TCP_SYN) {
    if (queue_full) return 1;  // dropped: the client's SYN comes again
    if (l->accepts_pending < l->backlog) return 0;
    // The half-open queue is full: the SYN is answered with a cookie and nothing is kept.
    SynCookieOptions o = syn_options(hdr, optlen, opt1len, opt2);
    uint32_t isn = syncookie_make(t, hdr->seqno, o, now);
    send_cookie_syn_ack(l, hdr, isn, o);
    return 1;
  }
  if (flags != TCP_ACK) return 0;
  // An ACK for no connection: when it returns a cookie of ours, the connection is made as if
  // it had waited in SYN_RCVD and the segment goes in again for it; otherwise lwIP resets it.
  auto o = syncookie_check(t, hdr->seqno - 1, hdr->ackno - 1, now);
  if (!o) return 0;
  if (queue_full) return 1;  // dropped: the cookie still holds when the client's next segment comes
  if (!cookie_connection(l, hdr, *o)) return 0;
  (void)p;
  g_cookie_reinject = true;
  return 1;
}

}  // extern "C"
