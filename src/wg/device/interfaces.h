// What the WireGuard device is built from: a clock, a transport for its UDP datagrams ("Bind"),
// a TUN for the IP packets inside the tunnel, and a logger.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

struct sockaddr;
struct sockaddr_storage;

namespace harbrix::wg {

// Monotonic time for the timers and wall time for handshake timestamps, in nanoseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ns() = 0;
  virtual int64_t unix_ns() = 0;
};
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told (tests).
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t unix_base_ns = 1'700'000'000'000'000'000) : base_(unix_base_ns) {}
  int64_t now_ns() override { return now_.load(); }
  int64_t unix_ns() override { return base_ + now_.load(); }
  void advance(int64_t ns) { now_ += ns; }
  void advance_seconds(double s) { now_ += int64_t(s * 1e9); }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
  int64_t base_;
};

// A UDP endpoint: IPv4 or IPv6 address and port.
struct Endpoint {
  int family = 0;  // 0 (none), 4 or 6
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  // A literal "1.2.3.4:51820" or "[fd00::1]:51820"; host names are refused.
  static std::optional<Endpoint> parse(std::string_view text);
  static Endpoint from_sockaddr(const sockaddr* sa);
  // Fills `ss` and gives its length (0 when empty).
  unsigned to_sockaddr(sockaddr_storage& ss) const;
  std::string string() const;
  bool empty() const { return family == 0; }
  bool operator==(const Endpoint&) const = default;
};

using Bytes = std::span<const uint8_t>;

// One received datagram; its bytes may be changed in place by the receiver and are valid only
// during the callback.
struct Datagram {
  std::span<uint8_t> data;
  Endpoint from;
};
using DatagramBatchFn = std::function<void(std::span<Datagram>)>;

// The transport of the device's UDP datagrams.
class Bind {
 public:
  virtual ~Bind() = default;
  // Starts receiving on `port` (0: a free port), on IPv4 and IPv6 where possible; each batch
  // of datagrams goes to `receive` on the bind's own threads. Gives the port in use.
  virtual Result<uint16_t> open(uint16_t port, DatagramBatchFn receive) = 0;
  // Sends each datagram to `to`. Safe from several threads at once.
  virtual Error send(std::span<const Bytes> datagrams, const Endpoint& to) = 0;
  // Marks the sockets' packets (SO_MARK); 0 clears.
  virtual Error set_mark(uint32_t mark) {
    (void)mark;
    return {};
  }
  // Stops receiving; when it returns no receive callback runs. Open may follow again.
  virtual void close() = 0;
};

// The standard transport: OS UDP sockets for IPv4 and IPv6, one receive thread per socket.
// Runs of equal-size datagrams to one endpoint leave as one segmented send (UDP_SEGMENT), the
// rest in batches (sendmmsg); when asked, reads take datagrams the kernel coalesced (UDP_GRO)
// and split them again. Where the kernel refuses either, the socket goes on without it.
struct UdpBindCounters {
  std::atomic<uint64_t> send_calls{0};      // sendmmsg calls
  std::atomic<uint64_t> datagrams_sent{0};
  std::atomic<uint64_t> segmented_sends{0};  // messages carrying several datagrams
  std::atomic<uint64_t> receive_calls{0};    // recvmmsg calls
  std::atomic<uint64_t> coalesced_reads{0};  // messages that held several datagrams
  std::atomic<uint64_t> gso_fallbacks{0};    // sockets that stopped segmenting
};
struct UdpBindOptions {
  bool segment_sends = true;     // UDP_SEGMENT where the kernel takes it
  // UDP_GRO where the kernel takes it. Off by default: against an edge that segments its sends
  // (Debian 13's wireguard-go), 2 cores, bulk edge -> host fell from about 3,260 to 2,560
  // Mbit/s with it (up to 16 reads of 64 KiB a call hand the device one large, late batch).
  bool coalesce_receives = false;
  // Tests: the first segmented send fails as on a device without checksum offload.
  bool fail_first_segmented_send = false;
  std::shared_ptr<UdpBindCounters> counters;  // optional
};
std::unique_ptr<Bind> make_udp_bind(UdpBindOptions options = {});

// The TUN side: IP packets inside the tunnel. A user-space stack implements it: it pushes its
// outgoing packets to the function installed by set_receiver, and takes decrypted packets in
// batches through deliver.
using PacketBatch = std::span<const Bytes>;
using PacketBatchFn = std::function<void(PacketBatch)>;
class Tun {
 public:
  virtual ~Tun() = default;
  // Installs the function that takes outgoing IP packets (the device encrypts and sends them on
  // the calling thread; the bytes are read during the call only). An empty function detaches:
  // when set_receiver returns, the previous function runs no more.
  virtual void set_receiver(PacketBatchFn fn) = 0;
  // Decrypted IP packets for the stack, valid during the call only.
  virtual void deliver(PacketBatch packets) = 0;
  // The device is closing.
  virtual void close() {}
};

// The device's logger: verbose messages and errors. make_logger drops verbose ones and sends
// errors to `errorf` with "wireguard: " in front.
struct Logger {
  LogFn verbosef;
  LogFn errorf;
};
Logger make_logger(LogFn errorf);

}  // namespace harbrix::wg
