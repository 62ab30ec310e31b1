#include "wg/node.h"

#include <gtest/gtest.h>

namespace harbrix::wg {
namespace {

// Records every configuration text; can be told to refuse.
struct FakeDevice : NodeDevice {
  // Held by shared_ptr in both the fixture and the device, so the counts can still be read after a
  // failed start has destroyed the device.
  struct Log {
    std::vector<std::string> sets;
    int ups = 0, closes = 0;
    // An empty Error means success, so the device accepts everything until a test fills one of
    // these in, and assigning {} makes it accept again.
    Error refuse_set, refuse_up;
  };
  explicit FakeDevice(std::shared_ptr<Log> l) : log(std::move(l)) {}
  Error set(const std::string& c) override {
    // Recorded before the refusal is returned, so a test can also inspect a text that the device
    // turned down.
    log->sets.push_back(c);
    return log->refuse_set;
  }
  Error up() override {
    log->ups++;
    return log->refuse_up;
  }
  void close() override { log->closes++; }
  std::shared_ptr<Log> log;
};

struct NoNet : Net {
  Result<std::unique_ptr<StreamListener>> listen_tcp(const IpAddr&, uint16_t) override { return fail(Error("none")); }
  Result<std::unique_ptr<PacketConn>> listen_udp(const IpAddr&, uint16_t) override { return fail(Error("none")); }
};

// Fills all 32 bytes with one value, so different arguments give different keys and any argument
// but 0 gives a key that is not zero.
Key key_of(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k.fill(b);
  return Key(k);
}

IpAddr ip(const char* s) { return parse_ip(s).value(); }

class NodeTest : public ::testing::Test {
 protected:
  NodeFactory factory() {
    return [this](const IpAddr& a, int64_t mtu, LogFn log, SilenceFn, const BindFactory&) -> Result<NodeParts> {
      made_addr = a;
      made_mtu = mtu;
      device_log = log;
      if (stack_error) return fail(stack_error);
      return NodeParts{std::make_unique<FakeDevice>(log_), std::make_shared<NoNet>()};
    };
  }
  std::shared_ptr<Node> make(int64_t port = 0) {
    Options o;
    o.private_key = key_of(1);
    o.address = ip("10.0.0.2");
    o.listen_port = port;
    return new_node_with(o, factory()).value();
  }
  std::shared_ptr<FakeDevice::Log> log_ = std::make_shared<FakeDevice::Log>();
  IpAddr made_addr;
  int64_t made_mtu = -1;
  LogFn device_log;
  Error stack_error;
};

TEST_F(NodeTest, NewNodeConfiguresAndBringsUp) {
  auto node = make();
  ASSERT_EQ(log_->sets.size(), 1u);
  EXPECT_EQ(log_->sets[0], "private_key=" + key_of(1).hex() + "\nlisten_port=0\n");
  EXPECT_EQ(log_->ups, 1);
  // make() sets no MTU, so this is the default coming through to the factory.
  EXPECT_EQ(made_mtu, 1380);
  EXPECT_EQ(made_addr.string(), "10.0.0.2");
  node->close();
  // Closing twice is allowed and must reach the device once.
  node->close();
  EXPECT_EQ(log_->closes, 1);
}

TEST_F(NodeTest, NewNodeFailures) {
  Options o;
  // Both the address and the key are missing here, and the address is the one reported. The
  // options are then completed step by step so that each call gets as far as the next failure.
  EXPECT_EQ(new_node_with(o, factory()).error().message(), "wg: no address for this node");
  o.address = ip("fd00::2");
  EXPECT_EQ(new_node_with(o, factory()).error().message(), "wg: no private key");
  o.private_key = key_of(1);
  o.mtu = 1280;
  o.listen_port = -1;
  log_->refuse_set = Error("invalid listen_port");
  auto r = new_node_with(o, factory());
  EXPECT_EQ(made_mtu, 1280);
  EXPECT_EQ(log_->sets.back(), "private_key=" + key_of(1).hex() + "\nlisten_port=-1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wg: configure: invalid listen_port");
  // The message gains a prefix, but the device's own error stays reachable through is().
  EXPECT_TRUE(r.error().is(log_->refuse_set));
  // A device that was made but could not be configured must be closed again. The failed bring-up
  // below adds the second close.
  EXPECT_EQ(log_->closes, 1);
  log_->refuse_set = {};
  log_->refuse_up = Error("address already in use");
  EXPECT_EQ(new_node_with(o, factory()).error().message(), "wg: bring up: address already in use");
  EXPECT_EQ(log_->closes, 2);
  stack_error = Error("bad mtu");
  EXPECT_EQ(new_node_with(o, factory()).error().message(), "wg: network stack: bad mtu");
}

TEST_F(NodeTest, DeviceErrorsAreLoggedWithPrefix) {
  std::vector<std::string> lines;
  Options o;
  o.private_key = key_of(1);
  o.address = ip("10.0.0.2");
  o.logf = [&](const std::string& m) { lines.push_back(m); };
  auto node = new_node_with(o, factory()).value();
  ASSERT_TRUE(device_log);
  // Calls the log function that the node gave the factory, as a device would, to show that the
  // prefix is added on the way to the user's logf.
  device_log("handshake failed");
  EXPECT_EQ(lines, std::vector<std::string>{"wireguard: handshake failed"});
}

TEST_F(NodeTest, SetPeersSendsTheDifference) {
  auto node = make();
  auto a = key_of(2), b = key_of(3);
  Peer pa{a, ip("10.0.0.1"), "127.0.0.1:51820", 25};
  Peer pb{b, ip("fd00::1"), "", 0};
  const std::string add_a = "public_key=" + a.hex() +
                            "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\nendpoint=127.0.0.1:51820\n"
                            "persistent_keepalive_interval=25\n";
  // Peer b has no endpoint and a keepalive of 0, so both lines are left out of its text. The
  // prefix length follows the address family: /32 for IPv4 above, /128 for IPv6 here.
  const std::string add_b = "public_key=" + b.hex() + "\nreplace_allowed_ips=true\nallowed_ip=fd00::1/128\n";
  const std::string rm_a = "public_key=" + a.hex() + "\nremove=true\n";
  const std::string rm_b = "public_key=" + b.hex() + "\nremove=true\n";

  size_t before = log_->sets.size();
  EXPECT_FALSE(node->set_peers({}));  // nothing to say
  EXPECT_EQ(log_->sets.size(), before);

  ASSERT_FALSE(node->set_peers({pa, pb}));
  EXPECT_EQ(log_->sets.back(), add_a + add_b);
  before = log_->sets.size();
  ASSERT_FALSE(node->set_peers({pa, pb}));  // unchanged: nothing sent
  EXPECT_EQ(log_->sets.size(), before);

  Peer pa2 = pa;
  pa2.keepalive_seconds = 10;
  ASSERT_FALSE(node->set_peers({pa2, pb}));
  // A changed peer is removed and added again in a single text, even when just the keepalive went
  // from 25 to 10. The unchanged peer b is not mentioned.
  EXPECT_EQ(log_->sets.back(), rm_a + "public_key=" + a.hex() +
                                   "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\nendpoint=127.0.0.1:51820\n"
                                   "persistent_keepalive_interval=10\n");
  ASSERT_FALSE(node->set_peers({pb}));
  EXPECT_EQ(log_->sets.back(), rm_a);
  ASSERT_FALSE(node->set_peers({}));
  EXPECT_EQ(log_->sets.back(), rm_b);
}

TEST_F(NodeTest, SetPeersRejectsBadListsWithoutSending) {
  auto node = make();
  auto a = key_of(2), b = key_of(3);
  size_t before = log_->sets.size();
  EXPECT_EQ(node->set_peers({Peer{Key(), ip("10.0.0.1"), "", 0}}).message(), "wg: a peer needs a key and an address");
  EXPECT_EQ(node->set_peers({Peer{a, std::nullopt, "", 0}}).message(), "wg: a peer needs a key and an address");
  // The two spellings are one address, so the comparison is on the parsed value and the message
  // uses the lower-case form.
  EXPECT_EQ(node->set_peers({Peer{a, ip("FD00::1"), "", 0}, Peer{b, ip("fd00::1"), "", 0}}).message(),
            "wg: two peers claim fd00::1");
  // The whole list is checked before anything is sent, so a bad entry leaves the device as it was.
  EXPECT_EQ(log_->sets.size(), before);
  // One key twice: the later one is sent.
  ASSERT_FALSE(node->set_peers({Peer{a, ip("10.0.0.1"), "", 0}, Peer{a, ip("10.0.0.9"), "", 0}}));
  EXPECT_EQ(log_->sets.back(), "public_key=" + a.hex() + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.9/32\n");
}

TEST_F(NodeTest, RejectedPeerTextIsSentAgainNextTime) {
  auto node = make();
  Peer p{key_of(2), ip("10.0.0.1"), "edge.example.com:51820", 25};
  log_->refuse_set = Error("invalid endpoint");
  Error e = node->set_peers({p});
  // A refusal by the device comes back from set_peers with a prefix, and the cause can still be
  // found with is().
  EXPECT_EQ(e.message(), "wg: set peers: invalid endpoint");
  EXPECT_TRUE(e.is(log_->refuse_set));
  std::string sent = log_->sets.back();
  log_->refuse_set = {};
  ASSERT_FALSE(node->set_peers({p}));
  EXPECT_EQ(log_->sets.back(), sent);
}

}  // namespace
}  // namespace harbrix::wg
