#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/os_net.h"
#include "relay/relay.h"
#include "test_util.h"

namespace harbrix::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A local UDP service that echoes every datagram and notes the ports it came from; "burst"
// is answered with kBurst datagrams, "0" to "99", and "quiet" not at all.
constexpr int kBurst = 100;
struct EchoService {
  std::unique_ptr<PacketConn> sock = std::move(*osnet::listen_udp("127.0.0.1", 0));
  std::mutex mu;
  std::vector<std::string> seen;
  std::set<uint16_t> ports;
  std::thread thread{[this] {
    char buf[2048];
    for (;;) {
      auto got = sock->read_from(buf, sizeof buf);
      if (!got) return;
      {
        std::lock_guard lk(mu);
        seen.emplace_back(buf, got->first);
        ports.insert(got->second.port);
      }
      if (std::string_view(buf, got->first) == "burst") {
        for (int i = 0; i < kBurst; i++) {
          std::string n = std::to_string(i);
          sock->write_to(n.data(), n.size(), got->second);
        }
        continue;
      }
      if (std::string_view(buf, got->first) == "quiet") continue;
      sock->write_to(buf, got->first, got->second);
    }
  }};
  ~EchoService() {
    (void)sock->close();
    thread.join();
  }
  uint16_t port() const { return sock->local_addr().port; }
  std::vector<std::string> datagrams() {
    std::lock_guard lk(mu);
    return seen;
  }
  size_t port_count() {
    std::lock_guard lk(mu);
    return ports.size();
  }
};

// Wraps a session's local socket so the test can see it closed and close it itself.
struct WatchedConn : DatagramConn {
  std::unique_ptr<DatagramConn> inner;
  std::shared_ptr<std::atomic<int>> closes;
  WatchedConn(std::unique_ptr<DatagramConn> c, std::shared_ptr<std::atomic<int>> n)
      : inner(std::move(c)), closes(std::move(n)) {}
  Result<size_t> read(void* b, size_t n) override { return inner->read(b, n); }
  Result<size_t> write(const void* b, size_t n) override { return inner->write(b, n); }
  Error close() override {
    closes->fetch_add(1);
    return inner->close();
  }
  Addr local_addr() const override { return inner->local_addr(); }
  Addr remote_addr() const override { return inner->remote_addr(); }
  Result<size_t> read_some(void* b, size_t n) override { return inner->read_some(b, n); }
  bool watch(std::function<void()> fn) override { return inner->watch(std::move(fn)); }
  int hold_fd() override { return inner->hold_fd(); }
  void release_fd() override { inner->release_fd(); }
};

struct UdpRelayFixture {
  EchoService svc;
  std::unique_ptr<PacketConn> sock = std::move(*osnet::listen_udp("127.0.0.1", 0));
  Counters counters;
  std::mutex mu;
  std::vector<std::shared_ptr<std::atomic<int>>> closes;  // one per dialled session
  std::vector<DatagramConn*> conns;
  std::atomic<int> dials{0};
  std::atomic<int> fail_dials{0};  // how many of the next dials fail
  std::vector<std::string> log;
  std::vector<std::string> local_failures;  // what options.local_failed was told
  std::thread thread;

  explicit UdpRelayFixture(UdpOptions o = {}) {
    o.local_failed = [this](const Error& why) {
      std::lock_guard lk(mu);
      local_failures.push_back(why.message());
    };
    DatagramDialer dial = [this](const Addr&) -> Result<std::unique_ptr<DatagramConn>> {
      dials++;
      if (fail_dials > 0) {
        fail_dials--;
        return fail(Error("dial udp: refused"));
      }
      auto c = osnet::dial_udp("127.0.0.1", svc.port());
      if (!c) return c;
      auto n = std::make_shared<std::atomic<int>>(0);
      auto w = std::make_unique<WatchedConn>(std::move(*c), n);
      std::lock_guard lk(mu);
      closes.push_back(n);
      conns.push_back(w.get());
      return w;
    };
    thread = std::thread([this, dial, o] {
      serve_udp(*sock, dial, counters, o, [this](const std::string& m) {
        std::lock_guard lk(mu);
        log.push_back(m);
      });
    });
  }
  ~UdpRelayFixture() { stop(); }
  void stop() {
    if (thread.joinable()) {
      (void)sock->close();
      thread.join();
    }
  }
  std::unique_ptr<DatagramConn> client() {
    return std::move(*osnet::dial_udp("127.0.0.1", sock->local_addr().port));
  }
  int sessions_dialled() {
    std::lock_guard lk(mu);
    return static_cast<int>(closes.size());
  }
  int closed_sessions() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& c : closes) n += c->load() > 0;
    return n;
  }
  // Counters are added just after a datagram is handed on, so the echo may arrive first.
  void expect_counters(int64_t active, int64_t total, int64_t in, int64_t out) {
    eventually(
        [&] {
          return counters.active.load() == active && counters.total.load() == total &&
                 counters.in.load() == in && counters.out.load() == out;
        },
        std::chrono::seconds(2));
    EXPECT_EQ(counters.active.load(), active);
    EXPECT_EQ(counters.total.load(), total);
    EXPECT_EQ(counters.in.load(), in);
    EXPECT_EQ(counters.out.load(), out);
  }
};

// A tunnel-side client: a connected socket (so it hears only the relay's own port) and a
// reader collecting the answers.
struct Client {
  std::unique_ptr<DatagramConn> conn;
  std::mutex mu;
  std::vector<std::string> got;
  std::thread reader;
  explicit Client(std::unique_ptr<DatagramConn> c) : conn(std::move(c)) {
    reader = std::thread([this] {
      char buf[2048];
      for (;;) {
        auto n = conn->read(buf, sizeof buf);
        if (!n) return;
        std::lock_guard lk(mu);
        got.emplace_back(buf, *n);
      }
    });
  }
  ~Client() {
    (void)conn->close();
    reader.join();
  }
  void send(const std::string& s) { ASSERT_TRUE(conn->write(s.data(), s.size())); }
  size_t answers() {
    std::lock_guard lk(mu);
    return got.size();
  }
  // Sends s and waits for one more answer; false when none came within `wait`.
  bool ask(const std::string& s, std::chrono::milliseconds wait = 3000ms) {
    size_t before = answers();
    send(s);
    return eventually([&] { return answers() > before; }, wait);
  }
  std::string last() {
    std::lock_guard lk(mu);
    return got.empty() ? "" : got.back();
  }
};

TEST(UdpRelay, OneSessionPerClientAddress) {
  UdpRelayFixture f;
  Client a(f.client()), b(f.client());
  ASSERT_TRUE(a.ask("ping"));
  EXPECT_EQ(a.last(), "ping");  // the answer came from the relay's own port
  f.expect_counters(1, 1, 4, 4);
  ASSERT_TRUE(a.ask("again"));
  f.expect_counters(1, 1, 9, 9);
  ASSERT_TRUE(b.ask("hello"));
  EXPECT_EQ(b.last(), "hello");
  f.expect_counters(2, 2, 14, 14);
  // Two clients, two local ports.
  EXPECT_EQ(f.svc.port_count(), 2u);
  EXPECT_EQ(f.sessions_dialled(), 2);
  f.stop();
  EXPECT_TRUE(f.log.empty());
  EXPECT_TRUE(f.local_failures.empty());
}

// The local service's answers all reach the client, in order, however many it sends at once.
TEST(UdpRelay, ABurstOfAnswersAllReachTheClientInOrder) {
  UdpRelayFixture f;
  Client a(f.client());
  a.send("burst");
  ASSERT_TRUE(eventually([&] { return a.answers() >= size_t{kBurst}; }, 5s)) << a.answers();
  std::lock_guard lk(a.mu);
  ASSERT_EQ(a.got.size(), size_t{kBurst});
  for (int i = 0; i < kBurst; i++) EXPECT_EQ(a.got[i], std::to_string(i));
}

TEST(UdpRelay, IdleSessionExpiresAndNextDatagramStartsANewOne) {
  const auto idle = 100ms;
  UdpRelayFixture f({idle, 0});
  Client a(f.client());
  // The session's last datagram is the answer, which comes after this.
  auto sent = Clock::now();
  ASSERT_TRUE(a.ask("one"));
  ASSERT_TRUE(eventually([&] { return f.counters.active.load() == 0; }));
  // Never before Idle has passed since the last datagram.
  EXPECT_GE(Clock::now() - sent, idle);
  EXPECT_EQ(f.closed_sessions(), 1);
  f.expect_counters(0, 1, 3, 3);
  ASSERT_TRUE(a.ask("two"));
  f.expect_counters(1, 2, 6, 6);
}

// At the limit a new client's datagram closes the session used least recently, so the relay
// never holds more; a session that ends of itself makes room without one.
TEST(UdpRelay, SessionLimitClosesTheLeastRecentlyUsedForANewClient) {
  UdpRelayFixture f({0ns, 2});
  Client a(f.client()), b(f.client()), c(f.client()), d(f.client());
  ASSERT_TRUE(a.ask("a"));
  ASSERT_TRUE(b.ask("b"));
  ASSERT_TRUE(a.ask("a2"));  // b is now the one used least recently
  ASSERT_TRUE(c.ask("c"));
  EXPECT_EQ(c.last(), "c");
  f.expect_counters(2, 3, 5, 5);
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_EQ(f.counters.evicted.load(), 1);
  EXPECT_EQ(f.counters.refused.load(), 0);
  ASSERT_TRUE(eventually([&] { return f.closed_sessions() == 1; }));
  {
    std::lock_guard lk(f.mu);
    EXPECT_GT(f.closes[1]->load(), 0);  // b's
  }
  // a and c go on in their sessions.
  ASSERT_TRUE(a.ask("a3"));
  ASSERT_TRUE(c.ask("c2"));
  EXPECT_EQ(f.dials.load(), 3);
  // Closing a's local socket ends its session (its reader fails); d then takes the free place.
  {
    std::lock_guard lk(f.mu);
    EXPECT_FALSE(f.conns[0]->close());
  }
  ASSERT_TRUE(eventually([&] { return f.counters.active.load() == 1; }));
  ASSERT_TRUE(d.ask("d"));
  EXPECT_EQ(d.last(), "d");
  f.expect_counters(2, 4, 10, 10);
  EXPECT_EQ(f.counters.evicted.load(), 1);
  EXPECT_EQ(f.closed_sessions(), 2);
}

// A client is a socket of its own port; the test sends from it without reading the answers.
std::vector<std::unique_ptr<PacketConn>> ports(size_t n) {
  std::vector<std::unique_ptr<PacketConn>> out;
  for (size_t i = 0; i < n; i++) out.push_back(osnet::listen_udp("127.0.0.1", 0).value());
  return out;
}

// 4,096 source ports hold every session of the service, and go on sending: a new port is
// still answered, in place of the port that has been quiet longest. Before, it was dropped
// until one of the 4,096 sessions idled out (180 s after its port's last datagram).
TEST(UdpRelay, FullTableMakesRoomForANewClientByClosingTheLeastRecentlyUsed) {
  // Two descriptors a session (the client's port, the relay's local socket): the soft limit
  // goes up to the hard one, as `run` does, before the relay reads its bound.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 2 * kDefaultMaxSessions + 512)
    GTEST_SKIP() << "the hard descriptor limit (" << lim.rlim_max << ") is below two per session";
  std::atomic<int> told{0};
  UdpOptions o;
  o.evicted = [&] { told++; };
  UdpRelayFixture f(o);
  const size_t kMax = kDefaultMaxSessions;
  auto flood = ports(kMax);
  const Addr relay{"127.0.0.1", f.sock->local_addr().port};
  // A batch at a time, so that the relay's socket never drops one.
  for (size_t i = 0; i < kMax; i++) {
    ASSERT_TRUE(flood[i]->write_to("f", 1, relay));
    if (i % 128 == 127 || i == kMax - 1)
      ASSERT_TRUE(eventually([&] { return f.counters.total.load() == int64_t(i + 1); }, 5s)) << i;
  }
  ASSERT_TRUE(eventually([&] { return f.counters.out.load() == int64_t(kMax); }, 5s));
  // The first port speaks again: the second is now the one quiet longest.
  ASSERT_TRUE(flood[0]->write_to("f", 1, relay));
  ASSERT_TRUE(eventually([&] { return f.counters.out.load() == int64_t(kMax + 1); }));
  EXPECT_EQ(f.counters.active.load(), int64_t(kMax));
  EXPECT_EQ(f.counters.evicted.load(), 0);

  auto start = Clock::now();
  Client c(f.client());
  ASSERT_TRUE(c.ask("new"));
  EXPECT_EQ(c.last(), "new");
  std::printf("a new port answered in %.2f ms beside %zu sessions\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(), kMax);
  f.expect_counters(kMax, kMax + 1, kMax + 4, kMax + 4);
  EXPECT_EQ(f.counters.evicted.load(), 1);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(f.counters.refused.load(), 0);
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.closes.size(), kMax + 1);
    // The second port's local socket was closed, no other.
    EXPECT_GT(f.closes[1]->load(), 0);
    int closed = 0;
    for (auto& n : f.closes) closed += n->load() > 0;
    EXPECT_EQ(closed, 1);
  }
  // The first port kept its session; the second starts a new one, closing the third's.
  ASSERT_TRUE(flood[0]->write_to("f", 1, relay));
  ASSERT_TRUE(flood[1]->write_to("f", 1, relay));
  ASSERT_TRUE(eventually([&] { return f.counters.total.load() == int64_t(kMax + 2); }));
  ASSERT_TRUE(eventually([&] { return f.closed_sessions() == 2; }));
  {
    std::lock_guard lk(f.mu);
    EXPECT_GT(f.closes[2]->load(), 0);
  }
  EXPECT_EQ(f.counters.evicted.load(), 2);
  EXPECT_EQ(f.counters.active.load(), int64_t(kMax));
  f.stop();
  EXPECT_EQ(f.counters.active.load(), 0);
  EXPECT_EQ(f.closed_sessions(), int(kMax + 2));
  EXPECT_TRUE(f.log.empty());
}

// The idle sweep on a clock the test moves: a session the service has never answered on is
// closed after 30 s of quiet, an answered one after 180 s (exactly the limit stays).
TEST(UdpRelay, UnansweredSessionsIdleOutAfterThirtySecondsAnsweredAfterIdle) {
  std::atomic<int64_t> now_ns{0};
  UdpOptions o;
  o.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns.load())); };
  o.sweep_every = 1ms;  // looks often; what it finds is up to the test's clock
  UdpRelayFixture f(o);
  auto at = [&](std::chrono::nanoseconds t) { now_ns = t.count(); };
  // Sessions in order of dialling: what they carry, and when (on the test's clock).
  Client answered0(f.client()), quiet0(f.client()), answered1(f.client()), quiet1(f.client());
  ASSERT_TRUE(answered0.ask("a"));
  quiet0.send("quiet");
  ASSERT_TRUE(eventually([&] { return f.svc.datagrams().size() == 2; }));
  at(1ns);
  ASSERT_TRUE(answered1.ask("b"));
  quiet1.send("quiet");
  ASSERT_TRUE(eventually([&] { return f.svc.datagrams().size() == 4; }));
  f.expect_counters(4, 4, 12, 2);
  auto closed = [&](int i) {
    std::lock_guard lk(f.mu);
    return f.closes.at(i)->load() > 0;
  };
  // Each step: the clock's time, the session that the sweep must close then, and the ones it
  // must leave: both are seen by the same sweep, which runs on the clock's one time.
  struct Step {
    std::chrono::nanoseconds t;
    int closes;
    std::vector<int> stays;
  };
  for (const Step& s : std::vector<Step>{
           {30s + 1ns, 1, {0, 2, 3}},  // quiet0 30 s + 1 ns; quiet1 exactly 30 s
           {30s + 2ns, 3, {0, 2}},
           {180s + 1ns, 0, {2}},  // answered0 180 s + 1 ns; answered1 exactly 180 s
           {180s + 2ns, 2, {}},
       }) {
    SCOPED_TRACE(s.t.count());
    at(s.t);
    ASSERT_TRUE(eventually([&] { return closed(s.closes); }));
    for (int i : s.stays) EXPECT_FALSE(closed(i)) << i;
  }
  ASSERT_TRUE(eventually([&] { return f.counters.active.load() == 0; }));
  // A datagram after that starts a new session.
  ASSERT_TRUE(quiet0.ask("again"));
  f.expect_counters(1, 5, 17, 7);
}

TEST(UdpRelay, NegativeLimitAdmitsNoSession) {
  UdpRelayFixture f({0ns, -1});
  Client a(f.client());
  EXPECT_FALSE(a.ask("x", 200ms));
  EXPECT_EQ(f.dials.load(), 0);
  f.expect_counters(0, 0, 0, 0);
}

TEST(UdpRelay, FailedDialDropsOnlyThatDatagram) {
  UdpRelayFixture f;
  f.fail_dials = 1;
  Client a(f.client());
  EXPECT_FALSE(a.ask("lost", 200ms));
  f.expect_counters(0, 0, 0, 0);
  ASSERT_TRUE(a.ask("kept"));
  EXPECT_EQ(f.svc.datagrams(), std::vector<std::string>{"kept"});
  f.expect_counters(1, 1, 4, 4);
  EXPECT_EQ(f.dials.load(), 2);
  // The socket that could not be opened was told of, once.
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.local_failures, std::vector<std::string>{"dial udp: refused"});
  EXPECT_TRUE(f.log.empty());
}

// A local port where nothing listens: the kernel refuses each datagram (port-unreachable, read
// back as ECONNREFUSED), and each is told of once. The session stays, so that once a service
// listens there it gets the client's next datagram on the same local socket.
TEST(UdpRelay, EachDatagramRefusedForWantOfAListenerIsToldAndTheSessionGoesOn) {
  auto closed = osnet::listen_udp("127.0.0.1", 0).value();
  const uint16_t port = closed->local_addr().port;
  ASSERT_FALSE(closed->close());
  closed.reset();

  auto sock = osnet::listen_udp("127.0.0.1", 0).value();
  Counters counters;
  std::mutex mu;
  std::vector<Error> told;
  std::vector<std::string> log;
  std::atomic<int> dials{0};
  UdpOptions o;
  o.local_failed = [&](const Error& why) {
    std::lock_guard lk(mu);
    told.push_back(why);
  };
  DatagramDialer dial = [&](const Addr&) {
    dials++;
    return osnet::dial_udp("127.0.0.1", port);
  };
  std::thread relay([&] {
    serve_udp(*sock, dial, counters, o, [&](const std::string& m) {
      std::lock_guard lk(mu);
      log.push_back(m);
    });
  });
  auto told_count = [&] {
    std::lock_guard lk(mu);
    return told.size();
  };
  auto client = osnet::dial_udp("127.0.0.1", sock->local_addr().port).value();
  // One at a time: each datagram's refusal is in before the next goes out.
  constexpr size_t kRefused = 12;
  for (size_t i = 1; i <= kRefused; i++) {
    ASSERT_TRUE(client->write("q", 1));
    ASSERT_TRUE(eventually([&] { return told_count() >= i; })) << i;
  }
  EXPECT_EQ(told_count(), kRefused);
  {
    std::lock_guard lk(mu);
    for (const Error& e : told) EXPECT_TRUE(is_refused(e)) << e.message();
  }
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(counters.active.load(), 1);
  EXPECT_EQ(counters.total.load(), 1);

  // A service starts on the port: the next datagram reaches it through the same session.
  auto svc = osnet::listen_udp("127.0.0.1", port).value();
  ASSERT_TRUE(client->write("hello", 5));
  char buf[64];
  auto got = svc->read_from(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, got->first), "hello");
  ASSERT_TRUE(svc->write_to("back", 4, got->second));
  auto n = client->read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "back");
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(counters.total.load(), 1);
  EXPECT_EQ(counters.in.load(), static_cast<int64_t>(kRefused + 5));
  EXPECT_EQ(told_count(), kRefused);

  ASSERT_FALSE(sock->close());
  relay.join();
  EXPECT_EQ(counters.active.load(), 0);
  EXPECT_TRUE(log.empty());
  (void)svc->close();
  (void)client->close();
}

TEST(UdpRelay, ClosingSocketEndsAllSessions) {
  constexpr int N = 4;
  UdpRelayFixture f;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < N; i++) {
    clients.push_back(std::make_unique<Client>(f.client()));
    ASSERT_TRUE(clients.back()->ask("x"));
  }
  f.expect_counters(N, N, N, N);
  f.stop();  // returns after the sweeper and every reader ended
  EXPECT_EQ(f.closed_sessions(), N);
  f.expect_counters(0, N, N, N);
  EXPECT_TRUE(f.log.empty());
}

// A socket whose reads fail with an error of its own (not the closed error).
struct FailingSocket : PacketConn {
  Result<std::pair<size_t, Addr>> read_from(void*, size_t) override {
    return fail(Error("read: boom"));
  }
  Result<size_t> write_to(const void*, size_t, const Addr&) override { return size_t{0}; }
  Error close() override { return {}; }
  Addr local_addr() const override { return {}; }
};

TEST(UdpRelay, ReadFailureLogsOnceAndOnlyWithLogFunction) {
  FailingSocket s;
  Counters c;
  std::vector<std::string> lines;
  DatagramDialer none = [](const Addr&) -> Result<std::unique_ptr<DatagramConn>> {
    return fail(Error("no"));
  };
  serve_udp(s, none, c, {}, [&](const std::string& m) { lines.push_back(m); });
  EXPECT_EQ(lines, std::vector<std::string>{"relay: udp read stopped: read: boom"});

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  serve_udp(s, none, c, {}, LogFn{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace harbrix::relay
