// An index of lwIP's lists of connected and TIME_WAIT pcbs by port pair, addresses and
// interface, kept by lwIP's list hooks, so that an arriving segment finds its connection at
// once instead of by a walk of every connection of the process (which, with many thousands of
// held connections, cost more than everything else a segment does). lwIP consults it in
// tcp_input in place of those walks, and for a pcb's predecessor when it takes one off a list. Runs under the core lock, as all of lwIP.
#include <cstring>
#include <unordered_map>

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

#include "harbrix_hooks.h"

namespace {

struct Key {
  uint32_t local[4], remote[4];
  uint16_t local_port, remote_port;
  uint8_t type, local_zone, remote_zone, netif;
  uint8_t tw;  // on the TIME_WAIT list
  uint8_t pad[3];
  bool operator==(const Key& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(Key) == 44);  // no padding: compared and hashed as bytes

struct KeyHash {
  size_t operator()(const Key& k) const {
    // FNV-1a over the words; the ports vary most and come first.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix((uint64_t{k.local_port} << 16) | k.remote_port);
    for (int i = 0; i < 4; i++) mix((uint64_t{k.local[i]} << 32) | k.remote[i]);
    mix((uint64_t{k.type} << 24) | (uint64_t{k.netif} << 16) | (uint64_t{k.tw} << 8) |
        (uint64_t{k.local_zone} << 32) | (uint64_t{k.remote_zone} << 40));
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

void put_addr(uint32_t out[4], uint8_t* zone, const ip_addr_t* a) {
  if (IP_IS_V6(a)) {
    const ip6_addr_t* v6 = ip_2_ip6(a);
    for (int i = 0; i < 4; i++) out[i] = v6->addr[i];
#if LWIP_IPV6_SCOPES
    *zone = v6->zone;
#endif
  } else {
    out[0] = ip_2_ip4(a)->addr;
  }
}

Key make_key(bool tw, uint8_t netif, uint16_t local_port, uint16_t remote_port,
             const ip_addr_t* local, const ip_addr_t* remote) {
  Key k;
  std::memset(&k, 0, sizeof k);
  k.tw = tw;
  k.netif = netif;
  k.local_port = local_port;
  k.remote_port = remote_port;
  k.type = IP_IS_V6(local) ? 6 : 4;
  put_addr(k.local, &k.local_zone, local);
  put_addr(k.remote, &k.remote_zone, remote);
  return k;
}

// How many pcbs of every list (bound and listening included) have each local port.
uint32_t g_port_use[65536];

std::unordered_map<Key, tcp_pcb*, KeyHash>& index() {
  static std::unordered_map<Key, tcp_pcb*, KeyHash> m;
  return m;
}

// Which indexed list `pcbs` is: 0 connected, 1 TIME_WAIT, -1 another (bound, listening).
int which(tcp_pcb** pcbs) {
  if (pcbs == &tcp_active_pcbs) return 0;
  if (pcbs == &tcp_tw_pcbs) return 1;
  return -1;
}

}  // namespace

extern "C" void harbrix_tcp_pcb_listed(struct tcp_pcb** pcbs, struct tcp_pcb* pcb, int listed) {
  // Only the fields all pcbs share are read before `which`: a listener is a smaller struct.
  if (pcb->local_port != 0) {
    if (listed)
      g_port_use[pcb->local_port]++;
    else if (g_port_use[pcb->local_port] > 0)
      g_port_use[pcb->local_port]--;
  }
  int w = which(pcbs);
  if (w < 0) return;
  if (w == 0) {
    if (listed) harbrix_tcp_fasttmr_joined(pcb);
    else harbrix_tcp_fasttmr_forget(pcb);
  }
  // Each pcb's predecessor: a new one is put at the head, a leaving one is still on the list.
  if (listed) {
    pcb->links.listed_prev = nullptr;
    if (pcb->next != nullptr) pcb->next->links.listed_prev = pcb;
  } else {
    if (pcb->next != nullptr) pcb->next->links.listed_prev = pcb->links.listed_prev;
    pcb->links.listed_prev = nullptr;
  }
  Key k = make_key(w == 1, pcb->netif_idx, pcb->local_port, pcb->remote_port, &pcb->local_ip,
                   &pcb->remote_ip);
  auto& m = index();
  if (listed) {
    m[k] = pcb;
  } else if (auto it = m.find(k); it != m.end() && it->second == pcb) {
    m.erase(it);
  }
}

extern "C" struct tcp_pcb* harbrix_tcp_pcb_before(struct tcp_pcb** pcbs, struct tcp_pcb* pcb) {
  if (which(pcbs) >= 0 && pcb->links.listed_prev != nullptr) return pcb->links.listed_prev;
  return *pcbs;
}

extern "C" int harbrix_tcp_port_used(unsigned short port) { return g_port_use[port] != 0; }

extern "C" struct tcp_pcb* harbrix_tcp_pcb_find(struct tcp_pcb** pcbs, unsigned char netif,
                                                unsigned short local_port,
                                                unsigned short remote_port,
                                                const ip_addr_t* local, const ip_addr_t* remote) {
  int w = which(pcbs);
  if (w < 0) return nullptr;
  auto& m = index();
  // A pcb bound to the interface the segment came in on, else one bound to none.
  for (uint8_t idx : {static_cast<uint8_t>(netif), static_cast<uint8_t>(NETIF_NO_INDEX)}) {
    auto it = m.find(make_key(w == 1, idx, local_port, remote_port, local, remote));
    if (it != m.end()) return it->second;
    if (idx == NETIF_NO_INDEX) break;
  }
  return nullptr;
}
