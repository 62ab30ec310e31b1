// A node factory for agent tests: the WireGuard device is a recorder, and the network stack is
// the operating system's loopback. Every node gets a loopback address of its own (127.x.y.z),
// so its listeners, their port conflicts and the relays behind them are real sockets, and two
// nodes alive at once do not see each other's ports, as two user-space stacks would not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../relay/test_util.h"
#include "base/ip.h"
#include "base/net.h"
#include "relay/os_net.h"
#include "wg/node.h"

namespace harbrix::agent::testing {

using relay::testing::eventually;

// One listener or socket opened on a fake stack. The test can break it while it is in use: its
// blocked and later calls then fail with an error that is not the closed-socket one, so the
// relay serving it logs a line. With break_on_close, closing it breaks it the same way.
struct Opened {
  std::string transport;
  uint16_t port = 0;
  std::unique_ptr<StreamListener> tcp;
  std::unique_ptr<PacketConn> udp;
  bool break_on_close = false;
  std::atomic<bool> broken{false};

  // Broken first and closed later, the inner one is closed twice: the second close fails.
  void close_inner() {
    if (tcp) (void)tcp->close();
    if (udp) (void)udp->close();
  }
  void break_now() {
    broken = true;
    close_inner();
  }
  void on_close() {
    if (break_on_close) broken = true;
    close_inner();
  }
  Error fix(const Error& e) const { return broken ? Error("fake stack: broken") : e; }
};

class FakeListener : public StreamListener {
 public:
  explicit FakeListener(std::shared_ptr<Opened> o) : o_(std::move(o)) {}
  Result<std::unique_ptr<StreamConn>> accept() override {
    auto c = o_->tcp->accept();
    if (!c) return fail(o_->fix(c.error()));
    return c;
  }
  Error close() override {
    o_->on_close();
    return {};
  }
  Addr local_addr() const override { return o_->tcp->local_addr(); }

 private:
  std::shared_ptr<Opened> o_;
};

class FakeSocket : public PacketConn {
 public:
  explicit FakeSocket(std::shared_ptr<Opened> o) : o_(std::move(o)) {}
  Result<std::pair<size_t, Addr>> read_from(void* buf, size_t n) override {
    auto r = o_->udp->read_from(buf, n);
    if (!r) return fail(o_->fix(r.error()));
    return r;
  }
  Result<size_t> write_to(const void* buf, size_t n, const Addr& to) override { return o_->udp->write_to(buf, n, to); }
  Error close() override {
    o_->on_close();
    return {};
  }
  Addr local_addr() const override { return o_->udp->local_addr(); }

 private:
  std::shared_ptr<Opened> o_;
};

// The stack of one fake node: listens at its own loopback address on the tunnel port it is asked
// for, and records what was asked.
class FakeNet : public wg::Net {
 public:
  struct Call {
    std::string transport;  // "tcp" or "udp"
    std::string addr;       // the tunnel address asked for
    uint16_t port = 0;
  };

  explicit FakeNet(std::string loopback) : loopback_(std::move(loopback)) {}

  Result<std::unique_ptr<StreamListener>> listen_tcp(const IpAddr& addr, uint16_t port) override {
    record("tcp", addr, port);
    auto l = osnet::listen_tcp(loopback_, port);
    if (!l) return fail(l.error());
    auto o = keep("tcp", port);
    o->tcp = std::move(*l);
    return std::unique_ptr<StreamListener>(std::make_unique<FakeListener>(o));
  }
  Result<std::unique_ptr<PacketConn>> listen_udp(const IpAddr& addr, uint16_t port) override {
    record("udp", addr, port);
    auto s = osnet::listen_udp(loopback_, port);
    if (!s) return fail(s.error());
    auto o = keep("udp", port);
    o->udp = std::move(*s);
    return std::unique_ptr<PacketConn>(std::make_unique<FakeSocket>(o));
  }

  // Where a tunnel port of this node is reached from the test.
  const std::string& loopback() const { return loopback_; }

  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t count(const std::string& transport) const {
    size_t n = 0;
    for (const auto& c : calls())
      if (c.transport == transport) ++n;
    return n;
  }
  // From now on, closing a listener or socket makes its pending call fail with a foreign error.
  void set_break_on_close(bool b) { break_on_close_ = b; }
  // Breaks the listener or socket opened last for transport and port; false when there is none.
  bool break_one(const std::string& transport, uint16_t port) {
    std::lock_guard lk(mu_);
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it)
      if ((*it)->transport == transport && (*it)->port == port) {
        (*it)->break_now();
        return true;
      }
    return false;
  }
  // Closes everything still open, as closing a stack does.
  void close_all() {
    std::lock_guard lk(mu_);
    for (auto& o : opened_) o->close_inner();
  }

 private:
  void record(const char* t, const IpAddr& addr, uint16_t port) {
    std::lock_guard lk(mu_);
    calls_.push_back({t, addr.string(), port});
  }
  std::shared_ptr<Opened> keep(const char* t, uint16_t port) {
    auto o = std::make_shared<Opened>();
    o->transport = t;
    o->port = port;
    o->break_on_close = break_on_close_;
    std::lock_guard lk(mu_);
    opened_.push_back(o);
    return o;
  }
  std::string loopback_;
  std::atomic<bool> break_on_close_{false};
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<Opened>> opened_;
};

// What one fake node's device was told.
struct FakeDeviceLog {
  mutable std::mutex mu;
  std::vector<std::string> sets;
  int ups = 0;
  int closes = 0;
};

class FakeDevice : public wg::NodeDevice {
 public:
  FakeDevice(std::shared_ptr<FakeDeviceLog> log, std::function<void()> on_close)
      : log_(std::move(log)), on_close_(std::move(on_close)) {}
  Error set(const std::string& config) override {
    std::lock_guard lk(log_->mu);
    log_->sets.push_back(config);
    return {};
  }
  Error up() override {
    std::lock_guard lk(log_->mu);
    log_->ups++;
    return {};
  }
  void close() override {
    {
      std::lock_guard lk(log_->mu);
      log_->closes++;
    }
    if (on_close_) on_close_();
  }

 private:
  std::shared_ptr<FakeDeviceLog> log_;
  std::function<void()> on_close_;
};

// Makes fake nodes and remembers each one, with the order in which nodes were made and closed
// ("made 0", "made 1", "closed 0", ...).
class FakeNodes {
 public:
  struct Made {
    IpAddr address;
    int64_t mtu = 0;
    std::shared_ptr<FakeNet> net;
    std::shared_ptr<FakeDeviceLog> device;
    wg::SilenceFn on_silence;  // what the node gave for the device to tell of silent peers
  };

  FakeNodes() {
    std::random_device rd;
    base_ = std::uniform_int_distribution<int>(1, 250)(rd) * 256 * 256 + std::uniform_int_distribution<int>(0, 255)(rd) * 256;
  }

  wg::NodeFactory factory() {
    return [this](const IpAddr& a, int64_t mtu, LogFn, wg::SilenceFn on_silence,
                  const wg::BindFactory&) -> Result<wg::NodeParts> {
      std::lock_guard lk(mu_);
      if (fail_with_) return fail(fail_with_);
      size_t i = made_.size();
      int n = base_ + static_cast<int>(i % 250) + 1;
      std::string lo = "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                       std::to_string(n & 255);
      Made m{a, mtu, std::make_shared<FakeNet>(lo), std::make_shared<FakeDeviceLog>(), std::move(on_silence)};
      made_.push_back(m);
      events_.push_back("made " + std::to_string(i));
      auto dev = std::make_unique<FakeDevice>(m.device, [this, i, net = m.net] {
        net->close_all();
        std::lock_guard lk2(mu_);
        events_.push_back("closed " + std::to_string(i));
      });
      return wg::NodeParts{std::move(dev), m.net};
    };
  }

  void fail_with(Error e) {
    std::lock_guard lk(mu_);
    fail_with_ = std::move(e);
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return made_.size();
  }
  Made at(size_t i) const {
    std::lock_guard lk(mu_);
    return made_.at(i);
  }
  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  int closes(size_t i) const {
    auto d = at(i).device;
    std::lock_guard lk(d->mu);
    return d->closes;
  }
  std::vector<std::string> sets(size_t i) const {
    auto d = at(i).device;
    std::lock_guard lk(d->mu);
    return d->sets;
  }

 private:
  mutable std::mutex mu_;
  int base_ = 0;
  Error fail_with_;
  std::vector<Made> made_;
  std::vector<std::string> events_;
};

// Log lines collected from many threads.
class LogLines {
 public:
  LogFn fn() {
    return [this](const std::string& m) {
      std::lock_guard lk(mu_);
      lines_.push_back(m);
      cv_.notify_all();
    };
  }
  void add(const std::string& m) { fn()(m); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count_prefix(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Waits until pred holds for the lines, up to `limit`.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(lines_); });
  }
  bool wait_prefix(const std::string& prefix, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait(
        [&](const std::vector<std::string>& ls) {
          size_t k = 0;
          for (const auto& l : ls)
            if (l.rfind(prefix, 0) == 0) ++k;
          return k >= n;
        },
        limit);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace harbrix::agent::testing
