// Helpers for the device tests: a TUN that records what it is given (and can answer pings),
// IP packet builders, a transport wrapper that records what is sent, and key text.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <shared_mutex>
#include <string>
#include <vector>

#include "wg/device/crypto.h"
#include "wg/device/device.h"

namespace harbrix::wg::testing {

inline uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

inline std::array<uint8_t, 4> ip4(const char* s) {
  std::array<uint8_t, 4> a{};
  inet_pton(AF_INET, s, a.data());
  return a;
}

// An IPv4 packet: protocol 17 (UDP, ports 1000 -> 2000) or 1 (ICMP echo request, id 7).
inline std::vector<uint8_t> ipv4_packet(const char* src, const char* dst, std::string_view payload,
                                        uint8_t proto = 17) {
  size_t l4 = proto == 17 ? 8 : 8;
  std::vector<uint8_t> p(20 + l4 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = proto;
  auto s = ip4(src), d = ip4(dst);
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  uint16_t c = checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint8_t* t = &p[20];
  if (proto == 17) {
    t[0] = 0x03, t[1] = 0xe8, t[2] = 0x07, t[3] = 0xd0;
    t[4] = uint8_t((8 + payload.size()) >> 8);
    t[5] = uint8_t(8 + payload.size());
  } else {
    t[0] = 8;  // echo request
    t[5] = 7;
  }
  std::memcpy(t + 8, payload.data(), payload.size());
  if (proto == 1) {
    uint16_t ic = checksum(t, 8 + payload.size());
    t[2] = uint8_t(ic >> 8);
    t[3] = uint8_t(ic);
  }
  return p;
}

inline std::vector<uint8_t> ipv6_packet(const char* src, const char* dst, std::string_view payload) {
  std::vector<uint8_t> p(40 + 8 + payload.size());
  p[0] = 0x60;
  p[4] = uint8_t((8 + payload.size()) >> 8);
  p[5] = uint8_t(8 + payload.size());
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p[44] = uint8_t((8 + payload.size()) >> 8);
  p[45] = uint8_t(8 + payload.size());
  std::memcpy(&p[48], payload.data(), payload.size());
  return p;
}

// A TUN that keeps every delivered packet and lets the test send packets into the device.
// With answer_pings, ICMP echo requests are answered with echo replies.
class TestTun : public Tun {
 public:
  bool answer_pings = false;

  void set_receiver(PacketBatchFn fn) override {
    std::unique_lock lock(call_mu_);
    fn_ = std::move(fn);
  }
  void deliver(PacketBatch packets) override {
    std::vector<std::vector<uint8_t>> replies;
    {
      std::lock_guard lock(mu_);
      for (const auto& p : packets) {
        got_.emplace_back(p.begin(), p.end());
        if (answer_pings && p.size() >= 28 && p[0] == 0x45 && p[9] == 1 && p[20] == 8)
          replies.push_back(echo_reply(p));
        if (answer_pings && p.size() >= 28 && p[0] == 0x45 && p[9] == 17 && p[22] == 0 && p[23] == 7)
          replies.push_back(udp_echo_reply(p));
      }
    }
    cv_.notify_all();
    for (auto& r : replies) send(r);
  }
  void close() override { closed_ = true; }

  // Pushes one outgoing packet into the device, as a stack would.
  void send(const std::vector<uint8_t>& p) {
    std::shared_lock lock(call_mu_);
    Bytes one[1] = {Bytes(p)};
    if (fn_) fn_(one);
  }
  void send_batch(const std::vector<std::vector<uint8_t>>& ps) {
    std::shared_lock lock(call_mu_);
    std::vector<Bytes> views(ps.begin(), ps.end());
    if (fn_) fn_(views);
  }
  // Waits (at most `ms`) until `n` packets have been delivered.
  bool wait_for(size_t n, int ms = 3000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  bool closed() const { return closed_; }

  // The UDP echo service (port 7): the same payload back, addresses and ports swapped.
  static std::vector<uint8_t> udp_echo_reply(Bytes req) {
    size_t len = size_t(req[2]) << 8 | req[3];
    std::vector<uint8_t> r(req.begin(), req.begin() + std::min(len, req.size()));
    std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
    std::swap_ranges(r.begin() + 20, r.begin() + 22, r.begin() + 22);
    r[10] = r[11] = 0;
    uint16_t c = checksum(r.data(), 20);
    r[10] = uint8_t(c >> 8), r[11] = uint8_t(c);
    r[26] = r[27] = 0;  // no UDP checksum (allowed over IPv4)
    return r;
  }

  static std::vector<uint8_t> echo_reply(Bytes req) {
    size_t len = size_t(req[2]) << 8 | req[3];
    std::vector<uint8_t> r(req.begin(), req.begin() + std::min(len, req.size()));
    std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
    r[10] = r[11] = 0;
    uint16_t c = checksum(r.data(), 20);
    r[10] = uint8_t(c >> 8), r[11] = uint8_t(c);
    r[20] = 0;
    r[22] = r[23] = 0;
    uint16_t ic = checksum(&r[20], r.size() - 20);
    r[22] = uint8_t(ic >> 8), r[23] = uint8_t(ic);
    return r;
  }

 private:
  std::shared_mutex call_mu_;
  PacketBatchFn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
  std::atomic<bool> closed_{false};
};

// Wraps a transport and records each datagram sent (type byte and length).
class RecordingBind : public Bind {
 public:
  explicit RecordingBind(std::unique_ptr<Bind> inner) : inner_(std::move(inner)) {}
  struct Sent {
    std::vector<uint8_t> data;
    Endpoint to;
  };
  Result<uint16_t> open(uint16_t port, DatagramBatchFn receive) override {
    return inner_->open(port, std::move(receive));
  }
  Error send(std::span<const Bytes> datagrams, const Endpoint& to) override {
    if (mute) return {};
    {
      std::lock_guard lock(mu_);
      for (const auto& d : datagrams) sent_.push_back({std::vector<uint8_t>(d.begin(), d.end()), to});
    }
    return inner_->send(datagrams, to);
  }
  void close() override { inner_->close(); }
  // While set, nothing is sent or recorded: the device falls silent (it still receives).
  std::atomic<bool> mute{false};
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t count_type(uint8_t type, size_t size = 0) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : sent_)
      if (!s.data.empty() && s.data[0] == type && (size == 0 || s.data.size() == size)) n++;
    return n;
  }

 private:
  std::unique_ptr<Bind> inner_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

struct KeyPair {
  NoiseKey priv = generate_private_key();
  NoiseKey pub = public_key_of(priv);
  std::string priv_hex() const { return hex_of(priv); }
  std::string pub_hex() const { return hex_of(pub); }
};

// Polls `cond` every millisecond, at most `ms`.
template <class F>
bool eventually(F cond, int ms = 3000) {
  for (int i = 0; i < ms; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace harbrix::wg::testing
