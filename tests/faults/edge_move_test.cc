// The edge (our stand-in: panel and WireGuard node together) disappears and comes back with
// the same key on a new UDP port, and the panel then names the new endpoint: the run loop
// reconnects and traffic through the edge's public ports flows again.
#include <gtest/gtest.h>

#include "edge.h"
#include "faults.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundRun;
using testing::eventually;
using testing::LogLines;
using testing::round_trip;
using testing::tcp_ask;
using testing::TcpEcho;

constexpr int kMoves = 3;

// The public TCP port at which `e` forwards service `id`.
uint16_t public_port(const edge::Edge& e, const std::string& id) {
  for (const auto& f : e.forwards())
    if (f.service.id == id && f.transport == "tcp") return f.public_addr.port;
  return 0;
}

TEST(EdgeMove, TrafficResumesThroughTheEdgeAtItsNewEndpoint) {
  TcpEcho echo("e:");
  edge::Options eo;
  eo.api_key = "hx_fault_key";
  eo.edge_address = parse_ip("10.66.0.1").value();
  eo.agent_address = parse_ip("10.66.0.2").value();
  eo.private_key = wg::generate_key().value();
  const std::vector<edge::Service> services = {{"web", "tcp", 0, 80, echo.port()}};
  auto start_edge = [&](int panel_port) -> std::unique_ptr<edge::Edge> {
    edge::Options o = eo;
    o.panel_port = panel_port;
    auto e = edge::Edge::start(o);
    if (!e) {
      ADD_FAILURE() << e.error().message();
      return nullptr;
    }
    if (Error err = (*e)->set_services(services)) ADD_FAILURE() << err.message();
    return std::move(*e);
  };
  auto e = start_edge(0);
  ASSERT_TRUE(e);
  const int panel_port = std::stoi(e->panel_url().substr(e->panel_url().rfind(':') + 1));

  LogLines log;
  ClientPanel client(control::make_client(e->panel_url(), eo.api_key));
  RunConfig rc;
  rc.private_key = wg::generate_key().value();
  rc.poll = 20ms;
  rc.retry = 20ms;
  rc.logf = log.fn();
  BackgroundRun run(client, rc);
  ASSERT_TRUE(log.wait_prefix("connected as"));
  ASSERT_TRUE(eventually([&] { return tcp_ask("127.0.0.1", public_port(*e, "web"), "0", 3) == "e:0"; }));

  std::vector<std::string> endpoints = {e->endpoint()};
  for (int i = 1; i <= kMoves; ++i) {
    SCOPED_TRACE(i);
    // A connection open through the old edge when it goes.
    auto held = osnet::dial_tcp(Context::background(), "127.0.0.1", public_port(*e, "web"));
    ASSERT_TRUE(held);
    ASSERT_EQ(round_trip(**held, "h", 3), "e:h");

    const std::string could = "could not ask the panel what to serve (carrying on as before): ";
    size_t failures_before = log.count_prefix(could);
    e.reset();  // the edge and its panel are gone
    ASSERT_TRUE(log.wait_prefix(could, failures_before + 1));
    EXPECT_EQ(round_trip(**held, "x", 3), "");  // the edge took it down with it
    EXPECT_FALSE((*held)->close());

    e = start_edge(panel_port);  // back, same key, new UDP port
    ASSERT_TRUE(e);
    EXPECT_NE(e->endpoint(), endpoints.back());
    endpoints.push_back(e->endpoint());
    ASSERT_TRUE(log.wait_prefix("the connection to the edge changed: reconnected (" + e->endpoint() + ")"));
    std::string n = std::to_string(i);
    EXPECT_TRUE(eventually([&] { return tcp_ask("127.0.0.1", public_port(*e, "web"), n, 2 + n.size()) == "e:" + n; }));
  }
  // Only the held connections ever reached the service, and they are all gone.
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));

  EXPECT_FALSE(run.stop());
  // Per move: the panel's silence (once per message: a request cut off as it went, then the
  // refusals), its return, the reconnection. The device may add lines of its own about the
  // vanished endpoint.
  std::string all;
  std::vector<std::string> ours;
  int served = 0;  // what is served is said after the first connection and each reconnection
  for (const auto& l : log.lines()) {
    all += l + "\n";
    if (l.rfind("now serving: web tcp 80 -> 127.0.0.1:", 0) == 0) ++served;
    // A restarted stand-in answers polls before start_edge has given it the services, so a
    // poll in between may see an empty list; the next one brings the service back.
    else if (l == "now serving: nothing") continue;
    else if (l.rfind("wireguard: ", 0) != 0)
      ours.push_back(l);
  }
  EXPECT_EQ(served, kMoves + 1) << all;
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours[0].rfind("connected as", 0), 0u) << all;
  size_t at = 1;
  for (int i = 1; i <= kMoves; ++i) {
    int failures = 0;
    while (at < ours.size() && ours[at].rfind("could not ask the panel what to serve (carrying on as before): ", 0) == 0) {
      ++failures;
      ++at;
    }
    EXPECT_GE(failures, 1) << all;
    EXPECT_LE(failures, 2) << all;
    ASSERT_LT(at + 1, ours.size()) << all;
    EXPECT_EQ(ours[at++], "the panel answers again") << all;
    EXPECT_EQ(ours[at++], "the connection to the edge changed: reconnected (" + endpoints[i] + ")") << all;
  }
  EXPECT_EQ(at, ours.size()) << all;
}

}  // namespace
}  // namespace harbrix::agent
