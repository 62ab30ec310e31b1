// What lwIP calls back into besides the connections' callbacks and the listener's cookies:
// output deferred to the end of a batch of injected packets (one ACK and one flush per
// connection and batch), the hook when lwIP frees a connection, and routing by source address
// among the stacks' interfaces. Runs under the core lock, as all of lwIP.
#include <vector>

#include "netstack/lwip_hooks.h"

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

void harbrix_tcp_free(tcp_pcb* pcb) {
  harbrix_tcp_rcv_done(pcb);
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
