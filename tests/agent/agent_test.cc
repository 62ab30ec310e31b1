// Agent::apply and close over a node whose stack is the OS loopback (fake_node.h): listeners,
// port conflicts and relays are real sockets; local services are echo servers on 127.0.0.1.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_node.h"
#include "local_service.h"
#include "wg/key.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeNodes;
using testing::LogLines;
using testing::TcpEcho;
using testing::UdpEcho;

// Drives one Agent through apply and close and checks the outcome from three sides: real
// connections to the tunnel ports, the listen calls recorded by the fake stack, and the collected
// log lines. FakeNodes supplies the node, whose stack listens on a loopback address of its own,
// while the relays connect on to echo servers that mark their answers with a prefix. The call
// counts matter because a listen is recorded before it is tried: they include failed attempts and
// so tell a service left alone from one that was restarted.
constexpr uint16_t kP1 = 21701, kP2 = 21702;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_agent({}));
    ASSERT_EQ(nodes_.count(), 1u);
  }
  // A new agent over a new fake node; its failure reports read `now` when one is given.
  void make_agent(NowFn now) {
    Options o;
    o.private_key = wg::generate_key().value();
    o.address = parse_ip("10.0.0.2").value();
    o.edge_key = wg::generate_key().value().public_key();
    o.edge_address = parse_ip("10.0.0.1").value();
    o.edge_endpoint = "127.0.0.1:51820";
    o.logf = log_.fn();
    o.node_factory = nodes_.factory();
    if (now) o.now = std::move(now);
    auto a = Agent::create(o);
    ASSERT_TRUE(a) << a.error().message();
    agent_ = std::move(*a);
    net_ = nodes_.at(nodes_.count() - 1).net;
  }
  // The fixture's agent closed and made again on `now`.
  void restart_with_clock(NowFn now) {
    agent_->close();
    make_agent(std::move(now));
  }
  void TearDown() override {
    if (agent_) agent_->close();
  }

  // Gives null for any failed dial, a timeout after 5 seconds included, so refused() also means no
  // more than "no connection could be made".
  std::unique_ptr<StreamConn> connect(uint16_t port) {
    auto [ctx, cancel] = with_timeout(Context::background(), 5s);
    auto c = osnet::dial_tcp(ctx, net_->loopback(), port);
    cancel();
    if (!c) return nullptr;
    return std::move(*c);
  }
  bool refused(uint16_t port) { return connect(port) == nullptr; }
  std::string ask(uint16_t port, const std::string& what, size_t expect) {
    return testing::tcp_ask(net_->loopback(), port, what, expect);
  }
  LogLines log_;
  FakeNodes nodes_;
  // Declared after log_ and nodes_ so that it is destroyed before them: the log function and the
  // node factory both point into those objects.
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<testing::FakeNet> net_;
};

TEST_F(AgentTest, CreateGivesTheNodeTheEdgeAsItsOnePeer) {
  auto sets = nodes_.sets(0);
  // Must stop the test on a mismatch, since the lines below index sets[1].
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(sets[1].find("allowed_ip=10.0.0.1/32\n"), std::string::npos) << sets[1];
  EXPECT_NE(sets[1].find("endpoint=127.0.0.1:51820\n"), std::string::npos) << sets[1];
  // SetUp sets neither a keepalive nor an MTU, so the 25 here and the 1380 below are the values
  // used when the options leave them out.
  EXPECT_NE(sets[1].find("persistent_keepalive_interval=25\n"), std::string::npos) << sets[1];
  EXPECT_EQ(nodes_.at(0).mtu, 1380);
  EXPECT_EQ(nodes_.at(0).address.string(), "10.0.0.2");
}

TEST_F(AgentTest, SameListTwiceLeavesLiveConnectionsUntouched) {
  TcpEcho echo("a:");
  std::vector<Service> list = {{"a", "tcp", kP1, echo.port(), ""}};
  ASSERT_FALSE(agent_->apply(list));
  auto c = connect(kP1);
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::round_trip(*c, "one", 5), "a:one");

  EXPECT_FALSE(agent_->apply(list));
  EXPECT_EQ(testing::round_trip(*c, "two", 5), "a:two");
  // A restart would have added a second "tcp" call, even if that listen had failed.
  EXPECT_EQ(net_->count("tcp"), 1u);  // nothing was opened again
  EXPECT_FALSE(c->close());
}

TEST_F(AgentTest, ChangingLocalPortRestartsOnlyThatService) {
  TcpEcho one("1:"), two("2:");
  // Both services lead to the same echo server at first, so a later "2:" can only come from the
  // changed local port of b.
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, one.port(), ""}, {"b", "tcp", kP2, one.port(), ""}}));
  auto ca = connect(kP1);
  auto cb = connect(kP2);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(testing::round_trip(*ca, "x", 3), "1:x");
  EXPECT_EQ(testing::round_trip(*cb, "y", 3), "1:y");

  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, one.port(), ""}, {"b", "tcp", kP2, two.port(), ""}}));
  EXPECT_EQ(testing::round_trip(*ca, "x", 3), "1:x");  // a untouched
  char buf[16];
  EXPECT_FALSE(cb->read(buf, sizeof buf));  // b's old connection was closed with it
  EXPECT_EQ(ask(kP2, "y", 3), "2:y");
  // One listen each for a and b, then one more for the restarted b.
  EXPECT_EQ(net_->count("tcp"), 3u);
  EXPECT_FALSE(ca->close());
  EXPECT_FALSE(cb->close());
}

TEST_F(AgentTest, PortOfARemovedServiceIsFreeInTheSameApply) {
  TcpEcho one("1:"), two("2:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, one.port(), ""}, {"b", "tcp", kP2, two.port(), ""}}));
  // a goes, b moves to a's port; whatever the order of ids, every stop comes first.
  ASSERT_FALSE(agent_->apply({{"b", "tcp", kP1, two.port(), ""}}));
  EXPECT_EQ(ask(kP1, "z", 3), "2:z");
  EXPECT_TRUE(refused(kP2));
  // The same with the ids the other way round.
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP2, one.port(), ""}, {"b", "tcp", kP1, two.port(), ""}}));
  // Here a moves to the port b still holds. Working through the ids one at a time, a before b,
  // would find kP1 taken.
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, one.port(), ""}}));
  EXPECT_EQ(ask(kP1, "z", 3), "1:z");
}

TEST_F(AgentTest, TwoIdsOnOnePortOneRunsTheOtherIsReportedEveryApply) {
  TcpEcho one("1:"), two("2:");
  std::vector<Service> list = {{"a", "tcp", kP1, one.port(), ""}, {"b", "tcp", kP1, two.port(), ""}};
  Error e = agent_->apply(list);
  ASSERT_TRUE(e);
  std::string m = e.message();
  // Failures are joined with a newline between them, so a message without one reports a single
  // service.
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  bool a_failed = m.rfind("service a: ", 0) == 0;
  bool b_failed = m.rfind("service b: ", 0) == 0;
  // Which of the two gets the port is left open; exactly one must fail, and the checks below
  // follow whichever it was.
  ASSERT_TRUE(a_failed != b_failed) << m;
  EXPECT_EQ(ask(kP1, "q", 3), a_failed ? "2:q" : "1:q");

  // The failed one is tried again and reported again; the running one is left alone.
  auto c = connect(kP1);
  ASSERT_TRUE(c);
  Error again = agent_->apply(list);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), m);
  EXPECT_EQ(testing::round_trip(*c, "r", 3), a_failed ? "2:r" : "1:r");
  EXPECT_FALSE(c->close());
}

TEST_F(AgentTest, RejectedEntriesReportedInListOrderAndTheLastValidEntryOfAnIdWins) {
  TcpEcho one("1:"), two("2:");
  // The second "a" replaces the first, so two answers. The last "a" has port 0 and is rejected,
  // which must not displace the valid entry before it. "TCP" fails because protocol names are
  // matched by case.
  Error e = agent_->apply({
      {"a", "tcp", kP1, one.port(), ""},
      {"z", "TCP", kP2, one.port(), ""},
      {"", "tcp", kP2, one.port(), ""},
      {"a", "tcp", kP1, two.port(), ""},
      {"a", "tcp", 0, two.port(), ""},
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "service z: unknown protocol \"TCP\" (use tcp, udp or both)\n"
            "service : no id\n"
            "service a: a port is out of range");
  EXPECT_EQ(ask(kP1, "s", 3), "2:s");
  // The replaced first "a" was never opened, not opened and then closed.
  EXPECT_EQ(net_->count("tcp"), 1u);
}

TEST_F(AgentTest, BothWhoseUdpSideFailsClosesItsTcpSideAndIsRetried) {
  TcpEcho tcp("t:");
  // Something else holds the UDP side of the tunnel port.
  auto blocker = osnet::listen_udp(net_->loopback(), kP1).value();
  std::vector<Service> list = {{"s", "both", kP1, tcp.port(), ""}};
  Error e = agent_->apply(list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("service s: ", 0), 0u) << e.message();
  // Both sides were attempted: TCP opened, then UDP failed on the blocked port. The counts show
  // attempts, not what is open now.
  EXPECT_EQ(net_->count("tcp"), 1u);
  EXPECT_EQ(net_->count("udp"), 1u);
  EXPECT_TRUE(refused(kP1));  // the TCP listener was closed again

  // Reported on every apply while it fails.
  Error again = agent_->apply(list);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), e.message());
  // The retry starts the whole service again, TCP side included, so each apply adds one TCP
  // listen: 1, 2 and, once the blocker is gone, 3.
  EXPECT_EQ(net_->count("tcp"), 2u);

  ASSERT_FALSE(blocker->close());
  blocker.reset();
  EXPECT_FALSE(agent_->apply(list));
  EXPECT_EQ(net_->count("tcp"), 3u);
  EXPECT_EQ(ask(kP1, "ok", 4), "t:ok");
}

TEST_F(AgentTest, UdpOpensNoTcpListenerAndTcpNoUdpSocket) {
  TcpEcho tcp("t:");
  UdpEcho udp("u:");
  ASSERT_FALSE(agent_->apply({{"u", "udp", kP1, udp.port(), ""}, {"t", "tcp", kP2, tcp.port(), ""}}));
  auto calls = net_->calls();
  // Two calls in all, one per service; the loop accepts them in either order.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    // The agent must ask for its own tunnel address, although the fake then listens on loopback.
    EXPECT_EQ(c.addr, "10.0.0.2");
    if (c.transport == "udp")
      EXPECT_EQ(c.port, kP1);
    else
      EXPECT_EQ(c.port, kP2);
  }
  EXPECT_TRUE(refused(kP1));
  EXPECT_EQ(ask(kP2, "x", 3), "t:x");

  // Datagrams to the udp service come back from the local one.
  auto client = osnet::dial_udp(net_->loopback(), kP1).value();
  ASSERT_TRUE(client->write("ping", 4));
  char buf[64];
  auto n = client->read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "u:ping");
  EXPECT_FALSE(client->close());
}

TEST_F(AgentTest, EmptyListStopsEverything) {
  TcpEcho tcp("t:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, tcp.port(), ""}, {"b", "both", kP2, tcp.port(), ""}}));
  auto c = connect(kP1);
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::round_trip(*c, "x", 3), "t:x");
  ASSERT_FALSE(agent_->apply({}));
  char buf[16];
  // The relay's end of a live connection must go too, not just the listener, so the read fails
  // instead of waiting for data.
  EXPECT_FALSE(c->read(buf, sizeof buf));
  EXPECT_TRUE(refused(kP1));
  EXPECT_TRUE(refused(kP2));
  // Every port can be taken again: nothing is left open.
  for (uint16_t p : {kP1, kP2}) {
    // Listening again on the same address and port would fail if the agent still held it. Only b
    // had a UDP side, so UDP is tried on kP2 alone.
    EXPECT_TRUE(osnet::listen_tcp(net_->loopback(), p));
  }
  EXPECT_TRUE(osnet::listen_udp(net_->loopback(), kP2));
  EXPECT_FALSE(c->close());
}

TEST_F(AgentTest, ApplyAfterCloseIsRefusedAndCloseActsOnce) {
  TcpEcho tcp("t:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, tcp.port(), ""}}));
  agent_->close();
  EXPECT_TRUE(refused(kP1));
  EXPECT_EQ(nodes_.closes(0), 1);
  Error e = agent_->apply({{"b", "tcp", kP2, tcp.port(), ""}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "agent: closed");
  EXPECT_TRUE(refused(kP2));
  agent_->close();
  // The second close must not reach the device again; the count would be 2 if it did.
  EXPECT_EQ(nodes_.closes(0), 1);
}

TEST_F(AgentTest, HundredsOfServicesAmongBadEntries) {
  TcpEcho tcp("t:");
  std::vector<Service> list;
  for (uint16_t i = 0; i < 300; ++i) {
    list.push_back({"s" + std::to_string(i), "tcp", static_cast<int64_t>(22000 + i), tcp.port(), ""});
    // Adds a bad entry at i = 0, 50, 100, 150, 200 and 250. The unknown protocol gets it rejected,
    // so its port 1 is never opened.
    if (i % 50 == 0) list.push_back({"bad" + std::to_string(i), "sctp", 1, 1, ""});
  }
  Error e = agent_->apply(list);
  ASSERT_TRUE(e);
  // Six messages joined by newlines contain five of them.
  EXPECT_EQ(std::count(e.message().begin(), e.message().end(), '\n'), 5);  // six bad entries
  EXPECT_EQ(net_->count("tcp"), 300u);
  for (uint16_t p : {22000, 22150, 22299}) EXPECT_EQ(ask(p, "x", 3), "t:x") << p;
  ASSERT_FALSE(agent_->apply({}));
  for (uint16_t p : {22000, 22150, 22299}) EXPECT_TRUE(refused(p)) << p;
}

TEST_F(AgentTest, RelayLinesOfARemovedServiceAreDropped) {
  TcpEcho tcp("t:");
  UdpEcho udp("u:");
  // Listeners that fail with a foreign error when closed, so that their relays log a line
  // about it unless the service's log function holds it back.
  net_->set_break_on_close(true);
  // Each listener copies the break setting when it is opened, so the setting has to be made before
  // this first apply.
  ASSERT_FALSE(agent_->apply({{"a", "both", kP1, tcp.port(), ""}, {"b", "tcp", kP2, tcp.port(), ""}}));
  EXPECT_EQ(ask(kP1, "x", 3), "t:x");
  ASSERT_FALSE(agent_->apply({{"b", "tcp", kP2, tcp.port(), ""}}));
  // Ends b through an empty list, where a was ended by a list that still named another service;
  // neither way may let a relay line out.
  ASSERT_FALSE(agent_->apply({}));
  agent_->close();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(log_.lines().empty()) << log_.lines().front();
}

TEST_F(AgentTest, RelayThatEndsByItselfIsLoggedAndTheServiceStays) {
  // The same failure while the service runs does reach the log: the test above can fail.
  TcpEcho tcp("t:");
  UdpEcho udp("u:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, tcp.port(), ""}, {"b", "udp", kP2, udp.port(), ""}}));
  // Marks the listener broken before closing it underneath the relay, so the blocked accept
  // returns the fake's error and not the ordinary closed one.
  ASSERT_TRUE(net_->break_one("tcp", kP1));
  ASSERT_TRUE(net_->break_one("udp", kP2));
  // The relays notice the break on their own threads, so the test waits for the line. Having both
  // lines here also makes the final count of 2 meaningful.
  EXPECT_TRUE(log_.wait_prefix("relay: accept stopped: fake stack: broken"));
  EXPECT_TRUE(log_.wait_prefix("relay: udp read stopped: fake stack: broken"));
  // Not restarted: the same list changes nothing, and says nothing.
  EXPECT_FALSE(agent_->apply({{"a", "tcp", kP1, tcp.port(), ""}, {"b", "udp", kP2, udp.port(), ""}}));
  EXPECT_EQ(net_->count("tcp"), 1u);
  EXPECT_EQ(net_->count("udp"), 1u);
  // The broken listener is closed and apply sees an unchanged service, so the port stays shut.
  EXPECT_TRUE(refused(kP1));
  EXPECT_EQ(log_.lines().size(), 2u);
}

// Failed local connections held back by the once-a-minute rule are written when their service
// stops: when an apply removes it and when the agent closes.
TEST_F(AgentTest, FailedDialsStillCountedAreWrittenAtStop) {
  ASSERT_NO_FATAL_FAILURE(restart_with_clock([] { return Clock::time_point{}; }));  // the minute never passes
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  const uint16_t nothing = l->local_addr().port;
  ASSERT_FALSE(l->close());
  const std::string target = "127.0.0.1:" + std::to_string(nothing);
  auto failed_dials = [&](const std::string& id) {
    for (const auto& v : agent_->view())
      if (v.spec.id == id) return v.failed_dials;
    return int64_t{-1};
  };
  auto three_dials = [&](const std::string& id, uint16_t port) {
    for (int i = 0; i < 3; ++i) {
      auto c = connect(port);
      ASSERT_TRUE(c);
      char buf[4];
      EXPECT_FALSE(c->read(buf, sizeof buf));  // closed once the local side could not be opened
      EXPECT_FALSE(c->close());
    }
    ASSERT_TRUE(eventually([&] { return failed_dials(id) == 3; })) << failed_dials(id);
  };

  ASSERT_FALSE(agent_->apply({{"gone", "tcp", kP1, nothing, ""}, {"down", "tcp", kP2, nothing, ""}}));
  three_dials("gone", kP1);
  three_dials("down", kP2);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"gone: " + target + " refused 1 connection: nothing listens there",
                                                    "down: " + target + " refused 1 connection: nothing listens there"}));
  ASSERT_FALSE(agent_->apply({{"down", "tcp", kP2, nothing, ""}}));
  EXPECT_EQ(log_.lines().back(), "gone: " + target + " refused 2 connections: nothing listens there");
  agent_->close();
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"gone: " + target + " refused 1 connection: nothing listens there",
                                                    "down: " + target + " refused 1 connection: nothing listens there",
                                                    "gone: " + target + " refused 2 connections: nothing listens there",
                                                    "down: " + target + " refused 2 connections: nothing listens there"}));
}

// What the once-a-minute rule held back is written at the first poll after the minute, for
// connections and datagrams alike.
TEST_F(AgentTest, HeldBackFailuresAreWrittenAtThePollAfterTheirMinute) {
  auto minutes = std::make_shared<std::atomic<int>>(0);
  ASSERT_NO_FATAL_FAILURE(
      restart_with_clock([minutes] { return Clock::time_point{} + std::chrono::minutes(minutes->load()); }));
  auto l = osnet::listen_tcp("127.0.0.1", 0).value();
  const uint16_t nothing = l->local_addr().port;
  ASSERT_FALSE(l->close());
  const std::string target = "127.0.0.1:" + std::to_string(nothing);
  ASSERT_FALSE(agent_->apply({{"s", "both", kP1, nothing, ""}}));
  auto view = [&] {
    for (const auto& v : agent_->view())
      if (v.spec.id == "s") return v;
    return Agent::ServiceView{};
  };
  for (int i = 0; i < 2; ++i) {
    auto c = connect(kP1);
    ASSERT_TRUE(c);
    char buf[4];
    EXPECT_FALSE(c->read(buf, sizeof buf));
    EXPECT_FALSE(c->close());
  }
  auto client = osnet::dial_udp(net_->loopback(), kP1).value();
  for (int64_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(client->write("q", 1));
    ASSERT_TRUE(eventually([&] { return view().failed_datagrams >= i; })) << i;
  }
  ASSERT_TRUE(eventually([&] { return view().failed_dials == 2; }));
  const std::vector<std::string> first = {"s: " + target + " refused 1 connection: nothing listens there",
                                          "s: " + target + " refused 1 datagram: nothing listens there"};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(log_.lines()), sorted(first));
  agent_->flush_dial_reports();  // within the minute: nothing
  EXPECT_EQ(log_.lines().size(), 2u);
  minutes->store(1);
  agent_->flush_dial_reports();
  std::vector<std::string> all = first;
  all.push_back("s: " + target + " refused 1 connection: nothing listens there");
  all.push_back("s: " + target + " refused 1 datagram: nothing listens there");
  EXPECT_EQ(sorted(log_.lines()), sorted(all));
  EXPECT_FALSE(client->close());
}

// The view of one service; a default one when the agent holds none of that id.
Agent::ServiceView view_of(Agent& a, const std::string& id) {
  for (auto& v : a.view())
    if (v.spec.id == id) return v;
  return {};
}

// A local port with a listener on [::1] only: the agent dials 127.0.0.1, finds nothing there,
// and says so naming 127.0.0.1 and the port; datagrams are counted like connections, in their
// own line.
TEST_F(AgentTest, LocalPortsWithNothingOn127AreCountedAndLoggedPerTransport) {
  auto v6_tcp = osnet::listen_tcp("::1", 0).value();
  const uint16_t port = v6_tcp->local_addr().port;
  auto v6_udp = osnet::listen_udp("::1", port);
  ASSERT_TRUE(v6_udp) << v6_udp.error().message();
  ASSERT_FALSE(agent_->apply({{"s", "both", kP1, port, ""}}));
  const std::string where = "127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(ask(kP1, "x", 1), "");  // the tunnel connection is closed at once
  ASSERT_TRUE(log_.wait_prefix("s: " + where + " refused 1 connection: nothing listens there"));

  auto client = osnet::dial_udp(net_->loopback(), kP1).value();
  for (int64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client->write("q", 1));
    ASSERT_TRUE(eventually([&] { return view_of(*agent_, "s").failed_datagrams >= i; })) << i;
  }
  Agent::ServiceView v = view_of(*agent_, "s");
  EXPECT_EQ(v.failed_datagrams, 3);
  EXPECT_EQ(v.failed_dials, 1);
  EXPECT_EQ(v.traffic.udp.total, 1);  // one client, one session throughout
  // The first refusal at once; the other two wait for their minute.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "s: " + where + " refused 1 connection: nothing listens there",
                              "s: " + where + " refused 1 datagram: nothing listens there",
                          }));
  EXPECT_FALSE(client->close());
}

// Totals run on through a restart of the service (its local port changed): what is open now
// falls back to zero, what was counted stays.
TEST_F(AgentTest, ViewTotalsOutliveARestartOfTheService) {
  TcpEcho one("1:"), two("2:");
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, one.port(), ""}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(kP1, "x", 3), "1:x");
  ASSERT_TRUE(eventually([&] { return view_of(*agent_, "a").traffic.tcp.active == 0; }));
  EXPECT_EQ(view_of(*agent_, "a").traffic.tcp.total, 3);

  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, two.port(), ""}}));
  EXPECT_EQ(ask(kP1, "y", 3), "2:y");
  ASSERT_TRUE(eventually([&] { return view_of(*agent_, "a").traffic.tcp.active == 0; }));
  Agent::ServiceView v = view_of(*agent_, "a");
  EXPECT_EQ(v.traffic.tcp.total, 4);
  EXPECT_EQ(v.traffic.tcp.in, 4);
  EXPECT_EQ(v.traffic.tcp.out, 12);
  // The relays' own counters began again with the restart.
  EXPECT_EQ(agent_->traffic("a")->tcp.total, 1);
  // A service the panel no longer lists is forgotten: back, it begins at zero.
  ASSERT_FALSE(agent_->apply({}));
  ASSERT_FALSE(agent_->apply({{"a", "tcp", kP1, two.port(), ""}}));
  EXPECT_EQ(view_of(*agent_, "a").traffic.tcp.total, 0);
}

}  // namespace
}  // namespace harbrix::agent
