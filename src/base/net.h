// The connection interfaces that the relays work on and that both the operating system's
// sockets and the user-space stack implement.
//
// Every call may block, but for the calls of a stream made for event loops (read_some,
// write_some, watch), which never wait. close() may come from any thread at any time, more than
// once; it wakes every call blocked on the object, which then returns an error for which
// is_closed() holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace harbrix {

// "use of closed network connection": any operation on a closed connection, listener or
// socket; recognisable anywhere in a chain through is_closed().
const Error& net_closed();
inline bool is_closed(const Error& e) { return e.is(net_closed()); }

// "EOF": a read at the end of the stream.
const Error& end_of_stream();
inline bool is_eof(const Error& e) { return e.is(end_of_stream()); }

// "operation would block": a call that never waits found nothing it could do now.
const Error& would_block();
inline bool is_would_block(const Error& e) { return e.is(would_block()); }

// The system's "Connection refused" (ECONNREFUSED): for a connected UDP socket, the kernel's
// port-unreachable for an earlier datagram, that is nothing listens on the port it was sent to.
// Recognisable anywhere in a chain through is_refused(); the message stays the system's text.
const Error& connection_refused();
inline bool is_refused(const Error& e) { return e.is(connection_refused()); }

// An IP address in text form (IPv4 dotted or IPv6 compressed, as the socket layer prints it)
// and a port.
struct Addr {
  std::string ip;
  uint16_t port = 0;
  // "1.2.3.4:80" or "[fe80::1]:80".
  std::string string() const;
  bool operator==(const Addr&) const = default;
};

// A byte stream (TCP).
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Reads at least one byte, at most n. At the end of the stream: end_of_stream().
  virtual Result<size_t> read(void* buf, size_t n) = 0;
  // Writes all n bytes unless an error comes first; then the count written before it.
  struct [[nodiscard]] WriteResult {
    size_t written = 0;
    Error err;
  };
  virtual WriteResult write(const void* buf, size_t n) = 0;
  // Ends the sending direction (the peer reads end of stream); reading goes on.
  virtual Error close_write() = 0;
  // Whether close_write is offered.
  virtual bool can_close_write() const { return true; }
  virtual Error close() = 0;
  // Closes at once, dropping what is queued either way: the peer sees the connection reset
  // (a TCP RST) where the transport offers it, otherwise as close().
  virtual Error abort() { return close(); }
  virtual Addr remote_addr() const = 0;
  virtual Addr local_addr() const = 0;

  // --- for event loops: calls that never wait, offered where watch() returns true or hold_fd()
  // gives a descriptor ---
  // What has arrived, at most n bytes; would_block() while nothing has and the stream goes on;
  // at its end end_of_stream(). A connection still being opened reads would_block().
  virtual Result<size_t> read_some(void* buf, size_t n);
  // What fits now, at least one byte and at most n; would_block() when nothing fits (or the
  // connection is still being opened). Fails as write() does.
  virtual Result<size_t> write_some(const void* buf, size_t n);
  // As write_some, for the last bytes of the stream, the caller calling close_write() once all
  // are taken: when all n fit now, a transport may end its sending direction along with them,
  // so that the end leaves with the last bytes rather than after them (close_write() then has
  // nothing left to do). By default, write_some.
  virtual Result<size_t> write_some_last(const void* buf, size_t n) { return write_some(buf, n); }
  // How many bytes write_some would take now, when the transport knows: 0 when none (the
  // watcher is then told when there is room, as after a write_some that took nothing).
  // kRoomUnknown when it does not know, or when write_some would fail.
  static constexpr size_t kRoomUnknown = static_cast<size_t>(-1);
  virtual size_t write_room() { return kRoomUnknown; }
  // Has fn called whenever read_some or write_some may now do what it could not (data, the
  // end of the stream or room arrived, the connection opened, failed or was closed); fn may
  // also be called when nothing changed. fn runs on any thread, possibly with the connection's
  // own locks held: it must not call into the connection, only hand the news on. A new fn
  // replaces the old one; an empty one ends the watching, and once that call has returned the
  // old fn is never called again. False when the connection is not watched this way (a kernel
  // socket is watched through hold_fd instead).
  virtual bool watch(std::function<void()> fn);
  // True while a connection that an opener handed over unopened is still being opened.
  virtual bool opening() const { return false; }
  // For a connection on a kernel socket: its descriptor, for epoll to watch in place of
  // watch() (edge-triggered: readable, writable, hung up). From hold_fd() until release_fd()
  // the number is not given back to the kernel, even when close() comes meanwhile (epoll then
  // reports a hang-up). -1 when there is none or the connection is closed.
  virtual int hold_fd() { return -1; }
  virtual void release_fd() {}
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual Result<std::unique_ptr<StreamConn>> accept() = 0;
  virtual Error close() = 0;
  virtual Addr local_addr() const = 0;
};

// A datagram socket, bound and unconnected: one datagram per call, with the peer's address.
// write_to may be called from several threads at once and while read_from is blocked.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into buf (cut to n bytes when longer), its length and the sender.
  virtual Result<std::pair<size_t, Addr>> read_from(void* buf, size_t n) = 0;
  virtual Result<size_t> write_to(const void* buf, size_t n, const Addr& to) = 0;
  virtual Error close() = 0;
  virtual Addr local_addr() const = 0;
  // For event loops, as StreamConn's: a datagram that has arrived, else would_block(); and
  // the watcher told when one may have (or the socket was closed).
  virtual Result<std::pair<size_t, Addr>> read_from_some(void* buf, size_t n);
  virtual bool watch(std::function<void()> fn);
};

// A connected datagram socket: one datagram per read or write.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual Result<size_t> read(void* buf, size_t n) = 0;
  virtual Result<size_t> write(const void* buf, size_t n) = 0;
  virtual Error close() = 0;
  virtual Addr local_addr() const = 0;
  virtual Addr remote_addr() const = 0;
  // For event loops, as StreamConn's: a datagram that has arrived, else would_block(); the
  // watcher, or a kernel descriptor held for epoll.
  virtual Result<size_t> read_some(void* buf, size_t n);
  virtual bool watch(std::function<void()> fn);
  virtual int hold_fd() { return -1; }
  virtual void release_fd() {}
};

// Opens the connection to a local service for a tunnel-side peer, within the context's deadline.
using StreamDialer =
    std::function<Result<std::unique_ptr<StreamConn>>(const Context& ctx, const Addr& peer)>;
// Starts opening the connection to a local service for a tunnel-side peer and hands it over
// without waiting: it may still be opening (opening(); read_some and write_some say
// would_block meanwhile, and fail with the reason when it could not be opened). Only errors
// found before anything was sent come back here.
using StreamOpener = std::function<Result<std::unique_ptr<StreamConn>>(const Addr& peer)>;
// Opens a connected datagram socket to a local service for a tunnel-side client.
using DatagramDialer = std::function<Result<std::unique_ptr<DatagramConn>>(const Addr& client)>;

}  // namespace harbrix
