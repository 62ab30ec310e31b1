#include "base/net.h"

namespace harbrix {

const Error& net_closed() {
  static const Error e("use of closed network connection");
  return e;
}

const Error& end_of_stream() {
  static const Error e("EOF");
  return e;
}

std::string Addr::string() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace harbrix
