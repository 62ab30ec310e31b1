#include "netstack/stack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ip.h"
#include "base/text.h"
#include "netstack/core.h"
#include "netstack/lwip_hooks.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace harbrix::netstack {

const Error& connection_refused() {
  static const Error e("connection refused");
  return e;
}
const Error& connection_reset() {
  static const Error e("connection reset by peer");
  return e;
}

namespace {
const Error& connection_aborted() {
  static const Error e("connection aborted");
  return e;
}
const Error& broken_pipe() {
  static const Error e("broken pipe");
  return e;
}

constexpr size_t kAcceptQueueMax = 1024;
constexpr size_t kWriteRoom = 64 * 1024;
constexpr size_t kUdpQueueMax = 256;
constexpr size_t kUdpQueueBytesMax = 4 << 20;

// The send buffer (TCP_SND_BUF) is filled only to twice what the connection may have in
// flight, the congestion window or the peer's window if smaller, and at least this much: a
// fast path keeps a round trip queued ahead of the flight (also through a recovery), and a
// peer that stops reading makes us hold little.
constexpr size_t kSendQueueMin = 256 * 1024;

// Over the memory limit, a connection whose peer acknowledges nothing this long is reset.
constexpr std::chrono::seconds kStallLimit{60};

size_t send_room(const tcp_pcb* pcb) {
  size_t wnd = std::min<size_t>(pcb->cwnd, pcb->snd_wnd);
  size_t limit = std::clamp<size_t>(2 * wnd, kSendQueueMin, TCP_SND_BUF);
  size_t queued = TCP_SND_BUF - pcb->snd_buf;
  return queued < limit ? std::min<size_t>(pcb->snd_buf, limit - queued) : 0;
}

// An address without a zone into lwIP's form.
Error to_lwip(std::string_view text, ip_addr_t* out) {
  auto ip = harbrix::parse_ip(text);
  if (!ip) return ip.error();
  if (!ip->zone.empty()) return Error(format("%q: no zones on a tunnel address", std::string(text)));
  if (ip->v6) {
    ip_addr_set_zero_ip6(out);
    std::memcpy(ip_2_ip6(out)->addr, ip->bytes.data(), 16);
  } else {
    ip_addr_set_zero_ip4(out);
    std::memcpy(&ip_2_ip4(out)->addr, ip->bytes.data(), 4);
  }
  return {};
}

std::string ip_text(const ip_addr_t* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IP_IS_V6(a)) {
    inet_ntop(AF_INET6, ip_2_ip6(a)->addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &ip_2_ip4(a)->addr, buf, sizeof buf);
  }
  return buf;
}

Error err_text(err_t e) {
  // lwip_strerr gives nothing useful in this build: our own words.
  switch (e) {
    case ERR_MEM:
    case ERR_BUF:
      return Error("no buffer space available");
    case ERR_RTE:
      return Error("no route to host");
    case ERR_USE:
      return Error("address already in use");
    case ERR_RST:
      return connection_reset();
    case ERR_ABRT:
      return connection_aborted();
    case ERR_CLSD:
      return net_closed();
    case ERR_CONN:
      return Error("not connected");
    case ERR_VAL:
    case ERR_ARG:
      return Error("invalid argument");
    default:
      return Error(format("network error %d", static_cast<int>(e)));
  }
}

}  // namespace

namespace detail {

struct StackState {
  struct netif nif {};
  bool nif_added = false;
  ip_addr_t addr{};
  bool v6 = false;
  std::string addr_text;
  int mtu = kDefaultMtu;
  PacketFn output;
  PacketBatchFn output_batch;
  std::vector<uint8_t> scratch;
  // Packets for output_batch gathered during one call into the stack: their bytes one after
  // another, and where each ends.
  std::vector<uint8_t> gathered;
  std::vector<size_t> gathered_ends;
  bool closed GUARDED_BY(core_mutex()) = false;
  std::unordered_set<ConnState*> conns GUARDED_BY(core_mutex());
  std::map<uint16_t, ListenerState*> tcp_ports GUARDED_BY(core_mutex());
  std::map<uint16_t, UdpState*> udp_ports GUARDED_BY(core_mutex());
  Stack::Counters counters;
  bool retained = false;

  Addr addr_with(uint16_t port) const { return Addr{addr_text, port}; }
  ~StackState() {
    if (retained) core_release();
  }
};

// The state of one TCP connection; guarded by the core lock. While attached to a pcb, the
// pcb's argument points here and `self` keeps it alive.
struct ConnState {
  std::shared_ptr<StackState> stack;
  std::shared_ptr<ConnState> self;
  struct tcp_pcb* pcb GUARDED_BY(core_mutex()) = nullptr;
  Addr local, remote;
  // received, not yet read
  std::deque<struct pbuf*> rx GUARDED_BY(core_mutex());
  // bytes of rx.front() already read
  size_t rx_off GUARDED_BY(core_mutex()) = 0;
  // room left in rx.back(), a buffer small segments are copied to
  size_t rx_room GUARDED_BY(core_mutex()) = 0;
  // bytes read but not yet credited to the window (memory was short)
  size_t rx_owed GUARDED_BY(core_mutex()) = 0;
  bool connected GUARDED_BY(core_mutex()) = false;  // dial: the handshake completed
  bool eof GUARDED_BY(core_mutex()) = false;        // the peer's FIN arrived
  bool wr_shut GUARDED_BY(core_mutex()) = false;    // close_write was called
  bool closed GUARDED_BY(core_mutex()) = false;     // close was called (or the stack closed)
  Error err GUARDED_BY(core_mutex());               // the connection failed (reset, aborted)
  CondVar rcv;  // readers, dialers
  CondVar snd;  // writers
  // An event loop's: told of news for read_some and write_some (see tell).
  std::function<void()> watcher GUARDED_BY(core_mutex());
  bool want_room GUARDED_BY(core_mutex()) = false;  // write_some found too little room

  ~ConnState() { free_rx(); }
  void free_rx() REQUIRES(core_mutex()) {
    for (auto* p : rx) pbuf_free(p);
    rx.clear();
    rx_off = 0;
    rx_room = 0;
  }
  std::string what(const char* op) const {
    return format("%s tcp %s->%s", op, local.string(), remote.string());
  }
};

struct ListenerState {
  std::shared_ptr<StackState> stack;
  struct tcp_pcb* pcb GUARDED_BY(core_mutex()) = nullptr;
  uint16_t port = 0;
  std::deque<std::shared_ptr<ConnState>> pending GUARDED_BY(core_mutex());
  bool closed GUARDED_BY(core_mutex()) = false;
  CondVar cv;
};

struct UdpState {
  std::shared_ptr<StackState> stack;
  struct udp_pcb* pcb GUARDED_BY(core_mutex()) = nullptr;
  uint16_t port = 0;
  struct Datagram {
    std::vector<uint8_t> data;
    Addr from;
  };
  std::deque<Datagram> queue GUARDED_BY(core_mutex());
  size_t queued_bytes GUARDED_BY(core_mutex()) = 0;
  bool closed GUARDED_BY(core_mutex()) = false;
  CondVar cv;
  std::function<void()> watcher GUARDED_BY(core_mutex());  // an event loop's
};

namespace {

// --- TCP callbacks (run by lwIP with the core lock held) ---

// Hands news of the connection to its watcher, if any (which only passes it on).
void tell(ConnState* c) REQUIRES(core_mutex()) {
  if (c->watcher) c->watcher();
}

void detach(ConnState* c) REQUIRES(core_mutex()) {
  if (c->pcb) {
    tcp_arg(c->pcb, nullptr);
    tcp_recv(c->pcb, nullptr);
    tcp_sent(c->pcb, nullptr);
    tcp_err(c->pcb, nullptr);
    tcp_poll(c->pcb, nullptr, 0);
    c->pcb = nullptr;
  }
  c->stack->conns.erase(c);
}

// Lets go of the pcb gracefully once both directions are finished, so lwIP can free it (in
// TIME_WAIT, silently) without our pointer outliving it.
void release_if_done(ConnState* c) REQUIRES(core_mutex()) {
  if (!c->pcb || !c->eof || !c->wr_shut) return;
  struct tcp_pcb* pcb = c->pcb;
  size_t unread = 0;
  for (auto* p : c->rx) unread += p->tot_len;
  unread -= c->rx_off;
  unread += c->rx_owed;
  c->rx_owed = 0;
  for (size_t left = unread; left > 0;) {  // already ours: no reset for unread data
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(left, 0xffff));
    tcp_recved(pcb, n);
    left -= n;
  }
  detach(c);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// Ends the connection with a reset the peer takes. tcp_abort's reset carries snd_nxt, which
// after a zero-window probe is one past what the peer has taken (lwIP counts the probe's byte
// as sent), and a peer strict about a reset's sequence number (RFC 5961) answers that one with
// a challenge ACK only, which reaches nobody once the stack is gone. So a reset at the peer's
// last acknowledgement goes first: where the peer has taken more since, that one falls below
// its window and is dropped, and the second one is exact.
void reset_pcb(struct tcp_pcb* pcb) REQUIRES(core_mutex()) {
  bool synchronized = pcb->state >= ESTABLISHED && pcb->state != TIME_WAIT;
  if (synchronized && pcb->lastack != pcb->snd_nxt)
    tcp_rst(pcb, pcb->lastack, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
            pcb->remote_port);
  tcp_abort(pcb);
}

// Drops the connection's self-reference after a callback, when lwIP no longer points at it.
void drop_self(ConnState* c, std::shared_ptr<ConnState>& keep) REQUIRES(core_mutex()) {
  if (!c->pcb) keep = std::move(c->self);
}

// A received segment's pbuf holds its whole packet: queued as it is, a 1-byte segment would
// cost some 90 bytes while the window counts it as one. Small segments are copied together
// into buffers of kRxChunk bytes instead, so what a connection holds stays near what its
// window lets in.
constexpr size_t kRxSmall = 512;
constexpr size_t kRxChunk = 2048;

void queue_rx(ConnState* c, struct pbuf* p) REQUIRES(core_mutex()) {
  size_t n = p->tot_len;
  if (n > kRxSmall) {
    c->rx.push_back(p);
    c->rx_room = 0;
    return;
  }
  if (c->rx.empty() || c->rx_room < n) {
    struct pbuf* q = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(kRxChunk), PBUF_RAM);
    if (!q) {  // no memory for the copy: keep the segment as it came
      c->rx.push_back(p);
      c->rx_room = 0;
      return;
    }
    q->len = q->tot_len = 0;
    c->rx.push_back(q);
    c->rx_room = kRxChunk;
  }
  struct pbuf* q = c->rx.back();
  pbuf_copy_partial(p, static_cast<uint8_t*>(q->payload) + q->len, static_cast<u16_t>(n), 0);
  q->len = static_cast<u16_t>(q->len + n);
  q->tot_len = q->len;
  c->rx_room -= n;
  pbuf_free(p);
}

err_t on_poll(void* arg, struct tcp_pcb*) REQUIRES(core_mutex());

// lwIP's slow timer calls on_poll only for a connection that waits for memory (window owed,
// a watcher short of room): with many thousands held, a call for each idle one every tick
// cost more than all the rest of the timer's work.
void poll_as_needed(ConnState* c) REQUIRES(core_mutex()) {
  if (c->pcb == nullptr) return;
  tcp_poll(c->pcb, c->rx_owed || c->want_room ? on_poll : nullptr, 1);
}

// What queueing n bytes to send allocates, about: segments and their headers besides them.
size_t charge(size_t n) { return n + n / 4; }

// What the connection holds of the process's memory: what lwIP counts, less what the reader
// took already and is owed to the window.
uint64_t holds(const ConnState* c) REQUIRES(core_mutex()) {
  uint64_t h = harbrix_tcp_conn_holds(c->pcb);
  return h > c->rx_owed ? h - c->rx_owed : 0;
}

// Whether queueing `more` bytes to send must wait for memory. A connection with bytes its peer
// has not acknowledged yet (or sent again for want of an acknowledgement) takes nothing from
// the reserve: a peer that acknowledges nothing cannot have it spent on itself.
bool send_refused(const ConnState* c, size_t more) REQUIRES(core_mutex()) {
  return harbrix_mem_refuses(
      c->pcb->unacked != nullptr || c->pcb->nrtx != 0 ? HARBRIX_TCP_MEM_RESERVE_EACH : holds(c),
      more);
}

// Reopens the window by `n` bytes the reader took, or, while the process's stacks hold more
// than their limit, keeps them owed: the window closes as the sender fills it.
void credit(ConnState* c, size_t n) REQUIRES(core_mutex()) {
  c->rx_owed += n;
  if (!c->pcb) return;
  if (harbrix_mem_refuses(holds(c), 0)) {
    poll_as_needed(c);
    return;
  }
  for (size_t left = c->rx_owed; left > 0;) {
    uint16_t k = static_cast<uint16_t>(std::min<size_t>(left, 0xffff));
    tcp_recved(c->pcb, k);
    left -= k;
  }
  c->rx_owed = 0;
}

// Every 50 ms while a connection needs it: what was owed to the window while memory was
// short, once it is not. A watcher that found too little room is told again: room may also
// come back by memory the other connections gave back, with nothing of this one in flight to
// be acknowledged.
err_t on_poll(void* arg, struct tcp_pcb*) REQUIRES(core_mutex()) {
  auto* c = static_cast<ConnState*>(arg);
  if (!c) return ERR_OK;
  if (c->rx_owed) credit(c, 0);
  if (c->want_room) tell(c);
  poll_as_needed(c);
  return ERR_OK;
}

err_t on_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) REQUIRES(core_mutex()) {
  auto* c = static_cast<ConnState*>(arg);
  if (!c) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  std::shared_ptr<ConnState> keep;
  if (p == nullptr) {
    c->eof = true;
    release_if_done(c);
  } else if (err != ERR_OK || c->closed) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  } else {
    queue_rx(c, p);
  }
  c->rcv.notify_all();
  tell(c);
  drop_self(c, keep);
  return ERR_OK;
}

err_t on_sent(void* arg, struct tcp_pcb* pcb, u16_t) REQUIRES(core_mutex()) {
  // Writers wait for kWriteRoom bytes of room: waking them for less only costs switches.
  auto* c = static_cast<ConnState*>(arg);
  if (c && (send_room(pcb) >= kWriteRoom || pcb->unacked == nullptr)) {
    c->snd.notify_all();
    if (c->want_room) {
      c->want_room = false;
      tell(c);
    }
  }
  return ERR_OK;
}

void on_err(void* arg, err_t err) REQUIRES(core_mutex()) {
  auto* c = static_cast<ConnState*>(arg);
  if (!c) return;
  // lwIP has freed the pcb already.
  c->pcb = nullptr;
  c->stack->conns.erase(c);
  if (err == ERR_RST && !c->connected && !c->err) {
    c->err = connection_refused();
  } else if (err != ERR_CLSD && !c->err) {
    c->err = err_text(err);
  }
  c->rcv.notify_all();
  c->snd.notify_all();
  tell(c);
  std::shared_ptr<ConnState> keep = std::move(c->self);
}

// The process's keepalive timings, read when a connection is attached (under the core lock).
TcpKeepalive& keepalive_setting() {
  static TcpKeepalive k;
  return k;
}

void attach(const std::shared_ptr<ConnState>& c, struct tcp_pcb* pcb) REQUIRES(core_mutex()) {
  const TcpKeepalive& k = keepalive_setting();
  ip_set_option(pcb, SOF_KEEPALIVE);
  pcb->keep_idle = static_cast<u32_t>(k.idle.count());
  pcb->keep_intvl = static_cast<u32_t>(k.interval.count());
  pcb->keep_cnt = static_cast<u32_t>(k.count);
  c->pcb = pcb;
  c->self = c;
  c->stack->conns.insert(c.get());
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  tcp_poll(pcb, nullptr, 1);  // on_poll joins when needed (poll_as_needed)
  tcp_nagle_disable(pcb);
}

Addr addr_of(const ip_addr_t* ip, uint16_t port) { return Addr{ip_text(ip), port}; }

err_t on_accept(void* arg, struct tcp_pcb* newpcb, err_t err) REQUIRES(core_mutex()) {
  auto* l = static_cast<ListenerState*>(arg);
  if (newpcb == nullptr) return ERR_VAL;
  // New SYNs stop at kAcceptQueueMax (accept_queue_full); those already answered then still
  // find room.
  if (!l || l->closed || err != ERR_OK ||
      l->pending.size() >= kAcceptQueueMax + TCP_DEFAULT_LISTEN_BACKLOG) {
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  auto c = std::make_shared<ConnState>();
  c->stack = l->stack;
  c->connected = true;
  c->local = addr_of(&newpcb->local_ip, newpcb->local_port);
  c->remote = addr_of(&newpcb->remote_ip, newpcb->remote_port);
  attach(c, newpcb);
  l->pending.push_back(std::move(c));
  l->cv.notify_all();
  return ERR_OK;
}

}  // namespace

bool accept_queue_full(void* arg) {
  core_mutex().assert_held();  // called by lwIP, under the core lock
  auto* l = static_cast<ListenerState*>(arg);
  return l != nullptr && l->pending.size() >= kAcceptQueueMax;
}

namespace {

err_t on_connected(void* arg, struct tcp_pcb*, err_t) REQUIRES(core_mutex()) {
  if (auto* c = static_cast<ConnState*>(arg)) {
    c->connected = true;
    c->rcv.notify_all();
    tell(c);
  }
  return ERR_OK;
}

// Closes a connection for good (the user's close, or the stack's). Aborts when `reset`.
void close_conn(ConnState* c, bool reset) REQUIRES(core_mutex()) {
  std::shared_ptr<ConnState> keep = std::move(c->self);
  c->closed = true;
  struct tcp_pcb* pcb = c->pcb;
  detach(c);
  c->free_rx();
  if (pcb) {
    if (reset || tcp_close(pcb) != ERR_OK) reset_pcb(pcb);
  }
  c->rcv.notify_all();
  c->snd.notify_all();
  tell(c);
}

void close_listener(ListenerState* l) REQUIRES(core_mutex()) {
  if (l->closed) return;
  l->closed = true;
  if (l->pcb) {
    tcp_arg(l->pcb, nullptr);
    tcp_accept(l->pcb, nullptr);
    tcp_close(l->pcb);
    l->pcb = nullptr;
  }
  auto it = l->stack->tcp_ports.find(l->port);
  if (it != l->stack->tcp_ports.end() && it->second == l) l->stack->tcp_ports.erase(it);
  for (auto& c : l->pending) close_conn(c.get(), true);
  l->pending.clear();
  l->cv.notify_all();
}

// --- UDP ---

void on_udp_recv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port)
    REQUIRES(core_mutex()) {
  auto* u = static_cast<UdpState*>(arg);
  if (u && !u->closed && u->queue.size() < kUdpQueueMax &&
      u->queued_bytes + p->tot_len <= kUdpQueueBytesMax) {
    UdpState::Datagram d;
    d.data.resize(p->tot_len);
    pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
    d.from = addr_of(addr, port);
    u->queued_bytes += d.data.size();
    u->queue.push_back(std::move(d));
    u->cv.notify_all();
    if (u->watcher) u->watcher();
  }
  pbuf_free(p);
}

void close_udp(UdpState* u) REQUIRES(core_mutex()) {
  if (u->closed) return;
  u->closed = true;
  if (u->pcb) {
    udp_recv(u->pcb, nullptr, nullptr);
    udp_remove(u->pcb);
    u->pcb = nullptr;
  }
  auto it = u->stack->udp_ports.find(u->port);
  if (it != u->stack->udp_ports.end() && it->second == u) u->stack->udp_ports.erase(it);
  u->queue.clear();
  u->queued_bytes = 0;
  u->cv.notify_all();
  if (u->watcher) u->watcher();
}

// --- the netif ---

constexpr size_t kGatherPackets = 64;

// Calls into the stack in progress that gather their output (core lock held), and the stacks
// with packets gathered.
int g_gather_depth GUARDED_BY(core_mutex()) = 0;
std::vector<StackState*> g_gathering GUARDED_BY(core_mutex());

void flush_gathered(StackState* s) REQUIRES(core_mutex()) {
  if (s->gathered_ends.empty()) return;
  std::span<const uint8_t> views[kGatherPackets];
  size_t start = 0, n = 0;
  for (size_t end : s->gathered_ends) {
    views[n++] = std::span<const uint8_t>(s->gathered.data() + start, end - start);
    start = end;
  }
  s->gathered.clear();
  s->gathered_ends.clear();
  if (s->output_batch) s->output_batch(std::span<const std::span<const uint8_t>>(views, n));
}

// While one lives, the packets for batch consumers are gathered; the outermost hands them over.
struct GatherOutput {
  GatherOutput() REQUIRES(core_mutex()) { g_gather_depth++; }
  ~GatherOutput() REQUIRES(core_mutex()) {
    if (--g_gather_depth > 0) return;
    // A consumer never calls into a stack, so flushing adds no stack to the list.
    for (StackState* s : g_gathering) flush_gathered(s);
    g_gathering.clear();
  }
  GatherOutput(const GatherOutput&) = delete;
  GatherOutput& operator=(const GatherOutput&) = delete;
};

void output_now(struct tcp_pcb* pcb) REQUIRES(core_mutex()) {
  GatherOutput gather;
  tcp_output(pcb);
}

err_t emit(struct netif* nif, struct pbuf* p) {
  core_mutex().assert_held();  // lwIP's netif output, under the core lock
  auto* s = static_cast<StackState*>(nif->state);
  if (!s || (!s->output && !s->output_batch)) return ERR_OK;
  if (p->tot_len > s->mtu) {
    s->counters.oversize_dropped++;
    return ERR_OK;
  }
  s->counters.packets_out++;
  if (s->output_batch) {
    if (g_gather_depth == 0) {  // from a timer, or a datagram: on its own
      std::span<const uint8_t> one(static_cast<const uint8_t*>(p->payload), p->len);
      if (p->next) {
        s->scratch.resize(p->tot_len);
        pbuf_copy_partial(p, s->scratch.data(), p->tot_len, 0);
        one = std::span<const uint8_t>(s->scratch.data(), s->scratch.size());
      }
      s->output_batch(std::span<const std::span<const uint8_t>>(&one, 1));
      return ERR_OK;
    }
    if (s->gathered_ends.empty()) g_gathering.push_back(s);
    size_t at = s->gathered.size();
    s->gathered.resize(at + p->tot_len);
    pbuf_copy_partial(p, s->gathered.data() + at, p->tot_len, 0);
    s->gathered_ends.push_back(s->gathered.size());
    // Flushed early when full; it stays listed, to be found empty or listed again.
    if (s->gathered_ends.size() == kGatherPackets) flush_gathered(s);
    return ERR_OK;
  }
  if (p->next == nullptr) {
    s->output(static_cast<const uint8_t*>(p->payload), p->len);
    return ERR_OK;
  }
  s->scratch.resize(p->tot_len);
  pbuf_copy_partial(p, s->scratch.data(), p->tot_len, 0);
  s->output(s->scratch.data(), s->scratch.size());
  return ERR_OK;
}

err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) { return emit(nif, p); }
err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) { return emit(nif, p); }

err_t netif_setup(struct netif* nif) {
  auto* s = static_cast<StackState*>(nif->state);
  nif->name[0] = 'h';
  nif->name[1] = 'x';
  nif->mtu = static_cast<u16_t>(s->mtu);
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->flags = 0;  // point to point: no broadcast, no ARP, no MLD
  return ERR_OK;
}

// lwIP 2.1.3 reads the length field of an IPv6 extension header, and of each option inside
// one, before it checks that the header fits, so a chain cut short makes it read past the
// packet. True when every extension header (and every option of hop-by-hop and destination
// options) lies inside the payload length; the first fragment must carry the whole chain.
bool ip6_headers_fit(const uint8_t* d, size_t n) {
  if (n < 40) return false;
  size_t end = 40 + ((size_t(d[4]) << 8) | d[5]);
  if (end > n) return false;  // shorter than it says: lwIP drops it as well
  uint8_t next = d[6];
  size_t at = 40;
  for (;;) {
    switch (next) {
      case 0:     // hop-by-hop options
      case 60:    // destination options
      case 43: {  // routing
        if (end - at < 2) return false;
        size_t len = 8 * (1 + size_t(d[at + 1]));
        if (len > end - at) return false;
        if (next != 43) {
          size_t o = at + 2, stop = at + len;
          while (o < stop) {
            if (d[o] == 0) {  // Pad1 is a single byte
              ++o;
              continue;
            }
            if (stop - o < 2 || size_t(2) + d[o + 1] > stop - o) return false;
            o += 2 + d[o + 1];
          }
        }
        next = d[at];
        at += len;
        break;
      }
      case 44: {  // fragment
        if (end - at < 8) return false;
        bool first = (((size_t(d[at + 2]) << 8) | d[at + 3]) & 0xfff8) == 0;
        next = d[at];
        at += 8;
        if (!first) return true;  // data only; the chain was checked in the first fragment
        break;
      }
      default:
        return true;
    }
  }
}

// True when the packet is a well-formed start of an IP packet for this stack.
bool for_us(const StackState* s, const uint8_t* d, size_t n) {
  if (n == 0 || n > 0xffff) return false;
  int version = d[0] >> 4;
  if (!s->v6) {
    if (version != 4 || n < 20) return false;
    return std::memcmp(d + 16, &ip_2_ip4(&s->addr)->addr, 4) == 0;
  }
  if (version != 6 || n < 40) return false;
  return std::memcmp(d + 24, ip_2_ip6(&s->addr)->addr, 16) == 0 && ip6_headers_fit(d, n);
}

// Removes every remaining pcb of lwIP's lists that belongs to this netif (connections we
// already let go of: closing, TIME_WAIT, half-open), so none outlives its interface; with
// `in_flight_only`, only the connections with segments not yet acknowledged or not yet sent,
// each with a reset. They are gathered first and aborted after, in one walk of the lists:
// aborting one frees no other (what it sends leaves through the interface's output, never
// straight into lwIP's input).
void sweep_pcbs(StackState* s, bool in_flight_only = false) REQUIRES(core_mutex()) {
  u8_t idx = netif_get_index(&s->nif);
  std::vector<struct tcp_pcb*> ours;
  for (struct tcp_pcb* lists : {tcp_active_pcbs, tcp_tw_pcbs, tcp_bound_pcbs}) {
    if (in_flight_only && lists != tcp_active_pcbs) continue;
    for (struct tcp_pcb* pcb = lists; pcb; pcb = pcb->next) {
      if (pcb->netif_idx != idx) continue;
      if (in_flight_only && !pcb->unsent && !pcb->unacked) continue;
      ours.push_back(pcb);
    }
  }
  for (struct tcp_pcb* pcb : ours) {
    // Ours are all detached by now; a half-open one points at its listener: never call back
    // into anything.
    tcp_arg(pcb, nullptr);
    reset_pcb(pcb);
  }
}

}  // namespace
}  // namespace detail

using namespace detail;

// --- Stack ---

Stack::Stack(std::shared_ptr<StackState> s) : s_(std::move(s)) {}
Stack::~Stack() { (void)close(); }

namespace {

std::atomic<int64_t> g_stall_limit_ms{std::chrono::milliseconds(kStallLimit).count()};

// A connection with bytes queued to send, as last seen by the shedding check.
struct Stall {
  uint32_t ports, lastack;  // ports: the same pcb still serves the same connection
  uint64_t since_us;
};
std::unordered_map<const tcp_pcb*, Stall> g_stalls GUARDED_BY(core_mutex());

// While the process's stacks hold nearly their limit, a connection whose peer has
// acknowledged nothing of what it queued for the stall limit is reset: its send queue (and
// whatever else it holds) goes back, before any connection that moves its data has to wait
// for long. Not while memory is plenty: a peer may stop reading for as long as it likes then.
void shed_tick(void*) REQUIRES(core_mutex()) {
  const int64_t stall_ms = g_stall_limit_ms.load(std::memory_order_relaxed);
  if (!harbrix_mem_pressed()) {
    g_stalls.clear();
  } else {
    const uint64_t now = harbrix_tcp_now_us();
    std::unordered_map<const tcp_pcb*, Stall> seen;
    std::vector<tcp_pcb*> stalled;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->unacked == nullptr && pcb->unsent == nullptr) continue;
      Stall st{static_cast<uint32_t>(pcb->local_port) << 16 | pcb->remote_port, pcb->lastack, now};
      auto it = g_stalls.find(pcb);
      if (it != g_stalls.end() && it->second.ports == st.ports && it->second.lastack == st.lastack)
        st.since_us = it->second.since_us;
      if (now - st.since_us >= static_cast<uint64_t>(stall_ms) * 1000) {
        stalled.push_back(pcb);
      } else {
        seen.emplace(pcb, st);
      }
    }
    g_stalls = std::move(seen);
    for (tcp_pcb* pcb : stalled) reset_pcb(pcb);  // the peer gets a reset it takes, the owner an error
  }
  sys_timeout(static_cast<uint32_t>(std::clamp<int64_t>(stall_ms / 4, 1, 1000)), shed_tick,
              nullptr);
}

void start_shedding() REQUIRES(core_mutex()) {
  static bool started = false;
  if (started) return;
  started = true;
  sys_timeout(1, shed_tick, nullptr);
}

}  // namespace

Result<std::unique_ptr<Stack>> Stack::create(std::string_view address, int mtu) {
  auto s = std::make_shared<StackState>();
  if (Error e = to_lwip(address, &s->addr)) return fail(Error::wrap("netstack", e));
  s->v6 = IP_IS_V6(&s->addr);
  s->addr_text = ip_text(&s->addr);
  if (mtu == 0) mtu = kDefaultMtu;
  int min_mtu = s->v6 ? 1280 : 576;
  if (mtu < min_mtu || mtu > 65535) {
    return fail(Error(format("netstack: invalid MTU %d (from %d to 65535)", mtu, min_mtu)));
  }
  s->mtu = mtu;
  core_retain();
  s->retained = true;
  CoreLock lock;
  start_shedding();
  struct netif* added;
  if (s->v6) {
    added = netif_add_noaddr(&s->nif, s.get(), netif_setup, ip_input);
  } else {
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    added = netif_add(&s->nif, ip_2_ip4(&s->addr), &mask, &gw, s.get(), netif_setup, ip_input);
  }
  if (!added) return fail(Error("netstack: cannot add an interface (too many stacks)"));
  s->nif_added = true;
  if (s->v6) {
    netif_ip6_addr_set(&s->nif, 0, ip_2_ip6(&s->addr));
    netif_ip6_addr_set_state(&s->nif, 0, IP6_ADDR_PREFERRED);
  }
  netif_set_link_up(&s->nif);
  netif_set_up(&s->nif);
  return std::unique_ptr<Stack>(new Stack(std::move(s)));
}

const std::string& Stack::address() const { return s_->addr_text; }
int Stack::mtu() const { return s_->mtu; }

void Stack::set_output(PacketFn fn) {
  CoreLock lock;
  s_->output_batch = nullptr;
  s_->output = std::move(fn);
}

void Stack::set_output_batch(PacketBatchFn fn) {
  CoreLock lock;
  s_->output = nullptr;
  s_->output_batch = std::move(fn);
}

void Stack::inject(std::span<const std::span<const uint8_t>> packets) {
  CoreLock lock;
  GatherOutput gather;  // before batch: what end_batch sends is gathered too
  StackState* s = s_.get();
  // What the segments of the batch call for (ACKs above all) goes out once it is all in.
  struct Batch {
    explicit Batch(bool on) : on(on) {
      if (on) begin_batch();
    }
    ~Batch() {
      if (on) end_batch();
    }
    bool on;
  } batch(packets.size() > 1);
  for (const auto& pkt : packets) {
    if (s->closed || !for_us(s, pkt.data(), pkt.size())) {
      s->counters.packets_dropped++;
      continue;
    }
    // IPv6 reassembly keeps a pointer 36 bytes into each waiting fragment (IPv4's sits at the
    // start): starting IPv6 packets 4 bytes past malloc's alignment puts that pointer on an
    // 8-byte boundary, where leak checkers see it and strict-alignment processors load it.
    const u16_t lead = (pkt[0] >> 4) == 6 && pkt.size() <= 0xffff - 4 ? 4 : 0;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size() + lead), PBUF_RAM);
    if (!p) {
      s->counters.packets_dropped++;
      continue;
    }
    if (lead) pbuf_remove_header(p, lead);
    pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
    s->counters.packets_in++;
    if (s->nif.input(p, &s->nif) != ERR_OK) pbuf_free(p);
    if (cookie_reinject_taken()) {
      // The ACK made a connection from a cookie: now it goes to that connection.
      struct pbuf* again = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size() + lead), PBUF_RAM);
      if (!again) continue;
      if (lead) pbuf_remove_header(again, lead);
      pbuf_take(again, pkt.data(), static_cast<u16_t>(pkt.size()));
      if (s->nif.input(again, &s->nif) != ERR_OK) pbuf_free(again);
    }
  }
}

void Stack::inject(const uint8_t* packet, size_t size) {
  std::span<const uint8_t> one(packet, size);
  inject(std::span<const std::span<const uint8_t>>(&one, 1));
}

void set_tcp_keepalive(const TcpKeepalive& k) {
  CoreLock lock;
  keepalive_setting() = k;
}

TcpKeepalive tcp_keepalive() {
  CoreLock lock;
  return keepalive_setting();
}

void set_tcp_memory_limit(size_t bytes) { harbrix_mem_set_limit(bytes); }

void set_tcp_stall_limit(std::chrono::milliseconds d) {
  g_stall_limit_ms.store(std::max<int64_t>(d.count(), 1), std::memory_order_relaxed);
}
std::chrono::milliseconds tcp_stall_limit() {
  return std::chrono::milliseconds(g_stall_limit_ms.load(std::memory_order_relaxed));
}
size_t tcp_memory_limit() { return harbrix_mem_limit(); }
size_t tcp_memory_held() { return harbrix_mem_held(); }

Stack::Counters Stack::counters() const {
  CoreLock lock;
  return s_->counters;
}

Error Stack::close() {
  CoreLock lock;
  StackState* s = s_.get();
  if (s->closed) return {};
  s->closed = true;
  while (!s->tcp_ports.empty()) close_listener(s->tcp_ports.begin()->second);
  while (!s->udp_ports.empty()) close_udp(s->udp_ports.begin()->second);
  while (!s->conns.empty()) close_conn(*s->conns.begin(), true);
  if (s->nif_added) {
    sweep_pcbs(s);
    // netif_remove would abort every connection with this address, also another stack's:
    // clear the interface's own address first so it has none to announce.
    ip4_addr_set_zero(ip_2_ip4(&s->nif.ip_addr));
    s->nif.ip6_addr_state[0] = IP6_ADDR_INVALID;
    ip_addr_set_zero_ip6(&s->nif.ip6_addr[0]);
    netif_remove(&s->nif);
    s->nif_added = false;
  }
  s->output = nullptr;
  s->output_batch = nullptr;
  return {};
}

void Stack::reset_connections() {
  CoreLock lock;
  StackState* s = s_.get();
  if (s->closed) return;
  while (!s->conns.empty()) close_conn(*s->conns.begin(), true);
  if (s->nif_added) sweep_pcbs(s, true);
}

Result<std::unique_ptr<TcpListener>> Stack::listen_tcp(uint16_t port) {
  CoreLock lock;
  StackState* s = s_.get();
  auto what = [&](uint16_t p) { return format("listen tcp %s", s->addr_with(p).string()); };
  if (s->closed) return fail(Error::wrap(what(port), net_closed()));
  if (port != 0 && s->tcp_ports.count(port)) {
    return fail(Error(what(port) + ": address already in use"));
  }
  struct tcp_pcb* pcb = tcp_new_ip_type(s->v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(Error::wrap(what(port), err_text(ERR_MEM)));
  // Listeners of other stacks with the same address may hold this port: all our listeners
  // carry SOF_REUSEADDR so that bind allows it, and tcp_listen (which would refuse a second
  // listener on the same address even on another netif) runs without it. Delivery stays
  // apart because every listener is bound to its own netif.
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, &s->nif);
  err_t e = tcp_bind(pcb, &s->addr, port);
  if (e != ERR_OK) {
    tcp_abort(pcb);
    return fail(Error::wrap(what(port), err_text(e)));
  }
  ip_reset_option(pcb, SOF_REUSEADDR);
  uint16_t bound = pcb->local_port;
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (!lpcb) {
    tcp_abort(pcb);
    return fail(Error::wrap(what(port), err_text(e)));
  }
  ip_set_option(lpcb, SOF_REUSEADDR);
  auto l = std::make_shared<ListenerState>();
  l->stack = s_;
  l->pcb = lpcb;
  l->port = bound;
  tcp_arg(lpcb, l.get());
  tcp_accept(lpcb, on_accept);
  s->tcp_ports[bound] = l.get();
  return std::make_unique<TcpListener>(std::move(l));
}

Result<std::unique_ptr<UdpSocket>> Stack::listen_udp(uint16_t port) {
  CoreLock lock;
  StackState* s = s_.get();
  auto what = [&](uint16_t p) { return format("listen udp %s", s->addr_with(p).string()); };
  if (s->closed) return fail(Error::wrap(what(port), net_closed()));
  if (port != 0 && s->udp_ports.count(port)) {
    return fail(Error(what(port) + ": address already in use"));
  }
  struct udp_pcb* pcb = udp_new_ip_type(s->v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(Error::wrap(what(port), err_text(ERR_MEM)));
  ip_set_option(pcb, SOF_REUSEADDR);  // another stack with the same address may use the port
  udp_bind_netif(pcb, &s->nif);
  err_t e = udp_bind(pcb, &s->addr, port);
  if (e != ERR_OK) {
    udp_remove(pcb);
    return fail(Error::wrap(what(port), err_text(e)));
  }
  auto u = std::make_shared<UdpState>();
  u->stack = s_;
  u->pcb = pcb;
  u->port = pcb->local_port;
  udp_recv(pcb, on_udp_recv, u.get());
  s->udp_ports[u->port] = u.get();
  return std::make_unique<UdpSocket>(std::move(u));
}

namespace {
// Sends the SYN of a new connection c from stack `stack` to `to`; `what` names the dial in
// errors.
Error start_dial(const std::shared_ptr<StackState>& stack, const std::shared_ptr<ConnState>& c,
                 const Addr& to, const std::string& what) REQUIRES(core_mutex()) {
  ip_addr_t ip;
  if (Error e = to_lwip(to.ip, &ip)) return Error::wrap(what, e);
  if (to.port == 0) return Error(what + ": invalid port");
  StackState* s = stack.get();
  if (s->closed) return Error::wrap(what, net_closed());
  if (IP_IS_V6(&ip) != s->v6) return Error(what + ": address family not supported");
  struct tcp_pcb* pcb = tcp_new_ip_type(s->v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return Error::wrap(what, err_text(ERR_MEM));
  tcp_bind_netif(pcb, &s->nif);
  err_t e = tcp_bind(pcb, &s->addr, 0);
  if (e != ERR_OK) {
    tcp_abort(pcb);
    return Error::wrap(what, err_text(e));
  }
  c->stack = stack;
  c->local = s->addr_with(pcb->local_port);
  c->remote = to;
  c->remote.ip = ip_text(&ip);
  attach(c, pcb);
  e = tcp_connect(pcb, &ip, to.port, on_connected);
  if (e != ERR_OK) {
    close_conn(c.get(), true);
    return Error::wrap(what, err_text(e));
  }
  return {};
}
}  // namespace

Result<std::unique_ptr<TcpConn>> Stack::open_tcp(const Addr& to) {
  auto c = std::make_shared<ConnState>();
  CoreLock lock;
  if (Error e = start_dial(s_, c, to, "dial tcp " + to.string())) return fail(e);
  return std::make_unique<TcpConn>(std::move(c));
}

Result<std::unique_ptr<TcpConn>> Stack::dial_tcp(const Context& ctx, const Addr& to) {
  std::string what = "dial tcp " + to.string();
  auto c = std::make_shared<ConnState>();
  // Registered before taking the core lock: it may run at once on this thread.
  Context::Registration reg = ctx.on_done([c] {
    CoreLock lock;
    c->rcv.notify_all();
  });
  CoreLock lock;
  if (Error e = start_dial(s_, c, to, what)) return fail(e);
  while (!c->connected && !c->err && !c->closed && !ctx.done()) c->rcv.wait(core_mutex());
  if (c->connected && !c->err && !c->closed) return std::make_unique<TcpConn>(std::move(c));
  Error why = c->closed ? net_closed() : c->err ? c->err : ctx.err();
  close_conn(c.get(), true);
  return fail(Error::wrap(what, why));
}

// --- TcpConn ---

TcpConn::TcpConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
TcpConn::~TcpConn() { (void)close(); }

// Moves up to n received bytes into buf and reopens the window by as much.
static size_t take_rx(ConnState* c, void* buf, size_t n) REQUIRES(core_mutex()) {
  size_t got = 0;
  auto* out = static_cast<uint8_t*>(buf);
  while (got < n && !c->rx.empty()) {
    struct pbuf* p = c->rx.front();
    size_t take = std::min<size_t>(n - got, p->tot_len - c->rx_off);
    pbuf_copy_partial(p, out + got, static_cast<u16_t>(take), static_cast<u16_t>(c->rx_off));
    got += take;
    c->rx_off += take;
    if (c->rx_off == p->tot_len) {
      c->rx.pop_front();
      pbuf_free(p);
      c->rx_off = 0;
      if (c->rx.empty()) c->rx_room = 0;
    }
  }
  // The window reopens as the reader consumes: a reader that stops holds the sender back.
  credit(c, got);
  return got;
}


Result<size_t> TcpConn::read(void* buf, size_t n) {
  CoreLock lock;
  ConnState* c = s_.get();
  for (;;) {
    if (c->closed) return fail(Error::wrap(c->what("read"), net_closed()));
    if (!c->rx.empty()) break;
    if (c->eof) return fail(end_of_stream());
    if (c->err) return fail(Error::wrap(c->what("read"), c->err));
    if (n == 0) return 0;
    c->rcv.wait(core_mutex());
  }
  return take_rx(c, buf, n);
}

Result<size_t> TcpConn::read_some(void* buf, size_t n) {
  CoreLock lock;
  ConnState* c = s_.get();
  if (c->closed) return fail(Error::wrap(c->what("read"), net_closed()));
  if (!c->rx.empty()) return take_rx(c, buf, n);
  if (c->eof) return fail(end_of_stream());
  if (c->err) return fail(Error::wrap(c->what("read"), c->err));
  return fail(would_block());
}

namespace {

// Ends the sending direction of a connection that still has its pcb: the FIN goes on the last
// queued segment that is not yet sent (lwIP's tcp_send_fin), else on a segment of its own.
void end_writing(ConnState* c) REQUIRES(core_mutex()) {
  c->wr_shut = true;
  if (c->eof) {
    std::shared_ptr<ConnState> keep = std::move(c->self);
    release_if_done(c);
  } else if (tcp_shutdown(c->pcb, 0, 1) != ERR_OK) {
    // No memory for the FIN now: lwIP sends it with the queued data once it can.
    output_now(c->pcb);
  }
  c->snd.notify_all();
}

}  // namespace

Result<size_t> TcpConn::write_some(const void* buf, size_t n) { return write_some_ending(buf, n, false); }

size_t TcpConn::write_room() {
  CoreLock lock;
  ConnState* c = s_.get();
  if (c->closed || c->wr_shut || c->err || !c->pcb || !c->connected) return kRoomUnknown;
  size_t room = send_room(c->pcb);
  // Less than a quarter of a useful write counts as none: no tiny segments.
  if (room < kWriteRoom / 4 || tcp_sndqueuelen(c->pcb) + 2 >= TCP_SND_QUEUELEN ||
      send_refused(c, charge(std::min(room, kWriteRoom))))
    room = 0;
  if (room == 0) {
    c->want_room = true;  // the watcher hears when there is some
    poll_as_needed(c);
  }
  return room;
}

Result<size_t> TcpConn::write_some_last(const void* buf, size_t n) { return write_some_ending(buf, n, true); }

// write_some; with `last`, once all n bytes are queued the sending direction ends before
// anything is sent, so the FIN rides on the segment that carries the last of them.
Result<size_t> TcpConn::write_some_ending(const void* buf, size_t n, bool last) {
  CoreLock lock;
  ConnState* c = s_.get();
  auto failed = [&](const Error& why) REQUIRES(core_mutex()) {
    return fail(Error::wrap(c->what("write"), why));
  };
  if (c->closed) return failed(net_closed());
  if (c->wr_shut) return failed(broken_pipe());
  if (c->err) return failed(c->err);
  if (!c->pcb) return failed(net_closed());
  if (!c->connected) return fail(would_block());
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    size_t left = n - done;
    size_t room = send_room(c->pcb);
    bool queue_full = tcp_sndqueuelen(c->pcb) + 2 >= TCP_SND_QUEUELEN;
    // As write(): a useful amount of room or none, rather than tiny segments.
    if (queue_full || room < std::min(left, kWriteRoom)) break;
    size_t chunk = std::min({left, room, size_t{0xffff}});
    if (send_refused(c, charge(chunk))) break;
    err_t e = tcp_write(c->pcb, in + done, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) break;
    if (e != ERR_OK) {
      if (done) break;
      return failed(err_text(e));
    }
    done += chunk;
  }
  if (done == 0) {
    c->want_room = true;
    poll_as_needed(c);
    return fail(would_block());
  }
  GatherOutput gather;
  if (last && done == n) {
    end_writing(c);  // sends the queued data with the FIN
  } else {
    output_now(c->pcb);
  }
  return done;
}

bool TcpConn::watch(std::function<void()> fn) {
  CoreLock lock;
  s_->watcher = std::move(fn);
  return true;
}

bool TcpConn::opening() const {
  CoreLock lock;
  return !s_->connected && !s_->err && !s_->closed && s_->pcb;
}

StreamConn::WriteResult TcpConn::write(const void* buf, size_t n) {
  CoreLock lock;
  ConnState* c = s_.get();
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  bool queued = false;
  auto failed = [&](const Error& why) REQUIRES(core_mutex()) {
    if (queued && c->pcb) output_now(c->pcb);
    return WriteResult{done, Error::wrap(c->what("write"), why)};
  };
  while (done < n) {
    if (c->closed) return failed(net_closed());
    if (c->wr_shut) return failed(broken_pipe());
    if (c->err) return failed(c->err);
    if (!c->pcb) return failed(net_closed());
    size_t left = n - done;
    size_t room = send_room(c->pcb);
    bool queue_full = tcp_sndqueuelen(c->pcb) + 2 >= TCP_SND_QUEUELEN;
    // Wait for a useful amount of room rather than dribbling out tiny segments.
    if (queue_full || room < std::min(left, kWriteRoom)) {
      if (queued) output_now(c->pcb);
      queued = false;
      c->snd.wait_for(core_mutex(), std::chrono::milliseconds(100));
      continue;
    }
    size_t chunk = std::min({left, room, size_t{0xffff}});
    // Over the process's memory limit nothing more is queued: as lwIP's ERR_MEM.
    err_t e = send_refused(c, charge(chunk)) ? err_t{ERR_MEM}
                                 : tcp_write(c->pcb, in + done, static_cast<u16_t>(chunk),
                                             TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      output_now(c->pcb);
      queued = false;
      c->snd.wait_for(core_mutex(), std::chrono::milliseconds(10));
      continue;
    }
    if (e != ERR_OK) return failed(err_text(e));
    done += chunk;
    queued = true;
  }
  if (queued && c->pcb) output_now(c->pcb);
  return WriteResult{done, {}};
}

Error TcpConn::close_write() {
  CoreLock lock;
  ConnState* c = s_.get();
  if (c->closed) return Error::wrap(c->what("close_write"), net_closed());
  if (c->wr_shut) return {};
  if (c->err) return Error::wrap(c->what("close_write"), c->err);
  if (!c->pcb) return Error::wrap(c->what("close_write"), net_closed());
  end_writing(c);
  return {};
}

Error TcpConn::close() {
  CoreLock lock;
  if (s_->closed) return {};
  close_conn(s_.get(), false);
  return {};
}

Error TcpConn::abort() {
  CoreLock lock;
  if (s_->closed) return {};
  close_conn(s_.get(), true);
  return {};
}

Addr TcpConn::remote_addr() const { return s_->remote; }
Addr TcpConn::local_addr() const { return s_->local; }

TcpConn::SendInfo TcpConn::send_info() const {
  CoreLock lock;
  SendInfo i;
  if (const tcp_pcb* pcb = s_->pcb) {
    i.cwnd = pcb->cwnd;
    i.ssthresh = pcb->ssthresh;
    i.peer_window = pcb->snd_wnd;
    i.rtt_min_us = pcb->cc.rtt_min_us;
    i.losses = pcb->cc.losses;
    i.timeouts = pcb->cc.timeouts;
    i.rto_ms = static_cast<uint32_t>(pcb->rto) * TCP_SLOW_INTERVAL;
    i.unacked = pcb->snd_nxt - pcb->lastack;
  }
  return i;
}

// --- TcpListener ---

TcpListener::TcpListener(std::shared_ptr<ListenerState> s) : s_(std::move(s)) {}
TcpListener::~TcpListener() { (void)close(); }

Result<std::unique_ptr<TcpConn>> TcpListener::accept_tcp() {
  CoreLock lock;
  ListenerState* l = s_.get();
  for (;;) {
    if (l->closed) {
      return fail(Error::wrap(format("accept tcp %s", local_addr().string()), net_closed()));
    }
    if (!l->pending.empty()) {
      auto c = std::move(l->pending.front());
      l->pending.pop_front();
      return std::make_unique<TcpConn>(std::move(c));
    }
    l->cv.wait(core_mutex());
  }
}

Result<std::unique_ptr<StreamConn>> TcpListener::accept() {
  auto r = accept_tcp();
  if (!r) return fail(r.error());
  return std::unique_ptr<StreamConn>(std::move(*r));
}

Error TcpListener::close() {
  CoreLock lock;
  close_listener(s_.get());
  return {};
}

Addr TcpListener::local_addr() const { return s_->stack->addr_with(s_->port); }

// --- UdpSocket ---

UdpSocket::UdpSocket(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
UdpSocket::~UdpSocket() { (void)close(); }

// The first queued datagram into buf (cut to n bytes), with its sender.
static std::pair<size_t, Addr> take_datagram(UdpState* u, void* buf, size_t n)
    REQUIRES(core_mutex()) {
  UdpState::Datagram d = std::move(u->queue.front());
  u->queue.pop_front();
  u->queued_bytes -= d.data.size();
  size_t k = std::min(n, d.data.size());
  if (k) std::memcpy(buf, d.data.data(), k);
  return {k, std::move(d.from)};
}

Result<std::pair<size_t, Addr>> UdpSocket::read_from(void* buf, size_t n) {
  CoreLock lock;
  UdpState* u = s_.get();
  for (;;) {
    if (u->closed) {
      return fail(Error::wrap(format("read udp %s", local_addr().string()), net_closed()));
    }
    if (!u->queue.empty()) break;
    u->cv.wait(core_mutex());
  }
  return take_datagram(u, buf, n);
}

Result<std::pair<size_t, Addr>> UdpSocket::read_from_some(void* buf, size_t n) {
  CoreLock lock;
  UdpState* u = s_.get();
  if (u->closed) return fail(Error::wrap(format("read udp %s", local_addr().string()), net_closed()));
  if (u->queue.empty()) return fail(would_block());
  return take_datagram(u, buf, n);
}

bool UdpSocket::watch(std::function<void()> fn) {
  CoreLock lock;
  s_->watcher = std::move(fn);
  return true;
}

Result<size_t> UdpSocket::write_to(const void* buf, size_t n, const Addr& to) {
  std::string what = format("write udp %s->%s", local_addr().string(), to.string());
  ip_addr_t ip;
  if (Error e = to_lwip(to.ip, &ip)) return fail(Error::wrap(what, e));
  if (to.port == 0) return fail(Error(what + ": invalid port"));
  CoreLock lock;
  UdpState* u = s_.get();
  if (u->closed || !u->pcb) return fail(Error::wrap(what, net_closed()));
  if (IP_IS_V6(&ip) != u->stack->v6) return fail(Error(what + ": address family not supported"));
  size_t max = u->stack->v6 ? 65535 - 8 : 65535 - 28;
  if (n > max) return fail(Error(what + ": message too long"));
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(n), PBUF_RAM);
  if (!p) return fail(Error::wrap(what, err_text(ERR_MEM)));
  if (n) pbuf_take(p, buf, static_cast<u16_t>(n));
  err_t e = udp_sendto(u->pcb, p, &ip, to.port);
  pbuf_free(p);
  if (e != ERR_OK) return fail(Error::wrap(what, err_text(e)));
  return n;
}

Error UdpSocket::close() {
  CoreLock lock;
  close_udp(s_.get());
  return {};
}

Addr UdpSocket::local_addr() const { return s_->stack->addr_with(s_->port); }

uint64_t core_faults() { return core_fault_count(); }

}  // namespace harbrix::netstack
