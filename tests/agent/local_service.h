// Local services for agent tests on OS loopback sockets: a TCP service that answers every chunk
// it reads with a tag and the chunk, and a UDP service that does the same per datagram.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "relay/os_net.h"

namespace harbrix::agent::testing {

class TcpEcho {
 public:
  explicit TcpEcho(std::string tag = "") : tag_(std::move(tag)) {
    listener_ = osnet::listen_tcp("127.0.0.1", 0).value();
    port_ = listener_->local_addr().port;
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::shared_ptr<StreamConn> conn(std::move(*c));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        open_++;
        workers_.emplace_back([this, conn] {
          char buf[4096];
          for (;;) {
            auto n = conn->read(buf, sizeof buf);
            if (!n) break;
            std::string reply = tag_ + std::string(buf, *n);
            if (conn->write(reply.data(), reply.size()).err) break;
          }
          (void)conn->close();
          open_--;
        });
      }
    });
  }
  ~TcpEcho() {
    (void)listener_->close();
    thread_.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->close();
      ws = std::move(workers_);
    }
    for (auto& w : ws) w.join();
  }
  uint16_t port() const { return port_; }
  // Connections accepted and not yet ended by either side.
  int open() const { return open_; }

 private:
  std::string tag_;
  std::atomic<int> open_{0};
  std::unique_ptr<StreamListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<StreamConn>> conns_;
  std::vector<std::thread> workers_;
};

class UdpEcho {
 public:
  explicit UdpEcho(std::string tag = "") : tag_(std::move(tag)) {
    socket_ = osnet::listen_udp("127.0.0.1", 0).value();
    port_ = socket_->local_addr().port;
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        auto r = socket_->read_from(buf, sizeof buf);
        if (!r) return;
        std::string reply = tag_ + std::string(buf, r->first);
        (void)socket_->write_to(reply.data(), reply.size(), r->second);
      }
    });
  }
  ~UdpEcho() {
    (void)socket_->close();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::string tag_;
  std::unique_ptr<PacketConn> socket_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One round trip over a TCP connection: writes `what`, reads what comes back (up to the size
// expected). Empty on any error or end of stream.
inline std::string round_trip(StreamConn& c, const std::string& what, size_t expect) {
  if (c.write(what.data(), what.size()).err) return "";
  std::string got;
  char buf[4096];
  while (got.size() < expect) {
    auto n = c.read(buf, sizeof buf);
    if (!n) return "";
    got.append(buf, *n);
  }
  return got;
}

// Connects to host:port with a short limit and does one round trip; empty when anything fails.
inline std::string tcp_ask(const std::string& host, uint16_t port, const std::string& what, size_t expect) {
  auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(5));
  auto c = osnet::dial_tcp(ctx, host, port);
  cancel();
  if (!c) return "";
  std::string r = round_trip(**c, what, expect);
  (void)(*c)->close();
  return r;
}

}  // namespace harbrix::agent::testing
