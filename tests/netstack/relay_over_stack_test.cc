// The relays on a stack listener and socket, dialling a service on the operating system's
// sockets: the path every relayed connection takes in the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unistd.h>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../relay/test_util.h"
#include "echo_conn.h"
#include "process_usage.h"
#include "netstack/pipe.h"
#include "netstack/stack.h"
#include "relay/limits.h"
#include "relay/os_net.h"
#include "relay/relay.h"

using namespace std::chrono_literals;

namespace harbrix::netstack {
namespace {

using relay::testing::eventually;
using relay::testing::LimitsFor;
using relay::testing::read_all;

TEST(RelayOverStack, TcpThroughTheStackToAnOsService) {
  auto edge = Stack::create("10.61.0.1").value();
  auto agent = Stack::create("10.61.0.2").value();
  Pipe pipe(*edge, *agent);

  // The local service: answers every request with its bytes reversed, after the request ends.
  auto service = osnet::listen_tcp("127.0.0.1", 0).value();
  uint16_t service_port = service->local_addr().port;
  std::thread service_thread([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = service->accept();
      if (!c) return;
      auto req = read_all(**c);
      std::string answer(req.data.rbegin(), req.data.rend());
      EXPECT_FALSE((*c)->write(answer.data(), answer.size()).err);
      (void)(*c)->close();
    }
  });

  auto listener = agent->listen_tcp(80).value();
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_tcp(*listener, [&](const Addr&) { return osnet::open_tcp("127.0.0.1", service_port); },
                     counters, {});
  });

  std::string request(300000, 'x');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto c = edge->dial_tcp(ctx, Addr{"10.61.0.2", 80}).value();
    ASSERT_FALSE(c->write(request.data(), request.size()).err);
    ASSERT_FALSE(c->close_write());  // half-close: the answer still comes back
    auto got = read_all(*c);
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.data, std::string(request.rbegin(), request.rend()));
    EXPECT_FALSE(c->close());
  }
  EXPECT_TRUE(eventually([&] { return counters.active == 0; }));
  EXPECT_EQ(counters.total, 2);
  EXPECT_EQ(counters.in, 2 * static_cast<int64_t>(request.size()));
  EXPECT_EQ(counters.out, 2 * static_cast<int64_t>(request.size()));

  EXPECT_FALSE(listener->close());
  relay_thread.join();
  EXPECT_FALSE(service->close());
  service_thread.join();
}

TEST(RelayOverStack, UdpSessionsThroughTheStack) {
  auto edge = Stack::create("fd61::1").value();
  auto agent = Stack::create("fd61::2").value();
  Pipe pipe(*edge, *agent);

  // The local service echoes and prefixes each datagram with the port it came from.
  auto service = osnet::listen_udp("127.0.0.1", 0).value();
  uint16_t service_port = service->local_addr().port;
  std::thread service_thread([&] {
    char buf[2048];
    for (;;) {
      auto r = service->read_from(buf, sizeof buf);
      if (!r) return;
      std::string answer = std::to_string(r->second.port) + ":" + std::string(buf, r->first);
      service->write_to(answer.data(), answer.size(), r->second);
    }
  });

  auto socket = agent->listen_udp(53).value();
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_udp(*socket, [&](const Addr&) { return osnet::dial_udp("127.0.0.1", service_port); }, counters, {}, {});
  });

  auto a = edge->listen_udp(0).value();
  auto b = edge->listen_udp(0).value();
  std::string from_a, from_b;
  for (auto [client, out] : {std::pair{a.get(), &from_a}, std::pair{b.get(), &from_b}}) {
    client->write_to("hi", 2, Addr{"fd61::2", 53});
    char buf[128];
    auto r = client->read_from(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second, (Addr{"fd61::2", 53}));
    *out = std::string(buf, r->first);
  }
  // Two clients are two sessions: two local ports.
  EXPECT_NE(from_a.substr(0, from_a.find(':')), from_b.substr(0, from_b.find(':')));
  EXPECT_EQ(from_a.substr(from_a.find(':')), ":hi");
  EXPECT_EQ(counters.total, 2);

  EXPECT_FALSE(socket->close());
  relay_thread.join();
  EXPECT_EQ(counters.active, 0);
  EXPECT_FALSE(service->close());
  service_thread.join();
}

// Log lines captured from a relay.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& m) {
      std::lock_guard lk(mu);
      lines.push_back(m);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// One read of c, cut short by closing c when nothing has come within `limit`.
Result<std::string> read_within(StreamConn& c, std::chrono::milliseconds limit = 5000ms) {
  std::promise<void> done;
  std::thread guard([&, f = done.get_future()] {
    if (f.wait_for(limit) == std::future_status::timeout) (void)c.close();
  });
  char buf[256];
  auto r = c.read(buf, sizeof buf);
  done.set_value();
  guard.join();
  if (!r) return fail(r.error());
  return std::string(buf, *r);
}

// A local TCP service that echoes on every connection until its client ends it, each on a
// thread of its own, so that every relayed connection stays held as long as its client wants.
struct HeldEcho {
  std::unique_ptr<StreamListener> ln = osnet::listen_tcp("127.0.0.1", 0).value();
  std::mutex mu;
  std::vector<std::thread> conns;
  std::thread acceptor{[this] {
    for (;;) {
      auto c = ln->accept();
      if (!c) return;
      std::lock_guard lk(mu);
      conns.emplace_back([c = std::shared_ptr<StreamConn>(std::move(*c))] {
        char buf[256];
        for (;;) {
          auto n = c->read(buf, sizeof buf);
          if (!n || c->write(buf, *n).err) break;
        }
        (void)c->close();
      });
    }
  }};
  uint16_t port() const { return ln->local_addr().port; }
  ~HeldEcho() {
    (void)ln->close();
    acceptor.join();
    std::lock_guard lk(mu);
    for (auto& t : conns) t.join();
  }
};

TEST(RelayOverStack, TcpConnectionsPastTheProcessLimitAreResetUntilOneCloses) {
  constexpr int kLimit = 5;
  LimitsFor limits({kLimit, relay::limits().udp});
  auto edge = Stack::create("10.62.0.1").value();
  auto agent = Stack::create("10.62.0.2").value();
  Pipe pipe(*edge, *agent);
  HeldEcho service;
  auto listener = agent->listen_tcp(80).value();
  relay::Counters counters;
  Lines log;
  std::thread relay_thread([&, fn = log.fn()] {
    relay::serve_tcp(*listener, [&](const Addr&) { return osnet::open_tcp("127.0.0.1", service.port()); },
                     counters, fn);
  });
  const relay::Usage before = relay::usage();

  auto try_dial = [&] {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    return edge->dial_tcp(ctx, Addr{"10.62.0.2", 80});
  };
  auto dial = [&] { return try_dial().value(); };
  // Sends m and reads its echo: the connection is relayed and held.
  auto echoes = [](StreamConn& c, const std::string& m) {
    if (c.write(m.data(), m.size()).err) return false;
    auto got = read_within(c);
    return got && *got == m;
  };
  std::vector<std::unique_ptr<TcpConn>> held;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(dial());
    ASSERT_TRUE(echoes(*held.back(), "c" + std::to_string(i))) << i;
  }
  EXPECT_EQ(relay::usage().tcp_held, before.tcp_held + kLimit);

  // One past the limit, twice: each is reset at once (not ended cleanly, not left hanging)
  // and counted; one log line tells of the first, the second waits for the next minute.
  for (int i = 1; i <= 2; ++i) {
    // The reset may come before the dial has returned, or as the end of the first read.
    auto extra = try_dial();
    Error why = extra ? Error() : extra.error();
    if (extra) {
      auto got = read_within(**extra);
      ASSERT_FALSE(got) << *got;
      why = got.error();
    }
    EXPECT_TRUE(why.is(connection_reset())) << why.message();
    EXPECT_EQ(counters.refused, i);
    EXPECT_EQ(relay::usage().tcp_refused, before.tcp_refused + i);
  }
  EXPECT_EQ(log.get(), std::vector<std::string>{"relay: refused 1 tcp connection: the process already holds 5, its limit"});
  EXPECT_EQ(counters.total, kLimit);
  // The connections held go on.
  EXPECT_TRUE(echoes(*held[0], "still"));

  // Once one held connection has ended, a new one is relayed again.
  EXPECT_FALSE(held[1]->close());
  ASSERT_TRUE(eventually([&] { return relay::usage().tcp_held == before.tcp_held + kLimit - 1; }));
  held[1] = dial();
  EXPECT_TRUE(echoes(*held[1], "again"));
  EXPECT_EQ(counters.total, kLimit + 1);
  EXPECT_EQ(counters.refused, 2);

  for (auto& c : held) EXPECT_FALSE(c->close());
  EXPECT_TRUE(eventually([&] { return counters.active == 0; }));
  EXPECT_FALSE(listener->close());
  relay_thread.join();
  EXPECT_EQ(relay::usage().tcp_held, before.tcp_held);
}

// A local TCP service that sends on every connection without reading, each on a thread of its
// own, until its client's end goes away (or 64 MiB are sent).
struct Sender {
  std::unique_ptr<StreamListener> ln = osnet::listen_tcp("127.0.0.1", 0).value();
  std::string blob = std::string(1 << 20, 's');
  std::mutex mu;
  std::vector<std::thread> conns;
  std::thread acceptor{[this] {
    for (;;) {
      auto c = ln->accept();
      if (!c) return;
      std::lock_guard lk(mu);
      conns.emplace_back([this, c = std::shared_ptr<StreamConn>(std::move(*c))] {
        for (int i = 0; i < 64 && !c->write(blob.data(), blob.size()).err; ++i) {
        }
        (void)c->close();
      });
    }
  }};
  uint16_t port() const { return ln->local_addr().port; }
  ~Sender() {
    (void)ln->close();
    acceptor.join();
    std::lock_guard lk(mu);
    for (auto& t : conns) t.join();
  }
};

// Sends `m` on c while reading its echo from c; true when all of it came back (reads end when
// nothing comes within 5 s).
bool echoes_all(StreamConn& c, const std::string& m) {
  std::thread writer([&] { (void)c.write(m.data(), m.size()); });
  std::string got;
  while (got.size() < m.size()) {
    auto r = read_within(c);
    if (!r) break;
    got += *r;
  }
  (void)c.close();
  writer.join();
  return got == m;
}

// Clients of a sending service that never acknowledge (the link loses all it sends them)
// hold the process's stacks at their memory limit. A pair blocked on such a client holds no
// copy buffer: it reads from the service only what the stack can take. Under that pressure
// the connections whose peers acknowledge nothing for the stall limit are reset, and a new
// connection to another service moves its data both ways.
TEST(RelayOverStack, NeverAcknowledgingClientsPastTheMemoryLimitLeaveANewConnectionMovingData) {
  constexpr size_t kLimit = 4 << 20;
  constexpr int kClients = 24;
  const size_t limit_before = tcp_memory_limit();
  const auto stall_before = tcp_stall_limit();
  set_tcp_memory_limit(kLimit);
  {
    auto edge = Stack::create("10.64.0.1").value();
    auto agent = Stack::create("10.64.0.2").value();
    Pipe pipe(*edge, *agent);
    // The agent's data from port 80 never reaches the clients; its handshakes do.
    pipe.set_filter([](std::vector<uint8_t>& p) {
      if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return true;
      size_t ihl = (p[0] & 0xf) * 4u, total = (p[2] << 8) | p[3];
      if (p[12] != 10 || p[13] != 64 || p[14] != 0 || p[15] != 2) return true;
      uint16_t sport = static_cast<uint16_t>((p[ihl] << 8) | p[ihl + 1]);
      size_t doff = (p[ihl + 12] >> 4) * 4u;
      return !(sport == 80 && total > ihl + doff);
    });
    Sender sender;
    HeldEcho echo;
    auto sending = agent->listen_tcp(80).value();
    auto echoing = agent->listen_tcp(81).value();
    relay::Counters c80, c81;
    std::thread r80([&] {
      relay::serve_tcp(*sending, [&](const Addr&) { return osnet::open_tcp("127.0.0.1", sender.port()); }, c80, {});
    });
    std::thread r81([&] {
      relay::serve_tcp(*echoing, [&](const Addr&) { return osnet::open_tcp("127.0.0.1", echo.port()); }, c81, {});
    });

    std::vector<std::unique_ptr<TcpConn>> idle;
    for (int i = 0; i < kClients; ++i) {
      auto [ctx, cancel] = with_timeout(Context::background(), 10s);
      idle.push_back(edge->dial_tcp(ctx, Addr{"10.64.0.2", 80}).value());
    }
    // At the limit less its reserve (a 16th): the clients hold all they may.
    ASSERT_TRUE(eventually([&] { return tcp_memory_held() + (128 << 10) > kLimit - kLimit / 16; }, 10s))
        << tcp_memory_held();
    // Settled: nothing more is taken from the service.
    int64_t out = -1;
    ASSERT_TRUE(eventually([&] {
      int64_t now = c80.out;
      std::this_thread::sleep_for(200ms);
      return std::exchange(out, now) == now && c80.out == now;
    }, 10s));
    std::printf("held %zu KiB of a %zu KiB limit; copy buffers %.1f KiB a connection\n",
                tcp_memory_held() / 1024, kLimit / 1024,
                static_cast<double>(relay::copy_bytes_held()) / kClients / 1024);
    // (A pair may hold one when memory went between its look at the room and its write.)
    EXPECT_LE(relay::copy_bytes_held(), kClients * static_cast<int64_t>(relay::kCopyBuffer) / 4);
    EXPECT_EQ(c80.active, kClients);

    // Under pressure, those that acknowledge nothing for the stall limit go, and what they
    // held with them, and a new connection to another service moves its data.
    set_tcp_stall_limit(300ms);
    {
      auto [ctx, cancel] = with_timeout(Context::background(), 10s);
      auto fresh = edge->dial_tcp(ctx, Addr{"10.64.0.2", 81}).value();
      std::string m(300000, 0);
      for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>('a' + i % 26);
      EXPECT_TRUE(echoes_all(*fresh, m));
      EXPECT_EQ(c81.in, static_cast<int64_t>(m.size()));
    }
    EXPECT_LT(c80.active, kClients);
    EXPECT_LE(tcp_memory_held(), kLimit - kLimit / 16);
    // (Their resets carry sequence numbers past all the clients have seen: they ignore them.)
    for (auto& c : idle) (void)c->abort();
    EXPECT_FALSE(sending->close());
    EXPECT_FALSE(echoing->close());
    r80.join();
    r81.join();
  }
  set_tcp_stall_limit(stall_before);
  set_tcp_memory_limit(limit_before);
}

// One service flooded with connections that stay: it gets at most its share of the process's
// places, and a connection to another service is still relayed; the flood's extra connections
// are reset and told in their own line.
TEST(RelayOverStack, AFloodOnOneServiceLeavesAnotherServed) {
  constexpr int kLimit = 8;  // a share of 6
  LimitsFor limits({kLimit, relay::limits().udp});
  auto edge = Stack::create("10.65.0.1").value();
  auto agent = Stack::create("10.65.0.2").value();
  Pipe pipe(*edge, *agent);
  HeldEcho service;
  auto flooded = agent->listen_tcp(80).value();
  auto other = agent->listen_tcp(81).value();
  relay::Counters c80, c81;
  Lines log;
  auto open = [&](const Addr&) { return osnet::open_tcp("127.0.0.1", service.port()); };
  std::thread r80([&, fn = log.fn()] { relay::serve_tcp(*flooded, open, c80, fn); });
  std::thread r81([&] { relay::serve_tcp(*other, open, c81, {}); });
  const relay::Usage before = relay::usage();

  auto try_dial = [&](uint16_t port) {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    return edge->dial_tcp(ctx, Addr{"10.65.0.2", port});
  };
  // The connection is relayed: its echo comes back. Otherwise the error that ended it.
  auto echoed = [](StreamConn& c, const std::string& m) -> Error {
    if (auto w = c.write(m.data(), m.size()); w.err) return w.err;
    auto got = read_within(c);
    if (!got) return got.error();
    return *got == m ? Error() : Error("echo: " + *got);
  };
  std::vector<std::unique_ptr<TcpConn>> held;
  int relayed = 0, reset = 0;
  for (int i = 0; i < 2 * kLimit; ++i) {
    auto c = try_dial(80);
    Error why = c ? echoed(**c, "f" + std::to_string(i)) : c.error();
    if (!why) {
      ++relayed;
      held.push_back(std::move(*c));
    } else {
      EXPECT_TRUE(why.is(connection_reset())) << why.message();
      ++reset;
    }
  }
  EXPECT_EQ(relayed, 6);
  EXPECT_EQ(reset, 2 * kLimit - 6);
  EXPECT_EQ(c80.refused, 2 * kLimit - 6);
  EXPECT_EQ(relay::usage().tcp_refused, before.tcp_refused + 2 * kLimit - 6);
  EXPECT_EQ(log.get(), std::vector<std::string>{"relay: refused 1 tcp connection: the service already holds 6, its share"});

  // The other service is served, up to what the process has left.
  for (int i = 0; i < kLimit - 6; ++i) {
    auto c = try_dial(81);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_FALSE(echoed(**c, "o" + std::to_string(i))) << i;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(c81.total, kLimit - 6);
  EXPECT_EQ(c81.refused, 0);

  for (auto& c : held) EXPECT_FALSE(c->close());
  EXPECT_TRUE(eventually([&] { return c80.active == 0 && c81.active == 0; }));
  EXPECT_FALSE(flooded->close());
  EXPECT_FALSE(other->close());
  r80.join();
  r81.join();
  EXPECT_EQ(relay::usage().tcp_held, before.tcp_held);
}

TEST(RelayOverStack, UdpSessionsPastTheProcessLimitAreRefusedUntilOneCloses) {
  constexpr int kLimit = 5;
  LimitsFor limits({relay::limits().tcp, kLimit});
  auto edge = Stack::create("10.63.0.1").value();
  auto agent = Stack::create("10.63.0.2").value();
  Pipe pipe(*edge, *agent);

  // The local service echoes and notes what it was sent.
  auto service = osnet::listen_udp("127.0.0.1", 0).value();
  uint16_t service_port = service->local_addr().port;
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread service_thread([&] {
    char buf[2048];
    for (;;) {
      auto r = service->read_from(buf, sizeof buf);
      if (!r) return;
      {
        std::lock_guard lk(mu);
        seen.emplace_back(buf, r->first);
      }
      service->write_to(buf, r->first, r->second);
    }
  });
  auto service_saw = [&](const std::string& m) {
    std::lock_guard lk(mu);
    return std::find(seen.begin(), seen.end(), m) != seen.end();
  };

  // The relay's session sockets, so that the test can end a session from the service's side.
  std::vector<std::shared_ptr<DatagramConn>> sessions;
  struct Shared : DatagramConn {
    std::shared_ptr<DatagramConn> c;
    explicit Shared(std::shared_ptr<DatagramConn> s) : c(std::move(s)) {}
    Result<size_t> read(void* b, size_t n) override { return c->read(b, n); }
    Result<size_t> write(const void* b, size_t n) override { return c->write(b, n); }
    Error close() override { return c->close(); }
    Addr local_addr() const override { return c->local_addr(); }
    Addr remote_addr() const override { return c->remote_addr(); }
    Result<size_t> read_some(void* b, size_t n) override { return c->read_some(b, n); }
    bool watch(std::function<void()> fn) override { return c->watch(std::move(fn)); }
    int hold_fd() override { return c->hold_fd(); }
    void release_fd() override { c->release_fd(); }
  };
  auto socket = agent->listen_udp(53).value();
  relay::Counters counters;
  Lines log;
  std::thread relay_thread([&, fn = log.fn()] {
    relay::serve_udp(
        *socket,
        [&](const Addr&) -> Result<std::unique_ptr<DatagramConn>> {
          auto c = osnet::dial_udp("127.0.0.1", service_port);
          if (!c) return fail(c.error());
          std::shared_ptr<DatagramConn> s = std::move(*c);
          std::lock_guard lk(mu);
          sessions.push_back(s);
          return std::unique_ptr<DatagramConn>(std::make_unique<Shared>(s));
        },
        counters, {}, fn);
  });
  const relay::Usage before = relay::usage();

  // A tunnel-side client on a port of its own, with a reader counting its answers.
  struct Client {
    std::unique_ptr<UdpSocket> sock;
    std::atomic<int> answers{0};
    std::thread reader;
    explicit Client(Stack& s) : sock(s.listen_udp(0).value()) {
      reader = std::thread([this] {
        char buf[256];
        while (sock->read_from(buf, sizeof buf)) answers++;
      });
    }
    ~Client() {
      (void)sock->close();
      reader.join();
    }
    void send(const std::string& m) { sock->write_to(m.data(), m.size(), Addr{"10.63.0.2", 53}); }
    bool ask(const std::string& m) {
      int had = answers;
      send(m);
      return eventually([&] { return answers > had; });
    }
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kLimit; ++i) {
    clients.push_back(std::make_unique<Client>(*edge));
    ASSERT_TRUE(clients.back()->ask("c" + std::to_string(i))) << i;
  }
  EXPECT_EQ(relay::usage().udp_held, before.udp_held + kLimit);

  // A sixth client gets no session: its datagrams are counted and dropped before the service.
  Client extra(*edge);
  extra.send("x1");
  extra.send("x2");
  ASSERT_TRUE(eventually([&] { return counters.refused == 2; }));
  EXPECT_EQ(relay::usage().udp_refused, before.udp_refused + 2);
  EXPECT_FALSE(service_saw("x1") || service_saw("x2"));
  EXPECT_EQ(extra.answers, 0);
  EXPECT_EQ(counters.total, kLimit);
  EXPECT_EQ(log.get(), std::vector<std::string>{"relay: refused 1 udp session: the process already holds 5, its limit"});
  // The sessions held go on.
  EXPECT_TRUE(clients[0]->ask("still"));

  // Once one session has ended, the sixth client gets one.
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(sessions[1]->close());
  }
  ASSERT_TRUE(eventually([&] { return relay::usage().udp_held == before.udp_held + kLimit - 1; }));
  EXPECT_TRUE(extra.ask("x3"));
  EXPECT_TRUE(service_saw("x3"));
  EXPECT_EQ(counters.total, kLimit + 1);
  EXPECT_EQ(counters.refused, 2);

  EXPECT_FALSE(socket->close());
  relay_thread.join();
  EXPECT_EQ(counters.active, 0);
  EXPECT_EQ(relay::usage().udp_held, before.udp_held);
  EXPECT_FALSE(service->close());
  service_thread.join();
}


// Many connections held through the relay cost no thread each: the edge's connections reach the
// agent's stack and the relay joins each to a local echo service (in memory: no descriptors
// used). Every connection answers at the end, and the process's thread count is what it was
// with one connection.
TEST(RelayOverStack, TwentyThousandHeldConnectionsEachAnswerWithNoThreadsAdded) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kConns = 2000;  // the same path, at a size the sanitizers finish in seconds
#else
  constexpr int kConns = 20000;
#endif
  // The echo service is in memory: its connections hold no descriptor, so the bound that
  // follows the descriptor limit does not apply.
  relay::set_limits({relay::kMaxRelayed, relay::kMaxRelayed});
  auto edge = Stack::create("10.64.0.1").value();
  auto agent = Stack::create("10.64.0.2").value();
  Pipe tunnel(*edge, *agent);
  auto listener = agent->listen_tcp(80).value();
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_tcp(*listener, echo_opener(), counters, {});
  });

  std::vector<std::unique_ptr<TcpConn>> clients;
  auto echo_on = [&](TcpConn& c, int i) {
    std::string msg = "ping " + std::to_string(i);
    if (c.write(msg.data(), msg.size()).err) return false;
    std::string got;
    char buf[64];
    while (got.size() < msg.size()) {
      auto n = c.read(buf, sizeof buf);
      if (!n) return false;
      got.append(buf, *n);
    }
    return got == msg;
  };
  int threads_at_one = 0;
  long rss_at_one = 0;
  for (int i = 0; i < kConns; i++) {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto c = edge->dial_tcp(ctx, Addr{"10.64.0.2", 80});
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    clients.push_back(std::move(*c));
    if (i == 0) {
      ASSERT_TRUE(echo_on(*clients[0], 0));
      threads_at_one = threads_now();
      rss_at_one = rss_kib();
    }
  }
  // For the record, not asserted: both stacks' connection state and the relay's pairs.
  std::printf("%d connections held: %.1f KiB resident each (edge and agent stacks and relay), "
              "%d threads\n", kConns, double(rss_kib() - rss_at_one) / (kConns - 1), threads_now());
  int answered = 0;
  for (int i = 0; i < kConns; i++) answered += echo_on(*clients[i], i) ? 1 : 0;
  EXPECT_EQ(answered, kConns);
  EXPECT_EQ(counters.active.load(), kConns);
  EXPECT_EQ(threads_now(), threads_at_one);

  for (auto& c : clients) (void)c->close();
  EXPECT_TRUE(eventually([&] { return counters.active.load() == 0; }, 60s));
  (void)listener->close();
  relay_thread.join();
  EXPECT_EQ(core_faults(), 0u);
}

}  // namespace
}  // namespace harbrix::netstack
