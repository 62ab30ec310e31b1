// Helpers of the fault tests: the run loop on a thread of its own, an agent on a real node with
// an edge node in front of it, and local services that misbehave on purpose.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../agent/edge_node.h"
#include "../agent/fake_node.h"
#include "../agent/local_service.h"
#include "agent/agent.h"
#include "agent/run.h"

namespace harbrix::agent::testing {

using relay::testing::read_all;

// Log lines one per line, for failure messages.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// run() on a thread of its own until stop().
class BackgroundRun {
 public:
  BackgroundRun(Panel& panel, RunConfig cfg) {
    auto [ctx, cancel] = with_cancel(Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, &panel, ctx = ctx, cfg = std::move(cfg)] {
      Error e = run(ctx, panel, cfg);
      std::lock_guard lk(mu_);
      result_ = e;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~BackgroundRun() { (void)stop(); }  // a test that wants run()'s result calls stop() itself
  // True when run() has returned by itself.
  bool done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  // Cancels run() and gives what it returned.
  Error stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  CancelFn cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error result_;
};

// An agent on a real node (10.99.0.2) and the edge node in front of it (10.99.0.1).
struct AgentOverTunnel {
  static constexpr const char* kEdgeAddress = "10.99.0.1";
  static constexpr const char* kAgentAddress = "10.99.0.2";

  explicit AgentOverTunnel(const std::function<void(Options&)>& tune = {}) {
    agent_key = wg::generate_key().value();
    edge_key = wg::generate_key().value();
    edge = std::make_unique<EdgeNode>(edge_key, kEdgeAddress, agent_key.public_key(), kAgentAddress);
    Options o;
    o.private_key = agent_key;
    o.address = parse_ip(kAgentAddress).value();
    o.edge_key = edge_key.public_key();
    o.edge_address = parse_ip(kEdgeAddress).value();
    o.edge_endpoint = edge->endpoint();
    o.logf = log.fn();
    if (tune) tune(o);
    agent = Agent::create(o).value();
  }
  ~AgentOverTunnel() {
    agent->close();
    edge->close();
  }
  // The counters of service id's relays; all zero when the service is not running.
  Agent::Traffic tcp(const std::string& id) {
    auto t = agent->traffic(id);
    return t ? t->tcp : Agent::Traffic{};
  }
  Agent::Traffic udp(const std::string& id) {
    auto t = agent->traffic(id);
    return t ? t->udp : Agent::Traffic{};
  }
  // The edge comes back at a new UDP port with the same key; it knows where the agent is.
  void replace_edge() {
    edge->close();
    std::string agent_at = "127.0.0.1:" + std::to_string(agent->node().listen_port());
    edge = std::make_unique<EdgeNode>(edge_key, kEdgeAddress, agent_key.public_key(), kAgentAddress, agent_at);
  }

  LogLines log;
  wg::Key agent_key, edge_key;
  std::unique_ptr<EdgeNode> edge;
  std::unique_ptr<Agent> agent;
};

// A TCP port on 127.0.0.1 on which nothing listens.
inline uint16_t unused_tcp_port() {
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  uint16_t p = l->local_addr().port;
  EXPECT_FALSE(l->close());
  return p;
}

// A local TCP service that misbehaves, on plain sockets (for the reset it needs SO_LINGER):
//  - kHang: accepts, reads and drops what comes, never answers and never closes by itself;
//  - kReset: answers the first bytes it reads with `partial`, then resets the connection;
//  - kNoRead: accepts and never reads.
// release() closes every connection it holds, as a service that finally gives up.
class FaultyService {
 public:
  enum Mode { kHang, kReset, kNoRead };

  explicit FaultyService(Mode mode, std::string partial = "partial answer") : mode_(mode), partial_(std::move(partial)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(lfd_, 128) ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("faulty service: cannot listen");
    port_ = ntohs(a.sin_port);
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~FaultyService() {
    stop_ = true;
    poke();
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
    ::close(wake_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int resets() const { return resets_; }
  // kHang: connections whose peer ended its sending side.
  int ends_seen() const { return ends_; }
  // Closes every connection held now.
  void release() {
    release_ = true;
    poke();
    for (int i = 0; i < 5000 && release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  void poke() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  void loop() {
    std::vector<bool> ended;  // per fds_ entry (kHang)
    while (!stop_) {
      std::vector<pollfd> p = {{lfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (size_t i = 0; i < fds_.size(); ++i)
        p.push_back({fds_[i], static_cast<short>(mode_ == kNoRead || ended[i] ? 0 : POLLIN), 0});
      if (poll(p.data(), p.size(), -1) < 0) continue;
      if (p[1].revents) {
        uint64_t v;
        (void)!read(wake_, &v, sizeof v);
        if (release_) {
          for (int fd : fds_) ::close(fd);
          fds_.clear();
          ended.clear();
          release_ = false;
          continue;
        }
      }
      if (p[0].revents & POLLIN) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          fds_.push_back(fd);
          ended.push_back(false);
          accepted_++;
        }
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        size_t k = i - 2;
        if (mode_ == kNoRead || ended[k]) continue;
        char buf[65536];
        ssize_t n = ::read(fds_[k], buf, sizeof buf);
        if (n <= 0) {
          ended[k] = true;  // kHang keeps its end open all the same
          ends_++;
          continue;
        }
        if (mode_ == kReset) {
          (void)!::write(fds_[k], partial_.data(), partial_.size());
          linger l{1, 0};
          setsockopt(fds_[k], SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(fds_[k]);
          fds_[k] = -1;
          resets_++;
        }
      }
      for (size_t k = fds_.size(); k-- > 0;)
        if (fds_[k] < 0) {
          fds_.erase(fds_.begin() + static_cast<long>(k));
          ended.erase(ended.begin() + static_cast<long>(k));
        }
    }
  }

  Mode mode_;
  std::string partial_;
  int lfd_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, release_{false};
  std::atomic<int> accepted_{0}, resets_{0}, ends_{0};
  std::vector<int> fds_;  // the loop's own
};

}  // namespace harbrix::agent::testing
