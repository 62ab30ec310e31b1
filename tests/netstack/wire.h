// A packet harness for the TCP of a stack: the test is the stack's peer. It writes TCP segments
// (flags, sequence and acknowledgement numbers, window, options with SACK blocks and
// timestamps, payload) into the stack, moves the stack's virtual clock, and reads back exactly
// the segments the stack sent. Nothing waits on real time.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netstack/stack.h"
#include "netstack/virtual_time.h"

namespace harbrix::netstack::wire {

enum Flag : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct Seg {
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  uint16_t wnd = 0;  // as on the wire (before scaling)
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_perm = false;
  std::vector<std::pair<uint32_t, uint32_t>> sacks;
  std::optional<std::pair<uint32_t, uint32_t>> ts;  // value, echo reply
  std::vector<uint8_t> payload;

  uint32_t len() const {  // sequence space taken
    return static_cast<uint32_t>(payload.size()) + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
  }
  uint32_t end() const { return seq + len(); }
  bool has(uint8_t f) const { return (flags & f) == f; }
  std::string str() const;
};

inline std::string Seg::str() const {
  std::string f;
  if (flags & SYN) f += "S";
  if (flags & FIN) f += "F";
  if (flags & RST) f += "R";
  if (flags & PSH) f += "P";
  if (flags & ACK) f += ".";
  std::string s = f + " seq " + std::to_string(seq) + " ack " + std::to_string(ack) + " win " +
                  std::to_string(wnd) + " len " + std::to_string(payload.size());
  for (auto [l, r] : sacks) s += " sack " + std::to_string(l) + "-" + std::to_string(r);
  return s;
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
inline uint32_t sum16(const uint8_t* d, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(d + i);
  if (n & 1) sum += uint32_t{d[n - 1]} << 8;
  return sum;
}

// An IPv4 packet carrying `s` from src to dst.
inline std::vector<uint8_t> encode(const Seg& s, const char* src, const char* dst) {
  std::vector<uint8_t> opt;
  if (s.mss) opt.insert(opt.end(), {2, 4, uint8_t(*s.mss >> 8), uint8_t(*s.mss)});
  if (s.wscale) opt.insert(opt.end(), {1, 3, 3, *s.wscale});
  if (s.sack_perm) opt.insert(opt.end(), {1, 1, 4, 2});
  if (s.ts) {
    opt.insert(opt.end(), {1, 1, 8, 10});
    for (uint32_t v : {s.ts->first, s.ts->second}) {
      opt.insert(opt.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
  }
  if (!s.sacks.empty()) {
    opt.insert(opt.end(), {1, 1, 5, uint8_t(2 + 8 * s.sacks.size())});
    for (auto [l, r] : s.sacks) {
      for (uint32_t v : {l, r}) {
        opt.insert(opt.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
      }
    }
  }
  while (opt.size() % 4) opt.push_back(0);
  size_t thl = 20 + opt.size();
  size_t tcp_len = thl + s.payload.size();
  std::vector<uint8_t> p(20 + tcp_len);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  put16(&p[10], fold(sum16(p.data(), 20)));
  uint8_t* t = &p[20];
  put16(t, s.sport);
  put16(t + 2, s.dport);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = static_cast<uint8_t>((thl / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, s.wnd);
  if (!opt.empty()) std::memcpy(t + 20, opt.data(), opt.size());
  if (!s.payload.empty()) std::memcpy(t + thl, s.payload.data(), s.payload.size());
  uint32_t pseudo = sum16(&p[12], 8) + 6 + static_cast<uint32_t>(tcp_len);
  put16(t + 16, fold(sum16(t, tcp_len, pseudo)));
  return p;
}

// The TCP segment of an IPv4 packet the stack sent (nullopt: not TCP).
inline std::optional<Seg> decode(const std::vector<uint8_t>& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  size_t ihl = (p[0] & 15) * 4;
  const uint8_t* t = &p[ihl];
  size_t tcp_len = get16(&p[2]) - ihl;
  size_t thl = (t[12] >> 4) * 4;
  Seg s;
  s.sport = get16(t);
  s.dport = get16(t + 2);
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  s.flags = t[13];
  s.wnd = get16(t + 14);
  for (size_t i = 20; i < thl;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    uint8_t len = t[i + 1];
    if (kind == 2) s.mss = get16(t + i + 2);
    if (kind == 3) s.wscale = t[i + 2];
    if (kind == 4) s.sack_perm = true;
    if (kind == 8) s.ts = {get32(t + i + 2), get32(t + i + 6)};
    if (kind == 5) {
      for (size_t k = 2; k + 8 <= len; k += 8) s.sacks.emplace_back(get32(t + i + k), get32(t + i + k + 4));
    }
    i += len < 2 ? 2 : len;
  }
  s.payload.assign(t + thl, t + tcp_len);
  return s;
}

// A stack at 10.0.0.2 whose peer, 10.0.0.1, is the test, under virtual time.
class Wire {
 public:
  static constexpr const char* kStack = "10.0.0.2";
  static constexpr const char* kPeer = "10.0.0.1";

  Wire() {
    auto s = Stack::create(kStack);
    EXPECT_TRUE(s.has_value());
    stack_ = std::move(*s);
    stack_->set_output([this](const uint8_t* p, size_t n) {
      std::lock_guard lk(mu_);
      out_.emplace_back(p, p + n);
    });
  }
  ~Wire() {
    (void)stack_->close();
    stack_.reset();
  }
  Stack& stack() { return *stack_; }
  VirtualTime& clock() { return clock_; }

  // Writes segments into the stack, as one batch (one read from the tunnel).
  void send(const std::vector<Seg>& segs) {
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<std::span<const uint8_t>> spans;
    for (const Seg& s : segs) pkts.push_back(encode(s, kPeer, kStack));
    for (auto& p : pkts) spans.emplace_back(p);
    stack_->inject(spans);
  }
  void send(const Seg& s) { send(std::vector<Seg>{s}); }
  // The segments the stack sent since the last call.
  std::vector<Seg> take() {
    std::vector<std::vector<uint8_t>> got;
    {
      std::lock_guard lk(mu_);
      got = std::move(out_);
      out_.clear();
    }
    std::vector<Seg> segs;
    for (auto& p : got) {
      if (auto s = decode(p)) segs.push_back(std::move(*s));
    }
    return segs;
  }
  void advance_ms(int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }

 private:
  VirtualTime clock_;  // before the stack: the stack is gone before real time resumes
  std::unique_ptr<Stack> stack_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> out_;
};

}  // namespace harbrix::netstack::wire
