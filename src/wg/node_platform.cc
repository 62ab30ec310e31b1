// The node on our own parts: the user-space stack is the device's TUN.
#include <mutex>

#include "netstack/stack.h"
#include "wg/device/device.h"
#include "wg/node.h"

namespace harbrix::wg {

namespace {

// The stack as the device's TUN: outgoing packets of the stack go to the device's receiver,
// decrypted packets are injected into the stack.
class StackTun : public Tun {
 public:
  explicit StackTun(std::shared_ptr<netstack::Stack> stack) : stack_(std::move(stack)) {}
  void set_receiver(PacketBatchFn fn) override {
    if (!fn) {
      stack_->set_output_batch({});  // waits for an output call in progress
      return;
    }
    // The segments of one write leave together: sealed in one go, sent in one call.
    stack_->set_output_batch([fn = std::move(fn)](std::span<const std::span<const uint8_t>> packets) {
      fn(PacketBatch(packets.data(), packets.size()));
    });
  }
  void deliver(PacketBatch packets) override {
    // Bytes and the stack's packet spans have the same shape.
    stack_->inject(std::span<const std::span<const uint8_t>>(packets.data(), packets.size()));
  }
  void close() override { (void)stack_->close(); }

 private:
  std::shared_ptr<netstack::Stack> stack_;
};

class StackNet : public Net {
 public:
  explicit StackNet(std::shared_ptr<netstack::Stack> stack) : stack_(std::move(stack)) {}
  Result<std::unique_ptr<StreamListener>> listen_tcp(const IpAddr&, uint16_t port) override {
    // The stack has one address: the node's, which is the only one the agent listens on.
    auto l = stack_->listen_tcp(port);
    if (!l) return fail(l.error());
    return std::unique_ptr<StreamListener>(std::move(*l));
  }
  Result<std::unique_ptr<PacketConn>> listen_udp(const IpAddr&, uint16_t port) override {
    auto u = stack_->listen_udp(port);
    if (!u) return fail(u.error());
    return std::unique_ptr<PacketConn>(std::move(*u));
  }
  Result<std::unique_ptr<StreamConn>> dial_tcp(const Context& ctx, const Addr& to) override {
    auto c = stack_->dial_tcp(ctx, to);
    if (!c) return fail(c.error());
    return std::unique_ptr<StreamConn>(std::move(*c));
  }
  Result<std::unique_ptr<StreamConn>> open_tcp(const Addr& to) override {
    auto c = stack_->open_tcp(to);
    if (!c) return fail(c.error());
    return std::unique_ptr<StreamConn>(std::move(*c));
  }
  void reset_connections() override { stack_->reset_connections(); }

 private:
  std::shared_ptr<netstack::Stack> stack_;
};

class DeviceAdapter : public NodeDevice {
 public:
  DeviceAdapter(std::unique_ptr<Device> dev, std::shared_ptr<netstack::Stack> stack)
      : dev_(std::move(dev)), stack_(std::move(stack)) {}
  Error set(const std::string& config) override { return dev_->set(config); }
  Error up() override { return dev_->up(); }
  uint16_t listen_port() const override { return dev_->listen_port(); }
  std::string get() override { return dev_->get(); }
  void close() override {
    dev_->close();  // closes the transport, then the TUN: the stack with all its sockets
    (void)stack_->close();
  }

 private:
  std::unique_ptr<Device> dev_;
  std::shared_ptr<netstack::Stack> stack_;
};

Result<NodeParts> platform_parts(const IpAddr& address, int64_t mtu, LogFn device_log, SilenceFn on_silence,
                                 const BindFactory& bind) {
  auto stack = netstack::Stack::create(address.string(), static_cast<int>(mtu));
  if (!stack) return fail(stack.error());
  std::shared_ptr<netstack::Stack> shared(std::move(*stack));
  DeviceOptions o;
  o.logger.errorf = std::move(device_log);  // already prefixed by the node; verbose dropped
  // The node returns every rejected configuration wrapped to its caller, who reports it.
  o.log_rejected_config = false;
  if (on_silence)
    o.on_silence = [fn = std::move(on_silence)](const SilenceEvent& e) {
      PeerSilence s;
      s.peer = Key(e.public_key);
      s.silent = e.silent;
      s.quiet = std::chrono::nanoseconds(e.quiet_ns);
      if (e.since_handshake_ns >= 0) s.since_handshake = std::chrono::nanoseconds(e.since_handshake_ns);
      fn(s);
    };
  auto dev = std::make_unique<Device>(std::make_shared<StackTun>(shared), bind ? bind() : make_udp_bind(), o);
  return NodeParts{std::make_unique<DeviceAdapter>(std::move(dev), shared), std::make_shared<StackNet>(shared)};
}

}  // namespace

Result<std::shared_ptr<Node>> new_node(Options opts) { return new_node_with(std::move(opts), platform_parts); }

}  // namespace harbrix::wg
