// A Node is this computer's end of the tunnel: a user-space WireGuard device whose TUN is a
// user-space TCP/IP stack. The agent opens its listeners and sockets on the stack (net()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread_annotations.h"
#include "wg/key.h"

namespace harbrix::wg {

// The stack side the agent uses: listeners and sockets at an address of the stack.
class Net {
 public:
  virtual ~Net() = default;
  virtual Result<std::unique_ptr<StreamListener>> listen_tcp(const IpAddr& addr, uint16_t port) = 0;
  virtual Result<std::unique_ptr<PacketConn>> listen_udp(const IpAddr& addr, uint16_t port) = 0;
  // A connection from the stack to a peer inside the tunnel (the edge's side, tools and tests).
  virtual Result<std::unique_ptr<StreamConn>> dial_tcp(const Context&, const Addr&) {
    return fail(Error("dial is not offered here"));
  }
  // The same without waiting: the connection is handed over still opening (for relays).
  virtual Result<std::unique_ptr<StreamConn>> open_tcp(const Addr&) {
    return fail(Error("dial is not offered here"));
  }
  // Resets every TCP connection of the stack that is still open or still has something on its
  // way to the peer, with the resets sent through the device at once. For an owner about to
  // close the node: once the device is closed nothing would tell those peers that their
  // streams were cut. Listeners and UDP sockets stay.
  virtual void reset_connections() {}
};

// What the node needs of the WireGuard device: the configuration interface's "set", bring-up
// and close (which also ends the stack and the UDP transport).
class NodeDevice {
 public:
  virtual ~NodeDevice() = default;
  virtual Error set(const std::string& config) = 0;
  virtual Error up() = 0;
  virtual void close() = 0;
  // The UDP port in use once up.
  virtual uint16_t listen_port() const { return 0; }
  // The configuration interface's "get" text (peer statistics; holds the private key, never
  // to be logged). Empty where the device offers none.
  virtual std::string get() { return {}; }
};

// What the device tells of its peers, summed (the agent has one: the edge).
struct PeerStats {
  int64_t last_handshake_unix = 0;  // seconds since 1970; 0: no handshake yet
  int64_t rx_bytes = 0, tx_bytes = 0;
};
// Reads the peer statistics out of a "get" text; every other line is skipped.
PeerStats parse_peer_stats(std::string_view get_text);

// A peer with a persistent keepalive from which nothing authenticated has come for longer than
// a healthy tunnel ever stays quiet (silent), or that is heard from again (not silent).
struct PeerSilence {
  Key peer;
  bool silent = false;
  std::chrono::nanoseconds quiet{0};                           // how long nothing had come
  std::optional<std::chrono::nanoseconds> since_handshake;  // none: no handshake yet
};
// Called from the device's timer thread, once when a peer goes silent and once when it is back.
using SilenceFn = std::function<void(const PeerSilence&)>;

class Bind;  // the device's UDP transport (wg/device/interfaces.h)
// Makes a fresh transport for each new node.
using BindFactory = std::function<std::unique_ptr<Bind>()>;

struct Options {
  Key private_key;
  std::optional<IpAddr> address;
  int64_t listen_port = 0;  // 0: the operating system chooses
  int64_t mtu = 0;          // 0: 1380
  LogFn logf;               // receives the device's error messages
  BindFactory bind;  // absent: the standard transport over OS UDP sockets
  SilenceFn on_silence;  // absent: silences are not told
};

struct Peer {
  Key public_key;
  std::optional<IpAddr> address;
  std::string endpoint;  // empty: none given
  int64_t keepalive_seconds = 0;
  bool operator==(const Peer&) const = default;
};

inline constexpr int64_t kDefaultMtu = 1380;

// Makes the stack and device for a node: given the address, the MTU (already defaulted), the
// device's error logger, where the device tells of silent peers, and the transport. Fails with
// the stack's error.
struct NodeParts {
  std::unique_ptr<NodeDevice> device;
  std::shared_ptr<Net> net;
};
using NodeFactory =
    std::function<Result<NodeParts>(const IpAddr& address, int64_t mtu, LogFn device_log, SilenceFn on_silence,
                                    const BindFactory& bind)>;

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Makes the device's peers equal to `peers`, sending the device only the difference from
  // the list it accepted last.
  Error set_peers(const std::vector<Peer>& peers);
  // Closes the device, the stack with everything open on it, and the UDP transport.
  void close();
  Net& net() const { return *net_; }
  const IpAddr& address() const { return addr_; }
  uint16_t listen_port() const { return dev_->listen_port(); }
  // The peers' statistics as the device reports them now.
  PeerStats peer_stats() const { return parse_peer_stats(dev_->get()); }

 private:
  friend Result<std::shared_ptr<Node>> new_node_with(Options, const NodeFactory&);
  Node(std::unique_ptr<NodeDevice> dev, std::shared_ptr<Net> net, IpAddr addr)
      : dev_(std::move(dev)), net_(std::move(net)), addr_(std::move(addr)) {}

  std::unique_ptr<NodeDevice> dev_;
  std::shared_ptr<Net> net_;
  IpAddr addr_;
  Mutex mu_;
  std::map<Key, Peer> peers_ GUARDED_BY(mu_);
  std::once_flag closed_;
};

// The node on our own stack and device.
Result<std::shared_ptr<Node>> new_node(Options opts);
// The same with the stack and device made by `factory` (tests).
Result<std::shared_ptr<Node>> new_node_with(Options opts, const NodeFactory& factory);

}  // namespace harbrix::wg
