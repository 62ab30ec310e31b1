// A local service in memory for relayed connections, for tests and benchmarks that hold more
// connections than the system's descriptors would allow: what the relay writes comes back to
// it to read, and its end of stream after. Non-blocking only (the relay loop's calls).
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/net.h"

namespace harbrix::netstack {

struct EchoConn : StreamConn {
  std::mutex mu;
  std::string held;
  bool ended = false, closed = false;
  std::function<void()> watcher;
  void tell() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = watcher;
    }
    if (fn) fn();
  }
  Result<size_t> read(void*, size_t) override { return fail(Error("not for the loop")); }
  WriteResult write(const void*, size_t) override { return {0, Error("not for the loop")}; }
  Result<size_t> read_some(void* b, size_t n) override {
    std::lock_guard lk(mu);
    if (closed) return fail(net_closed());
    if (held.empty()) return ended ? fail(end_of_stream()) : fail(would_block());
    size_t k = std::min(n, held.size());
    std::memcpy(b, held.data(), k);
    held.erase(0, k);
    return k;
  }
  Result<size_t> write_some(const void* b, size_t n) override {
    {
      std::lock_guard lk(mu);
      if (closed || ended) return fail(net_closed());
      held.append(static_cast<const char*>(b), n);
    }
    tell();
    return n;
  }
  Error close_write() override {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    tell();
    return {};
  }
  Error close() override {
    std::lock_guard lk(mu);
    closed = true;
    return {};
  }
  bool watch(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    watcher = std::move(fn);
    return true;
  }
  Addr remote_addr() const override { return {"127.0.0.1", 7}; }
  Addr local_addr() const override { return {}; }
};

// An opener for a relay whose every connection gets an EchoConn of its own.
inline StreamOpener echo_opener() {
  return [](const Addr&) -> Result<std::unique_ptr<StreamConn>> {
    return std::unique_ptr<StreamConn>(std::make_unique<EchoConn>());
  };
}

}  // namespace harbrix::netstack
