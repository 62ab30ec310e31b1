// The socket side of the stack: two stacks joined by an in-memory pipe.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "helpers.h"
#include "netstack/core.h"
#include "tcp_rcv.h"

namespace harbrix::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Pair;
using testing::pattern;
using testing::read_all;
using testing::read_n;

struct Family {
  std::string a, b;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.a << " and " << f.b; }

class StackTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override { faults_ = core_faults(); }
  void TearDown() override { EXPECT_EQ(core_faults(), faults_) << "lwIP assertion failed"; }

  // A connected pair: the client side on a, the accepted side on b.
  static std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> connect(
      Pair& p, TcpListener& l) {
    auto c = p.a->dial_tcp(Context::background(), l.local_addr());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) (void)l.close();  // accept fails at once instead of waiting for good
    auto s = l.accept_tcp();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return {std::move(*c), std::move(*s)};
  }

  // Writes the first `n` bytes of `data` on c while s reads them (a peer that does not read
  // lets the writer queue much less than a megabyte) and returns what s read.
  static std::vector<uint8_t> pass(TcpConn& c, TcpConn& s, const std::vector<uint8_t>& data,
                                   size_t n) {
    auto reader = std::async(std::launch::async, [&] { return read_n(s, n); });
    auto w = c.write(data.data(), n);
    EXPECT_FALSE(w.err);
    if (w.err) (void)s.close();  // the reader stops too
    return reader.get();
  }

  // Sends `size` bytes from a to b over the pair (its filter already set), checks that they
  // arrive whole and in order, and returns what the sender then knows of the path.
  static TcpConn::SendInfo send_through(Pair& p, size_t size, uint32_t seed) {
    auto l = p.b->listen_tcp(80);
    EXPECT_TRUE(l.has_value());
    if (!l) return {};
    auto [c, s] = connect(p, **l);
    const auto data = pattern(size, seed);
    std::thread w([&, c = c.get()] { EXPECT_FALSE(c->write(data.data(), data.size()).err); });
    std::vector<uint8_t> got(data.size());
    for (size_t off = 0; off < got.size();) {
      auto r = s->read(got.data() + off, got.size() - off);
      if (!r) {
        ADD_FAILURE() << r.error().message();
        (void)s->close();  // the writer's write then fails instead of waiting
        break;
      }
      off += *r;
    }
    w.join();
    EXPECT_TRUE(got == data);
    return c->send_info();
  }
  uint64_t faults_ = 0;
};

// Sets the limit of the process's pool for growing receive windows, for one test.
class WindowPoolLimit {
 public:
  explicit WindowPoolLimit(uint64_t limit) {
    detail::CoreLock lock;
    saved_ = harbrix_tcp_rcv_process_pool()->limit;
    harbrix_tcp_rcv_process_pool()->limit = limit;
  }
  ~WindowPoolLimit() {
    detail::CoreLock lock;
    harbrix_tcp_rcv_process_pool()->limit = saved_;
  }
  WindowPoolLimit(const WindowPoolLimit&) = delete;
  WindowPoolLimit& operator=(const WindowPoolLimit&) = delete;

 private:
  uint64_t saved_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Ip, StackTest,
                         ::testing::Values(Family{"10.0.0.1", "10.0.0.2"},
                                           Family{"fd00::1", "fd00::2"}),
                         [](const auto& info) { return info.index == 0 ? "v4" : "v6"; });

TEST_P(StackTest, LargeTransfersBothWaysArriveByteForByte) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->local_addr(), (Addr{p.b->address(), 80}));
  auto [c, s] = connect(p, **l);
  EXPECT_EQ(c->remote_addr(), (Addr{p.b->address(), 80}));
  EXPECT_EQ(s->remote_addr(), c->local_addr());
  EXPECT_EQ(s->local_addr(), c->remote_addr());

  const auto up = pattern(8 << 20, 1), down = pattern(6 << 20, 2);
  std::vector<uint8_t> got_up, got_down;
  std::thread server([&, s = s.get()] {
    std::thread w([&] {
      EXPECT_FALSE(s->write(down.data(), down.size()).err);
      EXPECT_FALSE(s->close_write());
    });
    got_up = read_all(*s);
    w.join();
  });
  std::thread writer([&, c = c.get()] {
    // Odd sizes on purpose: writes need not line up with segments.
    for (size_t off = 0; off < up.size();) {
      size_t n = std::min<size_t>(up.size() - off, 100'003);
      auto r = c->write(up.data() + off, n);
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_EQ(r.written, n);
      off += n;
    }
    EXPECT_FALSE(c->close_write());
  });
  got_down = read_all(*c);
  writer.join();
  server.join();
  EXPECT_TRUE(got_up == up) << "client to server: " << got_up.size() << " bytes";
  EXPECT_TRUE(got_down == down) << "server to client: " << got_down.size() << " bytes";
  // The segments one write sends leave together, in batches of at most 64.
  EXPECT_GT(p.pipe->max_batch(), 1u);
  EXPECT_LE(p.pipe->max_batch(), 64u);
}

TEST_P(StackTest, LostSegmentsAreRecovered) {
  Pair p(GetParam().a, GetParam().b);
  // Drop a few full-size segments in the middle of the stream: the receiver keeps what comes
  // after a hole and the sender repairs it.
  std::atomic<int> big{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (pkt.size() < 1000) return true;
    int n = ++big;
    return n != 100 && n != 400 && n != 1000;
  });
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  const auto data = pattern(4 << 20, 4);
  std::thread w([&, c = c.get()] {
    EXPECT_FALSE(c->write(data.data(), data.size()).err);
    EXPECT_FALSE(c->close_write());
  });
  auto got = read_all(*s);
  w.join();
  EXPECT_GE(big.load(), 1000);
  EXPECT_TRUE(got == data) << got.size();
}

TEST_P(StackTest, ALossOnALongCleanPathCostsLittleOfTheWindow) {
  // 100 ms round trip, nothing lost but one segment once the window is full: the sender goes
  // on with most of its window, where halving it would take many round trips to win back.
  // The receiver's window stays at its first size (the process's pool lets it grow no
  // further), so the sender's window is full well before the loss. That window is small
  // enough (2.6 MB/s) for a loaded machine or a sanitizer to keep it full: what the path
  // carried, and so the window after the loss, then does not depend on how fast the
  // computer is.
  WindowPoolLimit limit(0);
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(50));
  std::atomic<int> big{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    return pkt.size() < 1000 || ++big != 1500;
  });
  auto info = send_through(p, 4 << 20, 5);
  EXPECT_GE(info.losses, 1u);
  EXPECT_GE(info.rtt_min_us, 100'000u);
  EXPECT_GE(info.ssthresh, HARBRIX_TCP_RCV_WND_START * 6 / 10)
      << "cwnd " << info.cwnd << " rtt_min_us " << info.rtt_min_us;
}

TEST_P(StackTest, AReceiveWindowGrowsForAFastReaderAndGoesBackToThePoolOnTheFin) {
  auto pool_reserved = [] {
    detail::CoreLock lock;
    return harbrix_tcp_rcv_process_pool()->reserved;
  };
  const uint64_t before = pool_reserved();
  // 20 ms round trip: the first window allows about 100 Mbit/s, so the sender sends half of
  // it in a round trip and the reader, which takes everything, lets it grow.
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(10));
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  const auto data = pattern(24 << 20, 12);
  uint64_t reserved_while_sending = 0;
  std::atomic<bool> written{false};
  std::thread w([&, c = c.get()] {
    EXPECT_FALSE(c->write(data.data(), data.size()).err);
    reserved_while_sending = pool_reserved();
    written = true;
    EXPECT_FALSE(c->close_write());
  });
  // The largest window the peer offered. What it offers at any one moment is the window less
  // what the reader has not yet taken, so a reader slowed down (by a loaded machine or a
  // sanitizer) may leave the window short of its size at the end; it offers more than the
  // start only if the window grew.
  uint32_t peer_window = 0;
  std::thread sampler([&, c = c.get()] {
    for (int i = 0; i < 20'000 && !written; i++) {
      peer_window = std::max(peer_window, c->send_info().peer_window);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto got = read_all(*s);
  w.join();
  sampler.join();
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_GT(peer_window, HARBRIX_TCP_RCV_WND_START);
  EXPECT_GT(reserved_while_sending, before);
  // The peer has finished sending; the connection stays open (our side has not closed), yet
  // its growth goes back to the pool.
  for (int i = 0; i < 300 && pool_reserved() != before; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool_reserved(), before);
}

TEST_P(StackTest, SeveralLossesInOneWindowAreRepairedInOneRecovery) {
  // Three segments of one window lost on a 20 ms path: one fast recovery repairs them all,
  // one hole per round trip, without waiting for a time-out.
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(10));
  std::atomic<int> big{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (pkt.size() < 1000) return true;
    int n = ++big;
    return n != 2000 && n != 2010 && n != 2030;
  });
  auto info = send_through(p, 6 << 20, 6);
  EXPECT_EQ(info.timeouts, 0u);
  EXPECT_EQ(info.losses, 1u);
}

TEST_P(StackTest, ManyLossesInOneWindowAreRepairedFromSelectiveAcknowledgements) {
  // Twenty segments of one window lost on a 20 ms path: the peer's SACK blocks show every
  // hole, and all are sent again within the one recovery, well before a time-out (repairing
  // one hole per round trip would take 400 ms).
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(10));
  std::atomic<int> big{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (pkt.size() < 1000) return true;
    int n = ++big;
    return !(n >= 2000 && n < 2200 && n % 10 == 0);
  });
  auto info = send_through(p, 6 << 20, 7);
  EXPECT_EQ(info.timeouts, 0u);
  EXPECT_EQ(info.losses, 1u);
}

// Whether an IPv4 or IPv6 packet (no extension headers) carries TCP.
bool is_tcp(const std::vector<uint8_t>& pkt) {
  if (pkt.size() < 40) return false;
  return (pkt[0] >> 4) == 4 ? pkt[9] == 6 : pkt[6] == 6;
}

// Where the TCP header of an IPv4 or IPv6 packet (no extension headers) begins.
size_t tcp_offset(const std::vector<uint8_t>& pkt) {
  return (pkt[0] >> 4) == 4 ? size_t(pkt[0] & 0x0f) * 4 : 40;
}

// A 32-bit field of the TCP header, `at` bytes into it.
uint32_t tcp_field32(const std::vector<uint8_t>& pkt, size_t at) {
  size_t off = tcp_offset(pkt) + at;
  return uint32_t(pkt[off]) << 24 | uint32_t(pkt[off + 1]) << 16 | uint32_t(pkt[off + 2]) << 8 |
         pkt[off + 3];
}
uint32_t tcp_seq(const std::vector<uint8_t>& pkt) { return tcp_field32(pkt, 4); }
uint32_t tcp_ack(const std::vector<uint8_t>& pkt) { return tcp_field32(pkt, 8); }

// The length of the TCP header, options included.
size_t tcp_header_len(const std::vector<uint8_t>& pkt) {
  return size_t(pkt[tcp_offset(pkt) + 12] >> 4) * 4;
}
size_t tcp_payload(const std::vector<uint8_t>& pkt) {
  return pkt.size() - tcp_offset(pkt) - tcp_header_len(pkt);
}
// Whether a TCP packet carries options (the ACKs of a receiver holding data above a hole
// carry its SACK blocks).
bool tcp_has_options(const std::vector<uint8_t>& pkt) { return tcp_header_len(pkt) > 20; }

TEST_P(StackTest, ABatchOfSegmentsIsAnsweredByOneAck) {
  // Twenty segments held back on their way, then handed to the receiver in one batch (as the
  // tunnel delivers what one read of its socket brought): one ACK answers them all, where
  // acknowledging every second segment would send ten.
  // Declared before the pair, so that they outlive the pipe's threads, which use them.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::vector<uint8_t>> held;
  uint32_t first_seq = 0, last_ack = 0;  // the held data, once known
  int partial_acks = 0;
  bool final_ack = false;
  Pair p(GetParam().a, GetParam().b);
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (!is_tcp(pkt)) return true;
    std::lock_guard lk(mu);
    if (hold && tcp_payload(pkt) > 0) {
      held.push_back(pkt);
      cv.notify_all();
      return false;
    }
    if (last_ack != 0 && tcp_payload(pkt) == 0) {
      if (tcp_ack(pkt) == last_ack) {
        final_ack = true;
        cv.notify_all();
      } else if (!final_ack && int32_t(tcp_ack(pkt) - first_seq) > 0 &&
                 int32_t(tcp_ack(pkt) - last_ack) < 0) {
        // Within the batch (not a late ACK or window update for the data before it).
        partial_acks++;
      }
    }
    return true;
  });
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  // A first megabyte opens the sender's window, so the next twenty segments leave at once.
  const auto data = pattern((1 << 20) + 20 * 1000, 10);
  auto got = pass(*c, *s, data, 1 << 20);
  ASSERT_EQ(got.size(), size_t{1} << 20);
  {
    std::lock_guard lk(mu);
    hold = true;
  }
  ASSERT_FALSE(c->write(data.data() + (1 << 20), 20 * 1000).err);
  std::vector<std::vector<uint8_t>> batch;
  {
    std::unique_lock lk(mu);
    size_t bytes = 0;
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] {
      bytes = 0;
      for (auto& h : held) bytes += tcp_payload(h);
      return bytes >= 20 * 1000;
    }));
    batch = std::move(held);
    hold = false;
    first_seq = tcp_seq(batch.front());
    last_ack = tcp_seq(batch.back()) + uint32_t(tcp_payload(batch.back()));
  }
  ASSERT_GE(batch.size(), 10u);
  std::vector<std::span<const uint8_t>> views;
  for (auto& b : batch) views.emplace_back(b.data(), b.size());
  p.b->inject(views);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return final_ack; }));
    EXPECT_EQ(partial_acks, 0) << batch.size() << " segments";
  }
  auto rest = read_n(*s, 20 * 1000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == data);
}

TEST_P(StackTest, ALossShownBySelectiveAcknowledgementsIsRepairedWhenFewAcksCome) {
  // A short burst whose first segment is lost; the others reach the peer one by one, and its
  // ACKs that report SACK blocks are thinned to one in ten (as from a receiver that coalesces
  // them): too few duplicate ACKs arrive to count three, but the one that does reports, by
  // SACK, what came after the hole. The sender repairs it at once instead of waiting for a
  // time-out.
  // Declared before the pair, so that they outlive the pipe's threads, which use them.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, thin = false;
  std::vector<std::vector<uint8_t>> held;
  int sacks = 0;
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(5));
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (!is_tcp(pkt)) return true;
    std::lock_guard lk(mu);
    if (hold && tcp_payload(pkt) > 0) {
      held.push_back(pkt);
      cv.notify_all();
      return false;
    }
    return !thin || tcp_payload(pkt) > 0 || !tcp_has_options(pkt) || ++sacks % 10 == 0;
  });
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  const auto data = pattern((1 << 20) + 20'000, 8);
  auto got = pass(*c, *s, data, 1 << 20);
  ASSERT_EQ(got.size(), size_t{1} << 20);
  {
    std::lock_guard lk(mu);
    hold = true;
  }
  ASSERT_FALSE(c->write(data.data() + (1 << 20), 20'000).err);
  std::vector<std::vector<uint8_t>> burst;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] {
      size_t bytes = 0;
      for (auto& h : held) bytes += tcp_payload(h);
      return bytes >= 20'000;
    }));
    burst = std::move(held);
    hold = false;
    thin = true;
  }
  ASSERT_GE(burst.size(), 12u);
  for (size_t i = 1; i < burst.size(); i++) p.b->inject(burst[i].data(), burst[i].size());
  auto rest = read_n(*s, 20'000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == data) << got.size();
  {
    std::lock_guard lk(mu);
    EXPECT_GE(sacks, 10);
  }
  auto info = c->send_info();
  EXPECT_EQ(info.losses, 1u);
  EXPECT_EQ(info.timeouts, 0u);
}

TEST_P(StackTest, ALostRetransmissionIsSentAgainWithoutATimeOut) {
  // A segment lost, and its fast retransmission lost too, on a 20 ms path: the peer's SACK
  // blocks soon report data sent after that retransmission, which shows it lost, and the
  // hole goes out a third time within the same recovery.
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(10));
  std::atomic<int> big{0}, copies{0};
  std::atomic<uint32_t> lost_seq{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (pkt.size() < 1000 || !is_tcp(pkt)) return true;
    if (++big == 2000) {
      lost_seq = tcp_seq(pkt);
      copies = 1;
      return false;
    }
    if (copies == 1 && tcp_seq(pkt) == lost_seq) {
      copies = 2;
      return false;
    }
    return true;
  });
  auto info = send_through(p, 6 << 20, 9);
  EXPECT_EQ(copies.load(), 2);
  EXPECT_EQ(info.timeouts, 0u);
  EXPECT_EQ(info.losses, 1u);
}

TEST_P(StackTest, ATimeOutInTheMiddleOfARecoveryLosesNothing) {
  // Ten holes in one window on a 20 ms path; once the first is sent again, nothing gets
  // through either way until the sender times out and sends the lowest unacknowledged
  // segment once more. What the peer reported by SACK goes out again after the time-out,
  // among the holes, and the transfer still ends whole.
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(10));
  std::atomic<int> big{0};
  std::atomic<bool> dark{false}, was_dark{false};
  std::atomic<uint32_t> acked{0}, highest{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    if (!is_tcp(pkt)) return true;
    if (tcp_payload(pkt) == 0) {  // the receiver's ACKs
      if (dark) return false;
      acked = tcp_ack(pkt);
      return true;
    }
    uint32_t seq = tcp_seq(pkt);
    if (dark) {
      if (seq != acked.load()) return false;
      dark = false;  // the time-out's retransmission
      return true;
    }
    if (was_dark) return true;
    int n = ++big;
    if (n > 1 && int32_t(seq - highest.load()) < 0) {  // the first hole sent again
      dark = was_dark = true;
      return true;
    }
    highest = seq;
    return !(n >= 2000 && n < 2100 && n % 10 == 0);
  });
  auto info = send_through(p, 8 << 20, 11);
  EXPECT_TRUE(was_dark.load());
  EXPECT_FALSE(dark.load());
  EXPECT_GE(info.timeouts, 1u);
}

TEST_P(StackTest, UnevenWritesWithLossesOnAPacedPathArriveByteForByte) {
  // A 10 ms path (paced), a writer that pauses now and then so that its queue runs dry, and
  // every 23rd segment lost, retransmissions too: segments sent again sit among new ones,
  // and the bytes must still arrive in order.
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(5));
  std::atomic<int> seen{0};
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    return pkt.size() < 100 || ++seen % 23 != 0;
  });
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  const auto data = pattern(1 << 20, 8);
  std::thread w([&, c = c.get()] {
    size_t off = 0;
    for (int i = 0; off < data.size(); i++) {
      size_t n = std::min<size_t>(data.size() - off, 1 + (i * 7919) % 20000);
      ASSERT_FALSE(c->write(data.data() + off, n).err);
      off += n;
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_FALSE(c->close_write());
  });
  auto got = read_all(*s);
  w.join();
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_GE(c->send_info().losses, 1u);
}

TEST_P(StackTest, HalfCloseEitherWay) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  for (bool client_first : {true, false}) {
    auto [c, s] = connect(p, **l);
    StreamConn& first = client_first ? static_cast<StreamConn&>(*c) : *s;
    StreamConn& second = client_first ? static_cast<StreamConn&>(*s) : *c;
    ASSERT_FALSE(first.write("request", 7).err);
    ASSERT_FALSE(first.close_write());
    // The other side reads everything, then the end; it can still answer.
    Error err;
    auto req = read_all(second, &err);
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(req.begin(), req.end()), "request");
    ASSERT_FALSE(second.write("answer", 6).err);
    auto again = second.read(req.data(), 1);
    EXPECT_TRUE(!again && is_eof(again.error()));
    ASSERT_FALSE(second.close_write());
    auto ans = read_all(first, &err);
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(ans.begin(), ans.end()), "answer");
    // Writing after close_write fails; closing twice is harmless.
    EXPECT_TRUE(first.write("x", 1).err);
    EXPECT_FALSE(first.close());
    EXPECT_FALSE(first.close());
  }
}

TEST_P(StackTest, TheHandshakeSetsTheRetransmissionTimeout) {
  // 20 ms round trip: a connection's first lost segment goes again after some round trips, as
  // the handshake measured, on both ends (not after lwIP's first 3 s, or 2.25 s).
  Pair p(GetParam().a, GetParam().b, 0, std::chrono::milliseconds(10));
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  for (const auto* conn : {c.get(), s.get()}) {
    auto info = conn->send_info();
    EXPECT_GE(info.rto_ms, 60u);
    EXPECT_LE(info.rto_ms, 300u);
  }
}

TEST_P(StackTest, DialToClosedPortIsRefused) {
  Pair p(GetParam().a, GetParam().b);
  Addr to{p.b->address(), 81};
  auto c = p.a->dial_tcp(Context::background(), to);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(connection_refused()));
  EXPECT_EQ(c.error().message(), "dial tcp " + to.string() + ": connection refused");
}

TEST_P(StackTest, DialEndsWithItsContext) {
  Pair p(GetParam().a, GetParam().b);
  p.pipe->set_filter([](std::vector<uint8_t>&) { return false; });  // a black hole
  auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
  auto c = p.a->dial_tcp(ctx, Addr{p.b->address(), 80});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(context_deadline_exceeded())) << c.error().message();
}

TEST_P(StackTest, CloseFromAnotherThreadWakesBlockedCalls) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);

  // A blocked read.
  std::atomic<bool> returned{false};
  Error read_err;
  std::thread reader([&, c = c.get()] {
    char b[16];
    auto r = c->read(b, sizeof b);
    if (!r) read_err = r.error();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(c->close());
  reader.join();
  EXPECT_TRUE(is_closed(read_err)) << read_err.message();

  // A write blocked on a peer that does not read: the window and buffers fill up.
  auto [c2, s2] = connect(p, **l);
  std::atomic<size_t> written{0};
  Error write_err;
  std::thread writer([&, c2 = c2.get()] {
    std::vector<uint8_t> chunk(256 * 1024, 7);
    for (int i = 0; i < 64; i++) {
      auto r = c2->write(chunk.data(), chunk.size());
      written += r.written;
      if (r.err) {
        write_err = r.err;
        return;
      }
    }
  });
  // Wait until the writer is stuck (its count stops moving), bounded.
  size_t last = SIZE_MAX;
  for (int i = 0; i < 200 && written.load() != last; i++) {
    last = written.load();
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_LT(written.load(), 64u * 256 * 1024);
  EXPECT_FALSE(c2->close());
  writer.join();
  EXPECT_TRUE(is_closed(write_err)) << write_err.message();
  // The peer sees the connection end.
  Error peer_err;
  read_all(*s2, &peer_err);

  // close_write from another thread ends a blocked write too; reading goes on.
  auto [c3, s3] = connect(p, **l);
  written = 0;
  write_err = Error();
  std::thread writer3([&, c3 = c3.get()] {
    std::vector<uint8_t> chunk(256 * 1024, 7);
    for (int i = 0; i < 64 && !write_err; i++) write_err = c3->write(chunk.data(), chunk.size()).err;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c3->close_write());
  writer3.join();
  EXPECT_EQ(write_err.message(), "write tcp " + c3->local_addr().string() + "->" +
                                     c3->remote_addr().string() + ": broken pipe");
  ASSERT_FALSE(s3->write("late", 4).err);
  EXPECT_EQ(read_n(*c3, 4), (std::vector<uint8_t>{'l', 'a', 't', 'e'}));

  // A blocked accept.
  Error accept_err;
  std::thread acceptor([&] {
    auto r = (*l)->accept();
    if (!r) accept_err = r.error();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*l)->close());
  acceptor.join();
  EXPECT_TRUE(is_closed(accept_err));
}

TEST_P(StackTest, IdleConnectionsAreProbedAndFailWhenThePeerVanishes) {
  // Short timings for the test; the program's are minutes.
  const TcpKeepalive saved = tcp_keepalive();
  set_tcp_keepalive({150ms, 50ms, 3});
  struct Restore {
    TcpKeepalive k;
    ~Restore() { set_tcp_keepalive(k); }
  } restore{saved};

  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  // Idle, with the peer there: probes go out and are answered, and the connection lives on.
  uint64_t before = p.pipe->packets();
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(p.pipe->packets() - before, 4u);
  ASSERT_FALSE(c->write("ping", 4).err);
  EXPECT_EQ(read_n(*s, 4), std::vector<uint8_t>({'p', 'i', 'n', 'g'}));

  // The peer vanishes without a word: both ends give up after the unanswered probes.
  p.pipe->set_filter([](std::vector<uint8_t>&) { return false; });
  auto read_error = [](StreamConn* conn) {
    return std::async(std::launch::async, [conn] {
      char b[8];
      auto r = conn->read(b, sizeof b);
      return r ? Error() : r.error();
    });
  };
  auto at_c = read_error(c.get());
  auto blocked = read_error(s.get());
  struct CloseFirst {  // on a failed assertion, wakes the reads before their futures wait
    StreamConn *a, *b;
    ~CloseFirst() {
      (void)a->close();
      (void)b->close();
    }
  } close_first{c.get(), s.get()};
  ASSERT_EQ(at_c.wait_for(5s), std::future_status::ready);
  Error err_c = at_c.get();
  EXPECT_NE(err_c.message().find("connection aborted"), std::string::npos) << err_c.message();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  Error at_s = blocked.get();
  EXPECT_NE(at_s.message().find("connection aborted"), std::string::npos) << at_s.message();
}

TEST_P(StackTest, ReaderThatDoesNotReadHoldsTheSenderBack) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  const auto data = pattern(8 << 20, 3);
  std::atomic<size_t> written{0};
  std::thread writer([&, c = c.get()] {
    for (size_t off = 0; off < data.size(); off += 64 * 1024) {
      auto r = c->write(data.data() + off, 64 * 1024);
      if (r.err) return;
      written += r.written;
    }
    EXPECT_FALSE(c->close_write());
  });
  size_t last = SIZE_MAX;
  for (int i = 0; i < 200 && written.load() != last; i++) {
    last = written.load();
    std::this_thread::sleep_for(30ms);
  }
  // Held to the receive window, which does not grow for a reader that does not read (256 KiB),
  // plus what the sender queues for a peer whose window is closed (256 KiB), not its whole
  // 4 MiB send buffer.
  EXPECT_LE(written.load(), size_t{1} << 20);
  auto got = read_all(*s);
  writer.join();
  EXPECT_TRUE(got == data) << got.size();
}

TEST_P(StackTest, ClosingListenerResetsPendingAndKeepsLiveConnections) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [live_c, live_s] = connect(p, **l);
  auto pending = p.a->dial_tcp(Context::background(), (*l)->local_addr());
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE((*l)->close());

  Error err;
  read_all(**pending, &err);
  EXPECT_TRUE(err.is(connection_reset())) << err.message();

  ASSERT_FALSE(live_c->write("ping", 4).err);
  EXPECT_EQ(read_n(*live_s, 4), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
  ASSERT_FALSE(live_s->write("pong", 4).err);
  EXPECT_EQ(read_n(*live_c, 4), (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));

  // The port is free again.
  auto again = p.b->listen_tcp(80);
  EXPECT_TRUE(again.has_value());
}

TEST_P(StackTest, PortInUseIsAnErrorWithAClearText) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto dup = p.b->listen_tcp(80);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(),
            "listen tcp " + (Addr{p.b->address(), 80}).string() + ": address already in use");
  auto u = p.b->listen_udp(80);  // another transport: fine
  ASSERT_TRUE(u.has_value());
  auto udup = p.b->listen_udp(80);
  ASSERT_FALSE(udup.has_value());
  EXPECT_EQ(udup.error().message(),
            "listen udp " + (Addr{p.b->address(), 80}).string() + ": address already in use");
  auto other = p.a->listen_tcp(80);  // another stack: fine
  EXPECT_TRUE(other.has_value());
}

TEST_P(StackTest, FiveHundredConcurrentConnections) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  constexpr int kThreads = 10, kEach = 50, kTotal = kThreads * kEach;
  std::vector<std::unique_ptr<TcpConn>> clients(kTotal), servers;
  std::thread acceptor([&] {
    for (int i = 0; i < kTotal; i++) {
      auto s = (*l)->accept_tcp();
      ASSERT_TRUE(s.has_value());
      servers.push_back(std::move(*s));
    }
  });
  std::vector<std::thread> dialers;
  for (int t = 0; t < kThreads; t++) {
    dialers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto c = p.a->dial_tcp(Context::background(), (*l)->local_addr());
        ASSERT_TRUE(c.has_value()) << c.error().message();
        clients[t * kEach + i] = std::move(*c);
      }
    });
  }
  for (auto& d : dialers) d.join();
  acceptor.join();
  ASSERT_EQ(servers.size(), size_t{kTotal});
  // All open at once: each client says who it is, its server echoes it back.
  for (int i = 0; i < kTotal; i++) {
    std::string msg = "conn " + std::to_string(i);
    ASSERT_FALSE(clients[i]->write(msg.data(), msg.size()).err);
    ASSERT_FALSE(clients[i]->close_write());
  }
  for (auto& s : servers) {
    auto msg = read_all(*s);
    ASSERT_FALSE(s->write(msg.data(), msg.size()).err);
    ASSERT_FALSE(s->close());
  }
  for (int i = 0; i < kTotal; i++) {
    auto back = read_all(*clients[i]);
    EXPECT_EQ(std::string(back.begin(), back.end()), "conn " + std::to_string(i));
    EXPECT_FALSE(clients[i]->close());
  }
}

TEST_P(StackTest, UdpBothWaysWithSenderAddresses) {
  Pair p(GetParam().a, GetParam().b);
  auto server = p.b->listen_udp(53);
  auto client = p.a->listen_udp(0);
  ASSERT_TRUE(server.has_value() && client.has_value());
  Addr caddr = (*client)->local_addr();
  EXPECT_EQ(caddr.ip, p.a->address());
  EXPECT_NE(caddr.port, 0);

  // Small and large (fragmented on the way, reassembled at the other end).
  for (size_t size : {size_t{5}, size_t{4000}, size_t{0}}) {
    auto q = pattern(size, static_cast<uint32_t>(size));
    auto w = (*client)->write_to(q.data(), q.size(), Addr{p.b->address(), 53});
    ASSERT_TRUE(w.has_value()) << w.error().message();
    std::vector<uint8_t> buf(8192);
    auto r = (*server)->read_from(buf.data(), buf.size());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second, caddr);
    EXPECT_TRUE(std::equal(q.begin(), q.end(), buf.begin()) && r->first == q.size());
    ASSERT_TRUE((*server)->write_to(buf.data(), r->first, r->second).has_value());
    auto back = (*client)->read_from(buf.data(), buf.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, (Addr{p.b->address(), 53}));
    EXPECT_EQ(back->first, q.size());
  }
  // Cut to the reader's buffer; a datagram too long for IP is refused.
  ASSERT_TRUE((*client)->write_to("abcdef", 6, Addr{p.b->address(), 53}).has_value());
  char small[3];
  auto r = (*server)->read_from(small, sizeof small);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(small, r->first), "abc");
  std::vector<uint8_t> huge(70000);
  EXPECT_FALSE((*client)->write_to(huge.data(), huge.size(), Addr{p.b->address(), 53}));
  // Closing wakes a blocked reader.
  Error err;
  std::thread reader([&] {
    auto rr = (*server)->read_from(small, sizeof small);
    if (!rr) err = rr.error();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*server)->close());
  reader.join();
  EXPECT_TRUE(is_closed(err));
}

TEST_P(StackTest, ClosingTheStackWakesEverythingOnIt) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  auto u = p.b->listen_udp(53);
  ASSERT_TRUE(l.has_value() && u.has_value());
  auto [c, s] = connect(p, **l);
  Error read_err, accept_err, udp_err;
  std::thread t1([&, s = s.get()] {
    char b[4];
    auto r = s->read(b, 4);
    if (!r) read_err = r.error();
  });
  std::thread t2([&] {
    auto r = (*l)->accept();
    if (!r) accept_err = r.error();
  });
  std::thread t3([&] {
    char b[4];
    auto r = (*u)->read_from(b, 4);
    if (!r) udp_err = r.error();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p.b->close());
  t1.join();
  t2.join();
  t3.join();
  EXPECT_TRUE(is_closed(read_err));
  EXPECT_TRUE(is_closed(accept_err));
  EXPECT_TRUE(is_closed(udp_err));
  // The peer learns of it.
  Error peer_err;
  read_all(*c, &peer_err);
  EXPECT_TRUE(peer_err.is(connection_reset())) << peer_err.message();
  EXPECT_FALSE(p.b->listen_tcp(81).has_value());
}

// What an owner does before the device under the stack goes: the peers of open connections,
// and of closed ones with data still on its way, are reset; listeners and sockets stay.
TEST_P(StackTest, ResettingConnectionsCutsWhatIsOnItsWayAndKeepsTheRest) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  auto u = p.b->listen_udp(53);
  ASSERT_TRUE(l.has_value() && u.has_value());
  auto [open_c, open_s] = connect(p, **l);
  // More than the peer's window (256 KiB while it reads nothing), so that some is still unsent
  // when the writer closes; less than the writer queues beyond it.
  auto [sent_c, sent_s] = connect(p, **l);
  const auto answer = pattern(384 * 1024, 7);
  ASSERT_FALSE(sent_s->write(answer.data(), answer.size()).err);
  ASSERT_FALSE(sent_s->close());

  p.b->reset_connections();
  char b[4];
  auto r = open_s->read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_closed(r.error())) << r.error().message();
  // A peer that is never told is cut off after 5 s, and then reads use of closed connection.
  std::promise<void> read;
  std::thread guard([&, f = read.get_future()] {
    if (f.wait_for(5s) == std::future_status::timeout) {
      (void)open_c->close();
      (void)sent_c->close();
    }
  });
  Error open_err, sent_err;
  read_all(*open_c, &open_err);
  auto got = read_all(*sent_c, &sent_err);
  read.set_value();
  guard.join();
  EXPECT_TRUE(open_err.is(connection_reset())) << open_err.message();
  EXPECT_TRUE(sent_err.is(connection_reset())) << sent_err.message();
  EXPECT_LT(got.size(), answer.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), answer.begin()));

  // The listener and the UDP socket are still there.
  auto [next_c, next_s] = connect(p, **l);
  ASSERT_FALSE(next_c->write("ping", 4).err);
  EXPECT_EQ(read_n(*next_s, 4), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
  EXPECT_FALSE(p.b->listen_udp(53).has_value());
}

// Polls cond every millisecond for up to 5 s; true once it holds.
bool soon(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); i++) std::this_thread::sleep_for(1ms);
  return cond();
}

// Segments lost on their way leave the peer behind what was sent: a reset at the next
// sequence number to send would fall inside its window, where a peer strict about resets
// (RFC 5961) only answers with a challenge ACK, which reaches nobody once the stack is gone.
// The peer takes the reset all the same.
TEST_P(StackTest, AResetAfterLostSegmentsIsTakenByThePeer) {
  Pair p(GetParam().a, GetParam().b);
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto [c, s] = connect(p, **l);
  const auto first = pattern(64 * 1024, 8);
  EXPECT_EQ(pass(*s, *c, first, first.size()), first);
  ASSERT_TRUE(soon([&] { return s->send_info().unacked == 0; }));
  // From now on no data gets through; once s is reset, nothing from c reaches b either, as when
  // the device under b has closed.
  std::atomic<bool> b_gone{false};
  const bool v6 = GetParam().a.find(':') != std::string::npos;
  uint8_t a_addr[16] = {};
  ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, GetParam().a.c_str(), a_addr), 1);
  p.pipe->set_filter([&, v6](std::vector<uint8_t>& packet) {
    bool from_a = std::memcmp(packet.data() + (v6 ? 8 : 12), a_addr, v6 ? 16 : 4) == 0;
    if (from_a) return !b_gone.load();
    return packet.size() < 200;
  });
  ASSERT_FALSE(s->write(first.data(), 10'000).err);
  ASSERT_GE(s->send_info().unacked, 10'000u);

  b_gone = true;
  EXPECT_FALSE(s->abort());
  std::promise<void> read;
  std::thread guard([&, f = read.get_future()] {
    if (f.wait_for(5s) == std::future_status::timeout) (void)c->close();
  });
  Error err;
  auto got = read_all(*c, &err);
  read.set_value();
  guard.join();
  EXPECT_TRUE(err.is(connection_reset())) << err.message();
  EXPECT_TRUE(got.empty()) << got.size();
}

TEST_P(StackTest, TwoPairsWithTheSameAddressesStayApart) {
  auto pair1 = std::make_unique<Pair>(GetParam().a, GetParam().b);
  Pair pair2(GetParam().a, GetParam().b);
  auto l1 = pair1->b->listen_tcp(80);
  auto l2 = pair2.b->listen_tcp(80);
  ASSERT_TRUE(l1.has_value() && l2.has_value());
  auto u1 = pair1->b->listen_udp(53);
  auto u2 = pair2.b->listen_udp(53);
  ASSERT_TRUE(u1.has_value() && u2.has_value());

  auto [c1, s1] = connect(*pair1, **l1);
  auto [c2, s2] = connect(pair2, **l2);
  ASSERT_FALSE(c1->write("one", 3).err);
  ASSERT_FALSE(c2->write("two", 3).err);
  EXPECT_EQ(read_n(*s1, 3), (std::vector<uint8_t>{'o', 'n', 'e'}));
  EXPECT_EQ(read_n(*s2, 3), (std::vector<uint8_t>{'t', 'w', 'o'}));
  // A port listened on only in pair 1 is closed in pair 2.
  auto l1b = pair1->b->listen_tcp(8080);
  ASSERT_TRUE(l1b.has_value());
  auto refused = pair2.a->dial_tcp(Context::background(), Addr{pair2.b->address(), 8080});
  EXPECT_TRUE(!refused && refused.error().is(connection_refused()));

  // Closing pair 1 leaves pair 2's connection and sockets working.
  l1b->reset();
  c1.reset();
  s1.reset();
  u1->reset();
  l1->reset();
  pair1.reset();
  ASSERT_FALSE(c2->write("still", 5).err);
  EXPECT_EQ(read_n(*s2, 5), (std::vector<uint8_t>{'s', 't', 'i', 'l', 'l'}));
  ASSERT_FALSE(s2->write("here", 4).err);
  EXPECT_EQ(read_n(*c2, 4), (std::vector<uint8_t>{'h', 'e', 'r', 'e'}));
  auto uc = pair2.a->listen_udp(0);
  ASSERT_TRUE(uc.has_value());
  ASSERT_TRUE((*uc)->write_to("dg", 2, Addr{pair2.b->address(), 53}).has_value());
  char b[4];
  auto r = (*u2)->read_from(b, sizeof b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 2u);
  auto c3 = pair2.a->dial_tcp(Context::background(), Addr{pair2.b->address(), 80});
  ASSERT_TRUE(c3.has_value());
  EXPECT_TRUE((*l2)->accept().has_value());
}

TEST(StackCreate, RejectsBadAddressesAndMtus) {
  EXPECT_EQ(Stack::create("10.0.0.256").error().message(),
            "netstack: \"10.0.0.256\" is not an IP address");
  EXPECT_FALSE(Stack::create("").has_value());
  EXPECT_FALSE(Stack::create("10.0.0.1/32").has_value());
  EXPECT_FALSE(Stack::create("10.0.0.1", 100).has_value());
  EXPECT_FALSE(Stack::create("fd00::1", 1000).has_value());
  auto s = Stack::create("10.0.0.1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->mtu(), 1380);
  auto v6 = Stack::create("FD00:0:0::1", 9000);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)->address(), "fd00::1");
  EXPECT_EQ((*v6)->mtu(), 9000);
}

}  // namespace
}  // namespace harbrix::netstack
