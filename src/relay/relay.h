// The relays between a listener or socket on the tunnel side and a service on this computer:
// the protocol words of a service, the traffic counters, the TCP relay (half-close; a pair cut
// short resets both peers) and the UDP relay (one session per client, idle expiry, session
// limit), both within the process's limits of limits.h.
//
// A relay runs in the caller's thread and is stopped by closing its listener or socket from
// another thread; it returns only after every connection it opened is closed and every task
// it started has ended. It knows only the interfaces of base/net.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/net.h"

namespace harbrix::relay {

// Which transports a service's protocol word asks for.
struct Protocols {
  bool tcp = false;
  bool udp = false;
  Error err;
};
// "tcp", "udp" or "both", compared byte for byte.
Protocols protocols(std::string_view word);

// Per-relay traffic counters, shared by all its tasks and any reader. Never reset.
struct Counters {
  std::atomic<int64_t> active{0};  // connections (sessions) alive now
  std::atomic<int64_t> total{0};   // connections (sessions) ever started
  std::atomic<int64_t> in{0};      // bytes from the tunnel side towards the local service
  std::atomic<int64_t> out{0};     // bytes from the local service back to the tunnel side
  // Connections reset at once, and datagrams dropped that would have started a session,
  // because a limit was reached: the process's (limits.h) or, for UDP, the relay's own.
  std::atomic<int64_t> refused{0};
  // UDP sessions closed to make room for a new client while the relay held max_sessions.
  std::atomic<int64_t> evicted{0};
};

// How long the TCP relay waits for the local service to accept a connection.
inline constexpr std::chrono::seconds kDialTimeout{10};
// Size of each direction's copy buffer.
inline constexpr size_t kCopyBuffer = 32 * 1024;

struct TcpOptions {
  // How long the local side may take to open (0: kDialTimeout).
  std::chrono::nanoseconds dial_timeout{kDialTimeout};
  // Told of each local side that could not be opened (on a relay thread; it must not block).
  std::function<void(const Error&)> dial_failed;
};

// Relays every connection accepted on `listener` to a connection that `open` starts (and that
// may take up to dial_timeout to open), until accepting fails; then resets every connection it
// holds, those still opening included. Never closes the listener. A pair whose two directions
// both ended in order is closed; one cut short (a reset, a read or write error on either side,
// the dial limit, the relay stopping) has both its connections reset (StreamConn::abort), so
// neither peer takes a cut stream for a whole one. A refused dial closes the tunnel side. The
// connections' data is moved by the process's relay loop (loop.h), not by threads of their
// own. A connection accepted while the process holds its limit of TCP connections (limits.h)
// is reset at once, counted in `refused`, and logged with the other refusals of the process at
// most once a minute: "relay: refused %s: the process already holds %d, its limit"; so is one
// past this service's share of that limit while other services run (limits.h): "relay:
// refused %s: the service already holds %d, its share". A pair reads from one side only what
// the other can take now, when it says (StreamConn::write_room). Otherwise
// logs at most one line: "relay: accept stopped: %v" when accepting fails for any reason but
// the listener being closed.
// Bytes of copy buffers the TCP relays of the process hold now (for tests and figures).
int64_t copy_bytes_held();

void serve_tcp(StreamListener& listener, StreamOpener open, Counters& counters, LogFn log,
               TcpOptions options = {});

struct UdpOptions {
  // A session without a datagram either way for longer than this is closed (0: 180 s).
  std::chrono::nanoseconds idle{0};
  // Most sessions alive at once (0: 4096; negative: none admitted). A new client's datagram
  // that finds them all alive closes the least recently used one to make room.
  int max_sessions = 0;
  // Told of each datagram that did not reach the local service: its local socket could not be
  // opened (the datagram is dropped), or the kernel refused it afterwards with a
  // port-unreachable (is_refused; the session goes on, so that the service is reached once it
  // listens). On a relay or loop thread; it must not block.
  std::function<void(const Error&)> local_failed = nullptr;
  // A session that has never carried an answer of the local service is closed after this much
  // quiet instead of idle (0: 30 s, or idle when that is shorter).
  std::chrono::nanoseconds unanswered_idle{0};
  // How often idle sessions are looked for (0: a quarter of the shorter idle time).
  std::chrono::nanoseconds sweep_every{0};
  // The clock of the sessions' idle times (absent: the steady clock). For tests.
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
  // Told of each session closed to make room for a new client, on the relay's thread; it must
  // not block.
  std::function<void()> evicted = nullptr;
};
inline constexpr std::chrono::seconds kDefaultIdle{180};
inline constexpr std::chrono::seconds kDefaultUnansweredIdle{30};
inline constexpr int kDefaultMaxSessions = 4096;

// A copy with every field that is exactly zero replaced by its default.
UdpOptions with_defaults(UdpOptions o);

// Relays datagrams from `socket` to one connected socket per client, opened by `dial`, and
// the answers back to that client, until reading from `socket` fails. Never closes the socket.
// A client's datagram that finds no session of its own while the relay holds max_sessions
// closes the least recently used session (counted in `evicted`, told to options.evicted) and
// starts its own, so that a flood of source ports cannot shut a service to everyone else; one
// that finds the process at its limit of UDP sessions (limits.h) is dropped and counted in
// `refused`, and the process's refusals are logged at most once a minute, as serve_tcp's. Datagrams that found no
// local service are told to options.local_failed, not logged here. Otherwise logs at most
// one line: "relay: udp read stopped: %v" when reading fails for any reason but the socket
// being closed.
void serve_udp(PacketConn& socket, DatagramDialer dial, Counters& counters, UdpOptions options,
               LogFn log);

}  // namespace harbrix::relay
