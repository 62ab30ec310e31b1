// A flood of UDP clients (many source ports) past the session limit: the sessions held stay at
// the limit, a client from a new port is still answered (the session used least recently makes
// room for it), the evictions are logged once a minute at most, and once the flood ends and the
// sessions idle out, new clients get sessions without evicting any.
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
  bool new_answered = false;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kClients; ++i) {
      std::string m = "c" + std::to_string(i);
      (void)socks[i]->write_to(m.data(), m.size(), Addr{AgentOverTunnel::kAgentAddress, 53});
    }
    if (r == kRounds / 2) {
      // The table is full of the flood's sessions, none of them near its idle time: a new
      // port is answered all the same.
      ASSERT_TRUE(eventually([&] { return t.udp("dns").active == kMax; }));
      auto start = Clock::now();
      new_answered = eventually([&] { return t.edge->ask_udp(53, "new", 300ms) == "u:new"; }, kIdle / 2);
      std::printf("a new port %s in %.1f ms during the flood\n", new_answered ? "answered" : "not answered",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::this_thread::sleep_for(kIdle / 10);  // the sessions held never idle during the flood
  }
  EXPECT_TRUE(new_answered);
  flooding = false;
  watcher.join();
  EXPECT_EQ(peak, kMax);
  EXPECT_EQ(t.udp("dns").active, kMax);
  // Far more sessions were started than the table holds, and more clients were answered.
  EXPECT_GT(t.udp("dns").total - total_before, kMax);
  int served = 0;
  for (auto& a : answers) served += a > 0;
  EXPECT_GT(served, kMax);
  EXPECT_EQ(t.udp("dns").refused, 0);
  // One line for the first eviction; the rest wait for the minute (or the service's stop).
  const std::string line = "dns: 127.0.0.1:" + std::to_string(echo.port()) +
                           " evicted 1 udp session: the service holds 16, its limit";
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{line});

  // The flood ends; its sessions idle out and new clients are served again.
  for (auto& s : socks) EXPECT_FALSE(s->close());
  for (auto& r : readers) r.join();
  EXPECT_TRUE(eventually([&] { return t.udp("dns").active == 0; }));
  for (int i = 0; i < kMax; ++i)
    EXPECT_TRUE(eventually([&] { return t.edge->ask_udp(53, "again", 500ms) == "u:again"; }, 10s)) << i;
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{line});
  // The service stops: the evictions still counted are logged.
  ASSERT_FALSE(t.agent->apply({}));
  ASSERT_EQ(t.log.lines().size(), 2u);
  const std::string prefix = "dns: 127.0.0.1:" + std::to_string(echo.port()) + " evicted ";
  EXPECT_EQ(t.log.lines()[1].rfind(prefix, 0), 0u) << t.log.lines()[1];
  EXPECT_TRUE(t.log.lines()[1].ends_with(" udp sessions: the service holds 16, its limit")) << t.log.lines()[1];
}

}  // namespace
}  // namespace harbrix::agent
