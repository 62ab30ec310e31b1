// The operating system's sockets behind the connection interfaces of base/net.h: TCP listeners
// and connections, bound and connected UDP sockets, and the dial functions the agent uses to
// reach local services.
//
// close() from another thread wakes a blocked accept, read or write, which then fails with an
// error for which is_closed() holds. The descriptor itself is released only once no call is
// using it any more, so a number that the kernel hands out again is never touched by a late
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace harbrix::osnet {

// host is an IP address (IPv4, IPv6 with or without brackets) or a name; an empty host listens
// on every IPv4 address. Port 0 lets the system choose; local_addr() tells which.
Result<std::unique_ptr<StreamListener>> listen_tcp(const std::string& host, uint16_t port,
                                                   int backlog = 4096);
Result<std::unique_ptr<PacketConn>> listen_udp(const std::string& host, uint16_t port);

// Opens a TCP connection, giving up when the context ends (its deadline or its cancellation).
Result<std::unique_ptr<StreamConn>> dial_tcp(const Context& ctx, const std::string& host,
                                             uint16_t port);
// Starts a TCP connection to host (its first address) and hands it over at once, perhaps still
// being opened (StreamConn::opening); for event loops, which watch it through hold_fd().
Result<std::unique_ptr<StreamConn>> open_tcp(const std::string& host, uint16_t port);
// A UDP socket connected to host:port on a port of its own.
Result<std::unique_ptr<DatagramConn>> dial_udp(const std::string& host, uint16_t port);

}  // namespace harbrix::osnet
