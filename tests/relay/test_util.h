// Helpers shared by the relay tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/net.h"
#include "relay/limits.h"

namespace harbrix::relay::testing {

// Polls cond every millisecond for up to `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Everything up to the end of the stream, and the error that ended it (empty at a clean end).
struct ReadAll {
  std::string data;
  Error err;
};
inline ReadAll read_all(StreamConn& c) {
  ReadAll r;
  char buf[8192];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n) {
      if (!is_eof(n.error())) r.err = n.error();
      return r;
    }
    r.data.append(buf, *n);
  }
}

// The process's relay limits set for one test; the ones before are put back after it.
struct LimitsFor {
  Limits before = limits();
  explicit LimitsFor(Limits l) { set_limits(l); }
  ~LimitsFor() { set_limits(before); }
  LimitsFor(const LimitsFor&) = delete;
  LimitsFor& operator=(const LimitsFor&) = delete;
};

}  // namespace harbrix::relay::testing
