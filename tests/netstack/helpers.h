// Two stacks joined back to back by an in-memory pipe, and small helpers for the tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netstack/pipe.h"
#include "netstack/stack.h"

namespace harbrix::netstack::testing {

struct Pair {
  std::unique_ptr<Stack> a, b;
  std::unique_ptr<Pipe> pipe;

  Pair(const std::string& addr_a, const std::string& addr_b, int mtu = 0,
       std::chrono::microseconds delay = {}) {
    auto sa = Stack::create(addr_a, mtu);
    auto sb = Stack::create(addr_b, mtu);
    EXPECT_TRUE(sa.has_value() && sb.has_value());
    a = std::move(*sa);
    b = std::move(*sb);
    pipe = std::make_unique<Pipe>(*a, *b, delay);
  }
  ~Pair() {
    pipe.reset();
    a.reset();
    b.reset();
  }
};

// A deterministic byte pattern that differs per stream, so misplaced bytes show.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

// Reads until the end of the stream (or an error); returns what was read.
inline std::vector<uint8_t> read_all(StreamConn& c, Error* err = nullptr) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = c.read(buf.data(), buf.size());
    if (!r) {
      if (err && !is_eof(r.error())) *err = r.error();
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *r);
  }
}

inline std::vector<uint8_t> read_n(StreamConn& c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = c.read(out.data() + got, n - got);
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace harbrix::netstack::testing
