// The user-space TCP/IP stack: one tunnel address, its MTU, TCP listeners, TCP connections
// and UDP sockets on it, and a packet side that plays the part of a TUN device.
//
// Several stacks live in one process (they share one lwIP core and its lock); each sees only
// the packets injected into it and its sockets never see another stack's traffic, even when
// two stacks have the same address.
//
// Packet side: set_output() registers the consumer of outgoing IP packets; inject() feeds
// incoming ones. Socket side: listen_tcp, listen_udp, dial_tcp. Every blocking call may be
// made from any thread; close() from any thread wakes every call blocked on the object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace harbrix::netstack {

constexpr int kDefaultMtu = 1380;

// "connection refused", "connection reset by peer": recognisable with Error::is.
const Error& connection_refused();
const Error& connection_reset();

// Receives each outgoing IP packet. It runs with the stack's core lock held: it must copy what
// it needs and return at once, and must never call into any Stack (or a socket of one) from
// inside; hand the packet to another thread instead. The pointer is valid during the call only.
using PacketFn = std::function<void(const uint8_t* packet, size_t size)>;
// The same for a consumer that takes several packets at once: what one call into the stack
// sends (the segments of one write, the answers to one injected batch) comes in batches of up
// to 64 packets, handed over before that call returns.
using PacketBatchFn = std::function<void(std::span<const std::span<const uint8_t>> packets)>;

namespace detail {
struct StackState;
struct ConnState;
struct ListenerState;
struct UdpState;
}  // namespace detail

// A TCP connection (accepted or dialled). Destroying it closes it.
class TcpConn final : public StreamConn {
 public:
  explicit TcpConn(std::shared_ptr<detail::ConnState> s);
  ~TcpConn() override;
  Result<size_t> read(void* buf, size_t n) override;
  WriteResult write(const void* buf, size_t n) override;
  Error close_write() override;
  Error close() override;
  // Sends a reset (lwIP's tcp_abort) and closes.
  Error abort() override;
  Addr remote_addr() const override;
  Addr local_addr() const override;
  Result<size_t> read_some(void* buf, size_t n) override;
  Result<size_t> write_some(const void* buf, size_t n) override;
  size_t write_room() override;
  // The FIN leaves with the last bytes when they are all queued at once.
  Result<size_t> write_some_last(const void* buf, size_t n) override;
  bool watch(std::function<void()> fn) override;
  bool opening() const override;

  // What the sending side knows of the path, for diagnostics and tests. All zero once the
  // connection is gone.
  struct SendInfo {
    uint32_t cwnd = 0;        // congestion window (bytes)
    uint32_t ssthresh = 0;    // slow-start threshold (bytes)
    uint32_t peer_window = 0; // what the peer lets us send (bytes)
    uint32_t rtt_min_us = 0;  // lowest round trip measured; 0 = none yet
    uint32_t losses = 0;      // losses answered (fast retransmits and time-outs)
    uint32_t timeouts = 0;    // of which retransmission time-outs
    uint32_t rto_ms = 0;      // the retransmission time-out now
    uint32_t unacked = 0;     // sequence numbers sent and not yet acknowledged
  };
  SendInfo send_info() const;

 private:
  Result<size_t> write_some_ending(const void* buf, size_t n, bool last);
  std::shared_ptr<detail::ConnState> s_;
};

// A TCP listener on the stack's address. Closing it resets the connections not yet accepted;
// accepted ones go on. Destroying it closes it.
class TcpListener final : public StreamListener {
 public:
  explicit TcpListener(std::shared_ptr<detail::ListenerState> s);
  ~TcpListener() override;
  Result<std::unique_ptr<StreamConn>> accept() override;
  Result<std::unique_ptr<TcpConn>> accept_tcp();
  Error close() override;
  Addr local_addr() const override;

 private:
  std::shared_ptr<detail::ListenerState> s_;
};

// A UDP socket bound to the stack's address and a port. Datagrams that arrive while the
// queue is full (256 datagrams or 4 MiB) are dropped, as a kernel socket buffer would.
class UdpSocket final : public PacketConn {
 public:
  explicit UdpSocket(std::shared_ptr<detail::UdpState> s);
  ~UdpSocket() override;
  Result<std::pair<size_t, Addr>> read_from(void* buf, size_t n) override;
  Result<size_t> write_to(const void* buf, size_t n, const Addr& to) override;
  Error close() override;
  Addr local_addr() const override;
  Result<std::pair<size_t, Addr>> read_from_some(void* buf, size_t n) override;
  bool watch(std::function<void()> fn) override;

 private:
  std::shared_ptr<detail::UdpState> s_;
};

class Stack {
 public:
  // A stack with one address (IPv4 or IPv6 text) and an MTU (0: kDefaultMtu).
  static Result<std::unique_ptr<Stack>> create(std::string_view address, int mtu = 0);
  ~Stack();  // closes
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const std::string& address() const;
  int mtu() const;

  // --- packet side ---
  // Registers (or with an empty function removes) the consumer of outgoing packets; without
  // one, outgoing packets are dropped. No packet larger than the MTU is ever handed over.
  void set_output(PacketFn fn);
  // As set_output, for a consumer of batches; either one is in use, the last one set.
  void set_output_batch(PacketBatchFn fn);
  // Feeds a batch of incoming IP packets in one go. Packets not addressed to this stack's
  // address, of the other IP version, or malformed are dropped. Must not be called from inside
  // the output consumer.
  void inject(std::span<const std::span<const uint8_t>> packets);
  void inject(const uint8_t* packet, size_t size);

  // --- socket side ---
  // Port 0 picks a free port. "listen tcp 10.0.0.2:80: address already in use" when the port
  // is taken on this stack.
  Result<std::unique_ptr<TcpListener>> listen_tcp(uint16_t port);
  // A UDP socket on the given port; port 0 picks a free one (an unbound socket for clients).
  Result<std::unique_ptr<UdpSocket>> listen_udp(uint16_t port);
  // Opens a TCP connection from this stack to `to`, within the context.
  Result<std::unique_ptr<TcpConn>> dial_tcp(const Context& ctx, const Addr& to);
  // Sends the SYN to `to` and hands the connection over at once, still opening
  // (StreamConn::opening); its watcher hears when it opened or failed.
  Result<std::unique_ptr<TcpConn>> open_tcp(const Addr& to);

  // Closes every listener, connection and socket of the stack (their blocked calls return
  // use of closed network connection) and removes its interface. Later calls fail.
  Error close();
  // Resets every TCP connection still open (its calls then return use of closed network
  // connection) and every one already closed whose data or FIN the peer has not acknowledged
  // yet; the resets leave through the packet side before this returns. Listeners, UDP sockets
  // and connections that have nothing left to send stay as they are.
  void reset_connections();

  struct Counters {
    uint64_t packets_in = 0;       // injected and handed to the stack
    uint64_t packets_dropped = 0;  // injected and dropped before it (malformed, not ours)
    uint64_t packets_out = 0;      // handed to the consumer
    uint64_t oversize_dropped = 0; // outgoing packets above the MTU (should stay 0)
  };
  Counters counters() const;

 private:
  explicit Stack(std::shared_ptr<detail::StackState> s);
  std::shared_ptr<detail::StackState> s_;
};

// Failed internal assertions of the TCP/IP core (and calls into it without its lock) since the
// process began. Zero in a healthy process; tests check it.
uint64_t core_faults();

// Every TCP connection of every stack is probed after `idle` without a segment from its peer,
// then every `interval`; after `count` probes without an answer it fails ("connection
// aborted"). A peer that vanished without closing (an edge restarted or gone) thus releases
// its connections, and the relays behind them, after idle + count * interval. Applies to
// connections made afterwards; the default suits the program, tests shorten it.
struct TcpKeepalive {
  std::chrono::milliseconds idle{std::chrono::minutes(2)};
  std::chrono::milliseconds interval{std::chrono::seconds(30)};
  int count = 4;
};
void set_tcp_keepalive(const TcpKeepalive& k);
TcpKeepalive tcp_keepalive();

// One bound on what all the process's stacks hold (packets in TCP receive, out-of-order and
// send queues, connections): 256 MiB unless set. Over it, arriving data is dropped (the
// sender sends it again), windows reopen only as memory comes back, and writes wait.
void set_tcp_memory_limit(size_t bytes);
size_t tcp_memory_limit();
// What the stacks hold now, in bytes the allocator handed out.
size_t tcp_memory_held();
// The last 16th of that limit is a reserve for connections that hold little (less than 64 KiB,
// and nothing unacknowledged or unread): a new connection moves its first segments whatever the
// others hold. Once the others have reached the reserve, a connection with bytes to send whose
// peer has acknowledged none of them for this long (60 s unless set) is reset, giving back its
// send queue.
void set_tcp_stall_limit(std::chrono::milliseconds d);
std::chrono::milliseconds tcp_stall_limit();

}  // namespace harbrix::netstack
