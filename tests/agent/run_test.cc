// The run loop against the panel stand-in over loopback, with nodes from the fake factory
// (fake_node.h) whose services listen on real loopback sockets.
#include "agent/run.h"

#include <gtest/gtest.h>

#include "fake_node.h"
#include "panel_replies.h"
#include "local_service.h"
#include "standin.h"
#include "wg/key.h"

namespace harbrix::agent {
namespace {

using namespace std::chrono_literals;
using standin::PanelStandin;
using standin::Reply;
using testing::eventually;
using testing::FakeNodes;
using testing::LogLines;
using testing::TcpEcho;
using testing::Conf;
using testing::tcp_service;
using testing::ok;
using testing::refuse;
using testing::answered;
using testing::kRegister;
using testing::kConfig;

// Tunnel ports, on which the tests reach services at a fake node's loopback address. They are
// distinct so that one node can serve two at once, as SaysWhatIsServedWhenItChanges does with kP1
// and kP2.
constexpr uint16_t kP1 = 21801, kP2 = 21802, kP3 = 21803;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(panel_.start());
    client_ = std::make_unique<ClientPanel>(control::make_client(panel_.url(), "hx_test_key"));
    std::tie(ctx_, cancel_) = with_cancel(Context::background());
  }
  // Also covers a test that stopped early at a failed ASSERT with the loop still running. The
  // cancel has to come before the join, which would otherwise wait for a loop that doesn't end by
  // itself. Destroying a thread that is still joinable would terminate the whole test program.
  void TearDown() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // The short poll and retry times let a test wait for several rounds. The retry time also appears
  // in the expected lines as "trying again in 10ms", so changing it means changing those.
  RunConfig config() {
    RunConfig c;
    c.private_key = key_;
    c.name = "biuro";
    c.poll = 10ms;
    c.retry = 10ms;
    c.logf = log_.fn();
    // Runs on the loop's thread and writes its marker into the same log as logf, which lets tests
    // check where the connection falls among the logged lines. The number is the count of services
    // listed by the panel, failing ones included.
    c.on_connect = [this](const control::AgentConfig& a) {
      connects_++;
      log_.add("<on_connect " + std::to_string(a.services.size()) + ">");
    };
    c.node_factory = nodes_.factory();
    return c;
  }

  // Runs the loop on a thread of its own.
  void start(RunConfig c) {
    // The config is moved into the thread's closure, so the caller's copy may go away. Call this
    // once per test: assigning to a thread_ that is still joinable terminates the program.
    thread_ = std::thread([this, c = std::move(c)] {
      Error e = run(ctx_, *client_, c);
      // Both values are set under one lock, so whoever sees done_ true also sees the final
      // result_.
      std::lock_guard lk(mu_);
      result_ = e;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the loop to end; false when it does not within `limit`.
  bool finished(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    // The predicate is checked before waiting, so a loop that ended before this call is noticed
    // too.
    return cv_.wait_for(lk, limit, [this] { return done_; });
  }
  // Until the loop has ended this is still the default Error, so wait for finished() first.
  Error result() {
    std::lock_guard lk(mu_);
    return result_;
  }
  // Runs the loop here, for cases that end by themselves; bounded by a deadline.
  Error run_here(RunConfig c) {
    // A context of its own, apart from ctx_, lets one test run the loop several times in a row. If
    // the loop hangs, the deadline ends it and the test fails on an unexpected error instead of
    // blocking.
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    Error e = run(ctx, *client_, c);
    cancel();
    return e;
  }
  // Counts from the start of the test. To wait for new polls, a test notes the count first and
  // then waits for it to grow.
  size_t requests_to(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : panel_.requests())
      if (r.path == path) ++n;
    return n;
  }
  // The lines from the on_connect marker on.
  std::vector<std::string> lines_from_connect() const {
    // The marker itself is left out: the result starts with the line after it. Without a marker
    // the result is empty, which fails a comparison with expected lines.
    auto ls = log_.lines();
    for (size_t i = 0; i < ls.size(); ++i)
      if (ls[i].rfind("<on_connect", 0) == 0) return {ls.begin() + static_cast<long>(i) + 1, ls.end()};
    return {};
  }
  // True once on_connect has run, which is before the first apply. The services may not be
  // listening yet, so the first question to one goes through eventually().
  bool connected() { return log_.wait_prefix("<on_connect"); }

  PanelStandin panel_;
  // Held by pointer so that it can be made in SetUp, and made again in
  // UnreachablePanelIsRetriedEveryRetry.
  std::unique_ptr<ClientPanel> client_;
  wg::Key key_ = wg::generate_key().value();
  LogLines log_;
  FakeNodes nodes_;
  // Atomic because the loop's thread raises it while the test's thread may read it.
  std::atomic<int> connects_{0};
  Context ctx_ = Context::background();
  CancelFn cancel_;
  // mu_ and cv_ are declared later and therefore destroyed earlier than this thread, so the join
  // in TearDown is what keeps the loop from using them after their end.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error result_;
};

TEST_F(RunTest, RetriesRegistrationUntilThePanelAnswersThenServes) {
  TcpEcho echo("e:");
  Conf c;
  c.services = "[" + tcp_service("s", kP1, echo.port()) + "]";
  // Pushed replies are used up in order before the one from set_reply applies: the first
  // registration gets 500, the second 502 and the third succeeds.
  panel_.push_reply(kRegister, refuse(500, "boom"));
  panel_.push_reply(kRegister, refuse(502, ""));
  panel_.set_reply(kRegister, ok(c));
  panel_.set_reply(kConfig, ok(c));
  start(config());
  ASSERT_TRUE(connected());
  // This line follows the first apply, so waiting for the marker alone could read the log too
  // early.
  ASSERT_TRUE(log_.wait_prefix("now serving:"));
  const std::string serving = "now serving: s tcp " + std::to_string(kP1) + " -> 127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "could not reach the panel (" + answered(500, "boom") + "); trying again in 10ms",
                              "could not reach the panel (" + answered(502, "") + "); trying again in 10ms",
                              "connected as \"biuro\" (10.0.0.2), edge 127.0.0.1:51820",
                              "<on_connect 1>",
                              serving,
                          }));
  auto regs = panel_.requests();
  // Three registrations, and perhaps some polls by now. The first entry is a registration in any
  // case, since polling starts after one succeeds.
  ASSERT_GE(regs.size(), 3u);
  EXPECT_NE(regs[0].body.find(key_.public_key().string()), std::string::npos) << regs[0].body;
  EXPECT_NE(regs[0].body.find("biuro"), std::string::npos) << regs[0].body;

  ASSERT_EQ(nodes_.count(), 1u);
  auto sets = nodes_.sets(0);
  ASSERT_EQ(sets.size(), 2u);
  // The second configuration the node received carries the edge as peer, with the endpoint taken
  // from the panel's answer.
  EXPECT_NE(sets[1].find("endpoint=127.0.0.1:51820\npersistent_keepalive_interval=25\n"), std::string::npos)
      << sets[1];
  // on_connect comes before the apply: the service may take a moment.
  EXPECT_TRUE(eventually([&] { return testing::tcp_ask(nodes_.at(0).net->loopback(), kP1, "hi", 4) == "e:hi"; }));

  // Polls follow; they change nothing and say nothing.
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= 3; }));
  // After a connection, cancelling is a normal end: no error and no further line. Before one it is
  // an error, see the next test.
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result()) << result().message();
  EXPECT_EQ(lines_from_connect(), std::vector<std::string>{serving});
  EXPECT_EQ(nodes_.closes(0), 1);
  EXPECT_EQ(connects_, 1);
}

TEST_F(RunTest, CancelDuringTheRetryWaitEndsWithTheContextError) {
  panel_.set_reply(kRegister, refuse(500, "down"));
  RunConfig c = config();
  // An hour is far beyond the five seconds finished() allows, so the test passes only if the
  // cancel interrupts the wait.
  c.retry = 1h;
  start(c);
  ASSERT_TRUE(log_.wait_prefix("could not reach the panel"));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_EQ(result().message(), "context canceled");
  // The loop never connected, so it reports the context's error rather than a quiet end.
  EXPECT_TRUE(result().is(context_canceled()));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"could not reach the panel (" + answered(500, "down") +
                                                   "); trying again in 1h0m0s"});
  EXPECT_EQ(nodes_.count(), 0u);
}

TEST_F(RunTest, UnreachablePanelIsRetriedEveryRetry) {
  panel_.stop();
  client_ = std::make_unique<ClientPanel>(control::make_client(panel_.url(), "hx_test_key"));
  start(config());
  // Three such lines mean three failed attempts, so the loop goes on after each of the first two.
  ASSERT_TRUE(log_.wait_prefix("could not reach the panel (", 3));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result().is(context_canceled())) << result().message();
  for (const auto& l : log_.lines()) {
    // The text in the brackets comes from the failed connection, so only the fixed parts around it
    // are compared.
    EXPECT_EQ(l.rfind("could not reach the panel (", 0), 0u) << l;
    EXPECT_TRUE(l.ends_with("); trying again in 10ms")) << l;
  }
}

// Refusals that end the loop at registration instead of being retried. The code alone doesn't
// decide: "agent_limit" counts as a refused key with 403 but as a failed registration with 409.
// Likewise 503 with "edge_unavailable" ends the loop, while the 500 and 502 of the first test are
// tried again.
TEST_F(RunTest, RegistrationRefusals) {
  struct Case {
    int status;
    std::string code;
    std::string prefix;
  };
  const std::string key = "the panel did not accept the key (create a new one in the panel and log in again): ";
  const std::string cannot = "the panel cannot register this computer: ";
  std::vector<Case> cases = {
      {401, "unauthorized", key}, {403, "", key},          {403, "agent_limit", key},
      {409, "agent_limit", cannot}, {503, "edge_unavailable", cannot},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    panel_.set_reply(kRegister, refuse(k.status, k.code));
    Error e = run_here(config());
    EXPECT_EQ(e.message(), k.prefix + answered(k.status, k.code));
    // The returned error still carries the panel's own error beneath the added prefix, so a caller
    // can read the status. This is an ASSERT because the next line dereferences the pointer.
    ASSERT_TRUE(e.as<control::PanelError>());
    EXPECT_EQ(e.as<control::PanelError>()->status, k.status);
  }
  // The log, nodes and requests add up over the cases, so one check here covers all of them: a
  // refusal is returned and not logged, no node is made and no poll is sent.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(nodes_.count(), 0u);
  EXPECT_EQ(requests_to(kConfig), 0u);
}

// Bad details in the registration answer end the loop with an error, whereas the same fault in a
// later poll is logged and the old node is kept, see
// DetailsThatCannotBeFollowedKeepTheOldNodeServing.
TEST_F(RunTest, FirstConnectionErrorsEndTheLoop) {
  struct Case {
    std::function<void(Conf&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Conf& c) { c.address = "10.0.0.2/32"; },
       "the panel gave an address that isn't one: \"10.0.0.2/32\" is not an IP address"},
      {[](Conf& c) { c.edge_address = "edge.example.com"; },
       "the panel gave an edge address that isn't one: \"edge.example.com\" is not an IP address"},
      {[](Conf& c) { c.edge_key = "abc"; },
       "the panel gave an edge key that isn't one: " + wg::parse_key("abc").error().message()},
  };
  for (const auto& k : cases) {
    // Each case starts from valid details and spoils one field, so the message can come from that
    // field alone.
    Conf c;
    c.services = "[" + tcp_service("s", kP1, 1) + "]";
    k.change(c);
    panel_.set_reply(kRegister, ok(c));
    EXPECT_EQ(run_here(config()).message(), k.want);
  }
  // The addresses and the key are checked before the factory is asked for a node.
  EXPECT_EQ(nodes_.count(), 0u);
  // The node's own error comes back unchanged.
  nodes_.fail_with(Error("no stack today"));
  panel_.set_reply(kRegister, ok(Conf{}));
  EXPECT_EQ(run_here(config()).message(), "wg: network stack: no stack today");
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(connects_, 0);
  EXPECT_EQ(requests_to(kConfig), 0u);
}

TEST_F(RunTest, ConnectAnnouncesBeforeTheFirstApplyAndFailuresAreReportedAtEveryApply) {
  TcpEcho echo("e:");
  Conf c;
  // Conf::json() pastes its fields in as they stand, so the JSON escapes have to be part of the
  // name.
  c.name = "biuro \\\"1\\\"";  // JSON for: biuro "1"
  // Three services of which one can run: "bad" has tunnel port 0, "x" has its protocol in capitals
  // and "ok" is valid. The marker still says 3.
  c.services = "[" + tcp_service("bad", 0, echo.port()) + R"(,{"id":"x","protocol":"TCP","tunnelPort":)" +
               std::to_string(kP2) + R"(,"localPort":1},)" + tcp_service("ok", kP1, echo.port()) + "]";
  // Seven failures: five named, the rest counted.
  Conf many = c;
  many.services = "[" + tcp_service("ok", kP1, echo.port());
  for (int i = 1; i <= 7; ++i) many.services += "," + tcp_service("b" + std::to_string(i), 0, 1);
  many.services += "]";
  // More services than an answer may list: refused as a poll error, the running ones stay.
  Conf flood = c;
  flood.services = "[" + tcp_service("ok", kP1, echo.port());
  // With "ok" in front this makes 1 + 1024 = 1025 services, one over the limit.
  for (size_t i = 0; i < control::kMaxServices; ++i) flood.services += "," + tcp_service("f" + std::to_string(i), 1, 1);
  flood.services += "]";
  // The registration and two polls answer `c`, two more `many`, every later one `flood`.
  panel_.set_reply(kRegister, ok(c));
  for (const Conf* each : {&c, &c, &many, &many}) panel_.push_reply(kConfig, ok(*each));
  panel_.set_reply(kConfig, ok(flood));
  start(config());
  ASSERT_TRUE(log_.wait_prefix("could not ask the panel what to serve"));
  // The refused answer keeps coming for at least three more requests, yet the expected log holds
  // its error once.
  size_t seen = requests_to(kConfig);
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= seen + 3; }));
  EXPECT_EQ(testing::tcp_ask(nodes_.at(0).net->loopback(), kP1, "a", 3), "e:a");
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result());
  // The failures of one apply form a single log entry, one per line, in the order the panel listed
  // the services.
  const std::string failed =
      "some tunnels could not be served: service \"bad\" has ports that make no sense\n"
      "service x: unknown protocol \"TCP\" (use tcp, udp or both)";
  std::string seven = "some tunnels could not be served: ";
  for (int i = 1; i <= 5; ++i)
    seven += "service \"b" + std::to_string(i) + "\" has ports that make no sense\n";
  seven += "and 2 more (7 in all)";
  // A failing service is reported by every apply while it fails.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "connected as \"biuro \\\"1\\\"\" (10.0.0.2), edge 127.0.0.1:51820",
                              "<on_connect 3>",
                              failed,
                              "now serving: ok tcp " + std::to_string(kP1) + " -> 127.0.0.1:" +
                                  std::to_string(echo.port()),
                              failed,
                              failed,
                              seven,
                              seven,
                              "could not ask the panel what to serve (carrying on as before): the panel's answer is "
                              "not what was expected: the panel lists 1025 services, more than the 1024 this agent "
                              "serves",
                          }));
  EXPECT_EQ(connects_, 1);
}

TEST_F(RunTest, PollErrorsAreLoggedOnceUntilTheMessageChanges) {
  Conf c;
  panel_.set_reply(kRegister, ok(c));
  // The three equal errors give one line. The good answer then gives "answers again" and resets
  // the memory, so the next 500 is logged although its text is the same. The 502 has a new text
  // and is logged once for its two answers.
  for (const Reply& r : {refuse(500, "a"), refuse(500, "a"), refuse(500, "a"), ok(c), refuse(500, "a"),
                         refuse(502, "b"), refuse(502, "b")})
    panel_.push_reply(kConfig, r);
  panel_.set_reply(kConfig, ok(c));
  start(config());
  ASSERT_TRUE(log_.wait_prefix("the panel answers again", 2));
  // Seven queued answers and at least three good ones after them, to show that further good polls
  // add no line.
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= 10; }));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result());
  const std::string could = "could not ask the panel what to serve (carrying on as before): ";
  EXPECT_EQ(lines_from_connect(), (std::vector<std::string>{
                                      "now serving: nothing",
                                      could + answered(500, "a"),
                                      "the panel answers again",
                                      could + answered(500, "a"),
                                      could + answered(502, "b"),
                                      "the panel answers again",
                                  }));
  EXPECT_EQ(nodes_.count(), 1u);
}

TEST_F(RunTest, EndpointChangeReconnectsNameOrIdChangeDoesNot) {
  TcpEcho echo("e:");
  Conf c;
  c.services = "[" + tcp_service("s", kP1, echo.port()) + "]";
  panel_.set_reply(kRegister, ok(c));
  panel_.set_reply(kConfig, ok(c));
  start(config());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return testing::tcp_ask(nodes_.at(0).net->loopback(), kP1, "a", 3) == "e:a"; }));

  // A copy keeps the edge key. A fresh Conf would generate another one and so differ in its
  // connection details.
  Conf renamed = c;
  renamed.name = "inny";
  renamed.id = "a2";
  panel_.set_reply(kConfig, ok(renamed));
  size_t seen = requests_to(kConfig);
  // Several requests, because the first may still have been answered with the old reply.
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= seen + 4; }));
  EXPECT_EQ(nodes_.count(), 1u);

  Conf moved = renamed;
  moved.endpoint = "127.0.0.1:51999";
  panel_.set_reply(kConfig, ok(moved));
  ASSERT_TRUE(log_.wait_prefix("the connection to the edge changed: reconnected (127.0.0.1:51999)"));
  ASSERT_EQ(nodes_.count(), 2u);
  auto ev = nodes_.events();
  // The new node is made before the old one is closed, so a failure to make it can leave the old
  // one in service.
  EXPECT_EQ(ev, (std::vector<std::string>{"made 0", "made 1", "closed 0"}));
  EXPECT_NE(nodes_.sets(1)[1].find("endpoint=127.0.0.1:51999\n"), std::string::npos);
  // The services came back on the new node.
  EXPECT_TRUE(eventually([&] { return testing::tcp_ask(nodes_.at(1).net->loopback(), kP1, "b", 3) == "e:b"; }));
  seen = requests_to(kConfig);
  // Further polls repeat the moved endpoint and must not reconnect again: the loop compares with
  // the details now in use, not with those of the registration.
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= seen + 3; }));
  EXPECT_EQ(nodes_.count(), 2u);
  EXPECT_EQ(log_.count_prefix("the connection to the edge changed"), 1u);

  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result());
  EXPECT_EQ(nodes_.closes(0), 1);
  EXPECT_EQ(nodes_.closes(1), 1);
  // A reconnection doesn't call on_connect again.
  EXPECT_EQ(connects_, 1);
  // What is served is said after the first connection and again after the reconnection.
  const std::string serving = "now serving: s tcp " + std::to_string(kP1) + " -> 127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(lines_from_connect(), (std::vector<std::string>{
                                      serving,
                                      "the connection to the edge changed: reconnected (127.0.0.1:51999)",
                                      serving,
                                  }));
}

// The counts since the start survive a reconnection (a new node and agent): the live view,
// told of each agent as the run loop makes it current, sees them run on.
TEST_F(RunTest, TotalsSurviveAReconnection) {
  TcpEcho echo("e:");
  Conf c;
  c.services = "[" + tcp_service("s", kP1, echo.port()) + "]";
  panel_.set_reply(kRegister, ok(c));
  panel_.set_reply(kConfig, ok(c));
  std::mutex mu;
  Agent* current = nullptr;
  RunConfig cfg = config();
  // Called on the loop's thread. Sharing the mutex with seen() makes the loop wait until a running
  // view() has finished before it goes on.
  cfg.on_agent = [&](Agent* a) {
    std::lock_guard lk(mu);  // the old one is not read once this returns
    current = a;
  };
  // What the current agent shows of s: {open now, since the start, bytes in, bytes out}.
  auto seen = [&] {
    std::lock_guard lk(mu);
    if (!current) return std::vector<int64_t>{};
    for (const auto& v : current->view())
      if (v.spec.id == "s") return std::vector<int64_t>{v.traffic.tcp.active, v.traffic.tcp.total, v.traffic.tcp.in, v.traffic.tcp.out};
    return std::vector<int64_t>{};
  };
  start(cfg);
  ASSERT_TRUE(connected());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(eventually([&] { return testing::tcp_ask(nodes_.at(0).net->loopback(), kP1, "a", 3) == "e:a"; }));
  // Three connections, each sending "a" (1 byte) and getting "e:a" (3 bytes): none open, 3 in
  // total, 3 bytes in and 9 out. The wait gives the last connection time to close.
  ASSERT_TRUE(eventually([&] { return seen() == std::vector<int64_t>{0, 3, 3, 9}; })) << seen().size();

  Conf moved = c;
  moved.endpoint = "127.0.0.1:51999";
  panel_.set_reply(kConfig, ok(moved));
  ASSERT_TRUE(log_.wait_prefix("the connection to the edge changed: reconnected (127.0.0.1:51999)"));
  ASSERT_TRUE(eventually([&] { return testing::tcp_ask(nodes_.at(1).net->loopback(), kP1, "b", 3) == "e:b"; }));
  // One more connection on the new node brings the counts to 4, 4 and 12. Counters that started
  // afresh would show 1, 1 and 3.
  ASSERT_TRUE(eventually([&] { return seen() == std::vector<int64_t>{0, 4, 4, 12}; }));
  cancel_();
  ASSERT_TRUE(finished());
  // The loop withdraws the agent with a null pointer before it ends, so a viewer isn't left with a
  // dangling one.
  EXPECT_EQ(current, nullptr);
}

TEST_F(RunTest, DetailsThatCannotBeFollowedKeepTheOldNodeServing) {
  TcpEcho echo("e:");
  Conf c;
  c.services = "[" + tcp_service("s", kP1, echo.port()) + "]";
  panel_.set_reply(kRegister, ok(c));
  panel_.set_reply(kConfig, ok(c));
  start(config());
  ASSERT_TRUE(connected());
  const std::string lo = nodes_.at(0).net->loopback();
  ASSERT_TRUE(eventually([&] { return testing::tcp_ask(lo, kP1, "0", 3) == "e:0"; }));

  // A bad edge address, with a new service that must not be applied meanwhile.
  Conf bad = c;
  bad.edge_address = "edge.example.com";
  bad.services = "[" + tcp_service("s", kP1, echo.port()) + "," + tcp_service("t", kP2, echo.port()) + "]";
  panel_.set_reply(kConfig, ok(bad));
  const std::string line =
      "could not follow the panel's new connection details: the panel gave an edge address that isn't one: "
      "\"edge.example.com\" is not an IP address";
  // Unlike a failed poll, this is logged again at each attempt, so three equal lines mean three
  // attempts.
  ASSERT_TRUE(log_.wait_prefix(line, 3));
  EXPECT_EQ(nodes_.count(), 1u);
  EXPECT_EQ(nodes_.closes(0), 0);
  EXPECT_EQ(testing::tcp_ask(lo, kP1, "a", 3), "e:a");
  // One TCP listener: s is still there and t was not added. An answer whose connection details
  // can't be followed is not applied in part.
  EXPECT_EQ(nodes_.at(0).net->count("tcp"), 1u);

  // A new node that cannot be made is no different.
  Conf moved = bad;
  // The edge address is valid again and the endpoint is new, so the attempt now gets as far as
  // making a node and fails there.
  moved.edge_address = c.edge_address;
  moved.endpoint = "127.0.0.1:51999";
  nodes_.fail_with(Error("no stack today"));
  panel_.set_reply(kConfig, ok(moved));
  ASSERT_TRUE(log_.wait_prefix("could not follow the panel's new connection details: wg: network stack: no stack today", 2));
  EXPECT_EQ(nodes_.count(), 1u);
  EXPECT_EQ(testing::tcp_ask(lo, kP1, "b", 3), "e:b");
  EXPECT_EQ(nodes_.at(0).net->count("tcp"), 1u);

  // Followable again, with the old wire: the new service is applied on the old node.
  Conf good = bad;
  // These details equal those of the running node, so no new node is needed and t is simply added
  // to the old one.
  good.edge_address = c.edge_address;
  panel_.set_reply(kConfig, ok(good));
  EXPECT_TRUE(eventually([&] { return testing::tcp_ask(lo, kP2, "c", 3) == "e:c"; }));
  EXPECT_EQ(nodes_.count(), 1u);
  EXPECT_EQ(log_.count_prefix("the connection to the edge changed"), 0u);
  EXPECT_EQ(log_.count_prefix("some tunnels"), 0u);
}

// An endpoint our device refuses (a host name), over real nodes: every poll tries the new
// details again and says so in one line, the device's own rejection not logged beside it.
TEST_F(RunTest, AnEndpointTheDeviceRefusesIsLoggedOncePerPoll) {
  Conf c;
  // Registration has to give a literal address, since a refused endpoint there would end the loop
  // before any poll.
  c.endpoint = "127.0.0.1:9";
  panel_.set_reply(kRegister, ok(c));
  Conf bad = c;
  bad.endpoint = "edge.example.com:51820";
  panel_.set_reply(kConfig, ok(bad));
  RunConfig cfg = config();
  cfg.node_factory = {};  // our own device and stack
  start(cfg);
  const std::string line =
      "could not follow the panel's new connection details: wg: set peers: line 4: endpoint "
      "\"edge.example.com:51820\" is not a literal IP address and port";
  ASSERT_TRUE(log_.wait_prefix("could not follow", 4));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result());
  // Read after the loop has ended, so the count can no longer grow.
  const size_t polls = requests_to(kConfig);
  auto ls = lines_from_connect();
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls[0], "now serving: nothing");
  ls.erase(ls.begin());
  for (const auto& l : ls) EXPECT_EQ(l, line);
  // One line for each poll answered before the cancel (the last may have been cut short).
  EXPECT_GE(ls.size() + 1, polls);
  EXPECT_LE(ls.size(), polls);
}

// The same statuses end the loop during polling too, but with other messages than at registration.
// For 404 the message stands alone, while 401 and 403 keep the panel's error inside.
TEST_F(RunTest, PollRefusalsEndTheLoopAndCloseTheNode) {
  struct Case {
    int status;
    std::string code;
    std::string want;
    bool wraps;
  };
  std::vector<Case> cases = {
      {404, "not_found", "this computer was removed in the panel; run login again to connect it back", false},
      {401, "unauthorized", "the panel no longer accepts the key: " + answered(401, "unauthorized"), true},
      {403, "", "the panel no longer accepts the key: " + answered(403, ""), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.status);
    panel_.set_reply(kRegister, ok(Conf{}));
    // A 500 comes first in each case to show that the loop carries on past it and ends at the
    // refusal that follows.
    panel_.push_reply(kConfig, refuse(500, "x"));
    panel_.set_reply(kConfig, refuse(k.status, k.code));
    Error e = run_here(config());
    EXPECT_EQ(e.message(), k.want);
    EXPECT_EQ(e.as<control::PanelError>() != nullptr, k.wraps);
    // nodes_ goes on counting over the cases, so run i owns node i.
    ASSERT_EQ(nodes_.count(), i + 1);
    EXPECT_EQ(nodes_.closes(i), 1);
  }
}

// One line says what is served after the first connection and after every poll that changed it.
TEST_F(RunTest, SaysWhatIsServedWhenItChanges) {
  TcpEcho echo("e:");
  const std::string port = std::to_string(echo.port());
  Conf one;
  one.services = "[" + tcp_service("s", kP1, echo.port()) + "]";
  Conf two = one, none = one;  // the same connection details
  // The panel lists t before s, but the expected line names s first: its order doesn't follow the
  // answer.
  two.services = "[" + tcp_service("t", kP2, echo.port()) + "," + tcp_service("s", kP1, echo.port()) + "]";
  none.services = "[]";
  panel_.set_reply(kRegister, ok(one));
  panel_.set_reply(kConfig, ok(one));
  start(config());
  ASSERT_TRUE(log_.wait_prefix("now serving:"));
  panel_.set_reply(kConfig, ok(two));
  ASSERT_TRUE(log_.wait_prefix("now serving:", 2));
  panel_.set_reply(kConfig, ok(none));
  ASSERT_TRUE(log_.wait_prefix("now serving:", 3));
  size_t polls = requests_to(kConfig);
  // More polls with the same empty list, which must not repeat "now serving: nothing".
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= polls + 3; }));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines_from_connect(),
            (std::vector<std::string>{
                "now serving: s tcp " + std::to_string(kP1) + " -> 127.0.0.1:" + port,
                "now serving: s tcp " + std::to_string(kP1) + " -> 127.0.0.1:" + port + ", t tcp " +
                    std::to_string(kP2) + " -> 127.0.0.1:" + port,
                "now serving: nothing",
            }));
}

TEST_F(RunTest, CancelWhileWaitingForATickEndsQuietly) {
  TcpEcho echo("e:");
  Conf c;
  c.services = "[" + tcp_service("s", kP3, echo.port()) + "]";
  panel_.set_reply(kRegister, ok(c));
  RunConfig rc = config();
  // The loop now sits in its wait for the first poll, and finished() succeeds only if the cancel
  // interrupts that wait.
  rc.poll = 1h;
  start(rc);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(log_.wait_prefix("now serving:"));
  auto before = log_.lines();
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result()) << result().message();
  EXPECT_EQ(log_.lines(), before);
  EXPECT_EQ(nodes_.closes(0), 1);
  // What is served came from the registration answer. The first poll is sent after a full
  // interval, not right after connecting.
  EXPECT_EQ(requests_to(kConfig), 0u);
  EXPECT_TRUE(testing::tcp_ask(nodes_.at(0).net->loopback(), kP3, "a", 3).empty());
}

TEST_F(RunTest, CancelDuringAPollInFlightEndsQuietly) {
  panel_.set_reply(kRegister, ok(Conf{}));
  // The answer is held back for 20 seconds, longer than finished() waits, so the cancel has to
  // break off the request itself.
  panel_.set_reply(kConfig, refuse(500, "slow", 20s));
  start(config());
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= 1; }));
  auto before = log_.lines();
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result()) << result().message();
  // The broken-off poll must not be logged as a failure to ask the panel.
  EXPECT_EQ(log_.lines(), before);
  EXPECT_EQ(nodes_.closes(0), 1);
}

TEST_F(RunTest, NoLogFunctionLogsNothingAndWorksTheSame) {
  TcpEcho echo("e:");
  Conf c;
  // The failing service gives each apply something to report, so the missing log function is
  // really put to the test.
  c.services = "[" + tcp_service("s", kP1, echo.port()) + "," + tcp_service("bad", 0, 1) + "]";
  panel_.set_reply(kRegister, ok(c));
  panel_.set_reply(kConfig, ok(c));
  RunConfig rc = config();
  rc.logf = nullptr;
  start(rc);
  ASSERT_TRUE(connected());  // the marker comes from on_connect, not from logf
  EXPECT_TRUE(eventually([&] { return testing::tcp_ask(nodes_.at(0).net->loopback(), kP1, "a", 3) == "e:a"; }));
  ASSERT_TRUE(eventually([&] { return requests_to(kConfig) >= 3; }));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"<on_connect 2>"});
}

}  // namespace
}  // namespace harbrix::agent
