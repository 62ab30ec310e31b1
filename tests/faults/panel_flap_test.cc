// The panel flapping between down (connection refused), 500, garbage and good answers while
// the run loop serves over a real node: the last good configuration keeps being served, each
// kind of failure is logged once per stretch, and a later good answer with changed services is
// applied.
#include <gtest/gtest.h>

#include "../agent/panel_replies.h"
#include "faults.h"
#include "standin.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using standin::PanelStandin;
using standin::Reply;
using testing::answered;
using testing::BackgroundRun;
using testing::Conf;
using testing::EdgeNode;
using testing::eventually;
using testing::kConfig;
using testing::kRegister;
using testing::LogLines;
using testing::ok;
using testing::refuse;
using testing::round_trip;
using testing::TcpEcho;
using testing::tcp_service;

constexpr int kFlaps = 5;  // each: down, 500, garbage, good

TEST(PanelFlap, LastGoodConfigurationKeepsServingAndTheNextChangeIsApplied) {
  wg::Key agent_key = wg::generate_key().value(), edge_key = wg::generate_key().value();
  EdgeNode edge(edge_key, "10.77.0.1", agent_key.public_key(), "10.77.0.2");
  TcpEcho a("a:"), b("b:");

  Conf v1;
  v1.address = "10.77.0.2";
  v1.edge_key = edge_key.public_key().string();
  v1.edge_address = "10.77.0.1";
  v1.endpoint = edge.endpoint();
  v1.services = "[" + tcp_service("web", 80, a.port()) + "]";
  Conf v2 = v1;  // web moves to b, and a new service takes a
  v2.services = "[" + tcp_service("web", 80, b.port()) + "," + tcp_service("new", 81, a.port()) + "]";

  auto panel = std::make_unique<PanelStandin>();
  ASSERT_FALSE(panel->start());
  const int port = panel->port();
  panel->set_reply(kRegister, ok(v1));
  panel->set_reply(kConfig, ok(v1));
  // A panel that comes back on the same address after being down: 500, then garbage, then good.
  auto up_again = [&] {
    auto p = std::make_unique<PanelStandin>();
    if (Error e = p->start("127.0.0.1", port)) return std::unique_ptr<PanelStandin>();
    p->set_reply(kRegister, ok(v1));
    p->push_reply(kConfig, refuse(500, "internal"));
    p->push_reply(kConfig, Reply{200, "<html>not what you asked</html>", {}, {}, "text/html"});
    p->set_reply(kConfig, ok(v1));
    return p;
  };

  LogLines log;
  control::Client pc = control::make_client(panel->url(), "hx_test_key");
  pc.set_request_limit(3s);  // a poll that stalls costs little time
  ClientPanel client(pc);
  RunConfig rc;
  rc.private_key = agent_key;
  rc.poll = 20ms;
  rc.retry = 20ms;
  rc.logf = log.fn();
  BackgroundRun run(client, rc);

  ASSERT_TRUE(log.wait_prefix("connected as"));
  ASSERT_TRUE(eventually([&] { return edge.ask(80, "0", 3) == "a:0"; }));
  auto held = edge.connect(80);  // one connection lives through every flap
  ASSERT_TRUE(held);
  ASSERT_EQ(round_trip(*held, "h", 3), "a:h");

  const std::string could = "could not ask the panel what to serve (carrying on as before): ";
  const std::string refused = "Couldn't connect to server";
  auto refusals = [&](const std::vector<std::string>& ls) {
    int n = 0;
    for (const auto& l : ls) n += l.rfind(could, 0) == 0 && l.find(refused) != std::string::npos;
    return n;
  };
  int served_while_down = 0;
  for (int i = 0; i < kFlaps; ++i) {
    SCOPED_TRACE(i);
    panel.reset();  // down: connection refused
    ASSERT_TRUE(log.wait([&](const std::vector<std::string>& ls) { return refusals(ls) >= i + 1; }));
    std::string n = std::to_string(i);
    EXPECT_EQ(edge.ask(80, n, 2 + n.size()), "a:" + n);
    EXPECT_EQ(round_trip(*held, n, 2 + n.size()), "a:" + n);
    served_while_down++;
    panel = up_again();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(log.wait_prefix("the panel answers again", i + 1, 15s))
        << testing::joined(log.lines()) << "requests: " << panel->request_count();
    EXPECT_EQ(edge.ask(80, n, 2 + n.size()), "a:" + n);
  }

  // A good answer with changed services is applied: web now reaches b, the new service a.
  panel->set_reply(kConfig, ok(v2));
  EXPECT_TRUE(eventually([&] { return edge.ask(80, "z", 3) == "b:z"; }));
  EXPECT_EQ(edge.ask(81, "y", 3), "a:y");
  EXPECT_EQ(round_trip(*held, "h", 3), "");  // closed with the old web service
  EXPECT_FALSE(held->close());

  EXPECT_FALSE(run.stop());
  // Every stretch of failures logged each new message once, and nothing else was said: no
  // reconnection, no service that could not be served. A poll cut off as the panel went down
  // may add its own message before the refusals.
  auto lines = log.lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("connected as", 0), 0u) << all;
  std::vector<std::vector<std::string>> stretches(1);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("now serving: ", 0) == 0) continue;  // the services the panel changed
    if (lines[i] == "the panel answers again") {
      stretches.emplace_back();
      continue;
    }
    EXPECT_EQ(lines[i].rfind(could, 0), 0u) << all;
    stretches.back().push_back(lines[i].substr(std::min(could.size(), lines[i].size())));
  }
  ASSERT_EQ(stretches.size(), kFlaps + 1u) << all;
  EXPECT_TRUE(stretches.back().empty()) << all;
  for (int i = 0; i < kFlaps; ++i) {
    // In order: refused, the 500, the garbage; at most two other lines around them (a poll cut
    // off as the panel went, a poll that outlived the client's limit).
    const auto& st = stretches[i];
    std::vector<std::function<bool(const std::string&)>> want = {
        [&](const std::string& l) { return l.find(refused) != std::string::npos; },
        [&](const std::string& l) { return l == answered(500, "internal"); },
        [&](const std::string& l) { return l.rfind("the panel's answer is not what was expected: ", 0) == 0; },
    };
    size_t found = 0;
    for (const auto& l : st)
      if (found < want.size() && want[found](l)) ++found;
    EXPECT_EQ(found, want.size()) << i << "\n" << all;
    EXPECT_LE(st.size(), want.size() + 2) << i << "\n" << all;
  }
  EXPECT_EQ(served_while_down, kFlaps);
}

}  // namespace
}  // namespace harbrix::agent
