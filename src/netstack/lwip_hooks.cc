// What lwIP calls back into besides the connections' callbacks and the listener's cookies:
// output deferred to the end of a batch of injected packets (one ACK and one flush per
// connection and batch), the list of connections with work for lwIP's fast timer, the hook
// when lwIP frees a connection, and routing by source address
// among the stacks' interfaces. Runs under the core lock, as all of lwIP.
#include <vector>

#include "netstack/lwip_hooks.h"
#include "netstack/pcb_list.h"

extern "C" {
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace {

// Whether a batch is being injected, and the connections whose output waits for its end (an
// entry is null once lwIP freed it).
bool g_batching = false;
std::vector<tcp_pcb*> g_deferred;

// The connections with work for lwIP's fast timer: for its next tick (links.fast 1) and for the
// tick running (2), which takes them off one by one.
harbrix::netstack::detail::PcbList g_fast_next{&harbrix_tcp_links::fast_prev,
                                               &harbrix_tcp_links::fast_next};
harbrix::netstack::detail::PcbList g_fast_now{&harbrix_tcp_links::fast_prev,
                                              &harbrix_tcp_links::fast_next};

}  // namespace

namespace harbrix::netstack::detail {

void begin_batch() { g_batching = true; }

void end_batch() {
  g_batching = false;
  // tcp_output frees no connection; the null check covers one freed during the batch.
  for (size_t i = 0; i < g_deferred.size(); i++) {
    tcp_pcb* pcb = g_deferred[i];
    if (pcb == nullptr) continue;
    pcb->cc.output_deferred = 0;
    if (pcb->cc.empty_ack_deferred) {
      pcb->cc.empty_ack_deferred = 0;
      tcp_send_empty_ack(pcb);
    }
    tcp_output(pcb);
  }
  g_deferred.clear();
}

}  // namespace harbrix::netstack::detail

extern "C" {

int harbrix_tcp_defer_output(tcp_pcb* pcb) {
  if (!g_batching) return 0;
  if (!pcb->cc.output_deferred) {
    pcb->cc.output_deferred = 1;
    g_deferred.push_back(pcb);
  }
  return 1;
}

int harbrix_tcp_defer_empty_ack(tcp_pcb* pcb) {
  if (!harbrix_tcp_defer_output(pcb)) return 0;
  pcb->cc.empty_ack_deferred = 1;
  return 1;
}

void harbrix_tcp_fasttmr_work(tcp_pcb* pcb) {
  // Only a connected pcb is the fast timer's; one that joins the list with work is told of
  // then (harbrix_tcp_pcb_listed).
  if (pcb->links.fast != 0 || pcb->state == CLOSED || pcb->state == LISTEN ||
      pcb->state == TIME_WAIT) {
    return;
  }
  pcb->links.fast = 1;
  g_fast_next.add(pcb);
}

void harbrix_tcp_fasttmr_joined(tcp_pcb* pcb) {
  if (harbrix::netstack::detail::has_fast_timer_work(pcb)) harbrix_tcp_fasttmr_work(pcb);
}

void harbrix_tcp_fasttmr_forget(tcp_pcb* pcb) {
  if (pcb->links.fast == 1) g_fast_next.remove(pcb);
  if (pcb->links.fast == 2) g_fast_now.remove(pcb);
  pcb->links.fast = 0;
}

void harbrix_tcp_fasttmr_begin() {
  while (tcp_pcb* pcb = g_fast_next.pop()) {
    pcb->links.fast = 2;
    g_fast_now.add(pcb);
  }
}

tcp_pcb* harbrix_tcp_fasttmr_next() {
  tcp_pcb* pcb = g_fast_now.pop();
  if (pcb != nullptr) pcb->links.fast = 0;
  return pcb;
}

void harbrix_tcp_free(tcp_pcb* pcb) {
  harbrix_tcp_rcv_done(pcb);
  harbrix_tcp_cc_forget(pcb);
  harbrix_tcp_fasttmr_forget(pcb);
  if (!pcb->cc.output_deferred) return;
  for (auto& d : g_deferred) {
    if (d == pcb) d = nullptr;
  }
}

struct netif* harbrix_route4(const ip4_addr_t* src, const ip4_addr_t*) {
  if (!src || ip4_addr_isany(src)) return nullptr;
  struct netif* in = ip_current_input_netif();
  if (in && netif_is_up(in) && ip4_addr_cmp(netif_ip4_addr(in), src)) return in;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(netif_ip4_addr(n), src)) return n;
  }
  return nullptr;
}

struct netif* harbrix_route6(const ip6_addr_t* src, const ip6_addr_t*) {
  if (!src || ip6_addr_isany(src)) return nullptr;
  struct netif* in = ip_current_input_netif();
  if (in && netif_is_up(in) && netif_get_ip6_addr_match(in, src) >= 0) return in;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && netif_get_ip6_addr_match(n, src) >= 0) return n;
  }
  return nullptr;
}

}  // extern "C"
