/*
 * Drives a WireGuard device by direct calls, with a seeded random stream and a manual clock, so
 * that an input can be replayed. libsodium's random source is replaced by a generator that works
 * on whichever state current points to. A Node points it at its own state while it enters its
 * device, then back at the shared fallback. Datagrams and packets pass through in-memory objects,
 * and run_input decodes a byte string into such calls on one fresh Node.
 */
#include "device_harness.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace harbrix::fuzz {
namespace wg = harbrix::wg;

namespace {

uint64_t fallback_state = 0x9e3779b97f4a7c15ull;
uint64_t* current = &fallback_state;

uint64_t next() {  // splitmix64
  uint64_t z = (*current += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

const char* rng_name() { return "harbrix-fuzz"; }
uint32_t rng_random() { return static_cast<uint32_t>(next()); }
void rng_stir() {}
// Takes eight bytes per step of the generator: a 12-byte request uses two steps and discards half
// of the second, so request sizes affect what later calls return.
void rng_buf(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    uint64_t v = next();
    size_t k = n < 8 ? n : 8;
    std::memcpy(p, &v, k);
    p += k;
    n -= k;
  }
}
int rng_close() { return 0; }

randombytes_implementation deterministic = {rng_name, rng_random, rng_stir, nullptr, rng_buf, rng_close};

// Installed before the device's first use of libsodium (which calls sodium_init).
const bool installed = [] {
  if (randombytes_set_implementation(&deterministic) != 0) std::abort();
  return true;
}();

// Fixed private keys of the two devices.
std::string private_hex(int self) { return std::string(62, self == 0 ? 'a' : 'b') + "40"; }

std::string public_hex(int self) {
  uint8_t priv[32], pub[32];
  if (sodium_hex2bin(priv, 32, private_hex(self).c_str(), 64, nullptr, nullptr, nullptr) != 0) std::abort();
  if (crypto_scalarmult_base(pub, priv) != 0) std::abort();
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, pub, 32);
  return hex;
}

uint16_t port_of(int self) { return self == 0 ? 51820 : 51821; }

}  // namespace

// The pointer is kept, not the value, so state must stay alive until the stream is switched again.
void use_random_stream(uint64_t* state) { current = state ? state : &fallback_state; }

struct SyncBind : wg::Bind {
  wg::DatagramBatchFn receive;
  std::vector<Buffer> sent;
  Result<uint16_t> open(uint16_t port, wg::DatagramBatchFn fn) override {
    receive = std::move(fn);
    return port;
  }
  Error send(std::span<const wg::Bytes> datagrams, const wg::Endpoint&) override {
    for (auto d : datagrams) sent.emplace_back(d.begin(), d.end());
    return {};
  }
  void close() override { receive = nullptr; }
};

struct RecordingTun : wg::Tun {
  wg::PacketBatchFn out;
  size_t delivered = 0;
  void set_receiver(wg::PacketBatchFn fn) override { out = std::move(fn); }
  void deliver(wg::PacketBatch packets) override { delivered += packets.size(); }
};

Node::Node(int self, bool under_load)
    : rng_(0x5eed0000ull + static_cast<uint64_t>(self)),
      clock_(std::make_shared<wg::ManualClock>()),
      tun_(std::make_shared<RecordingTun>()) {
  (void)installed;
  // The first device of the process also sets up process-wide state that draws random bytes;
  // a throwaway device pays for it so every later device sees the same random stream.
  static const bool warmed = [] {
    wg::DeviceOptions o;
    o.clock = std::make_shared<wg::ManualClock>();
    o.timer_thread = false;
    wg::Device d(std::make_shared<RecordingTun>(), std::make_unique<SyncBind>(), o);
    if (d.set("private_key=" + private_hex(0) + "\npublic_key=" + public_hex(1) + "\nendpoint=127.0.0.1:1\n")) std::abort();
    if (d.up()) std::abort();
    d.close();
    return true;
  }();
  (void)warmed;
  // Switched on after the warm-up, so the throwaway device's draws leave rng_ untouched.
  use_random_stream(&rng_);
  wg::DeviceOptions opts;
  opts.clock = clock_;
  opts.timer_thread = false;
  opts.handshakes_before_load = under_load ? 0 : 128;
  auto bind = std::make_unique<SyncBind>();
  // The device owns the bind; this pointer is good until the destructor resets device_.
  bind_ = bind.get();
  device_ = std::make_unique<wg::Device>(tun_, std::move(bind), opts);
  int peer = 1 - self;
  peer_endpoint_ = "127.0.0.1:" + std::to_string(port_of(peer));
  std::string conf = "private_key=" + private_hex(self) + "\nlisten_port=" + std::to_string(port_of(self)) +
                     "\npublic_key=" + public_hex(peer) + "\nendpoint=" + peer_endpoint_ +
                     "\nallowed_ip=10.0.0." + std::to_string(2 - peer) + "/32\n";
  if (Error e = device_->set(conf)) std::abort();
  if (Error e = device_->up()) std::abort();
  use_random_stream(nullptr);
}

Node::~Node() {
  // Closing and destroying the device still draw from this node's stream. The switch back must
  // come last but cannot be left out, or current would point into a destroyed Node.
  use_random_stream(&rng_);
  device_->close();
  device_.reset();
  use_random_stream(nullptr);
}

void Node::receive(std::span<const uint8_t> datagram) {
  if (!bind_->receive) return;
  use_random_stream(&rng_);
  Buffer copy(datagram.begin(), datagram.end());  // the receiver may change it in place
  wg::Datagram d{std::span<uint8_t>(copy), *wg::Endpoint::parse(peer_endpoint_)};
  bind_->receive(std::span<wg::Datagram>(&d, 1));
  use_random_stream(nullptr);
}

void Node::send_packet(std::span<const uint8_t> packet) {
  if (!tun_->out) return;
  use_random_stream(&rng_);
  wg::Bytes one = packet;
  tun_->out(wg::PacketBatch(&one, 1));
  use_random_stream(nullptr);
}

void Node::advance(int seconds) {
  use_random_stream(&rng_);
  // Time has to move before the timers are processed, since they are judged by this clock. No
  // timer thread runs, so nothing expires until this call.
  clock_->advance(int64_t(seconds) * wg::kSecond);
  device_->process_timers();
  use_random_stream(nullptr);
}

size_t Node::delivered() const { return tun_->delivered; }

std::vector<Buffer> Node::take_sent() { return std::exchange(bind_->sent, {}); }

// The lowest bit of byte 0 selects under_load. Operations follow, each chosen by a byte modulo 3:
// an advance takes one byte of seconds, the others a two-byte big-endian length and that many
// bytes, cut to what is left.
size_t run_input(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Node node(0, data[0] & 1);
  size_t at = 1;
  auto chunk = [&](size_t want) {
    size_t n = want <= size - at ? want : size - at;
    std::span<const uint8_t> s(data + at, n);
    at += n;
    return s;
  };
  while (at < size) {
    uint8_t op = data[at++] % 3;
    if (op == kAdvance) {
      if (at < size) node.advance(data[at++]);
      continue;
    }
    size_t n = size - at;
    // With fewer than two bytes left there is no length field, and the remaining byte, or nothing,
    // becomes the body.
    if (size - at >= 2) {
      n = (size_t(data[at]) << 8) | data[at + 1];
      at += 2;
    }
    auto bytes = chunk(n);
    if (op == kDatagram)
      node.receive(bytes);
    else
      node.send_packet(bytes);
    node.take_sent();
  }
  return node.delivered();
}

Buffer udp_packet(int from, int to) {
  Buffer p(28 + 4, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  uint8_t src[4] = {10, 0, 0, static_cast<uint8_t>(from)}, dst[4] = {10, 0, 0, static_cast<uint8_t>(to)};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // One's-complement header checksum, summed while its own field is still zero. From 1 to 2 the
  // words add up to 0x9934, and the complement 0x66cb is stored as 0x66, 0xcb.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = 0x30; p[21] = 0x39;  // ports 12345 -> 53
  p[23] = 53;
  p[25] = 12;
  std::memcpy(&p[28], "ping", 4);
  return p;
}

}  // namespace harbrix::fuzz
