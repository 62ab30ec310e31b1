// Interop with wireguard-go (an independent implementation, run as a black box) in a network
// namespace this test creates, joined to the host by a veth pair; every case runs against Debian
// 12's and Debian 13's wireguard-go. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "../../support/netns.h"
#include "base/text.h"
#include "test_util.h"
#include "wg/device/noise.h"

extern char** environ;

namespace harbrix::wg {
namespace {

using namespace testing;

using testsupport::capture;
using testsupport::run;

class WireguardGo : public ::testing::TestWithParam<testsupport::WireguardGoBuild> {
 protected:
  testsupport::Netns net{213};
  testsupport::WireguardGo wggo{net, format("hbxw%d", int(getpid() % 100000)), GetParam().path};
  const std::string& ns = net.name;
  const std::string& host_ip = net.host_ip;
  const std::string& ns_ip = net.ns_ip;
  const std::string& wg_if = wggo.ifname();
  KeyPair ours, theirs;
  uint16_t their_port = uint16_t(40000 + getpid() % 16384);

  std::shared_ptr<TestTun> tun = std::make_shared<TestTun>();
  RecordingBind* rec = nullptr;
  std::unique_ptr<Device> dev;
  std::vector<std::string> errors;
  std::mutex mu;

  void SetUp() override {
    if (auto why = testsupport::interop_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::have("socat")) GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(net.create());
    ASSERT_TRUE(wggo.start(base64(theirs.priv), their_port, "10.214.0.1/24")) << wggo.log();

    // Our device on the host side.
    auto r = std::make_unique<RecordingBind>(make_udp_bind());
    rec = r.get();
    DeviceOptions o;
    o.logger = make_logger([this](const std::string& m) {
      std::lock_guard lock(mu);
      errors.push_back(m);
    });
    tun->answer_pings = true;
    dev = std::make_unique<Device>(tun, std::move(r), o);
    ASSERT_FALSE(dev->set("private_key=" + ours.priv_hex() + "\nlisten_port=0\n"));
    ASSERT_FALSE(dev->up());
    configure_peers();
  }

  void configure_peers() {
    ASSERT_FALSE(dev->set("public_key=" + theirs.pub_hex() + "\nallowed_ip=10.214.0.1/32\nendpoint=" + ns_ip +
                          ":" + std::to_string(their_port) + "\n"));
    ASSERT_TRUE(wggo.set_peer(base64(ours.pub) + " allowed-ips 10.214.0.2/32 endpoint " + host_ip + ":" +
                              std::to_string(dev->listen_port())));
  }

  void TearDown() override {
    if (dev) dev->close();
    wggo.stop();
  }

  static std::string base64(const NoiseKey& k) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    const uint8_t* b = k.data();
    for (int i = 0; i < 33; i += 3) {
      uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < 32 ? uint32_t(b[i + 1]) << 8 : 0) | (i + 2 < 32 ? b[i + 2] : 0);
      s += t[v >> 18 & 63];
      s += t[v >> 12 & 63];
      s += i + 1 < 32 ? t[v >> 6 & 63] : '=';
      s += i + 2 < 32 ? t[v & 63] : '=';
    }
    return s;
  }

  // Our ping into the namespace; true when the kernel's echo reply came back through the tunnel.
  bool ping_from_us(int seq) {
    size_t before = tun->count();
    auto req = ipv4_packet("10.214.0.2", "10.214.0.1", "harbrix ping " + std::to_string(seq), 1);
    tun->send(req);
    if (!tun->wait_for(before + 1, 3000)) return false;
    auto got = tun->got().back();
    return got.size() >= 28 && got[9] == 1 && got[20] == 0 && std::equal(got.begin() + 12, got.begin() + 16, req.begin() + 16);
  }
};

TEST_P(WireguardGo, TheyInitiateThenWeInitiate) {
  // (b) wireguard-go starts: a UDP datagram from the namespace's kernel goes through it to us,
  // and our TUN's echo service answers.
  std::string out = capture("echo harbrix-udp | ip netns exec " + ns + " socat -T 2 - UDP4:10.214.0.2:7");
  EXPECT_EQ(out, "harbrix-udp\n");
  EXPECT_EQ(rec->count_type(kTypeInitiation), 0u);
  EXPECT_GE(rec->count_type(kTypeResponse), 1u);
  EXPECT_GE(tun->count(), 1u);

  // Fresh state on both sides: the peer is removed and added again.
  ASSERT_FALSE(dev->set("public_key=" + theirs.pub_hex() + "\nremove=true\n"));
  ASSERT_EQ(run("ip netns exec " + ns + " wg set " + wg_if + " peer " + base64(ours.pub) + " remove"), 0);
  configure_peers();
  size_t responses = rec->count_type(kTypeResponse);
  // (a) we start: our ping reaches the namespace's kernel and its reply comes back.
  ASSERT_TRUE(ping_from_us(1));
  EXPECT_EQ(rec->count_type(kTypeInitiation), 1u);
  EXPECT_EQ(rec->count_type(kTypeResponse), responses);
  ASSERT_TRUE(ping_from_us(2));
  // A burst in one batch comes back whole.
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 20; i++) burst.push_back(ipv4_packet("10.214.0.2", "10.214.0.1", std::string(100 + i * 60, 'z'), 1));
  size_t before = tun->count();
  tun->send_batch(burst);
  EXPECT_TRUE(tun->wait_for(before + 20, 3000));
  std::lock_guard lock(mu);
  EXPECT_TRUE(errors.empty()) << errors[0];
}

TEST_P(WireguardGo, PersistentKeepaliveStartsTheHandshake) {
  ASSERT_FALSE(dev->set("public_key=" + theirs.pub_hex() + "\npersistent_keepalive_interval=25\n"));
  // Without any traffic the handshake completes: wireguard-go reports it.
  bool done = eventually([&] {
    std::string s = capture("ip netns exec " + ns + " wg show " + wg_if + " latest-handshakes");
    return s.find('\t') != std::string::npos && s.substr(s.find('\t') + 1, 1) != "0";
  }, 5000);
  EXPECT_TRUE(done);
  EXPECT_EQ(rec->count_type(kTypeInitiation), 1u);
}

INSTANTIATE_TEST_SUITE_P(, WireguardGo, ::testing::ValuesIn(testsupport::wireguard_go_builds()), testsupport::WireguardGoName());

}  // namespace
}  // namespace harbrix::wg
