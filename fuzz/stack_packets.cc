// IP packets injected into the user-space stack. Two stacks (IPv4 10.0.0.2 and IPv6 fd00::2),
// each with a TCP listener on port 80 and a UDP socket on port 53, live for the whole run.
// Input: one byte choosing the stack (low bit), then packets, each as a two-byte big-endian
// length and its bytes; bytes that do not frame are injected as one last packet. After every
// input the TCP/IP core must report no failed assertion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "netstack/stack.h"

namespace {

using harbrix::netstack::Stack;

struct Side {
  std::unique_ptr<Stack> stack;
  std::unique_ptr<harbrix::netstack::TcpListener> tcp;
  std::unique_ptr<harbrix::netstack::UdpSocket> udp;
  uint64_t out = 0;

  explicit Side(const char* address) {
    auto s = Stack::create(address);
    if (!s) std::abort();
    stack = std::move(*s);
    stack->set_output([this](const uint8_t*, size_t) { ++out; });
    auto l = stack->listen_tcp(80);
    auto u = stack->listen_udp(53);
    if (!l || !u) std::abort();
    tcp = std::move(*l);
    udp = std::move(*u);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Side v4("10.0.0.2");
  static Side v6("fd00::2");
  if (size == 0) return 0;
  Side& side = (data[0] & 1) ? v6 : v4;
  std::vector<std::span<const uint8_t>> packets;
  size_t at = 1;
  while (at < size) {
    if (size - at >= 2) {
      size_t n = (size_t(data[at]) << 8) | data[at + 1];
      if (n <= size - at - 2) {
        packets.emplace_back(data + at + 2, n);
        at += 2 + n;
        continue;
      }
    }
    packets.emplace_back(data + at, size - at);
    break;
  }
  side.stack->inject(packets);
  if (harbrix::netstack::core_faults() != 0) std::abort();
  return 0;
}
