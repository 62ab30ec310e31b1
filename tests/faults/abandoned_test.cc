// Tunnel clients that open connections and abandon them: some used and left open, some never
// used, then the client's whole stack vanishes without a FIN or a reset. New clients are served
// all along. Nothing in the tunnel's stack or the relay times an idle connection out, so the
// abandoned pairs are held until their service is stopped (or their local end closes them).
#include <gtest/gtest.h>

#include "faults.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentOverTunnel;
using testing::eventually;
using testing::round_trip;
using testing::TcpEcho;

constexpr int kUsed = 16, kUnused = 16, kNewClients = 20;

TEST(AbandonedClients, NewClientsAreServedAndVanishedOnesAreHeldUntilTheirServiceStops) {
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
  // Idle connections of a live client are kept, and new ones are served beside them.
  EXPECT_EQ(t.edge->ask(80, "1", 3), "e:1");

  // The client's stack vanishes: its transport goes first, so no FIN or reset leaves it. The
  // edge comes back on another port with the same key and new clients arrive.
  t.replace_edge();
  for (int i = 0; i < kNewClients; ++i) {
    std::string n = std::to_string(i);
    EXPECT_TRUE(eventually([&] { return t.edge->ask(80, n, 2 + n.size()) == "e:" + n; })) << i;
  }
  left.clear();  // the vanished stack's objects; closing them reaches nobody
  ASSERT_TRUE(eventually([&] { return t.tcp("echo").active == kUsed + kUnused; }));
  EXPECT_GE(t.tcp("echo").total, kUsed + kUnused + kNewClients + 2);
  EXPECT_TRUE(eventually([&] { return echo.open() == kUsed + kUnused; }));
  EXPECT_TRUE(t.log.lines().empty()) << t.log.lines().front();

  // Stopping the service releases them all, and the local service sees every one closed.
  ASSERT_FALSE(t.agent->apply({}));
  EXPECT_FALSE(t.agent->traffic("echo"));
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));
}

}  // namespace
}  // namespace harbrix::agent
