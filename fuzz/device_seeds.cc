// Writes the seed inputs of fuzz_device_messages into a directory: real handshake messages,
// cookie replies and transport data made by a second device talking to the fuzzed one. Every
// operation applied to the fuzzed device is recorded, so replaying a seed against a fresh
// device (same keys, clock and random stream) reaches the same state.
//   fuzz_device_seeds <dir>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "device_harness.h"

namespace {

using harbrix::fuzz::Buffer;
using harbrix::fuzz::Node;

struct Seed {
  Buffer bytes;
  explicit Seed(bool under_load) { bytes.push_back(under_load ? 1 : 0); }
  void op(uint8_t op, const Buffer& b) {
    bytes.push_back(op);
    bytes.push_back(static_cast<uint8_t>(b.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(b.size()));
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
};

// Applies a datagram to the target and records it.
std::vector<Buffer> to_target(Node& target, Seed& seed, const Buffer& d) {
  seed.op(harbrix::fuzz::kDatagram, d);
  target.receive(d);
  return target.take_sent();
}

Buffer only(std::vector<Buffer> v, const char* what) {
  if (v.empty()) {
    std::fprintf(stderr, "no %s was sent\n", what);
    std::exit(1);
  }
  return v.front();
}

// Writes a seed after checking that replaying it alone delivers `want` packets.
void write(const std::string& dir, const char* name, const Seed& s, size_t want = 0) {
  size_t got = harbrix::fuzz::run_input(s.bytes.data(), s.bytes.size());
  if (got != want) {
    std::fprintf(stderr, "seed %s replays with %zu packets delivered, not %zu\n", name, got, want);
    std::exit(1);
  }
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
  if (!f) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_device_seeds <dir>\n");
    return 2;
  }
  std::string dir = argv[1];
  const Buffer to_target_packet = harbrix::fuzz::udp_packet(1, 2);
  const Buffer to_peer_packet = harbrix::fuzz::udp_packet(2, 1);

  {  // The peer initiates: initiation, then its first transport data.
    Node target(0, false), peer(1, false);
    Seed seed(false);
    peer.send_packet(to_target_packet);
    Buffer init = only(peer.take_sent(), "initiation");
    write(dir, "initiation", [&] { Seed s(false); s.op(harbrix::fuzz::kDatagram, init); return s; }());
    Buffer response = only(to_target(target, seed, init), "response");
    peer.receive(response);
    Buffer data = only(peer.take_sent(), "transport data");
    to_target(target, seed, data);
    peer.send_packet(to_target_packet);
    to_target(target, seed, only(peer.take_sent(), "transport data"));
    write(dir, "initiation_then_data", seed, 2);
  }
  {  // The target initiates: the peer's response, then transport data both ways.
    Node target(0, false), peer(1, false);
    Seed seed(false);
    seed.op(harbrix::fuzz::kStackPacket, to_peer_packet);
    target.send_packet(to_peer_packet);
    Buffer init = only(target.take_sent(), "initiation");
    peer.receive(init);
    Buffer response = only(peer.take_sent(), "response");
    write(dir, "response", [&] {
      Seed s(false);
      s.op(harbrix::fuzz::kStackPacket, to_peer_packet);
      s.op(harbrix::fuzz::kDatagram, response);
      return s;
    }());
    auto sent = to_target(target, seed, response);
    for (auto& d : sent) peer.receive(d);
    peer.take_sent();
    peer.send_packet(to_target_packet);
    to_target(target, seed, only(peer.take_sent(), "transport data"));
    write(dir, "response_then_data", seed, 1);
  }
  {  // The peer is under load and answers the target's initiation with a cookie reply; the
     // target retries with the cookie and completes the handshake.
    Node target(0, false), peer(1, true);
    Seed seed(false);
    seed.op(harbrix::fuzz::kStackPacket, to_peer_packet);
    target.send_packet(to_peer_packet);
    peer.receive(only(target.take_sent(), "initiation"));
    Buffer cookie = only(peer.take_sent(), "cookie reply");
    to_target(target, seed, cookie);
    write(dir, "cookie_reply", seed);
    seed.bytes.push_back(harbrix::fuzz::kAdvance);
    seed.bytes.push_back(6);
    target.advance(6);
    auto retry = target.take_sent();
    for (auto& d : retry) peer.receive(d);
    for (auto& d : peer.take_sent()) to_target(target, seed, d);
    write(dir, "cookie_then_handshake", seed);
  }
  {  // The target is under load: it answers an initiation with a cookie reply.
    Node target(0, true), peer(1, false);
    Seed seed(true);
    peer.send_packet(to_target_packet);
    to_target(target, seed, only(peer.take_sent(), "initiation"));
    write(dir, "initiation_under_load", seed);
  }
  std::printf("seeds written to %s\n", dir.c_str());
  return 0;
}
