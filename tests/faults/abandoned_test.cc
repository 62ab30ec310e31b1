// Tunnel clients that open connections and abandon them: some used and left open, some never
// used, then the client's whole stack vanishes without a FIN or a reset. New clients are served
// all along. Idle connections are probed by the tunnel's stack: a live client's stay, a vanished
// client's fail once their probes go unanswered (or are refused by a stack that no longer knows
// them), which releases the pairs and the local service's connections behind them.
#include <gtest/gtest.h>

#include "faults.h"
#include "netstack/stack.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentOverTunnel;
using testing::eventually;
using testing::round_trip;
using testing::TcpEcho;

constexpr int kUsed = 16, kUnused = 16, kNewClients = 20;

TEST(AbandonedClients, NewClientsAreServedAndVanishedOnesAreReleased) {
  // Probe timings of a few hundred milliseconds instead of the program's minutes.
  const netstack::TcpKeepalive saved = netstack::tcp_keepalive();
  netstack::set_tcp_keepalive({200ms, 100ms, 3});
  struct Restore {
    netstack::TcpKeepalive k;
    ~Restore() { netstack::set_tcp_keepalive(k); }
  } restore{saved};

  AgentOverTunnel t;
  TcpEcho echo("e:");
  ASSERT_FALSE(t.agent->apply({{"echo", "tcp", 80, echo.port(), ""}}));
  ASSERT_TRUE(eventually([&] { return t.edge->ask(80, "0", 3) == "e:0"; }));

  std::vector<std::unique_ptr<StreamConn>> left;
  for (int i = 0; i < kUsed; ++i) {
    left.push_back(t.edge->connect(80));
    ASSERT_TRUE(left.back());
    ASSERT_EQ(round_trip(*left.back(), "u", 3), "e:u");
  }
  for (int i = 0; i < kUnused; ++i) {
    left.push_back(t.edge->connect(80));  // opened, never used
    ASSERT_TRUE(left.back());
  }
  ASSERT_TRUE(eventually([&] { return t.tcp("echo").active == kUsed + kUnused; }));
  // Idle connections of a live client are kept well past the probe timings, and new ones are
  // served beside them.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t.tcp("echo").active, kUsed + kUnused);
  EXPECT_EQ(round_trip(*left.front(), "still", 7), "e:still");
  EXPECT_EQ(t.edge->ask(80, "1", 3), "e:1");

  // The client's stack vanishes: its transport goes first, so no FIN or reset leaves it. The
  // edge comes back on another port with the same key and new clients arrive.
  t.replace_edge();
  for (int i = 0; i < kNewClients; ++i) {
    std::string n = std::to_string(i);
    EXPECT_TRUE(eventually([&] { return t.edge->ask(80, n, 2 + n.size()) == "e:" + n; })) << i;
  }
  left.clear();  // the vanished stack's objects; closing them reaches nobody
  // The abandoned pairs go on their own, with the service still running, and the local service
  // sees each of its connections closed.
  EXPECT_TRUE(eventually([&] { return t.tcp("echo").active == 0; }, 10s))
      << t.tcp("echo").active;
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));
  EXPECT_GE(t.tcp("echo").total, kUsed + kUnused + kNewClients + 2);
  EXPECT_TRUE(t.agent->traffic("echo"));
  EXPECT_EQ(t.edge->ask(80, "after", 7), "e:after");
}

}  // namespace
}  // namespace harbrix::agent
