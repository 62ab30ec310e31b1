// Our Node (our device, our stack, the standard UDP transport) with wireguard-go and the
// kernel's stack as its peer, in a network namespace this test creates; every case runs against
// Debian 12's and Debian 13's wireguard-go. Needs root.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>

#include "../support/netns.h"
#include "wg/node.h"

using namespace std::chrono_literals;

namespace harbrix::wg {
namespace {

using testsupport::capture;
using testsupport::Netns;
using testsupport::WireguardGo;

// The same patterns as kernel_peer.py.
std::string pattern(size_t n, size_t period, int mul, int add) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(((i % period) * mul + add) % 256);
  return s;
}
std::string pattern_a(size_t n) { return pattern(n, 251, 31, 7); }
std::string pattern_b(size_t n) { return pattern(n, 241, 17, 3); }

// One datagram, or nothing after `ms` (the socket is then closed to end the read).
std::optional<std::pair<std::string, Addr>> recv_bounded(PacketConn& c, int ms) {
  auto got = std::async(std::launch::async, [&c]() -> std::optional<std::pair<std::string, Addr>> {
    char buf[2048];
    auto r = c.read_from(buf, sizeof buf);
    if (!r) return std::nullopt;
    return std::pair{std::string(buf, r->first), r->second};
  });
  if (got.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) (void)c.close();
  return got.get();
}

class NodeInterop : public ::testing::TestWithParam<testsupport::WireguardGoBuild> {
 protected:
  Netns ns{216};  // the veth pair; the tunnel has 10.215.t.0/24 inside the namespace
  WireguardGo peer{ns, "hbxg" + std::to_string(getpid() % 100000), GetParam().path};
  int t = int(getpid() % 250);
  std::string peer_ip = "10.215." + std::to_string(t) + ".1";  // wireguard-go's TUN
  std::string node_ip = "10.215." + std::to_string(t) + ".2";  // our node's stack
  Key node_key = generate_key().value(), peer_key = generate_key().value();
  std::shared_ptr<Node> node;
  std::mutex mu;
  std::vector<std::string> logged;
  std::string script = HARBRIX_KERNEL_PEER;

  void SetUp() override {
    if (auto why = testsupport::interop_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ns.create());
    Options o;
    o.private_key = node_key;
    o.address = parse_ip(node_ip).value();
    o.logf = [this](const std::string& m) {
      std::lock_guard lock(mu);
      logged.push_back(m);
    };
    auto n = new_node(o);
    ASSERT_TRUE(n) << n.error().message();
    node = *n;
  }

  void TearDown() override {
    if (node) node->close();
    peer.stop();
  }

  // wireguard-go on `port` with our node as its peer; it knows our endpoint only when
  // `knows_us`, so otherwise only our node can start the handshake.
  void start_peer(int port, bool knows_us) {
    ASSERT_TRUE(peer.start(peer_key.string(), port, peer_ip + "/24")) << peer.log();
    std::string args = node_key.public_key().string() + " allowed-ips " + node_ip + "/32";
    if (knows_us) args += " endpoint " + ns.host_ip + ":" + std::to_string(node->listen_port());
    ASSERT_TRUE(peer.set_peer(args));
  }

  // Our node's one peer; with `endpoint` empty only wireguard-go can start the handshake.
  void set_node_peer(const std::string& endpoint) {
    ASSERT_FALSE(node->set_peers({Peer{peer_key.public_key(), parse_ip(peer_ip).value(), endpoint, 0}}));
  }

  std::string kernel(const std::string& args) {
    return capture("timeout 90 " + ns.in("/usr/bin/python3 " + script + " " + args) + " 2>&1");
  }

  // A datagram from the kernel's side to a UDP socket on our node, answered from there.
  void kernel_asks_node(uint16_t port, const std::string& text) {
    auto sock = node->net().listen_udp(node->address(), port);
    ASSERT_TRUE(sock) << sock.error().message();
    std::thread answer([&] {
      auto got = recv_bounded(**sock, 10000);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, text);
      EXPECT_EQ(got->second.ip, peer_ip);
      std::string reply = "re:" + got->first;
      (*sock)->write_to(reply.data(), reply.size(), got->second);
    });
    std::string out = kernel("udp-ask " + node_ip + " " + std::to_string(port) + " " + text);
    answer.join();
    EXPECT_EQ(out, "re:" + text + "\n");
    EXPECT_FALSE((*sock)->close());
  }

  // A datagram from our node to the kernel's side, answered from there.
  void node_asks_kernel(uint16_t port, const std::string& text) {
    FILE* echo = popen(("timeout 20 " + ns.in("/usr/bin/python3 " + script + " udp-echo " + std::to_string(port))).c_str(), "r");
    ASSERT_TRUE(echo);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, echo));
    EXPECT_STREQ(line, "ready\n");
    auto sock = node->net().listen_udp(node->address(), 0);
    ASSERT_TRUE(sock) << sock.error().message();
    ASSERT_TRUE((*sock)->write_to(text.data(), text.size(), Addr{peer_ip, port}));
    auto got = recv_bounded(**sock, 10000);
    ASSERT_TRUE(got) << "no answer through the tunnel";
    EXPECT_EQ(got->first, "re:" + text);
    EXPECT_EQ(got->second.ip, peer_ip);
    std::string seen = fgets(line, sizeof line, echo) ? line : "";
    pclose(echo);
    EXPECT_EQ(seen, "from " + node_ip + ":" + std::to_string((*sock)->local_addr().port) + " " + text + "\n");
    EXPECT_FALSE((*sock)->close());
  }

  void expect_no_errors() {
    std::lock_guard lock(mu);
    EXPECT_TRUE(logged.empty()) << logged[0];
  }
};

TEST_P(NodeInterop, OurNodeInitiatesAndUdpGoesBothWays) {
  start_peer(41000 + t, /*knows_us=*/false);
  set_node_peer(ns.ns_ip + ":" + std::to_string(41000 + t));
  EXPECT_EQ(peer.latest_handshake(), 0);
  node_asks_kernel(7001, "from-node");
  EXPECT_GT(peer.latest_handshake(), 0);
  kernel_asks_node(7002, "from-kernel");
  expect_no_errors();
}

TEST_P(NodeInterop, WireguardGoInitiates) {
  start_peer(41000 + t, /*knows_us=*/true);
  set_node_peer("");
  kernel_asks_node(7003, "kernel-first");
  // Our node learnt wireguard-go's endpoint from the handshake and can now send first too.
  node_asks_kernel(7004, "node-second");
  expect_no_errors();
}

TEST_P(NodeInterop, KernelTcpMovesSixteenMebibytesBothWays) {
  const size_t n = 16 << 20;
  start_peer(41000 + t, /*knows_us=*/true);
  set_node_peer("");
  auto listener = node->net().listen_tcp(node->address(), 9000);
  ASSERT_TRUE(listener) << listener.error().message();
  std::string from_kernel;
  std::thread server([&] {
    auto c = (*listener)->accept();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->remote_addr().ip, peer_ip);
    std::thread writer([&] {
      std::string b = pattern_b(n);
      EXPECT_FALSE((*c)->write(b.data(), b.size()).err);
      EXPECT_FALSE((*c)->close_write());
    });
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto r = (*c)->read(buf.data(), buf.size());
      if (!r) {
        EXPECT_TRUE(is_eof(r.error())) << r.error().message();
        break;
      }
      from_kernel.append(buf.data(), *r);
    }
    writer.join();
    EXPECT_FALSE((*c)->close());
  });
  std::string out = kernel("tcp " + node_ip + " 9000 " + std::to_string(n) + " " + std::to_string(n));
  if (out.find("ok") != 0) (void)(*listener)->close();  // the kernel side gave up: end a waiting accept
  server.join();
  EXPECT_EQ(out, "ok " + std::to_string(n) + " " + std::to_string(n) + "\n");
  EXPECT_EQ(from_kernel.size(), n);
  EXPECT_TRUE(from_kernel == pattern_a(n)) << "the bytes from the kernel differ";
  EXPECT_FALSE((*listener)->close());
  expect_no_errors();
}

TEST_P(NodeInterop, PeerRestartsOnANewPortAndTrafficResumes) {
  start_peer(41000 + t, /*knows_us=*/false);
  set_node_peer(ns.ns_ip + ":" + std::to_string(41000 + t));
  node_asks_kernel(7005, "before");

  // A new wireguard-go process (same key) on another port; it does not know where we are.
  peer.stop();
  start_peer(42000 + t, /*knows_us=*/false);
  set_node_peer(ns.ns_ip + ":" + std::to_string(42000 + t));
  node_asks_kernel(7006, "after");
  kernel_asks_node(7007, "after-from-kernel");
  expect_no_errors();
}

// The two peers are two different versions, each of which runs here.
TEST(WireguardGoBuilds, AreTwoVersionsThatRun) {
  std::vector<std::string> versions;
  for (const auto& b : testsupport::wireguard_go_builds()) {
    if (access(b.path.c_str(), X_OK) != 0)
      GTEST_SKIP() << b.name << "'s wireguard-go is not at " << b.path << " (" << b.from << ")";
    versions.push_back(testsupport::wireguard_go_version(b.path));
    EXPECT_TRUE(versions.back().starts_with("wireguard-go v")) << b.path << ": \"" << versions.back() << "\"";
    std::cout << b.name << ": " << versions.back() << "\n";
  }
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_NE(versions[0], versions[1]);
}

INSTANTIATE_TEST_SUITE_P(, NodeInterop, ::testing::ValuesIn(testsupport::wireguard_go_builds()),
                         testsupport::WireguardGoName());

}  // namespace
}  // namespace harbrix::wg
