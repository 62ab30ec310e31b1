// Local services that refuse, hang, reset mid-stream or never read, behind one agent together
// with a healthy one: each connection fails or stalls on its own, the others keep working, and
// every pair is released once one of its two ends lets go.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "faults.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentOverTunnel;
using testing::eventually;
using testing::FaultyService;
using testing::read_all;
using testing::round_trip;
using testing::TcpEcho;

constexpr uint16_t kEcho = 80, kRefuse = 81, kHang = 82, kReset = 83, kSink = 84;

class LocalServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(t_.agent->apply({{"echo", "tcp", kEcho, echo_.port(), ""},
                                  {"refuse", "tcp", kRefuse, testing::unused_tcp_port(), ""},
                                  {"hang", "tcp", kHang, hang_.port(), ""},
                                  {"reset", "tcp", kReset, reset_.port(), ""},
                                  {"sink", "tcp", kSink, sink_.port(), ""}}));
    ASSERT_TRUE(eventually([&] { return t_.edge->ask(kEcho, "0", 3) == "e:0"; }));
  }
  // Nothing is logged but the failed connections to the services that refuse or never accept
  // (at most one line a minute each).
  void TearDown() override {
    static const std::regex failed_dials(
        R"(^(refuse: 127\.0\.0\.1:\d+ refused 1 connection: nothing listens there|)"
        R"(hang: 127\.0\.0\.1:\d+ failed 1 connection: no answer within 10s)$)");
    std::map<std::string, int> per_service;
    for (const auto& l : t_.log.lines()) {
      EXPECT_TRUE(std::regex_match(l, failed_dials)) << l;
      EXPECT_LE(++per_service[l.substr(0, l.find(':'))], 1) << l;
    }
  }
  bool echo_works(const std::string& what) { return t_.edge->ask(kEcho, what, 2 + what.size()) == "e:" + what; }

  AgentOverTunnel t_;
  TcpEcho echo_{"e:"};
  FaultyService hang_{FaultyService::kHang}, reset_{FaultyService::kReset}, sink_{FaultyService::kNoRead};
};

TEST_F(LocalServiceFaults, RefusingServiceClosesEachTunnelConnectionAtOnce) {
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; ++i) {
    auto c = t_.edge->connect(kRefuse);
    ASSERT_TRUE(c);
    (void)c->write("GET", 3);
    auto r = read_all(*c);  // ends as soon as the agent gives up on the dial
    EXPECT_EQ(r.data, "");
    EXPECT_FALSE(c->close());
  }
  EXPECT_TRUE(echo_works("r"));
  auto tr = t_.tcp("refuse");
  EXPECT_EQ(tr.total, 0);
  EXPECT_EQ(tr.active, 0);
  EXPECT_EQ(tr.in, 0);
  EXPECT_EQ(tr.out, 0);
}

TEST_F(LocalServiceFaults, HangingServiceHoldsOnlyItsOwnConnections) {
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<StreamConn>> cs;
  for (int i = 0; i < kConns; ++i) {
    cs.push_back(t_.edge->connect(kHang));
    ASSERT_TRUE(cs.back());
    ASSERT_FALSE(cs.back()->write("request", 7).err);
  }
  ASSERT_TRUE(eventually([&] { return t_.tcp("hang").active == kConns && t_.tcp("hang").in == 7 * kConns; }));
  EXPECT_TRUE(eventually([&] { return hang_.accepted() == kConns; }));
  // The others do not wait for it.
  EXPECT_TRUE(echo_works("h"));
  EXPECT_EQ(reset_.accepted(), 0);

  // The clients leave: their end of stream reaches the service, which still holds its end, so
  // the pairs wait for its answer as a half-closed connection must.
  for (auto& c : cs) EXPECT_FALSE(c->close());
  ASSERT_TRUE(eventually([&] { return hang_.ends_seen() == kConns; }));
  EXPECT_EQ(t_.tcp("hang").active, kConns);
  // When the service lets go, every pair is released.
  hang_.release();
  EXPECT_TRUE(eventually([&] { return t_.tcp("hang").active == 0; }));
  EXPECT_EQ(t_.tcp("hang").total, kConns);
  EXPECT_EQ(t_.tcp("hang").out, 0);
  EXPECT_TRUE(echo_works("h2"));
}

TEST_F(LocalServiceFaults, ResetMidStreamEndsThatConnectionAfterWhatCameBefore) {
  constexpr int kConns = 10;
  const std::string partial = "partial answer";
  std::vector<std::thread> clients;
  std::atomic<int> cut_short{0};
  for (int i = 0; i < kConns; ++i)
    clients.emplace_back([&] {
      auto c = t_.edge->connect(kReset);
      if (!c) return;
      if (c->write("request", 7).err) return;
      auto r = read_all(*c);  // the bytes sent before the reset, then the end
      if (r.data == partial) cut_short++;
      EXPECT_FALSE(c->close());
    });
  // Meanwhile a long-lived echo connection is not disturbed.
  auto live = t_.edge->connect(kEcho);
  ASSERT_TRUE(live);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(round_trip(*live, "x", 3), "e:x");
  for (auto& c : clients) c.join();
  EXPECT_EQ(cut_short, kConns);
  EXPECT_EQ(reset_.resets(), kConns);
  EXPECT_TRUE(eventually([&] { return t_.tcp("reset").active == 0; }));
  EXPECT_EQ(t_.tcp("reset").total, kConns);
  EXPECT_EQ(t_.tcp("reset").out, static_cast<int64_t>(kConns * partial.size()));
  EXPECT_EQ(round_trip(*live, "y", 3), "e:y");
  EXPECT_FALSE(live->close());
}

TEST_F(LocalServiceFaults, ServiceThatNeverReadsStallsTheWriterWithBoundedBuffers) {
  constexpr size_t kAttempt = 64u << 20;  // far more than every buffer on the way together
  constexpr int kWriters = 2;
  std::vector<std::unique_ptr<StreamConn>> cs;
  std::vector<std::atomic<size_t>> written(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    cs.push_back(t_.edge->connect(kSink));
    ASSERT_TRUE(cs.back());
  }
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::string chunk(64 * 1024, 'w');
      while (written[i] < kAttempt) {
        auto w = cs[i]->write(chunk.data(), chunk.size());
        written[i] += w.written;
        if (w.err) return;
      }
    });
  }
  // Each writer stalls: the stack's window, the relay's buffer and the sockets' buffers fill,
  // and then nothing more is taken.
  auto stalled = [&] {
    size_t before[kWriters];
    for (int i = 0; i < kWriters; ++i) before[i] = written[i];
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < kWriters; ++i)
      if (written[i] != before[i] || written[i] == 0) return false;
    return true;
  };
  ASSERT_TRUE(eventually(stalled, 20s));
  int64_t in = t_.tcp("sink").in;
  RecordProperty("bytes_taken_per_writer", std::to_string(written[0]) + "," + std::to_string(written[1]));
  RecordProperty("bytes_passed_to_service", std::to_string(in));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_LT(written[i], 24u << 20) << i;
    EXPECT_GT(written[i], 1u << 20) << i;
  }
  EXPECT_LT(in, int64_t{16} << 20);
  EXPECT_EQ(t_.tcp("sink").active, kWriters);
  // Other connections, to this service and the others, still work.
  auto more = t_.edge->connect(kSink);
  ASSERT_TRUE(more);
  EXPECT_TRUE(eventually([&] { return sink_.accepted() == kWriters + 1; }));
  EXPECT_TRUE(echo_works("s"));

  // The service lets go: the blocked writers fail, and every pair is released.
  sink_.release();
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_LT(written[i], kAttempt) << i;
  for (auto& c : cs) EXPECT_FALSE(c->close());
  EXPECT_FALSE(more->close());
  EXPECT_TRUE(eventually([&] { return t_.tcp("sink").active == 0; }));
  EXPECT_TRUE(echo_works("s2"));
}

}  // namespace
}  // namespace harbrix::agent
