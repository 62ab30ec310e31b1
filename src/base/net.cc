/*
 * Supplies the shared error values that callers test for, the defaults of the optional event-loop
 * calls, and the text form of an address. Each error value is built once, on first use, and handed
 * out by reference. A transport that does not override an optional call here fails its read or
 * write and refuses to be watched.
 */
#include "base/net.h"

#include <cerrno>
#include <cstring>

namespace harbrix {

const Error& net_closed() {
  static const Error e("use of closed network connection");
  return e;
}

const Error& connection_refused() {
  static const Error e(std::strerror(ECONNREFUSED));
  return e;
}

const Error& end_of_stream() {
  static const Error e("EOF");
  return e;
}

const Error& would_block() {
  static const Error e("operation would block");
  return e;
}

Result<size_t> StreamConn::read_some(void*, size_t) { return fail(Error("read_some not offered")); }
Result<size_t> StreamConn::write_some(const void*, size_t) {
  return fail(Error("write_some not offered"));
}
bool StreamConn::watch(std::function<void()>) { return false; }
Result<std::pair<size_t, Addr>> PacketConn::read_from_some(void*, size_t) {
  return fail(Error("read_from_some not offered"));
}
bool PacketConn::watch(std::function<void()>) { return false; }
Result<size_t> DatagramConn::read_some(void*, size_t) { return fail(Error("read_some not offered")); }
bool DatagramConn::watch(std::function<void()>) { return false; }

std::string Addr::string() const {
  // A colon occurs only in IPv6 text, whose brackets keep the port apart: ::1 with port 80 gives
  // [::1]:80.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace harbrix
