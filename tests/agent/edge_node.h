// The edge's end of a tunnel for agent tests: our own node (device and stack on loopback UDP)
// with the agent as its one peer. Connections and datagrams from its stack reach the agent's
// tunnel address the way the edge's forwarded traffic does.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/ip.h"
#include "local_service.h"
#include "wg/key.h"
#include "wg/node.h"

namespace harbrix::agent::testing {

class EdgeNode {
 public:
  // An edge at `address` with key `key`, whose one peer is the agent (its public key and tunnel
  // address). Without an endpoint for the agent the edge learns it from the agent's handshake.
  EdgeNode(wg::Key key, const std::string& address, wg::Key agent_public, const std::string& agent_address,
           const std::string& agent_endpoint = "")
      : key_(key), address_(address), agent_address_(agent_address) {
    wg::Options o;
    o.private_key = key;
    o.address = parse_ip(address).value();
    node_ = wg::new_node(o).value();
    Error e = node_->set_peers({wg::Peer{agent_public, parse_ip(agent_address).value(), agent_endpoint, 0}});
    if (e) throw std::runtime_error(e.message());
  }
  ~EdgeNode() { close(); }

  // Ends the edge at once: its UDP transport goes first, so nothing it held says goodbye.
  void close() { node_->close(); }

  const wg::Key& key() const { return key_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(node_->listen_port()); }
  wg::Node& node() { return *node_; }

  // A connection to the agent's tunnel port, or null.
  std::unique_ptr<StreamConn> connect(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto [ctx, cancel] = with_timeout(Context::background(), limit);
    auto c = node_->net().dial_tcp(ctx, Addr{agent_address_, port});
    cancel();
    if (!c) return nullptr;
    return std::move(*c);
  }
  // One round trip on a new connection; empty when anything fails.
  std::string ask(uint16_t port, const std::string& what, size_t expect) {
    auto c = connect(port);
    if (!c) return "";
    std::string r = round_trip(*c, what, expect);
    (void)c->close();
    return r;
  }
  // A UDP socket of the edge's stack on a port of its own.
  std::unique_ptr<PacketConn> udp_socket() { return node_->net().listen_udp(parse_ip(address_).value(), 0).value(); }
  // Sends one datagram from a new port and gives the first answer, or empty after `limit`.
  std::string ask_udp(uint16_t port, const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return ask_udp_on(*udp_socket(), port, what, limit);
  }
  // The same from socket s, which is closed afterwards.
  std::string ask_udp_on(PacketConn& s, uint16_t port, const std::string& what,
                         std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::string got;
    std::atomic<bool> answered{false};
    std::thread reader([&] {
      char buf[2048];
      auto r = s.read_from(buf, sizeof buf);
      if (r) got.assign(buf, r->first);
      answered = true;
    });
    (void)s.write_to(what.data(), what.size(), Addr{agent_address_, port});
    auto end = std::chrono::steady_clock::now() + limit;
    while (!answered && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)s.close();
    reader.join();
    return got;
  }

 private:
  wg::Key key_;
  std::string address_, agent_address_;
  std::shared_ptr<wg::Node> node_;
};

}  // namespace harbrix::agent::testing
