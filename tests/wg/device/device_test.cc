// Two of our devices talking: handshakes in both directions over loopback UDP (IPv4 and IPv6)
// and in memory, allowed IPs, roaming, cookies under load, malformed input, and the timers on
// a driven clock.
#include <gtest/gtest.h>

#include "base/text.h"
#include "test_util.h"
#include "wg/device/memory_bind.h"
#include "wg/device/noise.h"

namespace harbrix::wg {
namespace {

using namespace testing;

struct Side {
  KeyPair key;
  std::string addr;
  std::shared_ptr<TestTun> tun = std::make_shared<TestTun>();
  RecordingBind* rec = nullptr;
  std::unique_ptr<Device> dev;
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<SilenceEvent> silences;  // what on_silence told

  void make(std::unique_ptr<Bind> inner, DeviceOptions opt) {
    auto r = std::make_unique<RecordingBind>(std::move(inner));
    rec = r.get();
    opt.on_silence = [this](const SilenceEvent& e) {
      std::lock_guard lock(mu);
      silences.push_back(e);
    };
    opt.logger = make_logger([this](const std::string& m) {
      std::lock_guard lock(mu);
      errors.push_back(m);
    });
    dev = std::make_unique<Device>(tun, std::move(r), opt);
    ASSERT_FALSE(dev->set("private_key=" + key.priv_hex() + "\nlisten_port=0\n"));
    ASSERT_FALSE(dev->up());
  }
  size_t error_count() {
    std::lock_guard lock(mu);
    return errors.size();
  }
};

enum class Net { udp4, udp6, memory };

struct Pair {
  Side a, b;
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::make();
  std::shared_ptr<ManualClock> clock;
  Net kind;

  explicit Pair(Net k, bool manual_clock = false, int load_b = 128, uint64_t rekey_msgs_a = 0,
                uint64_t reject_msgs_a = 0)
      : kind(k) {
    a.addr = "10.0.0.1";
    b.addr = "10.0.0.2";
    DeviceOptions oa, ob;
    if (manual_clock) {
      clock = std::make_shared<ManualClock>();
      oa.clock = ob.clock = clock;
      oa.timer_thread = ob.timer_thread = false;
    }
    ob.handshakes_before_load = load_b;
    if (rekey_msgs_a) oa.rekey_after_messages = rekey_msgs_a;
    if (reject_msgs_a) oa.reject_after_messages = reject_msgs_a;
    a.make(k == Net::memory ? net->bind() : make_udp_bind(), oa);
    b.make(k == Net::memory ? net->bind() : make_udp_bind(), ob);
  }
  std::string endpoint_of(Side& s) {
    std::string host = kind == Net::udp6 ? "[::1]" : "127.0.0.1";
    return host + ":" + std::to_string(s.dev->listen_port());
  }
  // Each side learns the other; `with_endpoint` says who knows where the other is.
  void connect(bool a_knows_b = true, bool b_knows_a = true, std::string extra_a = "") {
    std::string ta = "public_key=" + b.key.pub_hex() + "\nallowed_ip=" + b.addr + "/32\n" +
                     "allowed_ip=fd00::2/128\n" + extra_a;
    if (a_knows_b) ta += "endpoint=" + endpoint_of(b) + "\n";
    std::string tb = "public_key=" + a.key.pub_hex() + "\nallowed_ip=" + a.addr + "/32\n" +
                     "allowed_ip=fd00::1/128\n";
    if (b_knows_a) tb += "endpoint=" + endpoint_of(a) + "\n";
    ASSERT_FALSE(a.dev->set(ta));
    ASSERT_FALSE(b.dev->set(tb));
  }
  void pump() {}  // memory and UDP deliver on their own threads
};

std::string describe(const std::vector<RecordingBind::Sent>& sent) {
  std::string s;
  for (const auto& x : sent) s += std::to_string(x.data[0]) + "/" + std::to_string(x.data.size()) + " ";
  return s;
}

class Transport : public ::testing::TestWithParam<std::tuple<Net, bool>> {};

TEST_P(Transport, HandshakeAndDataBothWays) {
  auto [kind, a_initiates] = GetParam();
  Pair pr(kind);
  pr.connect();
  Side& i = a_initiates ? pr.a : pr.b;
  Side& r = a_initiates ? pr.b : pr.a;
  auto p1 = ipv4_packet(i.addr.c_str(), r.addr.c_str(), "hello through the tunnel");
  i.tun->send(p1);
  ASSERT_TRUE(r.tun->wait_for(1));
  EXPECT_EQ(r.tun->got()[0], p1);
  auto p2 = ipv4_packet(r.addr.c_str(), i.addr.c_str(), "and back");
  r.tun->send(p2);
  ASSERT_TRUE(i.tun->wait_for(1));
  EXPECT_EQ(i.tun->got()[0], p2);
  EXPECT_EQ(i.rec->count_type(kTypeInitiation), 1u);
  EXPECT_EQ(r.rec->count_type(kTypeInitiation), 0u);
  EXPECT_EQ(r.rec->count_type(kTypeResponse), 1u);

  // A batch of IPv4 and IPv6 packets of many sizes arrives whole and in order.
  std::vector<std::vector<uint8_t>> batch;
  for (int n = 0; n < 100; n++) {
    std::string payload(size_t(n * 13 % 1400), char('a' + n % 26));
    batch.push_back(n % 2 ? ipv6_packet(a_initiates ? "fd00::1" : "fd00::2",
                                        a_initiates ? "fd00::2" : "fd00::1", payload)
                          : ipv4_packet(i.addr.c_str(), r.addr.c_str(), payload));
  }
  i.tun->send_batch(batch);
  ASSERT_TRUE(r.tun->wait_for(101));
  auto got = r.tun->got();
  for (size_t n = 0; n < batch.size(); n++) EXPECT_EQ(got[n + 1], batch[n]) << n;
  EXPECT_EQ(i.error_count(), 0u);
  EXPECT_EQ(r.error_count(), 0u);
  // Every data message is padded to 16 bytes.
  for (const auto& s : i.rec->sent())
    if (s.data[0] == kTypeData) {
      EXPECT_EQ((s.data.size() - 32) % 16, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Nets, Transport,
                         ::testing::Combine(::testing::Values(Net::udp4, Net::udp6, Net::memory),
                                            ::testing::Bool()));

TEST(Device, ResponderLearnsEndpointAndFollowsRoaming) {
  Pair pr(Net::memory);
  pr.connect(/*a_knows_b=*/false, /*b_knows_a=*/true);
  pr.b.tun->send(ipv4_packet("10.0.0.2", "10.0.0.1", "1"));
  ASSERT_TRUE(pr.a.tun->wait_for(1));
  std::string before = pr.endpoint_of(pr.b);
  EXPECT_NE(pr.a.dev->get().find("endpoint=" + before), std::string::npos);
  // B moves to another port; its next authenticated packet moves A's idea of it.
  ASSERT_FALSE(pr.b.dev->set("listen_port=0\n"));
  ASSERT_FALSE(pr.b.dev->set("listen_port=45555\n"));
  pr.b.tun->send(ipv4_packet("10.0.0.2", "10.0.0.1", "2"));
  ASSERT_TRUE(pr.a.tun->wait_for(2));
  EXPECT_NE(pr.a.dev->get().find("endpoint=127.0.0.1:45555"), std::string::npos) << pr.a.dev->get();
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "3"));
  ASSERT_TRUE(pr.b.tun->wait_for(1));
}

TEST(Device, AllowedIpsCheckSourcesAndRouteDestinations) {
  Pair pr(Net::memory);
  pr.connect();
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "hi"));
  ASSERT_TRUE(pr.b.tun->wait_for(1));
  // B claims a source A does not allow for it: dropped after decryption.
  pr.b.tun->send(ipv4_packet("10.0.0.99", "10.0.0.1", "spoof"));
  pr.b.tun->send(ipv6_packet("fd00::99", "fd00::1", "spoof6"));
  // A destination no peer routes: nothing is sent.
  size_t data_before = pr.a.rec->count_type(kTypeData);
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.9.9.9", "nowhere"));
  pr.a.tun->send({0x45, 0});  // too short to route
  EXPECT_EQ(pr.a.rec->count_type(kTypeData), data_before);
  auto ok = ipv4_packet("10.0.0.2", "10.0.0.1", "real");
  pr.b.tun->send(ok);
  ASSERT_TRUE(pr.a.tun->wait_for(1));
  pr.net->wait_idle();
  ASSERT_EQ(pr.a.tun->count(), 1u);
  EXPECT_EQ(pr.a.tun->got()[0], ok);
}

TEST(Device, CookieReplyUnderLoadThenHandshake) {
  Pair pr(Net::memory, /*manual_clock=*/true, /*load_b=*/0);
  pr.connect();
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "x"));
  ASSERT_TRUE(eventually([&] { return pr.b.rec->count_type(kTypeCookie, kCookieReplySize) == 1; }));
  EXPECT_EQ(pr.b.rec->count_type(kTypeResponse), 0u);
  // Let A take the cookie in, then retry after REKEY_TIMEOUT + jitter: mac2 now verifies.
  pr.net->wait_idle();
  pr.clock->advance_seconds(5.4);
  pr.a.dev->process_timers();
  ASSERT_TRUE(eventually([&] { return pr.b.rec->count_type(kTypeResponse) == 1; }));
  ASSERT_TRUE(pr.b.tun->wait_for(1));
  auto sent = pr.a.rec->sent();
  int with_mac2 = 0;
  for (const auto& s : sent)
    if (s.data[0] == kTypeInitiation) {
      bool zero = std::all_of(s.data.end() - 16, s.data.end(), [](uint8_t c) { return c == 0; });
      with_mac2 += !zero;
    }
  EXPECT_EQ(with_mac2, 1);
}

TEST(Device, MalformedPacketsAreDroppedQuietly) {
  Pair pr(Net::memory);
  pr.connect();
  pr.b.tun->send(ipv4_packet("10.0.0.2", "10.0.0.1", "first"));
  ASSERT_TRUE(pr.a.tun->wait_for(1));
  // A genuine data message from B to A, to replay and to tamper with.
  std::vector<uint8_t> data;
  for (const auto& s : pr.b.rec->sent())
    if (s.data[0] == kTypeData && s.data.size() > 32) data = s.data;
  ASSERT_FALSE(data.empty());
  auto init = [&] {
    for (const auto& s : pr.a.rec->sent())
      if (s.data[0] == kTypeInitiation) return s.data;
    for (const auto& s : pr.b.rec->sent())
      if (s.data[0] == kTypeInitiation) return s.data;
    return std::vector<uint8_t>();
  }();
  ASSERT_EQ(init.size(), kInitiationSize);
  auto flip = [](std::vector<uint8_t> v, size_t i) {
    v[i] ^= 1;
    return v;
  };
  std::vector<uint8_t> random148(kInitiationSize), random92(kResponseSize), random64(kCookieReplySize);
  random_bytes(random148.data(), random148.size());
  random148[0] = 1, random148[1] = random148[2] = random148[3] = 0;
  random_bytes(random92.data(), random92.size());
  random92[0] = 2, random92[1] = random92[2] = random92[3] = 0;
  random_bytes(random64.data(), random64.size());
  random64[0] = 3, random64[1] = random64[2] = random64[3] = 0;
  std::vector<uint8_t> unknown_index = data;
  unknown_index[4] ^= 0x55;
  std::vector<uint8_t> reserved = data;
  reserved[2] = 1;
  std::vector<uint8_t> huge(70000, 4);
  huge[1] = huge[2] = huge[3] = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"one byte", {4}},
      {"unknown type", {9, 0, 0, 0, 1, 2, 3, 4}},
      {"initiation truncated", std::vector<uint8_t>(init.begin(), init.end() - 1)},
      {"initiation long", [&] { auto v = init; v.push_back(0); return v; }()},
      {"initiation random", random148},
      {"initiation replayed", init},
      {"initiation bad mac1", flip(init, 120)},
      {"response random", random92},
      {"cookie random", random64},
      {"data header only", std::vector<uint8_t>(data.begin(), data.begin() + 16)},
      {"data truncated tag", std::vector<uint8_t>(data.begin(), data.end() - 1)},
      {"data unknown index", unknown_index},
      {"data reserved bits", reserved},
      {"data tampered", flip(data, data.size() - 20)},
      {"data replayed", data},
      {"data counter changed", flip(data, 8)},
      {"oversized", huge},
  };
  Endpoint to = *Endpoint::parse(pr.endpoint_of(pr.a));
  Endpoint from = *Endpoint::parse(pr.endpoint_of(pr.b));
  for (int round = 0; round < 20; round++)
    for (const auto& c : cases) pr.net->send(c.bytes, from, to);
  // Random messages of each type and of random sizes.
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> r(1 + random_uniform(i % 2 ? 200 : 1600));
    random_bytes(r.data(), r.size());
    r[0] = uint8_t(1 + i % 4);
    for (size_t j = 1; j < 4 && j < r.size(); j++) r[j] = 0;
    pr.net->send(r, from, to);
    if (i % 256 == 0) pr.net->wait_idle();
  }
  // Still working, nothing extra delivered, nothing logged.
  auto last = ipv4_packet("10.0.0.2", "10.0.0.1", "last");
  pr.b.tun->send(last);
  ASSERT_TRUE(pr.a.tun->wait_for(2));
  pr.net->wait_idle();
  EXPECT_EQ(pr.a.tun->count(), 2u);
  EXPECT_EQ(pr.a.tun->got()[1], last);
  EXPECT_EQ(pr.a.error_count(), 0u);
  // No response was made to the replayed initiation.
  EXPECT_EQ(pr.a.rec->count_type(kTypeResponse) + pr.b.rec->count_type(kTypeResponse), 1u);
}

TEST(Device, TrafficWhileReconfiguring) {
  Pair pr(Net::udp4);
  pr.connect();
  // A session first; moving ports in the middle of a handshake would cost a 5 s retry.
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "start"));
  ASSERT_TRUE(pr.b.tun->wait_for(1));
  pr.b.tun->send(ipv4_packet("10.0.0.2", "10.0.0.1", "start"));
  ASSERT_TRUE(pr.a.tun->wait_for(1));
  std::atomic<bool> stop{false};
  auto sender = [&](Side& from, const char* src, const char* dst) {
    auto p = ipv4_packet(src, dst, std::string(1200, 'q'));
    for (int i = 0; i < 3000 && !stop; i++) {
      from.tun->send(p);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::thread t1(sender, std::ref(pr.a), "10.0.0.1", "10.0.0.2");
  std::thread t2(sender, std::ref(pr.b), "10.0.0.2", "10.0.0.1");
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(pr.a.dev->set("listen_port=0\n"));  // a new port: B follows by roaming
    EXPECT_FALSE(pr.b.dev->set("public_key=" + pr.a.key.pub_hex() + "\nallowed_ip=10.9." +
                               std::to_string(i) + ".0/24\n"));
    EXPECT_FALSE(pr.a.dev->get().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t1.join();
  t2.join();
  stop = true;
  size_t before = pr.b.tun->count();
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "after"));
  EXPECT_TRUE(eventually([&] { return pr.b.tun->count() > before; }))
      << "a sent " << describe(pr.a.rec->sent()) << "\nb sent " << describe(pr.b.rec->sent());
  EXPECT_GT(pr.a.tun->count(), 0u);
}

TEST(Device, MessageLimitsRekeyAndReject) {
  Pair pr(Net::memory, /*manual_clock=*/true, 128, /*rekey after*/ 5, /*reject after*/ 8);
  pr.connect();
  auto send = [&](int n) {
    for (int i = 0; i < n; i++) pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "m"));
    pr.net->wait_idle();
  };
  send(4);  // counters 0..3
  EXPECT_EQ(pr.b.tun->count(), 4u);
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 1u);
  pr.clock->advance_seconds(1);  // a responder takes one initiation per 20 ms and a later timestamp
  send(1);                       // counter 4: the fifth message asks for a new session
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 2u);
  EXPECT_EQ(pr.b.tun->count(), 5u);
  // The new session's counter 0 went to the confirming keepalive. With no peer to answer,
  // counters 1..7 are used and then nothing more is sent under this key.
  pr.b.dev->close();
  size_t data = pr.a.rec->count_type(kTypeData);
  send(12);
  EXPECT_EQ(pr.a.rec->count_type(kTypeData), data + 7);
}

TEST(Device, CloseClosesTransportAndTun) {
  Pair pr(Net::udp4);
  uint16_t port = pr.a.dev->listen_port();
  ASSERT_NE(port, 0);
  pr.a.dev->close();
  pr.a.dev->close();
  EXPECT_TRUE(pr.a.tun->closed());
  EXPECT_TRUE(pr.a.dev->set("listen_port=1\n"));
  // The port is free again.
  auto bind = make_udp_bind();
  auto r = bind->open(port, [](std::span<Datagram>) {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, port);
  bind->close();
  // Sending into a closed device does nothing.
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "late"));
}

TEST(Device, UpFailsOnTakenPort) {
  auto bind = make_udp_bind();
  auto r = bind->open(0, [](std::span<Datagram>) {});
  ASSERT_TRUE(r.has_value());
  auto tun = std::make_shared<TestTun>();
  Device d(tun, make_udp_bind());
  ASSERT_FALSE(d.set(format("listen_port=%d\n", int(*r))));
  Error e = d.up();
  EXPECT_TRUE(e);
  bind->close();
}

// ---- timers on a driven clock ----

struct TimerPair : ::testing::Test {
  Pair pr{Net::memory, /*manual_clock=*/true};
  // Moves the clock in steps of at most 2 s, letting messages arrive between steps (a jump
  // of minutes at once would let timers fire before the answers that cancel them arrive).
  void tick(double seconds) {
    while (seconds > 1e-9) {
      double step = std::min(seconds, 2.0);
      seconds -= step;
      pr.clock->advance_seconds(step);
      pr.a.dev->process_timers();
      pr.b.dev->process_timers();
      pr.net->wait_idle();
    }
  }
  // Waits until the memory network has carried everything (delivery is asynchronous).
  void settle() { pr.net->wait_idle(); }
  void exchange() {
    size_t n = pr.b.tun->count();
    pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "ping"));
    ASSERT_TRUE(eventually([&] { return pr.b.tun->count() > n; }))
        << "a sent " << describe(pr.a.rec->sent()) << "\nb sent " << describe(pr.b.rec->sent());
    settle();
  }
};

TEST_F(TimerPair, HandshakeRetriedEveryRekeyTimeoutThenGivenUp) {
  // A peer that never answers: B is configured but does not know A.
  ASSERT_FALSE(pr.a.dev->set("public_key=" + pr.b.key.pub_hex() + "\nallowed_ip=10.0.0.2/32\nendpoint=" +
                             pr.endpoint_of(pr.b) + "\n"));
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "x"));
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 1u);
  tick(4.9);
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 1u);  // not before REKEY_TIMEOUT
  tick(0.5);                                             // 5.4 s: past 5 s + at most 1/3 s jitter
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 2u);
  // Retries go on until REKEY_ATTEMPT_TIME (90 s), then stop.
  for (int i = 0; i < 30; i++) tick(5.4);
  size_t sent = pr.a.rec->count_type(kTypeInitiation);
  EXPECT_GE(sent, 16u);
  EXPECT_LE(sent, 18u);
  for (int i = 0; i < 10; i++) tick(5.4);
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), sent);
}

TEST_F(TimerPair, KeepaliveAfterReceivingDataAndSendingNone) {
  pr.connect();
  exchange();
  size_t before = pr.b.rec->count_type(kTypeData, 32);
  tick(9.9);
  EXPECT_EQ(pr.b.rec->count_type(kTypeData, 32), before);
  tick(0.2);
  EXPECT_EQ(pr.b.rec->count_type(kTypeData, 32), before + 1);
  tick(10.1);  // only once per received data
  EXPECT_EQ(pr.b.rec->count_type(kTypeData, 32), before + 1);
}

TEST_F(TimerPair, NewHandshakeWhenSentDataIsNotAnswered) {
  pr.connect();
  exchange();
  tick(10.5);  // B's keepalive answers A's data
  // B goes silent from now on.
  pr.b.dev->close();
  size_t inits = pr.a.rec->count_type(kTypeInitiation);
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "unanswered"));
  pr.clock->advance_seconds(14.9);
  pr.a.dev->process_timers();
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), inits);
  tick(0.2);  // KEEPALIVE_TIMEOUT + REKEY_TIMEOUT after the send
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), inits + 1);
}

TEST_F(TimerPair, RekeyAfterTimeAndRejectAfterTime) {
  pr.connect();
  exchange();
  size_t inits = pr.a.rec->count_type(kTypeInitiation);
  tick(119);
  exchange();
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), inits);
  tick(1.5);  // the initiator's key is now older than REKEY_AFTER_TIME
  exchange();
  settle();
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), inits + 1);
  // Past REJECT_AFTER_TIME with no handshake possible the old keys are not used.
  settle();
  pr.b.dev->close();
  tick(181);
  size_t data_before = pr.a.rec->count_type(kTypeData);
  size_t inits2 = pr.a.rec->count_type(kTypeInitiation);
  pr.a.tun->send(ipv4_packet("10.0.0.1", "10.0.0.2", "too late"));
  EXPECT_EQ(pr.a.rec->count_type(kTypeData), data_before);
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), inits2 + 1);
}

TEST_F(TimerPair, ResponderWithExpiredKeyStartsItsOwnHandshake) {
  pr.connect();
  exchange();
  pr.b.tun->send(ipv4_packet("10.0.0.2", "10.0.0.1", "reply"));
  ASSERT_TRUE(pr.a.tun->wait_for(1));
  EXPECT_EQ(pr.b.rec->count_type(kTypeInitiation), 0u);
  pr.clock->advance_seconds(180.5);
  pr.b.tun->send(ipv4_packet("10.0.0.2", "10.0.0.1", "after expiry"));
  EXPECT_EQ(pr.b.rec->count_type(kTypeInitiation), 1u);
  ASSERT_TRUE(pr.a.tun->wait_for(2));  // new session, then the held packet
}

TEST_F(TimerPair, KeysErasedAfterThreeRejectTimes) {
  pr.connect();
  exchange();
  std::string b_pub = pr.b.key.pub_hex(), a_pub = pr.a.key.pub_hex();
  EXPECT_TRUE(pr.a.dev->has_session_keys(b_pub));
  EXPECT_TRUE(pr.b.dev->has_session_keys(a_pub));
  tick(539);
  EXPECT_TRUE(pr.a.dev->has_session_keys(b_pub));
  tick(1.5);
  EXPECT_FALSE(pr.a.dev->has_session_keys(b_pub));
  EXPECT_FALSE(pr.b.dev->has_session_keys(a_pub));
}

TEST_F(TimerPair, PersistentKeepaliveStartsAtOnceAndRepeats) {
  pr.connect();
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 0u);
  ASSERT_FALSE(pr.a.dev->set("public_key=" + pr.b.key.pub_hex() + "\npersistent_keepalive_interval=25\n"));
  // Set on a running device: the handshake starts without waiting for traffic.
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), 1u);
  ASSERT_TRUE(eventually([&] { return pr.a.rec->count_type(kTypeData, 32) >= 1; }));
  settle();
  size_t keepalives = pr.a.rec->count_type(kTypeData, 32);
  tick(24);
  EXPECT_EQ(pr.a.rec->count_type(kTypeData, 32), keepalives);
  tick(1.1);
  EXPECT_EQ(pr.a.rec->count_type(kTypeData, 32), keepalives + 1);
  tick(25.1);
  EXPECT_EQ(pr.a.rec->count_type(kTypeData, 32), keepalives + 2);
}

// A peer kept alive every 25 s that does not keep us alive (nothing comes from it in an idle
// tunnel but handshake answers) is asked with a handshake after 35 s of quiet; it is reported
// silent only when three such initiations went unanswered (50 s), once per outage, and
// reported back once it answers.
TEST_F(TimerPair, SilenceOfAPeerKeptAliveIsToldOncePerOutage) {
  auto told = [&] {
    std::lock_guard lock(pr.a.mu);
    return pr.a.silences;
  };
  pr.connect();
  ASSERT_FALSE(pr.a.dev->set("public_key=" + pr.b.key.pub_hex() + "\npersistent_keepalive_interval=25\n"));
  settle();
  ASSERT_TRUE(pr.a.dev->has_session_keys(pr.b.key.pub_hex()));
  // Healthy and idle for ten minutes: B answers each asking handshake, nothing is told.
  size_t inits = pr.a.rec->count_type(kTypeInitiation);
  tick(600);
  EXPECT_EQ(told().size(), 0u);
  size_t asked = pr.a.rec->count_type(kTypeInitiation) - inits;
  EXPECT_GE(asked, 15u);  // one about every 35 s
  EXPECT_LE(asked, 18u);

  // B falls silent right after answering the next asking handshake.
  for (int i = 0; i < 400 && pr.a.rec->count_type(kTypeInitiation) == inits + asked; ++i) tick(0.1);
  ASSERT_EQ(pr.a.rec->count_type(kTypeInitiation), inits + asked + 1);
  settle();
  pr.b.rec->mute = true;
  tick(49.8);
  EXPECT_EQ(told().size(), 0u);
  tick(0.4);
  auto t = told();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].silent);
  EXPECT_EQ(t[0].public_key, pr.b.key.pub.b);
  EXPECT_GE(t[0].quiet_ns, 50 * kSecond);
  EXPECT_LE(t[0].quiet_ns, 50 * kSecond + kSecond / 2);
  EXPECT_EQ(t[0].since_handshake_ns, t[0].quiet_ns);  // the last thing heard was that handshake
  tick(120);  // the outage goes on: told once
  EXPECT_EQ(told().size(), 1u);

  // B answers again: the next initiation (at most REKEY_TIMEOUT and its jitter away) gets a reply.
  pr.b.rec->mute = false;
  tick(5.5);
  t = told();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t[1].silent);
  tick(0.2);
  EXPECT_EQ(told().size(), 2u);

  // A second outage is told again.
  pr.b.rec->mute = true;
  tick(52);
  t = told();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[2].silent);
}

// A peer without a persistent keepalive may stay quiet for good: it is never asked or told.
TEST_F(TimerPair, QuietPeerWithoutKeepaliveIsLeftAlone) {
  pr.connect();
  exchange();
  tick(10.5);  // B's keepalive answers A's data
  size_t inits = pr.a.rec->count_type(kTypeInitiation);
  pr.b.rec->mute = true;
  tick(300);
  EXPECT_EQ(pr.a.rec->count_type(kTypeInitiation), inits);
  std::lock_guard lock(pr.a.mu);
  EXPECT_EQ(pr.a.silences.size(), 0u);
}

}  // namespace
}  // namespace harbrix::wg
