// The configuration text, the replay window, allowed IPs and endpoint parsing.
#include <gtest/gtest.h>

#include "base/text.h"
#include "test_util.h"
#include "wg/device/allowed_ips.h"
#include "wg/device/memory_bind.h"
#include "wg/device/replay.h"

namespace harbrix::wg {
namespace {

using namespace testing;

// Each test gets a fresh Device on an in-memory network, with its log messages collected in
// `logged`. The logger captures `this`, so `dev` is declared after `logged` and is destroyed
// before it. Tests that use both p1 and p2 rely on the two key pairs being different.
struct ConfigFixture : ::testing::Test {
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::make();
  std::shared_ptr<TestTun> tun = std::make_shared<TestTun>();
  std::vector<std::string> logged;
  std::unique_ptr<Device> dev;
  KeyPair me, p1, p2;
  void SetUp() override {
    DeviceOptions o;
    o.timer_thread = false;
    o.logger = make_logger([this](const std::string& m) { logged.push_back(m); });
    dev = std::make_unique<Device>(tun, net->bind(), o);
  }
  // A plain substring search over the whole dump from get(). Ending the needle with "\n" pins the
  // full value: without it, "persistent_keepalive_interval=7" would also match an interval of 70.
  bool has(const std::string& needle) { return dev->get().find(needle) != std::string::npos; }
};

TEST_F(ConfigFixture, GetShowsWhatSetApplied) {
  // set() returns an Error that tests true on failure, so ASSERT_FALSE means the text was
  // accepted. The lines after public_key apply to that peer, while the ones before it configure
  // the device. The preshared key is 63 zeros and a 1, making 64 hex digits for 32 bytes.
  ASSERT_FALSE(dev->set("private_key=" + me.priv_hex() + "\nlisten_port=51820\nfwmark=0\n"
                        "public_key=" + p1.pub_hex() + "\npreshared_key=" + std::string(63, '0') + "1\n"
                        "protocol_version=1\nendpoint=[fd00::7]:51820\npersistent_keepalive_interval=25\n"
                        "allowed_ip=10.1.2.3/32\nallowed_ip=fd00:1::/64\nallowed_ip=192.168.7.9/24\n"));
  std::string g = dev->get();
  // rfind with position 0 can only match at the very start, so this also fixes the order: the
  // device's own lines come first, private_key before listen_port.
  EXPECT_EQ(g.rfind("private_key=" + me.priv_hex() + "\nlisten_port=51820\n", 0), 0u) << g;
  EXPECT_TRUE(has("public_key=" + p1.pub_hex() + "\n"));
  EXPECT_TRUE(has("preshared_key=" + std::string(63, '0') + "1\n"));
  EXPECT_TRUE(has("endpoint=[fd00::7]:51820\n"));
  EXPECT_TRUE(has("persistent_keepalive_interval=25\n"));
  EXPECT_TRUE(has("allowed_ip=10.1.2.3/32\n"));
  EXPECT_TRUE(has("allowed_ip=192.168.7.0/24\n"));  // host bits cleared
  EXPECT_TRUE(has("allowed_ip=fd00:1::/64\n"));
  EXPECT_TRUE(logged.empty());
}

TEST_F(ConfigFixture, PeerLifecycle) {
  // Each string selects a peer, creating it if needed, and the lines that follow belong to it
  // until the next public_key. One set() call can therefore configure both peers.
  std::string k1 = "public_key=" + p1.pub_hex() + "\n", k2 = "public_key=" + p2.pub_hex() + "\n";
  ASSERT_FALSE(dev->set(k1 + "allowed_ip=10.0.0.1/32\n" + k2 + "allowed_ip=10.0.0.2/32\n"));
  // replace_allowed_ips drops the old list; a prefix moves to its new owner.
  ASSERT_FALSE(dev->set(k1 + "replace_allowed_ips=true\nallowed_ip=10.0.0.9/32\n" + k2 +
                        "allowed_ip=10.0.0.9/32\n"));
  EXPECT_FALSE(has("allowed_ip=10.0.0.1/32"));
  std::string g = dev->get();
  EXPECT_LT(g.find(p2.pub_hex()), g.find("allowed_ip=10.0.0.9/32"));
  // remove
  ASSERT_FALSE(dev->set(k1 + "remove=true\n"));
  EXPECT_FALSE(has(p1.pub_hex()));
  EXPECT_TRUE(has(p2.pub_hex()));
  // update_only does not make a peer that is not there, and updates one that is.
  ASSERT_FALSE(dev->set(k1 + "update_only=true\nallowed_ip=10.0.0.5/32\n" + k2 +
                        "update_only=true\npersistent_keepalive_interval=7\n"));
  // p1 was removed above, so update_only skips it together with its allowed_ip line. The skip is
  // not an error: parsing goes on to p2, whose interval is updated.
  EXPECT_FALSE(has(p1.pub_hex()));
  EXPECT_FALSE(has("10.0.0.5"));
  EXPECT_TRUE(has("persistent_keepalive_interval=7"));
  // replace_peers
  ASSERT_FALSE(dev->set("replace_peers=true\n" + k1));
  // replace_peers drops the existing peers before the rest of the text is applied, so p2
  // disappears while p1, absent until now, is created by the line that follows.
  EXPECT_FALSE(has(p2.pub_hex()));
  EXPECT_TRUE(has(p1.pub_hex()));
  // A zero private key removes it.
  ASSERT_FALSE(dev->set("private_key=" + me.priv_hex() + "\n"));
  EXPECT_TRUE(has("private_key="));
  ASSERT_FALSE(dev->set("private_key=" + std::string(64, '0') + "\n"));
  // get() leaves out the private_key line altogether when the device has no key.
  EXPECT_FALSE(has("private_key="));
}

TEST_F(ConfigFixture, RejectedLineStopsWithEarlierLinesApplied) {
  std::string text = "public_key=" + p1.pub_hex() + "\nallowed_ip=10.0.0.1/32\nendpoint=vpn.example.com:51820\n"
                     "allowed_ip=10.0.0.2/32\n";
  Error e = dev->set(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "line 3: endpoint \"vpn.example.com:51820\" is not a literal IP address and port");
  EXPECT_TRUE(has("allowed_ip=10.0.0.1/32"));
  EXPECT_FALSE(has("allowed_ip=10.0.0.2/32"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "wireguard: configuration: " + e.message());
}

// An owner that reports what set() returns asks for the rejection not to be logged too.
TEST_F(ConfigFixture, RejectionReturnedOnlyWhenTheOwnerReportsIt) {
  DeviceOptions o;
  o.timer_thread = false;
  // The logger is still connected, so an empty `logged` at the end shows the effect of
  // log_rejected_config and not of a missing logger.
  o.logger = make_logger([this](const std::string& m) { logged.push_back(m); });
  o.log_rejected_config = false;
  Device quiet(tun, net->bind(), o);
  Error e = quiet.set("public_key=" + p1.pub_hex() + "\nendpoint=vpn.example.com:51820\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "line 2: endpoint \"vpn.example.com:51820\" is not a literal IP address and port");
  EXPECT_EQ(logged, std::vector<std::string>{});
}

TEST_F(ConfigFixture, RejectionTable) {
  std::string peer = "public_key=" + p1.pub_hex() + "\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"listen_port=65536\n", "line 1: listen_port \"65536\" outside 0..65535"},
      {"listen_port=-1\n", "line 1: listen_port \"-1\" outside 0..65535"},
      {"listen_port=80x\n", "line 1: listen_port \"80x\" outside 0..65535"},
      {"private_key=zz\n", "line 1: invalid private_key"},
      {"private_key=" + std::string(63, 'a') + "g\n", "line 1: invalid private_key"},
      {"fwmark=4294967296\n", "line 1: invalid fwmark"},
      {"replace_peers=yes\n", "line 1: invalid replace_peers"},
      {"bogus=1\n", "line 1: unknown key \"bogus\""},
      {"no equals sign\n", "line 1: no \"=\" in configuration line"},
      {"public_key=" + std::string(62, 'a') + "\n", "line 1: invalid public_key"},
      {peer + "persistent_keepalive_interval=65536\n",
       "line 2: persistent_keepalive_interval \"65536\" outside 0..65535"},
      {peer + "endpoint=localhost:51820\n", "line 2: endpoint \"localhost:51820\" is not a literal IP address and port"},
      {peer + "endpoint=fd00::1:51820\n", "line 2: endpoint \"fd00::1:51820\" is not a literal IP address and port"},
      {peer + "endpoint=10.0.0.1:65536\n", "line 2: endpoint \"10.0.0.1:65536\" is not a literal IP address and port"},
      {peer + "endpoint=10.0.0.1\n", "line 2: endpoint \"10.0.0.1\" is not a literal IP address and port"},
      {peer + "allowed_ip=10.0.0.1/33\n", "line 2: allowed_ip \"10.0.0.1/33\" is not an address prefix"},
      {peer + "allowed_ip=10.0.0.1\n", "line 2: allowed_ip \"10.0.0.1\" is not an address prefix"},
      {peer + "allowed_ip=fd00::/129\n", "line 2: allowed_ip \"fd00::/129\" is not an address prefix"},
      {peer + "protocol_version=2\n", "line 2: protocol_version \"2\" not supported"},
      {peer + "remove=false\n", "line 2: invalid remove"},
      {peer + "private_key=" + me.priv_hex() + "\n", "line 2: unknown key \"private_key\""},
  };
  for (const auto& c : cases) {
    // All rows share one device and one log, so the log is emptied first to let the size check
    // below count only this row's message.
    logged.clear();
    Error e = dev->set(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.message(), c.error);
    ASSERT_EQ(logged.size(), 1u);
    // The rejection never shows key material.
    EXPECT_EQ(logged[0].find(me.priv_hex()), std::string::npos);
  }
  // Bounds that are accepted.
  EXPECT_FALSE(dev->set("listen_port=65535\nlisten_port=0\n" + peer + "persistent_keepalive_interval=65535\n"
                        "endpoint=[::1]:0\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
}

TEST_F(ConfigFixture, GarbageTextIsRejectedWithoutHarm) {
  const char* keys[] = {"private_key", "listen_port", "public_key", "endpoint", "allowed_ip",
                        "persistent_keepalive_interval", "preshared_key", "remove", "fwmark", ""};
  // The key cycles every 10 rounds and the "=" is left out every third, so within 30 rounds each
  // key is tried both with and without it. Random bytes may contain a newline or happen to form a
  // valid value, which is why the result of set() is ignored.
  for (int i = 0; i < 500; i++) {
    std::string text = "public_key=" + p1.pub_hex() + "\n";
    std::string junk(random_uniform(40), ' ');
    random_bytes(junk.data(), junk.size());
    text += std::string(keys[i % 10]) + (i % 3 ? "=" : "") + junk + "\n";
    (void)dev->set(text);
  }
  // Still consistent and usable.
  ASSERT_FALSE(dev->set("replace_peers=true\npublic_key=" + p2.pub_hex() + "\nallowed_ip=10.0.0.2/32\n"));
  // p1 may be left over from the loop, so replace_peers must clear it for the final state to be
  // known.
  EXPECT_TRUE(has("public_key=" + p2.pub_hex()));
  EXPECT_FALSE(has(p1.pub_hex()));
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  // Counter 0 must be accepted on a new window, so an empty window may not look as if 0 had
  // already been seen.
  EXPECT_TRUE(w.check_and_set(0));
  EXPECT_FALSE(w.check_and_set(0));
  EXPECT_TRUE(w.check_and_set(2));
  // Counter 1 arrives after 2: a late counter inside the window is accepted, but only once.
  EXPECT_TRUE(w.check_and_set(1));
  EXPECT_FALSE(w.check_and_set(1));
  EXPECT_TRUE(w.check_and_set(5000));
  // 2,048 messages back is inside the window; anything past kWindow is not.
  EXPECT_TRUE(w.check_and_set(5000 - 2048));
  EXPECT_FALSE(w.check_and_set(5000 - 2048));
  // With 5000 as the newest counter, the window holds kWindow counters including 5000 itself.
  // Exactly kWindow back is therefore too old, and one newer is the oldest still accepted.
  EXPECT_FALSE(w.check(5000 - ReplayWindow::kWindow));
  EXPECT_TRUE(w.check_and_set(5000 - ReplayWindow::kWindow + 1));
  // Counter 3 was never received; it is refused for its age alone.
  EXPECT_FALSE(w.check_and_set(3));
  // A far jump forgets everything older.
  EXPECT_TRUE(w.check_and_set(1'000'000));
  EXPECT_TRUE(w.check_and_set(999'999));
  EXPECT_FALSE(w.check_and_set(5000));
  // Reordering across word boundaries, every counter once.
  ReplayWindow r;
  int accepted = 0;
  // 37 and 100 share no factor, so (i * 37) % 100 visits each offset of a block once, in the order
  // 0, 37, 74, 11, 48 and so on. The 200 blocks of 100 give 20,000 different counters.
  for (uint64_t base = 0; base < 20000; base += 100)
    for (uint64_t i = 0; i < 100; i++) accepted += r.check_and_set(base + (i * 37) % 100);
  EXPECT_EQ(accepted, 20000);
  // These last 2,000 counters are still inside the window, so they are refused as duplicates and
  // not for age.
  for (uint64_t i = 20000 - 2000; i < 20000; i++) EXPECT_FALSE(r.check_and_set(i));
}

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps<int> t;
  t.insert(*Prefix::parse("0.0.0.0/0"), 1);
  t.insert(*Prefix::parse("10.0.0.0/8"), 2);
  t.insert(*Prefix::parse("10.1.0.0/16"), 3);
  t.insert(*Prefix::parse("10.1.2.3/32"), 4);
  t.insert(*Prefix::parse("fd00::/8"), 5);
  t.insert(*Prefix::parse("fd00:1::/33"), 6);
  // lookup() gives a null pointer when no prefix matches. The helpers turn that into 0, which is
  // why no prefix here is inserted with the value 0.
  auto v4 = [&](const char* s) {
    auto a = ip4(s);
    const int* v = t.lookup(4, a.data());
    return v ? *v : 0;
  };
  auto v6 = [&](const char* s) {
    uint8_t a[16];
    inet_pton(AF_INET6, s, a);
    const int* v = t.lookup(6, a);
    return v ? *v : 0;
  };
  EXPECT_EQ(v4("10.1.2.3"), 4);
  EXPECT_EQ(v4("10.1.2.4"), 3);
  EXPECT_EQ(v4("10.2.0.1"), 2);
  EXPECT_EQ(v4("11.0.0.1"), 1);
  // A /33 prefix reaches one bit into the third group. 7fff has that bit clear and matches
  // fd00:1::/33; 8000 has it set and falls back to fd00::/8.
  EXPECT_EQ(v6("fd00:1:7fff::1"), 6);
  EXPECT_EQ(v6("fd00:1:8000::1"), 5);
  EXPECT_EQ(v6("fe80::1"), 0);
  t.remove_value(4);
  EXPECT_EQ(v4("10.1.2.3"), 3);
  t.insert(*Prefix::parse("10.1.0.0/16"), 9);  // moves to a new owner
  EXPECT_EQ(v4("10.1.2.3"), 9);
}

TEST(Endpoint, LiteralAddressesOnly) {
  EXPECT_EQ(Endpoint::parse("127.0.0.1:51820")->string(), "127.0.0.1:51820");
  EXPECT_EQ(Endpoint::parse("[fd00::1]:1")->string(), "[fd00::1]:1");
  // An IPv4-mapped address written in IPv6 form stays family 6 and is not turned into IPv4.
  EXPECT_EQ(Endpoint::parse("[::ffff:1.2.3.4]:9")->family, 6);
  for (const char* bad : {"", ":1", "example.com:1", "[example.com]:1", "1.2.3.4", "1.2.3.4:", "1.2.3.4:x",
                          "[fd00::1]", "[fd00::1]1", "fd00::1", "[1.2.3.4]:5", "1.2.3.4:99999",
                          "[fe80::1%eth0]:1", "1.2.3.4:+1"})
    EXPECT_FALSE(Endpoint::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace harbrix::wg
