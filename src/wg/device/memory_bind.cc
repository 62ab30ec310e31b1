/*
 * Passes datagrams between ports inside one process, without sockets. A send looks up the
 * destination in the network's map, copies the bytes into that port's queue and wakes its thread,
 * which hands them to the receive function in batches. The network's lock guards the map and the
 * binds' port numbers, and each port's own lock guards its queue; where both are held, the
 * network's is taken first.
 */
#include "wg/device/memory_bind.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace harbrix::wg {

struct MemoryNetwork::Port {
  Mutex mu;
  CondVar cv;
  std::deque<std::pair<std::vector<uint8_t>, Endpoint>> queue GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  bool busy GUARDED_BY(mu) = false;
};

namespace {
Endpoint local(uint16_t port) {
  Endpoint e;
  e.family = 4;
  e.addr[0] = 127;
  e.addr[3] = 1;
  e.port = port;
  return e;
}
}  // namespace

class MemoryBind : public Bind {
 public:
  explicit MemoryBind(std::shared_ptr<MemoryNetwork> net) : net_(std::move(net)) {}
  ~MemoryBind() override { close(); }

  Result<uint16_t> open(uint16_t port, DatagramBatchFn receive) override {
    MutexLock lock(net_->mu_);
    if (port_) return fail(Error("transport already open"));
    // A port opened by number may lie in the automatic range, so taken ones are skipped: with
    // 40000 in use, the first automatic port is 40001.
    if (port == 0) {
      while (net_->ports_.count(net_->next_port_)) net_->next_port_++;
      port = net_->next_port_++;
    } else if (net_->ports_.count(port)) {
      return fail(Error("address already in use"));
    }
    auto p = std::make_shared<MemoryNetwork::Port>();
    net_->ports_[port] = p;
    port_ = port;
    state_ = p;
    thread_ = std::thread([p, receive = std::move(receive)] {
      std::vector<std::pair<std::vector<uint8_t>, Endpoint>> items;
      std::vector<Datagram> batch;
      for (;;) {
        {
          MutexLock lock(p->mu);
          while (!p->stop && p->queue.empty()) p->cv.wait(p->mu);
          if (p->stop) return;
          // Set under the same lock that empties the queue, so wait_idle cannot see an empty queue
          // and no work while a batch is still in hand.
          p->busy = true;
          items.clear();
          while (!p->queue.empty() && items.size() < 64) {
            items.push_back(std::move(p->queue.front()));
            p->queue.pop_front();
          }
        }
        batch.clear();
        // The spans point into items, which stays unchanged until the next round. No lock is held
        // during receive, so it may send.
        for (auto& [data, from] : items) batch.push_back(Datagram{std::span<uint8_t>(data), from});
        receive(batch);
        MutexLock lock(p->mu);
        p->busy = false;
      }
    });
    return port;
  }

  Error send(std::span<const Bytes> datagrams, const Endpoint& to) override {
    uint16_t from;
    {
      MutexLock lock(net_->mu_);
      from = port_;
    }
    if (!from) return Error("transport not open");
    for (const auto& d : datagrams) net_->send(d, local(from), to);
    return {};
  }

  // Leaving the map first stops new lookups; a sender that already found the port keeps it alive
  // through its own reference. Datagrams still queued are dropped, and a batch being received
  // finishes before the join returns. Must not be called from the receive function, since the
  // thread would then join itself.
  void close() override {
    std::shared_ptr<MemoryNetwork::Port> p;
    {
      MutexLock lock(net_->mu_);
      if (!port_) return;
      net_->ports_.erase(port_);
      port_ = 0;
      p = std::move(state_);
    }
    {
      MutexLock lock(p->mu);
      p->stop = true;
    }
    p->cv.notify_all();
    thread_.join();
  }

 private:
  std::shared_ptr<MemoryNetwork> net_;
  uint16_t port_ GUARDED_BY(net_->mu_) = 0;
  std::shared_ptr<MemoryNetwork::Port> state_ GUARDED_BY(net_->mu_);
  std::thread thread_;
};

// Looks at most ms + 1 times, a millisecond apart. A true result takes two idle looks, so ms must
// be at least 1.
bool MemoryNetwork::wait_idle(int ms) {
  int quiet = 0;
  for (int i = 0; i <= ms; i++) {
    bool idle = true;
    {
      MutexLock lock(mu_);
      for (auto& [port, p] : ports_) {
        MutexLock pl(p->mu);
        if (p->busy || !p->queue.empty()) idle = false;
      }
    }
    // Twice in a row: a delivery in flight between two ports shows on the second look.
    if (idle && ++quiet >= 2) return true;
    if (!idle) quiet = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::unique_ptr<Bind> MemoryNetwork::bind() { return std::make_unique<MemoryBind>(shared_from_this()); }

void MemoryNetwork::send(Bytes datagram, const Endpoint& from, const Endpoint& to) {
  std::shared_ptr<Port> p;
  {
    MutexLock lock(mu_);
    if (to.family != 4 || to.addr[0] != 127) return;
    auto it = ports_.find(to.port);
    if (it == ports_.end()) return;
    p = it->second;
  }
  MutexLock lock(p->mu);
  if (p->queue.size() >= 4096) return;  // full: dropped like a real network
  p->queue.emplace_back(std::vector<uint8_t>(datagram.begin(), datagram.end()), from);
  p->cv.notify_one();
}

}  // namespace harbrix::wg
