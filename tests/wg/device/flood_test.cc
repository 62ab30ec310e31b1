// A handshake flood against one of our devices (the victim) over the in-memory network, on a
// driven clock: valid-looking initiations from unknown keys and replays of genuine handshake
// messages, from many source addresses. Past the load threshold the victim answers with cookie
// replies and does no handshake work for a sender that does not echo the cookie; its real peer
// takes the cookie, retries with it and gets through, and data flows while the flood goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_util.h"
#include "wg/device/memory_bind.h"
#include "wg/device/noise.h"

namespace harbrix::wg {
namespace {

using namespace testing;

// The victim's threshold (handshake messages per second of its clock before it is under load).
constexpr int kLoadThreshold = 128;

struct Side {
  KeyPair key;
  std::string addr;
  std::shared_ptr<TestTun> tun = std::make_shared<TestTun>();
  RecordingBind* rec = nullptr;
  std::unique_ptr<Device> dev;

  void make(std::unique_ptr<Bind> inner, DeviceOptions opt) {
    auto r = std::make_unique<RecordingBind>(std::move(inner));
    rec = r.get();
    dev = std::make_unique<Device>(tun, std::move(r), opt);
    ASSERT_FALSE(dev->set("private_key=" + key.priv_hex() + "\nlisten_port=0\n"));
    ASSERT_FALSE(dev->up());
  }
  Endpoint endpoint() const { return *Endpoint::parse("127.0.0.1:" + std::to_string(dev->listen_port())); }
};

// Datagrams of one type that `s` sent to `to` (any destination when `to` is empty).
size_t sent_to(Side& s, uint8_t type, const Endpoint& to = {}) {
  size_t n = 0;
  for (const auto& x : s.rec->sent())
    if (x.data[0] == type && (to.empty() || x.to == to)) n++;
  return n;
}

bool has_mac2(const std::vector<uint8_t>& m) {
  return !std::all_of(m.end() - 16, m.end(), [](uint8_t c) { return c == 0; });
}

// A source address of the flood: 198.18.x.y, nowhere on the memory network, so replies to it
// are recorded by the victim's transport and then lost.
Endpoint spoofed(int i) {
  Endpoint e;
  e.family = 4;
  e.addr[0] = 198;
  e.addr[1] = 18;
  e.addr[2] = uint8_t(i >> 8);
  e.addr[3] = uint8_t(i);
  e.port = uint16_t(1024 + i % 60000);
  return e;
}

// A well-formed initiation from `from`'s static key to `to_pub`, with a valid mac1 and, given a
// cookie, mac2. `mac1_out` gets its mac1; `hs` the initiator's state.
std::vector<uint8_t> craft_initiation(const Identity& from, const NoiseKey& to_pub, int64_t unix_ns,
                                      const Mac16* cookie = nullptr, Mac16* mac1_out = nullptr,
                                      Handshake* hs_out = nullptr) {
  std::vector<uint8_t> msg(kInitiationSize);
  Handshake hs;
  NoiseKey ss;
  EXPECT_TRUE(x25519(ss, from.priv, to_pub));
  uint8_t ts[12];
  tai64n(ts, unix_ns);
  EXPECT_TRUE(create_initiation(msg.data(), hs, from, to_pub, ss, generate_private_key(), ts, random_u32()));
  add_macs(msg.data(), msg.size(), mac1_key_of(to_pub), cookie, mac1_out);
  if (hs_out) *hs_out = hs;
  return msg;
}

class HandshakeFlood : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::make();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Side victim, peer;
  std::vector<std::vector<uint8_t>> strangers;  // initiations from keys the victim does not know

  void SetUp() override {
    DeviceOptions o;
    o.clock = clock;
    o.timer_thread = false;
    o.handshakes_before_load = kLoadThreshold;
    victim.addr = "10.0.0.1";
    peer.addr = "10.0.0.2";
    victim.make(net->bind(), o);
    peer.make(net->bind(), o);
    ASSERT_FALSE(victim.dev->set("public_key=" + peer.key.pub_hex() + "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" +
                                 std::to_string(peer.dev->listen_port()) + "\n"));
    ASSERT_FALSE(peer.dev->set("public_key=" + victim.key.pub_hex() + "\nallowed_ip=10.0.0.1/32\nendpoint=127.0.0.1:" +
                               std::to_string(victim.dev->listen_port()) + "\n"));
    // Unknown keys cost the victim its Diffie-Hellman work until load sets in; a few dozen
    // distinct ones, sent again and again, are as good as fresh ones.
    NoiseKey victim_pub = victim.key.pub;
    for (int i = 0; i < 48; i++) {
      Identity stranger;
      stranger.set(generate_private_key());
      strangers.push_back(craft_initiation(stranger, victim_pub, clock->unix_ns()));
    }
  }
  void TearDown() override {
    victim.dev->close();
    peer.dev->close();
  }

  // Sends `n` flood messages to the victim from addresses first..first+n-1; `replay`, when given,
  // takes every other slot.
  void flood(int n, int first, const std::vector<uint8_t>* replay = nullptr) {
    Endpoint to = victim.endpoint();
    for (int i = 0; i < n; i++) {
      const auto& m = (replay && i % 2) ? *replay : strangers[size_t(i) % strangers.size()];
      net->send(m, spoofed(first + i), to);
    }
  }
  // Cookie replies the victim sent to flood addresses.
  size_t cookies_to_flood() {
    size_t n = 0;
    for (const auto& x : victim.rec->sent())
      if (x.data[0] == kTypeCookie && x.to.addr[0] == 198) n++;
    return n;
  }
};

// The agent's device is the initiator towards its edge; the edge's is the responder. Both roles
// of the victim, against the same flood.
class HandshakeFloodRole : public HandshakeFlood, public ::testing::WithParamInterface<bool> {};

TEST_P(HandshakeFloodRole, RealPeerGetsThroughWithTheCookie) {
  const bool victim_initiates = GetParam();
  Side& initiator = victim_initiates ? victim : peer;
  Side& responder = victim_initiates ? peer : victim;

  // Second 1: the flood, messages with a broken mac1 among it (dropped unread, not counted),
  // then the real handshake begins.
  flood(300, 0);
  std::vector<uint8_t> junk = strangers[0];
  junk[120] ^= 1;
  for (int i = 0; i < 50; i++) net->send(junk, spoofed(5000 + i), victim.endpoint());
  auto hello = ipv4_packet(initiator.addr.c_str(), responder.addr.c_str(), "hello during the flood");
  initiator.tun->send(hello);
  ASSERT_TRUE(net->wait_idle(5000));

  // Every message past the threshold got a cookie reply instead of handshake work; the real
  // peer's own message too, so no session was made.
  EXPECT_EQ(cookies_to_flood(), size_t(300 - kLoadThreshold));
  EXPECT_EQ(sent_to(victim, kTypeCookie, peer.endpoint()), 1u);
  EXPECT_EQ(sent_to(victim, kTypeResponse), 0u);
  EXPECT_EQ(sent_to(initiator, kTypeData), 0u);
  EXPECT_EQ(responder.tun->count(), 0u);
  // The genuine message the victim turned away, to replay in the next round.
  std::vector<uint8_t> genuine;
  for (const auto& x : peer.rec->sent())
    if (x.data[0] == (victim_initiates ? kTypeResponse : kTypeInitiation)) genuine = x.data;
  ASSERT_FALSE(genuine.empty());

  // Past REKEY_TIMEOUT and its jitter, in a new second: the flood again (replays of the genuine
  // message from many addresses among it), then the initiator's timer retries.
  clock->advance_seconds(5.4);
  flood(kLoadThreshold, 1000);
  flood(200, 2000, &genuine);
  initiator.dev->process_timers();
  responder.dev->process_timers();
  ASSERT_TRUE(responder.tun->wait_for(1)) << "the real peer did not get through";
  EXPECT_EQ(responder.tun->got()[0], hello);
  ASSERT_TRUE(net->wait_idle(5000));
  EXPECT_EQ(cookies_to_flood(), size_t(300 - kLoadThreshold + 200));
  // The peer's message that got in carried mac2; the victim never answered a flood address.
  std::vector<uint8_t> admitted;
  for (const auto& x : peer.rec->sent())
    if (x.data[0] == (victim_initiates ? kTypeResponse : kTypeInitiation)) admitted = x.data;
  EXPECT_TRUE(has_mac2(admitted));
  EXPECT_FALSE(has_mac2(genuine));
  size_t other_to_flood = 0;
  for (const auto& x : victim.rec->sent()) other_to_flood += x.to.addr[0] == 198 && x.data[0] != kTypeCookie;
  EXPECT_EQ(other_to_flood, 0u);

  // Data both ways while the flood keeps the victim under load (no clock movement: all of it is
  // in the same loaded second). The flooder keeps at most a few hundred messages in flight so
  // the in-memory network's queue never overflows.
  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::thread flooder([&] {
    size_t base = victim.rec->count_type(kTypeCookie);
    int i = 0;
    while (!stop && i < 4096) {
      // In bursts; the next one once the victim has caught up to within a burst.
      if (size_t(i) > victim.rec->count_type(kTypeCookie) - base + 128) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      for (int j = 0; j < 128; j++, i++) {
        const auto& m = i % 3 == 0 ? genuine : strangers[size_t(i) % strangers.size()];
        net->send(m, spoofed(10000 + i), victim.endpoint());
      }
      flooded = i;
    }
  });
  // The data starts once the first burst is out, so the flood surrounds it however the threads
  // are scheduled.
  for (int w = 0; w < 20000 && flooded.load() == 0; w++)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  EXPECT_GT(flooded.load(), 0);
  constexpr int kPackets = 200;
  for (int n = 0; n < kPackets; n++) {
    victim.tun->send(ipv4_packet(victim.addr.c_str(), peer.addr.c_str(), "v" + std::to_string(n)));
    peer.tun->send(ipv4_packet(peer.addr.c_str(), victim.addr.c_str(), "p" + std::to_string(n)));
    if (n % 20 == 19) {
      // Paced with the flood, so the data and the flood share the victim's queue.
      size_t v = size_t(n) + 1 + (victim_initiates ? 0 : 1), p = size_t(n) + 1 + (victim_initiates ? 1 : 0);
      ASSERT_TRUE(victim.tun->wait_for(v, 20000));
      ASSERT_TRUE(peer.tun->wait_for(p, 20000));
    }
  }
  stop = true;
  flooder.join();
  ASSERT_TRUE(net->wait_idle(10000));
  EXPECT_GT(flooded.load(), 0);
  // In order and whole, each way.
  auto got_v = victim.tun->got(), got_p = peer.tun->got();
  size_t off_v = victim_initiates ? 0 : 1, off_p = victim_initiates ? 1 : 0;
  ASSERT_EQ(got_v.size(), kPackets + off_v);
  ASSERT_EQ(got_p.size(), kPackets + off_p);
  for (int n = 0; n < kPackets; n++) {
    EXPECT_EQ(got_v[n + off_v], ipv4_packet(peer.addr.c_str(), victim.addr.c_str(), "p" + std::to_string(n)));
    EXPECT_EQ(got_p[n + off_p], ipv4_packet(victim.addr.c_str(), peer.addr.c_str(), "v" + std::to_string(n)));
  }
  // Every flood message of this phase was answered with a cookie reply, none with a handshake.
  EXPECT_EQ(cookies_to_flood(), size_t(300 - kLoadThreshold + 200 + flooded.load()));
  EXPECT_EQ(sent_to(victim, kTypeResponse), victim_initiates ? 0u : 1u);
  EXPECT_EQ(sent_to(victim, kTypeInitiation), victim_initiates ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(VictimRole, HandshakeFloodRole, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "VictimInitiates" : "VictimResponds"; });

// A sender with a key the victim knows, played byte by byte: under load its initiation is
// answered only with a cookie until it echoes that cookie in mac2, from the address the cookie
// was made for.
TEST_F(HandshakeFlood, SenderThatDoesNotEchoTheCookieIsNotServed) {
  Identity c;
  c.set(generate_private_key());
  ASSERT_FALSE(victim.dev->set("public_key=" + hex_of(c.pub) + "\nallowed_ip=10.0.0.3/32\n"));
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  auto bind = net->bind();
  uint16_t port = bind->open(0, [&](std::span<Datagram> batch) {
    std::lock_guard lk(mu);
    for (auto& d : batch) got.emplace_back(d.data.begin(), d.data.end());
  }).value();
  ASSERT_NE(port, 0);
  auto received = [&](uint8_t type) {
    std::lock_guard lk(mu);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& g : got)
      if (g[0] == type) out.push_back(g);
    return out;
  };
  auto send_from_c = [&](const std::vector<uint8_t>& m) {
    Bytes one[1] = {Bytes(m)};
    ASSERT_FALSE(bind->send(one, victim.endpoint()));
    ASSERT_TRUE(net->wait_idle(5000));
  };
  std::string c_hex = hex_of(c.pub);
  int64_t t = clock->unix_ns();

  flood(kLoadThreshold + 10, 0);
  ASSERT_TRUE(net->wait_idle(5000));

  // No mac2, twice: a cookie reply each time, no response, no keys.
  Mac16 mac1;
  send_from_c(craft_initiation(c, victim.key.pub, ++t, nullptr, &mac1));
  ASSERT_EQ(received(kTypeCookie).size(), 1u);
  Mac16 cookie;
  ASSERT_TRUE(consume_cookie_reply(received(kTypeCookie)[0].data(), cookie_key_of(victim.key.pub), mac1, cookie));
  send_from_c(craft_initiation(c, victim.key.pub, ++t));
  EXPECT_EQ(received(kTypeCookie).size(), 2u);
  EXPECT_TRUE(received(kTypeResponse).empty());
  EXPECT_FALSE(victim.dev->has_session_keys(c_hex));

  // The cookie echoed from another address: the cookie is that address's, so it is not valid.
  net->send(craft_initiation(c, victim.key.pub, ++t, &cookie), spoofed(9999), victim.endpoint());
  ASSERT_TRUE(net->wait_idle(5000));
  EXPECT_EQ(sent_to(victim, kTypeCookie, spoofed(9999)), 1u);
  EXPECT_FALSE(victim.dev->has_session_keys(c_hex));

  // Echoed from its own address: answered with a response that completes the handshake.
  Handshake hs;
  send_from_c(craft_initiation(c, victim.key.pub, ++t, &cookie, nullptr, &hs));
  auto responses = received(kTypeResponse);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(consume_response(responses[0].data(), hs, c, NoiseKey{}));
  EXPECT_TRUE(victim.dev->has_session_keys(c_hex));
  EXPECT_EQ(received(kTypeCookie).size(), 2u);
  bind->close();
}

}  // namespace
}  // namespace harbrix::wg
