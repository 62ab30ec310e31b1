// A flood of UDP clients (many source ports) past the session limit: the sessions held stay at
// the limit, the other clients' datagrams are dropped without a word, and once the flood ends
// and the sessions idle out, new clients get sessions again.
#include <gtest/gtest.h>

#include "faults.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentOverTunnel;
using testing::eventually;
using testing::UdpEcho;

constexpr int kMax = 16, kClients = 96, kRounds = 6;
constexpr auto kIdle = 1500ms;

TEST(UdpFlood, SessionsStayAtTheLimitAndComeBackAfterTheFlood) {
  AgentOverTunnel t([](Options& o) {
    o.udp_idle = kIdle;
    o.udp_max_sessions = kMax;
  });
  UdpEcho echo("u:");
  ASSERT_FALSE(t.agent->apply({{"dns", "udp", 53, echo.port(), ""}}));
  ASSERT_TRUE(eventually([&] { return t.edge->ask_udp(53, "0", 300ms) == "u:0"; }));
  ASSERT_TRUE(eventually([&] { return t.udp("dns").active == 0; }));  // the probes' sessions idle out
  const int64_t total_before = t.udp("dns").total;

  // Every client sends from its own port, round after round, and counts the answers it gets.
  std::vector<std::unique_ptr<PacketConn>> socks;
  std::vector<std::atomic<int>> answers(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) socks.push_back(t.edge->udp_socket());
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      char buf[256];
      while (socks[i]->read_from(buf, sizeof buf)) answers[i]++;
    });
  }
  std::atomic<bool> flooding{true};
  std::atomic<int64_t> peak{0};
  std::thread watcher([&] {
    while (flooding) {
      int64_t a = t.udp("dns").active;
      if (a > peak) peak = a;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kClients; ++i) {
      std::string m = "c" + std::to_string(i);
      (void)socks[i]->write_to(m.data(), m.size(), Addr{AgentOverTunnel::kAgentAddress, 53});
    }
    std::this_thread::sleep_for(kIdle / 10);  // the sessions held never idle during the flood
  }
  // Only the clients that got a session are answered.
  auto served = [&] {
    int n = 0;
    for (auto& a : answers) n += a > 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return served() == kMax; }));
  flooding = false;
  watcher.join();
  EXPECT_EQ(peak, kMax);
  EXPECT_EQ(t.udp("dns").total - total_before, kMax);
  EXPECT_EQ(t.udp("dns").active, kMax);
  // UDP may lose a datagram on a loaded machine, but only session holders were ever answered.
  int answered = 0;
  for (auto& a : answers) answered += a;
  EXPECT_GE(answered, kMax);
  EXPECT_LE(answered, kMax * kRounds);
  EXPECT_TRUE(t.log.lines().empty()) << t.log.lines().front();

  // The flood ends; its sessions idle out and new clients are served again.
  for (auto& s : socks) EXPECT_FALSE(s->close());
  for (auto& r : readers) r.join();
  EXPECT_TRUE(eventually([&] { return t.udp("dns").active == 0; }));
  for (int i = 0; i < kMax; ++i)
    EXPECT_TRUE(eventually([&] { return t.edge->ask_udp(53, "again", 500ms) == "u:again"; }, 10s)) << i;
  EXPECT_GE(t.udp("dns").total - total_before, 2 * kMax);
  EXPECT_TRUE(t.log.lines().empty()) << t.log.lines().front();
}

}  // namespace
}  // namespace harbrix::agent
