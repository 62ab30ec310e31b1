// Agent::apply over the real node (our device and stack on loopback UDP), reached from a
// second real node playing the edge: the path every tunnel connection takes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../wg/device/test_util.h"
#include "agent/agent.h"
#include "edge_node.h"
#include "fake_node.h"
#include "local_service.h"
#include "wg/device/device.h"
#include "wg/device/memory_bind.h"
#include "wg/device/noise.h"
#include "wg/key.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::round_trip;
using testing::TcpEcho;
using testing::UdpEcho;

// Puts a real Agent and a real edge node on one machine, so each check passes through the tunnel,
// the agent's relays and a local echo server. SetUp builds the pair; the tests then change the
// service list with apply and watch from the edge what became of old and new connections. The echo
// servers put their own prefix before each answer, which tells who answered and counts in the
// expected size: "a:1" is 3 bytes. An Error is true when something failed, so ASSERT_FALSE around
// apply means success.
class RealNodeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wg::Key agent_key = wg::generate_key().value();
    // The edge is built before the agent because the agent's options need its public key and the
    // port its transport is listening on.
    edge_ = std::make_unique<testing::EdgeNode>(wg::generate_key().value(), "10.88.0.1", agent_key.public_key(),
                                                "10.88.0.2");
    Options o;
    o.private_key = agent_key;
    o.address = parse_ip("10.88.0.2").value();
    o.edge_key = edge_->key().public_key();
    o.edge_address = parse_ip("10.88.0.1").value();
    o.edge_endpoint = edge_->endpoint();
    o.logf = log_.fn();
    agent_ = Agent::create(o).value();
  }
  void TearDown() override {
    agent_->close();
    edge_->close();
  }
  std::unique_ptr<StreamConn> connect(uint16_t port) { return edge_->connect(port); }
  std::string ask(uint16_t port, const std::string& what, size_t expect) { return edge_->ask(port, what, expect); }
  std::string ask_udp(uint16_t port, const std::string& what) { return edge_->ask_udp(port, what); }

  // Declared first and so destroyed last: the log function handed to the agent keeps a pointer to
  // this object.
  LogLines log_;
  std::unique_ptr<testing::EdgeNode> edge_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(RealNodeAgentTest, ApplyKeepsWhatIsUnchangedAndRestartsWhatChanged) {
  TcpEcho a("a:"), b("b:"), b2("b2:");
  std::vector<Service> list = {{"a", "tcp", 80, a.port(), ""}, {"b", "tcp", 81, b.port(), ""}};
  ASSERT_FALSE(agent_->apply(list));
  auto live_a = connect(80), live_b = connect(81);
  ASSERT_TRUE(live_a && live_b);
  EXPECT_EQ(round_trip(*live_a, "1", 3), "a:1");
  EXPECT_EQ(round_trip(*live_b, "1", 3), "b:1");

  ASSERT_FALSE(agent_->apply(list));  // the same list: nothing restarts
  EXPECT_EQ(round_trip(*live_a, "2", 3), "a:2");
  EXPECT_EQ(round_trip(*live_b, "2", 3), "b:2");

  list[1].local_port = b2.port();  // only b changes
  ASSERT_FALSE(agent_->apply(list));
  EXPECT_EQ(round_trip(*live_a, "3", 3), "a:3");
  EXPECT_EQ(round_trip(*live_b, "3", 3), "");  // closed with its service
  EXPECT_EQ(ask(81, "4", 4), "b2:4");
  EXPECT_FALSE(live_a->close());
  EXPECT_FALSE(live_b->close());
}

TEST_F(RealNodeAgentTest, PortOfARemovedServiceIsTakenInTheSameApply) {
  TcpEcho a("a:"), b("b:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", 80, a.port(), ""}}));
  EXPECT_EQ(ask(80, "x", 3), "a:x");
  ASSERT_FALSE(agent_->apply({{"b", "tcp", 80, b.port(), ""}}));
  EXPECT_EQ(ask(80, "x", 3), "b:x");
}

TEST_F(RealNodeAgentTest, BothWhoseUdpSideFailsIsClosedAndRetried) {
  UdpEcho u("u:");
  TcpEcho t("t:");
  // "a" takes UDP port 53 first (services start in id order), so "b"'s UDP side fails.
  Error e = agent_->apply({{"a", "udp", 53, u.port(), ""}, {"b", "both", 53, t.port(), ""}});
  ASSERT_TRUE(e);
  // Starting the search at position 0 makes rfind a prefix test; the text after the prefix is left
  // open.
  EXPECT_EQ(e.message().rfind("service b: ", 0), 0u) << e.message();
  EXPECT_EQ(connect(53), nullptr);  // its TCP side was closed again
  EXPECT_EQ(ask_udp(53, "q"), "u:q");

  // Leaving "a" out frees UDP port 53 in the same call, and the earlier failure must not make "b"
  // count as running.
  ASSERT_FALSE(agent_->apply({{"b", "both", 53, t.port(), ""}}));  // retried, now alone
  EXPECT_EQ(ask(53, "x", 3), "t:x");
}

TEST_F(RealNodeAgentTest, NoRelayLineAfterRemoval) {
  TcpEcho a("a:");
  ASSERT_FALSE(agent_->apply({{"a", "both", 80, a.port(), ""}}));
  EXPECT_EQ(ask(80, "x", 3), "a:x");
  ASSERT_FALSE(agent_->apply({}));
  EXPECT_EQ(connect(80), nullptr);
  // Looks at the whole log since the agent was created, so a line from the start or from normal
  // relaying fails it too.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RealNodeAgentTest, CountersFollowConnectionsAndSessions) {
  TcpEcho a("a:");
  UdpEcho u("u:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", 80, a.port(), ""}, {"u", "udp", 53, u.port(), ""}}));
  auto live = connect(80);
  ASSERT_TRUE(live);
  EXPECT_EQ(round_trip(*live, "12345", 7), "a:12345");
  EXPECT_EQ(ask_udp(53, "q"), "u:q");
  auto c = agent_->counters();
  EXPECT_EQ(c.tcp_active, 1);
  EXPECT_EQ(c.tcp_total, 1);
  // The edge's socket is closed by now, but UDP carries no sign of that, so the session still
  // counts as active.
  EXPECT_EQ(c.udp_active, 1);
  EXPECT_EQ(c.udp_total, 1);
  // Only payload counts, summed over both services: "12345" and "q" go in, "a:12345" and "u:q"
  // come out.
  EXPECT_EQ(c.bytes_in, 5 + 1);
  EXPECT_EQ(c.bytes_out, 7 + 3);
  EXPECT_FALSE(live->close());
  // The close must first cross the tunnel and end the relay, so the count is polled, for at most
  // about 3 seconds (300 waits of 10 ms).
  for (int i = 0; i < 300 && agent_->counters().tcp_active; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent_->counters().tcp_active, 0);
  // Removing the services takes their counters (and their sessions) with them.
  ASSERT_FALSE(agent_->apply({}));
  c = agent_->counters();
  EXPECT_EQ(c.tcp_total + c.udp_total + c.udp_active, 0);
}

// The agent's node on our device with a driven clock, over an in-memory network to a second
// device playing the edge (which, like the edge stand-in, does not keep the agent alive). The
// edge falling silent and coming back gives one line each, in virtual time.
class DrivenDevice : public wg::NodeDevice {
 public:
  explicit DrivenDevice(std::shared_ptr<wg::Device> d) : d_(std::move(d)) {}
  Error set(const std::string& config) override { return d_->set(config); }
  Error up() override { return d_->up(); }
  void close() override { d_->close(); }

 private:
  std::shared_ptr<wg::Device> d_;
};

TEST(EdgeSilence, LinesOnTheDevicesClock) {
  auto clock = std::make_shared<wg::ManualClock>();
  auto net = wg::MemoryNetwork::make();
  wg::Key agent_key = wg::generate_key().value(), edge_key = wg::generate_key().value();

  wg::DeviceOptions eo;
  eo.clock = clock;
  eo.timer_thread = false;
  auto edge_bind = std::make_unique<wg::testing::RecordingBind>(net->bind());
  wg::testing::RecordingBind* edge_rec = edge_bind.get();
  wg::Device edge(std::make_shared<wg::testing::TestTun>(), std::move(edge_bind), eo);
  ASSERT_FALSE(edge.set("private_key=" + edge_key.hex() + "\nlisten_port=0\n"));
  ASSERT_FALSE(edge.up());
  ASSERT_FALSE(edge.set("public_key=" + agent_key.public_key().hex() + "\nallowed_ip=10.89.0.2/32\n"));

  std::shared_ptr<wg::Device> agent_dev;
  Options o;
  o.private_key = agent_key;
  o.address = parse_ip("10.89.0.2").value();
  o.edge_key = edge_key.public_key();
  o.edge_address = parse_ip("10.89.0.1").value();
  o.edge_endpoint = "127.0.0.1:" + std::to_string(edge.listen_port());
  LogLines log;
  o.logf = log.fn();
  o.node_factory = [&](const IpAddr&, int64_t, LogFn device_log, wg::SilenceFn on_silence,
                       const wg::BindFactory&) -> Result<wg::NodeParts> {
    wg::DeviceOptions ao;
    ao.clock = clock;
    ao.timer_thread = false;
    ao.logger.errorf = device_log;
    ao.on_silence = [on_silence](const wg::SilenceEvent& e) {
      wg::PeerSilence s{wg::Key(e.public_key), e.silent, std::chrono::nanoseconds(e.quiet_ns), std::nullopt};
      if (e.since_handshake_ns >= 0) s.since_handshake = std::chrono::nanoseconds(e.since_handshake_ns);
      on_silence(s);
    };
    agent_dev = std::make_shared<wg::Device>(std::make_shared<wg::testing::TestTun>(), net->bind(), ao);
    return wg::NodeParts{std::make_unique<DrivenDevice>(agent_dev), std::make_shared<testing::FakeNet>("127.0.0.1")};
  };
  auto agent = Agent::create(o);
  ASSERT_TRUE(agent) << agent.error().message();
  // Ten steps a second, as the device's timer thread looks.
  auto tick = [&](double seconds) {
    for (int i = 0; i < int(seconds * 10 + 0.5); ++i) {
      clock->advance(wg::kSecond / 10);
      agent_dev->process_timers();
      edge.process_timers();
      net->wait_idle();
    }
  };
  net->wait_idle();
  ASSERT_TRUE(agent_dev->has_session_keys(edge_key.public_key().hex()));
  tick(300);  // healthy: the edge answers the agent's handshakes
  EXPECT_EQ(log.lines(), std::vector<std::string>{});

  // The edge goes away just after a handshake (the agent asks about every 35 s).
  size_t answers = edge_rec->count_type(wg::kTypeResponse);
  for (int i = 0; i < 400 && edge_rec->count_type(wg::kTypeResponse) == answers; ++i) tick(0.1);
  edge_rec->mute = true;
  tick(49.9);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  tick(0.2);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"the edge has not answered for 50s (last handshake 50s ago)"});
  tick(60);  // a 110 s outage: told once
  edge_rec->mute = false;
  tick(6);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"the edge has not answered for 50s (last handshake 50s ago)",
                                                   "the edge answers again"}));
  (*agent)->close();
  edge.close();
}

}  // namespace
}  // namespace harbrix::agent
