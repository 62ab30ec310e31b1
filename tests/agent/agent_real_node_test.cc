// Agent::apply over the real node (our device and stack on loopback UDP), reached from a
// second real node playing the edge: the path every tunnel connection takes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "edge_node.h"
#include "fake_node.h"
#include "local_service.h"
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

}  // namespace
}  // namespace harbrix::agent
