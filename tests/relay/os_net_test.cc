/*
 * Runs the TCP and UDP wrappers of relay/os_net.h over real loopback sockets. Listeners bind port
 * 0 and the tests read the port the kernel chose from `local_addr`, so no fixed port is needed.
 * Calls that block run on a second thread while the test thread closes the object or cancels the
 * context. Much of the checking is about which error comes back: `is_closed` has to hold after a
 * close on this side, and must not hold for a refused dial or a bad address.
 */
#include "relay/os_net.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "test_util.h"

namespace harbrix::osnet {
namespace {

using namespace std::chrono_literals;
using relay::testing::read_all;

// Probes by binding; the temporary listener is gone when the expression ends. Hosts without IPv6
// loopback skip the "::1" rounds.
bool have_ipv6_loopback() { return static_cast<bool>(listen_tcp("::1", 0)); }

TEST(OsNet, TcpRoundTripWithHalfClose) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (host == "::1" && !have_ipv6_loopback()) continue;
    auto ln = listen_tcp(host, 0);
    ASSERT_TRUE(ln) << ln.error().message();
    Addr la = (*ln)->local_addr();
    EXPECT_EQ(la.ip, host);
    ASSERT_NE(la.port, 0);

    // The server answers only after reading to the end of the stream, so it depends on the
    // client's half-close. "hello" comes back as "answer:hello", which also proves that the client
    // can still read after `close_write`.
    auto server = std::async(std::launch::async, [&] {
      auto c = (*ln)->accept();
      if (!c) return std::string("accept: ") + c.error().message();
      auto got = read_all(**c);
      EXPECT_FALSE((*c)->write("answer:", 7).err);
      EXPECT_FALSE((*c)->write(got.data.data(), got.data.size()).err);
      EXPECT_FALSE((*c)->close());
      return got.data;
    });
    // Brackets are accepted around IPv6 hosts, as in "[::1]".
    std::string dial_host = host == "::1" ? "[::1]" : host;
    auto c = dial_tcp(Context::background(), dial_host, la.port);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->remote_addr(), la);
    EXPECT_EQ((*c)->remote_addr().string(),
              host == "::1" ? format("[::1]:%d", la.port) : format("127.0.0.1:%d", la.port));
    ASSERT_FALSE((*c)->write("hello", 5).err);
    ASSERT_FALSE((*c)->close_write());
    auto answer = read_all(**c);
    EXPECT_FALSE(answer.err);
    EXPECT_EQ(answer.data, "answer:hello");
    EXPECT_EQ(server.get(), "hello");
    EXPECT_FALSE((*c)->close());
    EXPECT_FALSE((*ln)->close());
  }
}

TEST(OsNet, RefusedDialIsNotTheClosedError) {
  auto ln = listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  // Read while the listener is open. Closing it then leaves a port with nobody listening, so the
  // dial is refused.
  uint16_t port = (*ln)->local_addr().port;
  ASSERT_FALSE((*ln)->close());
  auto c = dial_tcp(Context::background(), "127.0.0.1", port);
  ASSERT_FALSE(c);
  EXPECT_FALSE(is_closed(c.error()));
  EXPECT_NE(c.error().message().find("refused"), std::string::npos) << c.error().message();
}

// A listener with a backlog of 0 that never accepts takes one connection into its queue and
// drops the SYNs of the next ones, so their connect hangs.
struct HangingTarget {
  std::unique_ptr<StreamListener> ln;
  std::unique_ptr<StreamConn> first;
  uint16_t port = 0;
  HangingTarget() {
    ln = std::move(*listen_tcp("127.0.0.1", 0, 0));
    port = ln->local_addr().port;
    // Bounds the first dial, so a failure leaves `first` null for the test to assert on instead of
    // hanging the constructor.
    auto ctx = with_timeout(Context::background(), 2s).first;
    auto c = dial_tcp(ctx, "127.0.0.1", port);
    if (c) first = std::move(*c);
  }
};

TEST(OsNet, DialHonoursDeadlineAndCancellation) {
  HangingTarget target;
  ASSERT_TRUE(target.first);

  auto start = Clock::now();
  auto [ctx, cancel] = with_timeout(Context::background(), 150ms);
  auto c = dial_tcp(ctx, "127.0.0.1", target.port);
  ASSERT_FALSE(c) << "connect did not hang; the test's premise failed";
  EXPECT_TRUE(c.error().is(context_deadline_exceeded())) << c.error().message();
  // `start` is taken before the context is made, so a dial that lasts to the deadline must measure
  // at least 150ms. A shorter time means it gave up early.
  EXPECT_GE(Clock::now() - start, 150ms);

  auto [ctx2, cancel2] = with_cancel(Context::background());
  // The delay makes it likely that the cancel lands while the dial is already waiting in connect.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    cancel2();
  });
  auto c2 = dial_tcp(ctx2, "127.0.0.1", target.port);
  later.get();
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().is(context_canceled())) << c2.error().message();

  // An ended context fails at once.
  auto c3 = dial_tcp(ctx2, "127.0.0.1", target.port);
  ASSERT_FALSE(c3);
  EXPECT_TRUE(c3.error().is(context_canceled()));
  cancel();
}

// Runs `blocked` on another thread, closes with `close` once it is (most likely) blocked, and
// returns the blocked call's error.
Error closed_while_blocked(const std::function<Error()>& blocked,
                           const std::function<void()>& close) {
  auto f = std::async(std::launch::async, blocked);
  // A timeout is the wanted result here: the call is still running after 50ms. A call that
  // returned early would prove nothing about being woken.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "the call did not block";
  close();
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready) << "close did not wake the call";
  return f.get();
}

TEST(OsNet, CloseWakesBlockedCallsWithTheClosedError) {
  auto ln = std::move(*listen_tcp("127.0.0.1", 0));
  uint16_t port = ln->local_addr().port;

  Error e = closed_while_blocked(
      [&] {
        auto c = ln->accept();
        // An unexpected success is turned into an ordinary error, so the `is_closed` check on the
        // result fails with a readable message. The lambdas below do the same.
        return c ? Error("accepted") : c.error();
      },
      [&] { EXPECT_FALSE(ln->close()); });
  EXPECT_TRUE(is_closed(e)) << e.message();
  // Anywhere in a chain.
  EXPECT_TRUE(is_closed(Error::wrap("relay", Error::wrap("accept", e))));
  // The closed state lasts: a later accept, and even a second close, report the closed error.
  auto again = ln->accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_closed(again.error()));
  EXPECT_TRUE(is_closed(ln->close()));

  auto ln2 = std::move(*listen_tcp("127.0.0.1", 0));
  port = ln2->local_addr().port;
  auto client = std::move(*dial_tcp(Context::background(), "127.0.0.1", port));
  auto server = std::move(*ln2->accept());

  e = closed_while_blocked(
      [&] {
        char b[16];
        auto n = client->read(b, sizeof b);
        return n ? Error("read data") : n.error();
      },
      [&] { EXPECT_FALSE(client->close()); });
  EXPECT_TRUE(is_closed(e)) << e.message();
  EXPECT_TRUE(is_closed(client->write("x", 1).err));

  // A write blocked on a full send buffer: the peer never reads.
  auto idle_peer = std::move(*dial_tcp(Context::background(), "127.0.0.1", port));
  server = std::move(*ln2->accept());
  e = closed_while_blocked(
      [&] {
        // The loop offers 256 writes of 1 MiB, 256 MiB in total, far more than loopback socket
        // buffers normally hold, so a write should block long before the loop ends.
        std::vector<char> big(1 << 20, 'x');
        for (int i = 0; i < 256; i++) {
          auto w = server->write(big.data(), big.size());
          if (w.err) return w.err;
        }
        return Error("never blocked");
      },
      [&] { EXPECT_FALSE(server->close()); });
  EXPECT_TRUE(is_closed(e)) << e.message();

  auto udp = std::move(*listen_udp("127.0.0.1", 0));
  e = closed_while_blocked(
      [&] {
        char b[16];
        auto n = udp->read_from(b, sizeof b);
        return n ? Error("read data") : n.error();
      },
      [&] { EXPECT_FALSE(udp->close()); });
  EXPECT_TRUE(is_closed(e)) << e.message();

  // Exists only to give `conn` a destination. It sends nothing, so the read has to block.
  auto peer = std::move(*listen_udp("127.0.0.1", 0));
  auto conn = std::move(*dial_udp("127.0.0.1", peer->local_addr().port));
  e = closed_while_blocked(
      [&] {
        char b[16];
        auto n = conn->read(b, sizeof b);
        return n ? Error("read data") : n.error();
      },
      [&] { EXPECT_FALSE(conn->close()); });
  EXPECT_TRUE(is_closed(e)) << e.message();
  EXPECT_TRUE(is_closed(conn->write("x", 1).error()));
}

TEST(OsNet, CloseRacingWithCallsIsSafe) {
  // Rounds of close() racing with reads and writes at both ends; the sanitizer builds watch
  // for a descriptor used after it was released.
  auto ln = std::move(*listen_tcp("127.0.0.1", 0));
  uint16_t port = ln->local_addr().port;
  for (int i = 0; i < 40; i++) {
    auto a = std::move(*dial_tcp(Context::background(), "127.0.0.1", port));
    auto b = std::move(*ln->accept());
    std::thread reader([&] {
      char buf[4096];
      while (a->read(buf, sizeof buf)) {
      }
    });
    std::thread writer([&] {
      char buf[4096] = {};
      while (!b->write(buf, sizeof buf).err) {
      }
    });
    // Grows from 0 to 975 microseconds over the 40 rounds, so the closes fall at different points
    // of the threads' start-up and transfer.
    std::this_thread::sleep_for(std::chrono::microseconds(25 * i));
    // Closes `a` on its own thread while this one closes `b`. Each close must succeed, whichever
    // end goes first.
    std::thread closer([&] { EXPECT_FALSE(a->close()); });
    EXPECT_FALSE(b->close());
    closer.join();
    // The threads use `a` and `b` by reference, so they must be joined before the round ends and
    // the connections are destroyed.
    reader.join();
    writer.join();
    char c;
    // `a` is certainly closed by now, so this result no longer depends on how the race went.
    auto r = a->read(&c, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_closed(r.error())) << r.error().message();
  }
}

TEST(OsNet, ClosedConnectionNeverTouchesAReusedDescriptor) {
  auto ln = std::move(*listen_tcp("127.0.0.1", 0));
  auto a = std::move(*dial_tcp(Context::background(), "127.0.0.1", ln->local_addr().port));
  auto b = std::move(*ln->accept());
  EXPECT_FALSE(a->close());
  // The kernel hands out the lowest free number, most likely the one a had.
  auto c = std::move(*dial_tcp(Context::background(), "127.0.0.1", ln->local_addr().port));
  auto d = std::move(*ln->accept());
  // If `a` still used its old number and `c` now had it, "stray" would enter `c`'s stream and `d`
  // would read "straymine". A stray `close_write` would likewise end that stream before "mine" was
  // sent.
  EXPECT_TRUE(is_closed(a->write("stray", 5).err));
  EXPECT_TRUE(is_closed(a->close_write()));
  ASSERT_FALSE(c->write("mine", 4).err);
  ASSERT_FALSE(c->close_write());
  auto got = read_all(*d);
  EXPECT_EQ(got.data, "mine");
}

TEST(OsNet, UdpDatagramsBothWays) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (host == "::1" && !have_ipv6_loopback()) continue;
    auto server = std::move(*listen_udp(host, 0));
    Addr sa = server->local_addr();
    auto client = dial_udp(host, sa.port);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->remote_addr(), sa);
    ASSERT_TRUE((*client)->write("ping", 4));
    // An empty datagram is a datagram, not the end.
    ASSERT_TRUE((*client)->write("", 0));
    char buf[64];
    auto got = server->read_from(buf, sizeof buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(buf, got->first), "ping");
    // The sender's address is checked because the reply below is sent to it.
    EXPECT_EQ(got->second, (*client)->local_addr());
    auto empty = server->read_from(buf, sizeof buf);
    ASSERT_TRUE(empty);
    // A count of 0 with a successful result is how an empty datagram arrives.
    EXPECT_EQ(empty->first, 0u);
    ASSERT_TRUE(server->write_to("pong", 4, got->second));
    auto answer = (*client)->read(buf, sizeof buf);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(buf, *answer), "pong");
    EXPECT_FALSE(server->close());
    EXPECT_FALSE((*client)->close());
  }
}

TEST(OsNet, BadAddressesAreErrors) {
  auto u = std::move(*listen_udp("127.0.0.1", 0));
  // The socket is open and only the address is unusable, so the error must not pass for a closed
  // one.
  auto w = u->write_to("x", 1, Addr{"nonsense", 1});
  ASSERT_FALSE(w);
  EXPECT_FALSE(is_closed(w.error()));
}

}  // namespace
}  // namespace harbrix::osnet
