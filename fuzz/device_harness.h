// A WireGuard device driven entirely from the calling thread, for fuzzing: a transport whose
// receive callback the harness calls itself, a TUN that records what it is given, a manual
// clock, and a deterministic random source per device, so one input always replays the same
// way (the same ephemeral keys, the same indices). The seed writer builds real messages with
// a second device of the same kind.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wg/device/device.h"

namespace harbrix::fuzz {

using Buffer = std::vector<uint8_t>;

// Every later random byte the devices take comes from the stream made current here.
void use_random_stream(uint64_t* state);

struct SyncBind;
struct RecordingTun;

// Input format of the message fuzzer: a flags byte (bit 0: the device is under load and
// answers handshakes with cookie replies), then operations, each an op byte (taken modulo 3):
//   0 len16 bytes   a datagram from the peer's endpoint
//   1 len16 bytes   the device's stack sends this IP packet into the tunnel
//   2 seconds8      the clock moves on, then the timers run
enum Op : uint8_t { kDatagram = 0, kStackPacket = 1, kAdvance = 2 };

class Node {
 public:
  // `self` 0 is the fuzzed device (10.0.0.2, port 51820), 1 its peer (10.0.0.1, port 51821).
  Node(int self, bool under_load);
  ~Node();

  void receive(std::span<const uint8_t> datagram);
  void send_packet(std::span<const uint8_t> packet);
  void advance(int seconds);
  // Datagrams sent since the last call.
  std::vector<Buffer> take_sent();
  wg::Device& device() { return *device_; }
  // IP packets the device has decrypted and handed to its stack.
  size_t delivered() const;

 private:
  uint64_t rng_;
  std::shared_ptr<wg::ManualClock> clock_;
  std::shared_ptr<RecordingTun> tun_;
  SyncBind* bind_ = nullptr;
  std::unique_ptr<wg::Device> device_;
  std::string peer_endpoint_;
};

// Runs one fuzz input against a fresh device 0; gives the packets it delivered.
size_t run_input(const uint8_t* data, size_t size);

// An IPv4 UDP packet from `from` (10.0.0.x) to `to` with a small payload.
Buffer udp_packet(int from, int to);

}  // namespace harbrix::fuzz
