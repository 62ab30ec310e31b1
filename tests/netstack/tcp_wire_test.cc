// Scripted TCP scenarios against one stack, the test playing its peer on the wire under
// virtual time (wire.h): the basics a stack must get right, and one scenario for each of our
// changes to lwIP's TCP whose effect shows on the wire (patches/lwip).
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HARBRIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARBRIX_ASAN 1
#endif
#endif
#if HARBRIX_ASAN
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's own figure; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "../relay/test_util.h"
#include "base/context.h"
#include "relay/os_net.h"
#include "relay/relay.h"
#include "wire.h"

namespace harbrix::netstack::wire {
namespace {

constexpr uint16_t kPort = 80;
constexpr uint16_t kPeerPort = 40000;
constexpr uint32_t kPeerIss = 1000;
constexpr uint16_t kMss = 1000;

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::string describe(const std::vector<Seg>& segs) {
  std::string s;
  for (const Seg& g : segs) s += "\n  " + g.str();
  return s;
}

// A connection the peer opened to the stack's listener, as both ends see it.
struct Conn {
  Wire& w;
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> conn;
  uint32_t snd = 0;  // the stack's next sequence number
  uint32_t rcv = 0;  // the peer's next sequence number
  uint16_t peer_wnd = 60000;
  std::optional<uint32_t> tsval = std::nullopt;  // the peer's timestamp, on a connection with timestamps
  uint32_t tsecr = 0;             // what the peer echoes: the stack's last timestamp

  // A segment from the peer with the current numbers.
  Seg peer(uint8_t flags, std::vector<uint8_t> payload = {}) const {
    Seg s;
    s.sport = kPeerPort;
    s.dport = kPort;
    s.flags = flags;
    s.seq = rcv;
    s.ack = snd;
    s.wnd = peer_wnd;
    if (tsval) s.ts = std::make_pair(*tsval, tsecr);
    s.payload = std::move(payload);
    return s;
  }
  Seg ack_of(uint32_t ack, std::vector<std::pair<uint32_t, uint32_t>> sacks = {}) const {
    Seg s = peer(ACK);
    s.ack = ack;
    s.sacks = std::move(sacks);
    return s;
  }
  // The stack writes n bytes; returns the data segments it sent at once.
  std::vector<Seg> write(size_t n) {
    auto data = bytes(n, 1);
    auto r = conn->write(data.data(), data.size());
    EXPECT_FALSE(r.err) << r.err.message();
    return w.take();
  }
};

// Opens a connection from the peer: SYN (with the options asked for; `ts`: the timestamp it
// offers), SYN-ACK, ACK.
Conn open(Wire& w, bool sack = true, uint16_t wnd = 60000, std::optional<uint32_t> ts = {},
          uint16_t mss = kMss, int64_t rtt_ms = 2) {
  Conn c{w, nullptr, nullptr};
  auto l = w.stack().listen_tcp(kPort);
  EXPECT_TRUE(l.has_value());
  c.listener = std::move(*l);
  c.peer_wnd = wnd;
  Seg syn;
  syn.sport = kPeerPort;
  syn.dport = kPort;
  syn.flags = SYN;
  syn.seq = kPeerIss;
  syn.wnd = wnd;
  syn.mss = mss;
  syn.wscale = 0;
  syn.sack_perm = sack;
  if (ts) syn.ts = std::make_pair(*ts, 0u);
  w.send(syn);
  auto out = w.take();
  EXPECT_EQ(out.size(), 1u) << describe(out);
  if (out.empty()) return c;
  c.snd = out[0].seq + 1;
  c.rcv = kPeerIss + 1;
  if (ts) {
    EXPECT_TRUE(out[0].ts.has_value()) << "no timestamp in the SYN-ACK";
    c.tsval = *ts + 1;
    if (out[0].ts) c.tsecr = out[0].ts->first;
  }
  w.advance_ms(rtt_ms);  // the handshake's round trip: 2 ms unless asked
  w.send(c.peer(ACK));
  auto a = c.listener->accept_tcp();
  EXPECT_TRUE(a.has_value());
  if (a) c.conn = std::move(*a);
  EXPECT_TRUE(w.take().empty());
  return c;
}

// Acknowledges each segment alone, in one batch, so slow start opens the window to 2n.
void ack_each(Conn& c, const std::vector<Seg>& segs) {
  std::vector<Seg> acks;
  for (const Seg& s : segs) acks.push_back(c.ack_of(s.end()));
  c.w.send(acks);
}

// The flight the recovery scenarios lose segments of: four segments sent and acknowledged one
// by one (the window is eight segments then), and the eight sent next. Empty when the four
// did not go out.
std::vector<Seg> flight_of_eight(Conn& c) {
  auto first = c.write(4 * kMss);
  if (first.size() != 4) return {};
  ack_each(c, first);
  c.snd = first.back().end();
  return c.write(8 * kMss);
}

// --- the basics ---

void handshake(Wire& w) {
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  Seg syn;
  syn.sport = kPeerPort;
  syn.dport = kPort;
  syn.flags = SYN;
  syn.seq = kPeerIss;
  syn.wnd = 60000;
  syn.mss = kMss;
  syn.wscale = 2;
  syn.sack_perm = true;
  syn.ts = std::make_pair(5u, 0u);
  w.send(syn);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  const Seg& sa = out[0];
  EXPECT_EQ(sa.flags, SYN | ACK);
  EXPECT_EQ(sa.ack, kPeerIss + 1);
  EXPECT_EQ(sa.sport, kPort);
  EXPECT_EQ(sa.dport, kPeerPort);
  ASSERT_TRUE(sa.mss.has_value());
  EXPECT_EQ(*sa.mss, 1380 - 40);  // the MTU's worth
  ASSERT_TRUE(sa.wscale.has_value());
  EXPECT_EQ(*sa.wscale, 7);
  EXPECT_TRUE(sa.sack_perm);
  ASSERT_TRUE(sa.ts.has_value());  // offered in the SYN: used
  EXPECT_EQ(sa.ts->second, 5u);
  // The handshake completes with the peer's ACK; data with it is delivered.
  Seg ack = syn;
  ack.flags = ACK | PSH;
  ack.seq = kPeerIss + 1;
  ack.ack = sa.seq + 1;
  ack.mss.reset();
  ack.wscale.reset();
  ack.sack_perm = false;
  ack.ts.reset();
  ack.payload = bytes(100, 3);
  w.send(ack);
  auto c = (*l)->accept_tcp();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->remote_addr().port, kPeerPort);
  std::vector<uint8_t> buf(100);
  auto r = (*c)->read(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(buf, bytes(100, 3));
}

void syn_to_closed_port(Wire& w) {
  Seg syn;
  syn.sport = kPeerPort;
  syn.dport = 81;
  syn.flags = SYN;
  syn.seq = kPeerIss;
  syn.wnd = 60000;
  w.send(syn);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, RST | ACK);
  EXPECT_EQ(out[0].seq, 0u);
  EXPECT_EQ(out[0].ack, kPeerIss + 1);
}

void rst_in_syn_received(Wire& w) {
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  Seg syn;
  syn.sport = kPeerPort;
  syn.dport = kPort;
  syn.flags = SYN;
  syn.seq = kPeerIss;
  syn.wnd = 60000;
  w.send(syn);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u);
  uint32_t iss = out[0].seq;
  Seg rst = syn;
  rst.flags = RST;
  rst.seq = kPeerIss + 1;
  w.send(rst);
  EXPECT_TRUE(w.take().empty());
  // The half-open connection is gone: the ACK that would have completed it meets a reset.
  Seg ack = syn;
  ack.flags = ACK;
  ack.seq = kPeerIss + 1;
  ack.ack = iss + 1;
  w.send(ack);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags & RST, RST);
  EXPECT_EQ(out[0].seq, iss + 1);
}

void rst_in_established(Wire& w) {
  Conn c = open(w);
  c.w.send(c.peer(RST));
  EXPECT_TRUE(w.take().empty());
  std::vector<uint8_t> buf(10);
  auto r = c.conn->read(buf.data(), buf.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(connection_reset())) << r.error().message();
}

void rst_inside_window_not_at_edge(Wire& w) {
  Conn c = open(w);
  // A reset inside the window but not at its left edge is answered by an ACK (RFC 5961),
  // and the connection stays.
  Seg rst = c.peer(RST);
  rst.seq = c.rcv + 100;
  w.send(rst);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, ACK);
  EXPECT_EQ(out[0].ack, c.rcv);
  w.send(c.peer(ACK | PSH, bytes(10, 4)));
  std::vector<uint8_t> buf(10);
  auto r = c.conn->read(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 10u);
}

void rst_in_close_wait(Wire& w) {
  Conn c = open(w);
  w.send(c.peer(FIN | ACK));
  c.rcv++;
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv);
  w.send(c.peer(RST));
  std::vector<uint8_t> buf(10);
  auto r = c.conn->read(buf.data(), buf.size());
  ASSERT_FALSE(r.has_value());  // end of stream, then nothing more
  auto wr = c.conn->write(buf.data(), buf.size());
  EXPECT_TRUE(wr.err);
  EXPECT_TRUE(w.take().empty()) << "nothing is sent to a peer that reset";
}

void rst_in_fin_wait(Wire& w) {
  Conn c = open(w);
  ASSERT_FALSE(c.conn->close_write());
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_TRUE(out[0].has(FIN | ACK));
  w.send(c.peer(RST));
  std::vector<uint8_t> buf(10);
  auto r = c.conn->read(buf.data(), buf.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(connection_reset())) << r.error().message();
  w.advance_ms(2000);
  EXPECT_TRUE(w.take().empty()) << "the FIN is not sent again after the reset";
}

void segment_outside_window(Wire& w) {
  Conn c = open(w);
  // Data far beyond the window is not taken; the stack tells where it stands.
  Seg far = c.peer(ACK | PSH, bytes(100, 5));
  far.seq = c.rcv + 10'000'000;
  w.send(far);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, ACK);
  EXPECT_EQ(out[0].ack, c.rcv);
  // An old segment, wholly below the window, the same.
  Seg old = c.peer(ACK | PSH, bytes(100, 5));
  old.seq = c.rcv - 500;
  w.send(old);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv);
}

// Collects what the stack sends over `ms` milliseconds, in 5 ms steps, with the time of each.
std::vector<std::pair<int64_t, Seg>> watch(Wire& w, int64_t ms) {
  std::vector<std::pair<int64_t, Seg>> got;
  for (int64_t t = 5; t <= ms; t += 5) {
    w.advance_ms(5);
    for (Seg& s : w.take()) got.emplace_back(t, std::move(s));
  }
  return got;
}

void fin_retransmitted(Wire& w) {
  Conn c = open(w);
  ASSERT_FALSE(c.conn->close_write());
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, FIN | ACK);
  EXPECT_EQ(out[0].seq, c.snd);
  // Not acknowledged: sent again once by the tail loss probe (2 round trips, at least 10 ms,
  // and 40 ms for a delayed ACK of a lone segment: 50 ms here), then at each retransmission
  // time-out, backing off.
  auto again = watch(w, 3000);
  ASSERT_GE(again.size(), 4u);
  for (auto& [t, s] : again) {
    EXPECT_EQ(s.flags, FIN | ACK) << s.str();
    EXPECT_EQ(s.seq, c.snd) << s.str();
  }
  EXPECT_GE(again[0].first, 50);
  EXPECT_LE(again[0].first, 60);
  int64_t last = again[0].first, gap = 0;
  for (size_t i = 1; i < again.size(); i++) {
    int64_t t = again[i].first;
    EXPECT_GT(t - last, gap) << "at " << t << " ms";
    gap = t - last;
    last = t;
  }
  EXPECT_GE(again[1].first - again[0].first, 100);  // not before the shortest time-out
  // Acknowledged: nothing more.
  w.send(c.ack_of(c.snd + 1));
  w.advance_ms(5000);
  EXPECT_TRUE(w.take().empty());
}

void simultaneous_close(Wire& w) {
  Conn c = open(w);
  ASSERT_FALSE(c.conn->close_write());
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(FIN));
  // The peer's FIN crosses ours: it does not acknowledge our FIN.
  w.send(c.peer(FIN | ACK));
  out = w.take();
  ASSERT_GE(out.size(), 1u) << describe(out);
  EXPECT_EQ(out.back().ack, c.rcv + 1);
  EXPECT_FALSE(out.back().has(RST));
  // Our FIN acknowledged: the connection ends cleanly (TIME-WAIT, no reset).
  c.rcv++;
  w.send(c.ack_of(c.snd + 1));
  EXPECT_TRUE(w.take().empty());
  std::vector<uint8_t> buf(10);
  auto r = c.conn->read(buf.data(), buf.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_eof(r.error())) << r.error().message();
  w.advance_ms(5000);
  EXPECT_TRUE(w.take().empty());
}

// write_some_last: the last bytes of the stream and the FIN in one segment, whether the peer's
// side is still open (to FIN_WAIT_1) or already ended (CLOSE_WAIT to LAST_ACK). Each case on a
// stack of its own (one listener on the port each).
void last_bytes_carry_fin(Wire& w) {
  for (bool peer_ended : {false, true}) {
    SCOPED_TRACE(peer_ended ? "peer ended first" : "peer still sending");
    std::optional<Wire> own;
    Wire& w2 = peer_ended ? own.emplace() : w;
    Conn c = open(w2);
    if (peer_ended) {
      w2.send(c.peer(FIN | ACK));
      c.rcv++;
      (void)w2.take();
    }
    auto data = bytes(100, 5);
    auto r = c.conn->write_some_last(data.data(), data.size());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, data.size());
    auto out = w2.take();
    ASSERT_EQ(out.size(), 1u) << describe(out);
    EXPECT_TRUE(out[0].has(FIN | ACK)) << out[0].str();
    EXPECT_EQ(out[0].payload, data);
    EXPECT_EQ(out[0].seq, c.snd);
    // The FIN acknowledged: the connection ends cleanly, nothing sent again.
    w2.send(c.ack_of(out[0].end()));
    w2.advance_ms(5000);
    auto after = w2.take();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const Seg& s) { return s.has(RST) || !s.payload.empty(); }))
        << describe(after);
    if (!peer_ended) {
      auto again = c.conn->write_some(data.data(), data.size());
      EXPECT_FALSE(again.has_value()) << "written after the end";
    }
  }
}

// The stack closes first and the peer after it: the stack's side sits in TIME-WAIT.
Conn into_time_wait(Wire& w, std::optional<uint32_t> ts = {}) {
  Conn c = open(w, true, 60000, ts);
  EXPECT_FALSE(c.conn->close_write());
  auto out = w.take();
  EXPECT_EQ(out.size(), 1u) << describe(out);
  c.snd++;
  w.send(c.peer(FIN | ACK));  // acknowledges our FIN, ends the peer's side
  c.rcv++;
  out = w.take();
  EXPECT_EQ(out.size(), 1u) << describe(out);
  if (!out.empty()) {
    EXPECT_EQ(out[0].ack, c.rcv);
  }
  return c;
}

// The peer reusing the connection's port: a SYN as the first time, at sequence number `seq`.
Seg syn_at(uint32_t seq) {
  Seg s;
  s.sport = kPeerPort;
  s.dport = kPort;
  s.flags = SYN;
  s.seq = seq;
  s.wnd = 60000;
  s.mss = kMss;
  s.wscale = 0;
  s.sack_perm = true;
  return s;
}

void time_wait_new_syn(Wire& w) {
  Conn c = into_time_wait(w);
  w.advance_ms(1000);
  // Above all the old connection used: a new connection, answered at once.
  uint32_t iss = c.rcv + 1000000;
  w.send(syn_at(iss));
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  ASSERT_EQ(out[0].flags, SYN | ACK) << out[0].str();  // (else no connection to accept)
  EXPECT_EQ(out[0].ack, iss + 1);
  Seg ack = syn_at(iss + 1);
  ack.flags = ACK | PSH;
  ack.ack = out[0].seq + 1;
  ack.mss.reset();
  ack.wscale.reset();
  ack.sack_perm = false;
  ack.payload = bytes(10, 9);
  w.send(ack);
  auto n = c.listener->accept_tcp();
  ASSERT_TRUE(n.has_value());
  std::vector<uint8_t> buf(10);
  auto r = (*n)->read(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(buf, bytes(10, 9));
}

void time_wait_old_syn_then_rst(Wire& w) {
  Conn c = into_time_wait(w);
  w.advance_ms(1000);
  // Below the old connection's receive point: possibly an old duplicate, met by an ACK.
  Seg syn = syn_at(c.rcv - 100);
  w.send(syn);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, ACK) << out[0].str();
  EXPECT_EQ(out[0].seq, c.snd);
  EXPECT_EQ(out[0].ack, c.rcv);
  // A reset off the receive point is ignored (a blind one has to hit it exactly).
  Seg rst = c.peer(RST);
  rst.seq = c.rcv + 10;
  w.send(rst);
  EXPECT_TRUE(w.take().empty());
  w.send(syn);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, ACK) << out[0].str();
  // The peer's answer to that ACK, a reset at the receive point, ends the TIME-WAIT: its SYN
  // sent again opens the new connection.
  rst.seq = c.rcv;
  w.send(rst);
  EXPECT_TRUE(w.take().empty());
  w.advance_ms(1000);
  w.send(syn);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, SYN | ACK) << out[0].str();
  EXPECT_EQ(out[0].ack, syn.seq + 1);
}

// Bytes the process's allocator has handed out and not taken back. ASan's allocator, which
// replaces malloc's, tells only through its own figure (mallinfo2 gives 0 there).
size_t heap_in_use() {
#if HARBRIX_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Whether heap_in_use says anything here.
bool heap_measured() {
  size_t before = heap_in_use();
  std::vector<uint8_t> probe(1 << 16, 1);
  asm volatile("" : : "r"(probe.data()) : "memory");
  return heap_in_use() >= before + (1 << 15);
}

// SYNs from `n` ports from `first` on, in batches of 100 every 50 ms (2,000 a second), that
// never complete the handshake. The sequence numbers of the stack's SYN-ACKs to them go to
// `iss` (by port from `first`; 0 for none), sized before: the test itself allocates nothing.
void flood(Wire& w, uint16_t first, int n, std::vector<uint32_t>& iss) {
  iss.assign(static_cast<size_t>(n), 0);
  std::vector<Seg> batch(100, syn_at(5000));
  for (int b = 0; b < n / 100; b++) {
    for (int i = 0; i < 100; i++) batch[i].sport = static_cast<uint16_t>(first + b * 100 + i);
    w.send(batch);
    for (const Seg& s : w.take()) {
      if (s.has(SYN | ACK) && s.dport >= first && s.dport < first + n) iss[s.dport - first] = s.seq;
    }
    w.advance_ms(50);
  }
}

size_t answered(const std::vector<uint32_t>& iss) {
  return static_cast<size_t>(std::count_if(iss.begin(), iss.end(), [](uint32_t v) { return v != 0; }));
}

void syn_flood(Wire& w) {
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  bool measured = heap_measured();
  // A second of 2,000 SYNs: far more than the listener's half-open queue (255) holds. Every
  // one is answered (past the queue with a cookie).
  constexpr uint16_t kFloodPort = 20000;
  std::vector<uint32_t> first, more;
  flood(w, kFloodPort, 2000, first);
  EXPECT_EQ(answered(first), 2000u);
  // A client's SYN is answered at once...
  size_t heap_before = heap_in_use();
  size_t held_before = tcp_memory_held();
  w.send(syn_at(kPeerIss));
  auto out = w.take();  // with the half-open flood's SYN-ACKs sent again by their time-outs
  std::erase_if(out, [](const Seg& s) { return s.dport != kPeerPort; });
  ASSERT_EQ(out.size(), 1u) << describe(out);
  ASSERT_EQ(out[0].flags, SYN | ACK) << out[0].str();
  EXPECT_EQ(out[0].ack, kPeerIss + 1);
  uint32_t iss = out[0].seq;
  // ...and its ACK, after a 300 ms round trip through 600 more flood SYNs, makes the connection.
  flood(w, static_cast<uint16_t>(kFloodPort + 2000), 600, more);
  EXPECT_EQ(answered(more), 600u);
  size_t heap_after = heap_in_use();
  size_t held_after = tcp_memory_held();
  Seg ack = syn_at(kPeerIss + 1);
  ack.flags = ACK | PSH;
  ack.ack = iss + 1;
  ack.mss.reset();
  ack.wscale.reset();
  ack.sack_perm = false;
  ack.payload = bytes(10, 4);
  w.send(ack);
  for (const Seg& s : w.take()) ASSERT_FALSE(s.has(RST)) << s.str();
  auto c = (*l)->accept_tcp();
  ASSERT_TRUE(c.has_value());
  std::vector<uint8_t> buf(10);
  auto r = (*c)->read(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(buf, bytes(10, 4));
  // Data the other way, in segments of the MSS the SYN's cookie kept (1000 taken down to the
  // table's 536), under a window that stays scaled.
  w.take();
  auto data = bytes(2000, 9);
  auto wr = (*c)->write(data.data(), data.size());
  ASSERT_FALSE(wr.err) << wr.err.message();
  out = w.take();
  ASSERT_FALSE(out.empty());
  uint32_t sent = 0;
  for (const Seg& s : out) {
    EXPECT_LE(s.payload.size(), 536u) << s.str();
    EXPECT_EQ(s.ack, kPeerIss + 11) << s.str();
    EXPECT_LT(s.wnd, 60000u) << s.str();  // 256 KiB >> 7, not 64 KiB unscaled
    sent += static_cast<uint32_t>(s.payload.size());
  }
  EXPECT_EQ(out[0].seq, iss + 1);
  EXPECT_EQ(sent, 2000u);
  // A flood port's ACK is taken (from the half-open queue or by its cookie), without a reset.
  for (uint16_t port : {kFloodPort, static_cast<uint16_t>(kFloodPort + 1999)}) {
    Seg a = ack;
    a.sport = port;
    a.seq = 5001;
    a.ack = first[port - kFloodPort] + 1;
    a.payload.clear();
    w.send(a);
    for (const Seg& s : w.take()) EXPECT_FALSE(s.has(RST)) << port << ": " << s.str();
  }
  // An ACK whose cookie is wrong meets a reset, and so does its next segment: no connection.
  for (uint32_t off : {1u, 1u << 12, 1u << 30}) {
    for (int k = 0; k < 2; k++) {
      Seg a = ack;
      a.sport = static_cast<uint16_t>(kFloodPort + 2000 + 599);
      a.seq = 5001;
      a.ack = more[599] + 1 + off;
      if (k == 1) a.payload = bytes(5, 1);
      w.send(a);
      out = w.take();
      ASSERT_EQ(out.size(), 1u) << describe(out);
      EXPECT_TRUE(out[0].has(RST)) << out[0].str();
      EXPECT_EQ(out[0].seq, a.ack) << out[0].str();
    }
  }
  // What the flood holds stays what the queue holds: 600 more SYNs kept nothing.
  std::printf("stacks hold %zu bytes after 2,000 flood SYNs, %zu after 600 more\n", held_before,
              held_after);
  EXPECT_LT(held_after, held_before + 16 * 1024);
  if (measured) {
    EXPECT_LT(heap_after, heap_before + 64 * 1024) << heap_after - heap_before << " bytes";
  }
}

// Connections the application has not accepted yet queue up to 1,024. Past that a new SYN is
// dropped without an answer, as a kernel drops it, and the same SYN sent again once the
// application has accepted is answered; handshakes answered before the queue filled still
// complete, and nothing is reset.
void accept_queue_full(Wire& w) {
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  auto syn_from = [](uint16_t port) {
    Seg s = syn_at(5000);
    s.sport = port;
    return s;
  };
  auto ack_for = [](uint16_t port, uint32_t iss) {
    Seg a = syn_at(5001);
    a.flags = ACK;
    a.sport = port;
    a.ack = iss + 1;
    a.mss.reset();
    a.wscale.reset();
    a.sack_perm = false;
    return a;
  };
  // SYNs from `ports` in one batch: the ISS of each answer, by port.
  auto handshakes = [&](uint16_t first, int n) {
    std::vector<Seg> batch;
    for (int i = 0; i < n; i++) batch.push_back(syn_from(static_cast<uint16_t>(first + i)));
    w.send(batch);
    std::map<uint16_t, uint32_t> iss;
    for (const Seg& s : w.take()) {
      EXPECT_FALSE(s.has(RST)) << s.str();
      if (s.has(SYN | ACK)) iss[s.dport] = s.seq;
    }
    return iss;
  };
  auto complete = [&](const std::map<uint16_t, uint32_t>& iss) {
    std::vector<Seg> acks;
    for (auto [port, seq] : iss) acks.push_back(ack_for(port, seq));
    w.send(acks);
    for (const Seg& s : w.take()) EXPECT_FALSE(s.has(RST)) << s.str();
  };
  constexpr uint16_t kFirst = 20000, kLate = 30000;
  auto early = handshakes(kFirst, 50);  // answered now, their ACKs come last
  ASSERT_EQ(early.size(), 50u);
  for (int done = 0; done < 1024; done += 100) {
    int n = std::min(100, 1024 - done);
    auto iss = handshakes(static_cast<uint16_t>(kFirst + 100 + done), n);
    ASSERT_EQ(iss.size(), static_cast<size_t>(n));
    complete(iss);
  }
  // The queue is full: no answer at all.
  EXPECT_TRUE(handshakes(kLate, 1).empty());
  complete(early);
  if (::testing::Test::HasFailure()) return;  // a reset one would never be there to accept
  std::vector<std::unique_ptr<TcpConn>> accepted;
  for (int i = 0; i < 1024 + 50; i++) {
    auto c = (*l)->accept_tcp();
    ASSERT_TRUE(c.has_value()) << i;
    accepted.push_back(std::move(*c));
  }
  // Room again: the SYN sent again is answered, and its handshake completes.
  auto late = handshakes(kLate, 1);
  ASSERT_EQ(late.size(), 1u);
  complete(late);
  auto c = (*l)->accept_tcp();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->remote_addr().port, kLate);
}

void tiny_segments(Wire& w) {
  bool measured = false;  // an allocator that reports nothing cannot measure this
  {
    size_t before = heap_in_use();
    std::vector<uint8_t> probe(1 << 16, 1);
    asm volatile("" : : "r"(probe.data()) : "memory");
    measured = heap_in_use() >= before + (1 << 15);
  }
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  // Connections from several ports, whose reader does not read yet.
  constexpr int kConns = 8;
  constexpr uint32_t kBytes = 4096;
  std::vector<std::unique_ptr<TcpConn>> conns;
  std::vector<uint32_t> snd;  // each connection's next sequence number on the stack's side
  for (int i = 0; i < kConns; i++) {
    Seg syn = syn_at(kPeerIss);
    syn.sport = static_cast<uint16_t>(41000 + i);
    w.send(syn);
    auto out = w.take();
    ASSERT_EQ(out.size(), 1u) << describe(out);
    Seg ack = syn;
    ack.flags = ACK;
    ack.seq = kPeerIss + 1;
    ack.ack = out[0].seq + 1;
    ack.mss.reset();
    ack.wscale.reset();
    ack.sack_perm = false;
    w.send(ack);
    snd.push_back(ack.ack);
    auto c = (*l)->accept_tcp();
    ASSERT_TRUE(c.has_value());
    conns.push_back(std::move(*c));
  }
  w.take();
  // Each sends 4 KiB as 1-byte segments, in batches.
  auto data = bytes(kBytes, 6);
  size_t before = heap_in_use();
  for (uint32_t off = 0; off < kBytes; off += 256) {
    std::vector<Seg> batch;
    for (int i = 0; i < kConns; i++) {
      for (uint32_t k = off; k < off + 256; k++) {
        Seg s = syn_at(kPeerIss + 1 + k);
        s.sport = static_cast<uint16_t>(41000 + i);
        s.flags = ACK;
        s.ack = snd[i];
        s.mss.reset();
        s.wscale.reset();
        s.sack_perm = false;
        s.payload = {data[k]};
        batch.push_back(std::move(s));
      }
    }
    w.send(batch);
    w.take();
  }
  // What holds them is near what the windows let in, not a packet's buffer per byte.
  size_t held = heap_in_use() - before;
  if (measured) {
    EXPECT_LT(held, size_t{kConns} * kBytes * 3) << held << " bytes held for " << kConns * kBytes;
  }
  // And the data reads back intact, in order.
  for (auto& c : conns) {
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(1000);
    while (got.size() < kBytes) {
      auto r = c->read(buf.data(), buf.size());
      ASSERT_TRUE(r.has_value());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    EXPECT_EQ(got, data);
  }
  if (!measured) GTEST_SKIP() << "the allocator reports no use: memory held not checked";
}

// `kConns` connections from ports from `first` on, each fed 1-byte segments: 256 above a hole
// (every other byte of [kBytes, kBytes + 512)), then the bytes below it one by one. Returns the
// most the process's stacks held after any batch; the data then arrives whole once the peer
// sends everything again (as a sender does for what was not acknowledged).
size_t feed_tiny(Wire& w, TcpListener& l, uint16_t first) {
  constexpr int kConns = 16;
  constexpr uint32_t kBytes = 8192, kAbove = 512;
  auto data = bytes(kBytes + kAbove, 3);
  std::vector<std::unique_ptr<TcpConn>> conns;
  std::vector<uint32_t> snd;
  auto seg = [&](int i, uint32_t off, uint32_t n) {
    Seg s = syn_at(kPeerIss + 1 + off);
    s.sport = static_cast<uint16_t>(first + i);
    s.flags = ACK;
    s.ack = snd[static_cast<size_t>(i)];
    s.mss.reset();
    s.wscale.reset();
    s.sack_perm = false;
    s.payload.assign(data.begin() + off, data.begin() + off + n);
    return s;
  };
  for (int i = 0; i < kConns; i++) {
    Seg syn = syn_at(kPeerIss);
    syn.sport = static_cast<uint16_t>(first + i);
    w.send(syn);
    auto out = w.take();
    EXPECT_EQ(out.size(), 1u) << describe(out);
    if (out.empty()) return 0;
    snd.push_back(out[0].seq + 1);
    Seg ack = seg(i, 0, 0);
    w.send(ack);
    auto c = l.accept_tcp();
    EXPECT_TRUE(c.has_value());
    if (!c) return 0;
    conns.push_back(std::move(*c));
  }
  w.take();
  size_t peak = tcp_memory_held();
  std::vector<Seg> batch;
  for (int i = 0; i < kConns; i++) {
    for (uint32_t k = 0; k < kAbove; k += 2) batch.push_back(seg(i, kBytes + k, 1));
  }
  w.send(batch);
  w.take();
  peak = std::max(peak, tcp_memory_held());
  for (uint32_t off = 0; off < kBytes; off += 256) {
    batch.clear();
    for (int i = 0; i < kConns; i++) {
      for (uint32_t k = off; k < off + 256; k++) batch.push_back(seg(i, k, 1));
    }
    w.send(batch);
    w.take();
    peak = std::max(peak, tcp_memory_held());
  }
  // The limit lifted, everything again in 1000-byte segments; each reader gets all, in order.
  size_t limit = tcp_memory_limit();
  set_tcp_memory_limit(size_t{1} << 40);
  for (int i = 0; i < kConns; i++) {
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(4096);
    for (uint32_t off = 0; off < kBytes + kAbove; off += 1000) {
      w.send(seg(i, off, std::min<uint32_t>(1000, kBytes + kAbove - off)));
    }
    while (got.size() < data.size()) {
      auto r = conns[static_cast<size_t>(i)]->read(buf.data(), buf.size());
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    EXPECT_EQ(got, data) << "connection " << i;
  }
  set_tcp_memory_limit(limit);
  conns.clear();
  w.take();
  return peak;
}

// One limit bounds what the process's stacks hold: connections fed 1-byte segments in order
// and above a hole stay under it (here 128 KiB over what they held at first), where without it
// they hold several times that.
void memory_limit(Wire& w) {
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  size_t saved = tcp_memory_limit();
  size_t start = tcp_memory_held();
  size_t unbounded = feed_tiny(w, **l, 42000) - start;
  size_t limit = tcp_memory_held() + 128 * 1024;
  set_tcp_memory_limit(limit);
  size_t bounded = feed_tiny(w, **l, 43000);
  set_tcp_memory_limit(saved);
  std::printf("memory held for 16 connections fed 1-byte segments: %zu bytes without a limit, "
              "at most %zu with a limit of %zu\n", unbounded, bounded, limit);
  EXPECT_GT(unbounded, size_t{256 * 1024});
  // Over the limit by at most a segment's buffers.
  EXPECT_LE(bounded, limit + 4096);
}

void zero_window_persist(Wire& w) {
  Conn c = open(w, true, 0);  // the peer's window is closed from the start
  auto out = c.write(500);
  EXPECT_TRUE(out.empty()) << describe(out);
  // Probes go out while the window stays shut, each later than the one before.
  std::vector<int64_t> probes;
  for (int ms = 0; ms < 20000 && probes.size() < 3; ms += 10) {
    w.advance_ms(10);
    for (const Seg& s : w.take()) {
      EXPECT_LE(s.payload.size(), 1u) << s.str();
      EXPECT_EQ(s.seq, c.snd) << s.str();
      probes.push_back(ms);
    }
  }
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_LT(probes[1] - probes[0], probes[2] - probes[1]);
  // The window opens: the data leaves.
  c.peer_wnd = 60000;
  w.send(c.ack_of(c.snd));
  out = w.take();
  uint32_t sent = 0;
  for (const Seg& s : out) sent += static_cast<uint32_t>(s.payload.size());
  EXPECT_GE(sent, 499u) << describe(out);
}

void keepalive(Wire& w) {
  TcpKeepalive saved = tcp_keepalive();
  set_tcp_keepalive({std::chrono::milliseconds(1000), std::chrono::milliseconds(500), 2});
  Conn c = open(w);
  set_tcp_keepalive(saved);
  w.advance_ms(900);
  EXPECT_TRUE(w.take().empty());
  w.advance_ms(200);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].seq, c.snd - 1);  // a keepalive: one below what we send next
  EXPECT_LE(out[0].payload.size(), 1u);
  // Answered: the connection is quiet again for the idle time.
  w.send(c.peer(ACK));
  w.advance_ms(900);
  EXPECT_TRUE(w.take().empty());
  // Unanswered: probes, then a reset and the connection fails.
  w.advance_ms(2000);
  out = w.take();
  ASSERT_GE(out.size(), 2u) << describe(out);
  EXPECT_TRUE(out.back().has(RST)) << describe(out);
  std::vector<uint8_t> buf(10);
  auto r = c.conn->read(buf.data(), buf.size());
  ASSERT_FALSE(r.has_value());
}

// --- our changes to lwIP's TCP ---

// Karn's rule: the ACK of a segment sent twice gives no round-trip sample.
void karn_rule(Wire& w) {
  Conn c = open(w);
  EXPECT_EQ(c.conn->send_info().rtt_min_us, 2000u);  // the handshake's round trip
  auto out = c.write(500);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  // Sent again by the tail loss probe, then by the time-out.
  std::vector<Seg> again;
  for (int i = 0; i < 1000 && again.size() < 2; i++) {
    w.advance_ms(1);
    for (Seg& s : w.take()) again.push_back(std::move(s));
  }
  ASSERT_EQ(again.size(), 2u) << describe(again);
  EXPECT_EQ(again[0].seq, out[0].seq);
  EXPECT_EQ(again[1].seq, out[0].seq);
  // The ACK comes 1 ms after the second copy: timing that copy would make a 1 ms round trip.
  w.advance_ms(1);
  w.send(c.ack_of(out[0].end()));
  auto info = c.conn->send_info();
  EXPECT_EQ(info.rtt_min_us, 2000u);
  EXPECT_EQ(info.timeouts, 1u);
}

// NewReno: a partial ACK during fast recovery sends the next hole at once.
void newreno_partial_ack(Wire& w) {
  Conn c = open(w, false);  // no SACK: duplicate ACKs and partial ACKs only
  auto segs = c.write(4 * kMss);
  ASSERT_EQ(segs.size(), 4u) << describe(segs);
  // Segments 0 and 2 lost: three duplicate ACKs for segment 0.
  w.send({c.ack_of(segs[0].seq), c.ack_of(segs[0].seq), c.ack_of(segs[0].seq)});
  auto out = w.take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seq, segs[0].seq) << describe(out);
  // Segment 0 repaired; the ACK stops at segment 2: it goes out again without waiting for
  // three more duplicates.
  w.send(c.ack_of(segs[2].seq));
  out = w.take();
  ASSERT_GE(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].seq, segs[2].seq) << describe(out);
  w.send(c.ack_of(segs[3].end()));
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

// The ACKs a SACK peer sends for `arrived` (indices into segs) arriving one by one above a hole
// at segs[0]: each reports the blocks so far, the newest first.
std::vector<Seg> sack_acks(const Conn& c, const std::vector<Seg>& segs, std::vector<int> arrived) {
  std::vector<Seg> acks;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // in sequence order
  for (int i : arrived) {
    uint32_t l = segs[i].seq, r = segs[i].end();
    std::pair<uint32_t, uint32_t>* newest = nullptr;
    for (auto& b : blocks) {
      if (b.second == l) b.second = r, newest = &b;
      else if (b.first == r) b.first = l, newest = &b;
    }
    if (!newest) {
      blocks.emplace_back(l, r);
      newest = &blocks.back();
    }
    std::vector<std::pair<uint32_t, uint32_t>> report{*newest};
    for (auto it = blocks.rbegin(); it != blocks.rend() && report.size() < 3; ++it) {
      if (&*it != newest) report.push_back(*it);
    }
    acks.push_back(c.ack_of(segs[0].seq, report));
  }
  return acks;
}

std::vector<uint32_t> seqs_of(const std::vector<Seg>& segs) {
  std::vector<uint32_t> v;
  for (const Seg& s : segs) v.push_back(s.seq);
  return v;
}

// SACK: once the peer reports three segments above a hole, recovery starts (without three
// duplicate ACKs), and the holes below what is reported go out again, each once.
void sack_recovery(Wire& w) {
  Conn c = open(w);
  auto segs = flight_of_eight(c);
  ASSERT_EQ(segs.size(), 8u) << describe(segs);
  // Segments 0, 2 and 4 lost; the ACKs for 1 and 3 start nothing yet.
  w.send(sack_acks(c, segs, {1, 3}));
  auto out = w.take();
  EXPECT_TRUE(out.empty()) << describe(out);
  // The ACK for 5: three segments reported, segment 0 goes again; the next for 6 and 7 send
  // the other holes.
  auto acks = sack_acks(c, segs, {1, 3, 5, 6, 7});
  w.send(acks[2]);
  out = w.take();
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{segs[0].seq})) << describe(out);
  w.send({acks[3], acks[4]});
  out = w.take();
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{segs[2].seq, segs[4].seq})) << describe(out);
  EXPECT_EQ(c.conn->send_info().losses, 1u);
  // The repairs arrive: all acknowledged, with no time-out.
  w.send(c.ack_of(segs[7].end()));
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

// A hole sent again and lost again goes out a third time once the peer reports data sent
// three segments after the second copy (it would have arrived before those).
void hole_sent_third_time(Wire& w) {
  Conn c = open(w);
  auto segs = flight_of_eight(c);
  ASSERT_EQ(segs.size(), 8u) << describe(segs);
  // Segment 0 lost, 1 to 7 arrive: recovery sends segment 0 again.
  w.send(sack_acks(c, segs, {1, 2, 3, 4, 5, 6, 7}));
  auto out = w.take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seq, segs[0].seq) << describe(out);
  // New data, sent after the second copy of segment 0, which is lost too.
  auto sent = c.write(4 * kMss);
  ASSERT_EQ(sent.size(), 4u) << describe(sent);
  std::vector<Seg> all = segs;
  all.insert(all.end(), sent.begin(), sent.end());
  auto acks = sack_acks(c, all, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The peer reports the first two new segments: not yet a reason to send segment 0 again.
  w.send({acks[7], acks[8]});
  out = w.take();
  for (const Seg& s : out) EXPECT_NE(s.seq, segs[0].seq) << "too early: " << s.str();
  // The third one: the second copy, sent before it, was lost.
  w.send(acks[9]);
  out = w.take();
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{segs[0].seq})) << describe(out);
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

// A hole of new data sent again in one recovery is not sent again when the next recovery starts
// while that copy is still in flight: only once the peer reports data sent three segments
// after it.
void hole_kept_across_recoveries(Wire& w) {
  Conn c = open(w);
  auto segs = flight_of_eight(c);
  ASSERT_EQ(segs.size(), 8u) << describe(segs);
  // Segment 0 lost, 1 to 7 arrive: a recovery up to the end of segment 7 sends segment 0 again.
  w.send(sack_acks(c, segs, {1, 2, 3, 4, 5, 6, 7}));
  auto out = w.take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seq, segs[0].seq) << describe(out);
  // New data, after that copy of segment 0, which is lost; so is the first new segment, h.
  auto sent = c.write(3 * kMss);
  ASSERT_EQ(sent.size(), 3u) << describe(sent);
  const uint32_t h = sent[0].seq;
  std::vector<Seg> all = segs;
  all.insert(all.end(), sent.begin(), sent.end());
  auto acks = sack_acks(c, all, {1, 2, 3, 4, 5, 6, 7, 9, 10});
  // The other two new segments arrive: segment 0 and h go out again.
  w.send({acks[7], acks[8]});
  out = w.take();
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{segs[0].seq, h})) << describe(out);
  // Segment 0 arrives: the recovery is over; h's copy is still on its way.
  w.send(c.ack_of(h, {{sent[1].seq, sent[2].end()}}));
  out = w.take();
  for (const Seg& s : out) EXPECT_NE(s.seq, h) << "sent again too early: " << s.str();
  // New data, sent after h's copy, which is lost too; the peer reports it segment by segment.
  auto more = c.write(3 * kMss);
  ASSERT_EQ(more.size(), 3u) << describe(more);
  for (int i = 0; i < 3; i++) {
    w.send(c.ack_of(h, {{sent[1].seq, more[i].end()}}));
    out = w.take();
    // The first report starts a new recovery; h's copy could still arrive before the third.
    EXPECT_EQ(c.conn->send_info().losses, 2u);
    if (i < 2) {
      for (const Seg& s : out) EXPECT_NE(s.seq, h) << "sent again too early: " << s.str();
    }
  }
  // The third: the copy, sent before all three, was lost.
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{h})) << describe(out);
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

// A peer whose window moves with every ACK (a receiver growing its buffer) sends no ACK that
// counts as a duplicate. Segments 0 and 1 are lost; so is the copy of segment 1 the partial ACK
// sends. The SACK blocks of the ACKs after it, for data sent three segments after that copy,
// show it lost too: it goes again, without waiting for a time-out.
void lost_copy_found(Wire& w, bool window_moves) {
  Conn c = open(w);
  auto segs = flight_of_eight(c);
  ASSERT_EQ(segs.size(), 8u) << describe(segs);
  auto moved = [&](Seg a) {
    if (window_moves) a.wnd = ++c.peer_wnd;
    return a;
  };
  std::vector<Seg> acks = sack_acks(c, segs, {2, 3, 4, 5, 6, 7});
  for (Seg& a : acks) a = moved(a);
  w.send(acks);
  auto out = w.take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, segs[0].seq) << describe(out);
  int sent1 = 0;
  for (const Seg& s : out) sent1 += s.seq == segs[1].seq;
  // Segment 0's copy arrives: a partial ACK; segment 1 goes again (unless it went already).
  w.send(moved(c.ack_of(segs[1].seq, {{segs[2].seq, segs[7].end()}})));
  out = w.take();
  for (const Seg& s : out) sent1 += s.seq == segs[1].seq;
  EXPECT_EQ(sent1, 1) << describe(out);
  // That copy is lost. New data, sent after it, arrives and is reported segment by segment.
  auto more = c.write(4 * kMss);
  ASSERT_GE(more.size(), 3u) << describe(more);
  std::vector<Seg> again;
  for (size_t i = 0; i < more.size(); i++) {
    w.send(moved(c.ack_of(segs[1].seq, {{segs[2].seq, segs[7].end()}, {more[0].seq, more[i].end()}})));
    for (const Seg& s : w.take()) {
      if (s.seq == segs[1].seq) again.push_back(s);
    }
  }
  EXPECT_EQ(again.size(), 1u) << "segment 1 sent again " << again.size() << " times" << describe(again);
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}
void lost_copy_found_window_moves(Wire& w) { lost_copy_found(w, true); }
void lost_copy_found_window_still(Wire& w) { lost_copy_found(w, false); }

// A batch of segments from the tunnel is answered with one ACK.
void deferred_batch_ack(Wire& w) {
  Conn c = open(w);
  std::vector<Seg> batch;
  for (int i = 0; i < 6; i++) {
    batch.push_back(c.peer(ACK, bytes(kMss, static_cast<uint8_t>(i))));
    c.rcv += kMss;
  }
  w.send(batch);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv);
  // Out of order, the same: one ACK with the SACK block of all of them.
  std::vector<Seg> ooo;
  uint32_t hole = c.rcv;
  c.rcv += kMss;
  for (int i = 0; i < 4; i++) {
    ooo.push_back(c.peer(ACK, bytes(kMss, 9)));
    c.rcv += kMss;
  }
  w.send(ooo);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, hole);
  ASSERT_EQ(out[0].sacks.size(), 1u);
  EXPECT_EQ(out[0].sacks[0], std::make_pair(hole + kMss, c.rcv));
}

// A lone segment is acknowledged by the fast timer (every 25 ms), not at once; a second one
// before the timer comes is acknowledged with it at once. Nothing else goes out meanwhile.
void delayed_ack(Wire& w) {
  Conn c = open(w);
  for (int round = 0; round < 3; round++) {
    w.send(c.peer(ACK, bytes(100, 1)));
    c.rcv += 100;
    EXPECT_TRUE(w.take().empty()) << round;
    w.advance_ms(26);
    auto out = w.take();
    ASSERT_EQ(out.size(), 1u) << round << ": " << describe(out);
    EXPECT_EQ(out[0].ack, c.rcv);
    EXPECT_TRUE(out[0].payload.empty());
    w.advance_ms(200);
    EXPECT_TRUE(w.take().empty()) << round;
  }
  w.send(c.peer(ACK, bytes(100, 2)));
  c.rcv += 100;
  EXPECT_TRUE(w.take().empty());
  w.send(c.peer(ACK, bytes(100, 3)));
  c.rcv += 100;
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv);
  w.advance_ms(200);
  EXPECT_TRUE(w.take().empty());
}

// The out-of-order queue: segments above a hole are kept in order, reported, and handed
// over in order once the hole fills.
void out_of_order_queue(Wire& w) {
  Conn c = open(w);
  uint32_t base = c.rcv;
  auto at = [&](int i, uint8_t seed) {
    Seg s = c.peer(ACK, bytes(kMss, seed));
    s.seq = base + i * kMss;
    return s;
  };
  // Arrivals: 3, 4, 2, 6 (each appended or inserted), then 1, 5, then the hole 0.
  for (int i : {3, 4, 2, 6}) w.send(at(i, static_cast<uint8_t>(i)));
  auto out = w.take();
  ASSERT_EQ(out.size(), 4u) << describe(out);
  EXPECT_EQ(out.back().ack, base);
  ASSERT_EQ(out.back().sacks.size(), 2u) << describe(out);
  // The newest block first (RFC 2018).
  EXPECT_EQ(out.back().sacks[0], std::make_pair(base + 6 * kMss, base + 7 * kMss));
  EXPECT_EQ(out.back().sacks[1], std::make_pair(base + 2 * kMss, base + 5 * kMss));
  for (int i : {1, 5}) w.send(at(i, static_cast<uint8_t>(i)));
  out = w.take();
  ASSERT_EQ(out.size(), 2u) << describe(out);
  ASSERT_GE(out.back().sacks.size(), 1u);
  EXPECT_EQ(out.back().sacks[0], std::make_pair(base + kMss, base + 7 * kMss));
  // The hole filled: everything is acknowledged at once (RFC 5681), not at the delayed-ACK
  // timer.
  w.send(at(0, 0));
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, base + 7 * kMss);
  EXPECT_TRUE(out[0].sacks.empty());
  std::vector<uint8_t> want;
  for (int i = 0; i < 7; i++) {
    auto b = bytes(kMss, static_cast<uint8_t>(i));
    want.insert(want.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> got(want.size());
  size_t n = 0;
  while (n < got.size()) {
    auto r = c.conn->read(got.data() + n, got.size() - n);
    ASSERT_TRUE(r.has_value());
    n += *r;
  }
  EXPECT_EQ(got, want);
}

// Tiny segments above a hole are kept only up to the queue's pbuf limit (one per KiB of the
// window); those above it are dropped, and reported no more.
void out_of_order_limit(Wire& w) {
  Conn c = open(w);
  uint32_t base = c.rcv;
  const int kTiny = 400;  // 1-byte segments, more than the 256 a 256 KiB window allows
  std::vector<Seg> batch;
  for (int i = 0; i < kTiny; i++) {
    Seg s = c.peer(ACK, {static_cast<uint8_t>(i)});
    s.seq = base + 10 + 2 * i;  // not contiguous: each stays its own segment
    batch.push_back(s);
  }
  w.send(batch);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  ASSERT_GE(out[0].sacks.size(), 1u);
  // The newest block reported is the highest segment kept: within the limit.
  uint32_t kept_top = out[0].sacks[0].second;
  EXPECT_LT(kept_top, base + 10 + 2 * kTiny - 1);
  EXPECT_GE(kept_top, base + 10 + 2 * 200);
}

// The receive window doubles after a round trip in which the sender sent half of it while
// the reader kept up.
void window_growth(Wire& w) {
  Conn c = open(w);
  auto offered = [&](const std::vector<Seg>& out) {
    EXPECT_FALSE(out.empty());
    return out.empty() ? 0u : uint32_t{out.back().wnd} << 7;  // our scale: 7
  };
  std::vector<uint8_t> buf(64 * 1024);
  auto round = [&](int segments) {
    std::vector<Seg> batch;
    for (int i = 0; i < segments; i++) {
      batch.push_back(c.peer(ACK, bytes(kMss, static_cast<uint8_t>(i))));
      c.rcv += kMss;
    }
    w.send(batch);
    for (size_t left = size_t{kMss} * segments; left > 0;) {  // the reader keeps up
      auto r = c.conn->read(buf.data(), std::min(left, buf.size()));
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      left -= *r;
    }
    w.advance_ms(3);  // a round trip
    return offered(w.take());
  };
  uint32_t start = round(10);
  EXPECT_EQ(start, 256u * 1024);
  // A round trip with under half the window sent: no growth.
  EXPECT_EQ(round(100), start);
  // Half the window and more in one round trip: it doubles, and again.
  round(140);
  uint32_t grown = round(140);
  EXPECT_EQ(grown, 2 * start);
  round(270);
  EXPECT_EQ(round(270), 4 * start);
}

// A time-out merges what was in flight into the unsent queue in sequence order: a hole queued
// again for retransmission but held back (the peer's window shut) goes first once it opens.
void rto_merge_order(Wire& w) {
  Conn c = open(w);
  auto segs = flight_of_eight(c);
  ASSERT_EQ(segs.size(), 8u) << describe(segs);
  // Segment 0 lost; the peer reports 1 to 3 and shuts its window: segment 0 is queued again
  // but may not leave.
  c.peer_wnd = 0;
  Seg shut = c.ack_of(segs[0].seq);
  shut.payload = {42};  // with data of its own, so the smaller window is taken
  w.send(shut);
  c.rcv += 1;
  w.send(sack_acks(c, segs, {1, 2, 3}));
  auto out = w.take();
  for (const Seg& s : out) EXPECT_TRUE(s.payload.empty()) << s.str();
  // The time-out comes with segment 0 still waiting; then the window opens.
  w.advance_ms(1000);
  EXPECT_GE(c.conn->send_info().timeouts, 1u);
  w.take();
  c.peer_wnd = 60000;
  w.send(c.ack_of(segs[0].seq));
  out = w.take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seq, segs[0].seq) << describe(out);
  // And the connection goes on to the end.
  w.send(c.ack_of(segs[7].end()));
  EXPECT_EQ(c.conn->send_info().cwnd > 0, true);
}

// --- timestamps (RFC 7323) ---

// The stack's answer to what the peer just sent: at once, or after the delayed-ACK time.
std::vector<Seg> answer(Wire& w) {
  auto out = w.take();
  if (out.empty()) {
    w.advance_ms(250);
    out = w.take();
  }
  return out;
}

// Every segment carries the option, echoing `echo`, its value at least `from`.
void expect_ts(const std::vector<Seg>& segs, uint32_t echo, uint32_t from) {
  for (const Seg& s : segs) {
    ASSERT_TRUE(s.ts.has_value()) << "no timestamp: " << s.str();
    EXPECT_EQ(s.ts->second, echo) << s.str();
    EXPECT_LT(s.ts->first - from, 0x80000000u) << s.str();  // not behind `from`
  }
}

// Offered in the peer's SYN: data (never above the MTU with the option's 12 bytes), its
// retransmission, pure ACKs and the FIN all carry it, from a clock in milliseconds.
void timestamps_on_every_segment(Wire& w) {
  constexpr size_t kMaxData = 1340 - 12;  // the MTU's MSS less the option
  Conn c = open(w, true, 60000, 7u, 1460);
  ASSERT_TRUE(c.conn);
  const uint32_t t0 = c.tsecr;  // the stack's clock in its SYN-ACK
  w.advance_ms(100);
  auto data = bytes(20000, 1);
  ASSERT_FALSE(c.conn->write(data.data(), data.size()).err);
  auto out = w.take();
  ASSERT_GE(out.size(), 2u) << describe(out);
  expect_ts(out, 8, t0 + 102);  // the handshake's ACK carried 8; 102 ms since the SYN-ACK
  EXPECT_LE(out[0].ts->first - t0, 110u);
  EXPECT_EQ(out[0].payload.size(), kMaxData);
  uint32_t high = c.snd, last_ts = out.back().ts->first;
  for (const Seg& s : out) {
    EXPECT_LE(s.payload.size(), kMaxData) << s.str();
    high = s.end();
  }
  // Not acknowledged: a probe or a retransmission follows, with the clock's new value.
  auto again = watch(w, 2000);
  ASSERT_GE(again.size(), 1u);
  EXPECT_LT(again[0].second.seq - c.snd, high - c.snd + 1) << again[0].second.str();
  expect_ts({again[0].second}, 8, last_ts + static_cast<uint32_t>(again[0].first) - 5);
  EXPECT_LE(again[0].second.payload.size(), kMaxData);
  // Acknowledged in steps: the rest leaves, each segment echoing the latest ACK's value.
  uint32_t tsval = 9;
  for (int i = 0; i < 50 && high != c.snd + 20000; i++) {
    c.tsval = tsval;
    w.send(c.ack_of(high));
    out = w.take();
    expect_ts(out, tsval, last_ts);
    for (const Seg& s : out) {
      EXPECT_LE(s.payload.size(), kMaxData) << s.str();
      high = s.end();
    }
    tsval++;
  }
  ASSERT_EQ(high, c.snd + 20000);
  c.snd = high;
  w.send(c.ack_of(high));
  w.take();
  // Data from the peer: a pure ACK, echoing it.
  c.tsval = 100;
  w.send(c.peer(ACK | PSH, bytes(100, 2)));
  c.rcv += 100;
  out = answer(w);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, ACK);
  EXPECT_EQ(out[0].ack, c.rcv);
  expect_ts(out, 100, last_ts);
  // The FIN.
  ASSERT_FALSE(c.conn->close_write());
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_TRUE(out[0].has(FIN));
  expect_ts(out, 100, last_ts);
}

// Zero-window probes carry the option, and their byte of data is the next byte to send.
void timestamps_on_window_probes(Wire& w) {
  Conn c = open(w, true, 0, 7u);
  ASSERT_TRUE(c.conn);
  auto out = c.write(500);
  EXPECT_TRUE(out.empty()) << describe(out);
  std::vector<Seg> probes;
  for (int ms = 0; ms < 20000 && probes.size() < 2; ms += 10) {
    w.advance_ms(10);
    for (Seg& s : w.take()) probes.push_back(std::move(s));
  }
  ASSERT_EQ(probes.size(), 2u);
  expect_ts(probes, 8, c.tsecr);
  EXPECT_GT(probes[1].ts->first, probes[0].ts->first);
  for (const Seg& s : probes) {
    EXPECT_EQ(s.seq, c.snd) << s.str();
    EXPECT_EQ(s.payload, std::vector<uint8_t>{bytes(1, 1)}) << s.str();
  }
  // The window opens: the data leaves, with the option.
  c.peer_wnd = 60000;
  c.tsval = 9;
  w.send(c.ack_of(c.snd + 1));
  out = w.take();
  ASSERT_GE(out.size(), 1u);
  expect_ts(out, 9, probes[1].ts->first);
  std::vector<uint8_t> sent(500);
  sent[0] = probes[0].payload.empty() ? 0 : probes[0].payload[0];
  size_t high = 1;
  for (const Seg& s : out) {
    size_t off = s.seq - c.snd;
    ASSERT_LE(off + s.payload.size(), sent.size()) << s.str();
    std::copy(s.payload.begin(), s.payload.end(), sent.begin() + static_cast<ptrdiff_t>(off));
    high = std::max(high, off + s.payload.size());
  }
  EXPECT_EQ(high, 500u);
  EXPECT_EQ(sent, bytes(500, 1));
}

// Keepalive probes and the reset that ends an unanswered connection carry the option.
void timestamps_on_keepalive_and_reset(Wire& w) {
  TcpKeepalive saved = tcp_keepalive();
  set_tcp_keepalive({std::chrono::milliseconds(1000), std::chrono::milliseconds(500), 2});
  Conn c = open(w, true, 60000, 7u);
  set_tcp_keepalive(saved);
  ASSERT_TRUE(c.conn);
  w.advance_ms(1100);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].seq, c.snd - 1);
  expect_ts(out, 8, c.tsecr + 1000);
  c.tsval = 9;
  w.send(c.peer(ACK));
  w.advance_ms(2900);
  out = w.take();
  ASSERT_GE(out.size(), 2u) << describe(out);
  EXPECT_TRUE(out.back().has(RST)) << describe(out);
  expect_ts(out, 9, c.tsecr + 1000);
}

// What the stack echoes (RFC 7323 4.3): the value of the segment at the point it last
// acknowledged, never one older than it holds.
void timestamps_echo(Wire& w) {
  Conn c = open(w, true, 60000, 7u);
  ASSERT_TRUE(c.conn);
  // Two segments, one ACK: it echoes the first.
  Seg a = c.peer(ACK, bytes(100, 1));
  a.ts->first = 20;
  Seg b = a;
  b.seq += 100;
  b.ts->first = 21;
  w.send({a, b});
  auto out = answer(w);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv + 200);
  expect_ts(out, 20, c.tsecr);
  c.rcv += 200;
  // Above a hole: reported at once, echoing what it held; the hole filled: its value.
  Seg hi = c.peer(ACK, bytes(100, 2));
  hi.seq += 100;
  hi.ts->first = 30;
  w.send(hi);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv);
  expect_ts(out, 20, c.tsecr);
  Seg fill = c.peer(ACK, bytes(100, 3));
  fill.ts->first = 31;
  w.send(fill);
  out = answer(w);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv + 200);
  expect_ts(out, 31, c.tsecr);
  c.rcv += 200;
  // A segment at the point with an older value (reordered) is taken, the echo stays.
  Seg old = c.peer(ACK, bytes(100, 4));
  old.ts->first = 25;
  w.send(old);
  out = answer(w);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].ack, c.rcv + 100);
  expect_ts(out, 31, c.tsecr);
}

// Not offered in the peer's SYN: no segment carries the option.
void timestamps_not_offered(Wire& w) {
  Conn c = open(w);
  ASSERT_TRUE(c.conn);
  auto out = c.write(3000);
  ASSERT_GE(out.size(), 1u);
  w.send(c.peer(ACK | PSH, bytes(10, 1)));
  c.rcv += 10;
  for (Seg& s : answer(w)) out.push_back(std::move(s));
  ASSERT_FALSE(c.conn->close_write());
  for (Seg& s : w.take()) out.push_back(std::move(s));
  for (const Seg& s : out) EXPECT_FALSE(s.ts.has_value()) << s.str();
  EXPECT_EQ(out[0].payload.size(), kMss);  // all of the peer's MSS for data
}

// RFC 6191: in TIME-WAIT after a connection with timestamps, a SYN with a newer timestamp
// opens a new connection at once even below the old receive point; one with an older
// timestamp does not, even above it.
void time_wait_newer_timestamp(Wire& w) {
  Conn c = into_time_wait(w, 7u);
  w.advance_ms(1000);
  Seg syn = syn_at(c.rcv - 100);
  syn.ts = std::make_pair(8u, 0u);  // the value the old connection last had: not newer
  w.send(syn);
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].flags, ACK) << out[0].str();
  EXPECT_EQ(out[0].ack, c.rcv);
  expect_ts(out, 8, c.tsecr);
  Seg above = syn_at(c.rcv + 1000000);
  above.ts = std::make_pair(5u, 0u);  // older: an old duplicate
  w.send(above);
  out = w.take();
  for (const Seg& s : out) EXPECT_FALSE(s.has(SYN)) << s.str();
  syn.ts = std::make_pair(1008u, 0u);
  w.send(syn);
  out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  ASSERT_EQ(out[0].flags, SYN | ACK) << out[0].str();
  EXPECT_EQ(out[0].ack, syn.seq + 1);
  expect_ts(out, 1008, c.tsecr);
  Seg ack = syn_at(syn.seq + 1);
  ack.flags = ACK | PSH;
  ack.ack = out[0].seq + 1;
  ack.mss.reset();
  ack.wscale.reset();
  ack.sack_perm = false;
  ack.ts = std::make_pair(1009u, out[0].ts->first);
  ack.payload = bytes(10, 9);
  w.send(ack);
  auto n = c.listener->accept_tcp();
  ASSERT_TRUE(n.has_value());
  std::vector<uint8_t> buf(10);
  auto r = (*n)->read(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(buf, bytes(10, 9));
}

// What the stack sends first once a dial started on another thread reaches it (at most about a
// second of waiting for that thread).
std::vector<Seg> first_output(Wire& w) {
  std::vector<Seg> out;
  for (int i = 0; i < 1000 && out.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the dialler's thread
    out = w.take();
  }
  return out;
}

// Our own SYN offers timestamps (with the MSS, window scale and SACK options); the
// connection uses them only if the SYN-ACK has them.
void active_open_timestamps(bool answered) {
  Wire w;
  std::unique_ptr<TcpConn> conn;
  std::thread dialer([&] {
    Context ctx = Context::background();
    auto r = w.stack().dial_tcp(ctx, Addr{Wire::kPeer, 80});
    if (r) conn = std::move(*r);
  });
  std::vector<Seg> out = first_output(w);
  Seg syn = out.empty() ? Seg{} : out[0];
  Seg sa;
  sa.sport = 80;
  sa.dport = syn.sport;
  sa.flags = SYN | ACK;
  sa.seq = 5000;
  sa.ack = syn.seq + 1;
  sa.wnd = 60000;
  sa.mss = 1460;
  if (answered && syn.ts) sa.ts = std::make_pair(77u, syn.ts->first);
  w.advance_ms(3);
  w.send(sa);
  dialer.join();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(syn.flags, SYN);
  EXPECT_TRUE(syn.mss.has_value());
  EXPECT_TRUE(syn.wscale.has_value());
  EXPECT_TRUE(syn.sack_perm);
  ASSERT_TRUE(syn.ts.has_value());
  EXPECT_EQ(syn.ts->second, 0u);
  ASSERT_TRUE(conn);
  auto data = bytes(3000, 5);
  ASSERT_FALSE(conn->write(data.data(), data.size()).err);
  ASSERT_FALSE(conn->close_write());
  for (Seg& s : w.take()) out.push_back(std::move(s));
  ASSERT_GE(out.size(), 3u) << describe(out);
  for (size_t i = 1; i < out.size(); i++) {
    EXPECT_EQ(out[i].ts.has_value(), answered) << out[i].str();
    if (answered && out[i].ts) {
      EXPECT_EQ(out[i].ts->second, 77u);
      EXPECT_EQ(out[i].ts->first - syn.ts->first, 3u);
    }
    EXPECT_LE(out[i].payload.size(), answered ? 1340u - 12 : 1340u) << out[i].str();
  }
}

// --- the start and the tail of a connection ---

// The initial window is ten segments (RFC 6928): a reply of ten segments leaves at once, the
// rest once they are acknowledged.
void initial_window(Wire& w) {
  Conn c = open(w);
  auto out = c.write(20 * kMss);
  ASSERT_EQ(out.size(), 10u) << describe(out);
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].seq, c.snd + i * kMss) << describe(out);
    EXPECT_EQ(out[i].payload.size(), kMss);
  }
  w.advance_ms(2);
  w.send(c.ack_of(out.back().end()));
  out = w.take();
  EXPECT_EQ(out.size(), 10u) << describe(out);
}

// The virtual times (ms) at which `got` holds a segment with the flags `flags`.
std::vector<int64_t> times_of(const std::vector<std::pair<int64_t, Seg>>& got, uint8_t flags) {
  std::vector<int64_t> t;
  for (auto& [at, s] : got) {
    EXPECT_EQ(s.flags, flags) << s.str();
    t.push_back(at);
  }
  return t;
}

// Each of `got` within 60 ms of the time in `want` (lwIP's timer ticks every 50 ms).
void expect_times(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_GE(got[i], want[i] - 60) << "copy " << i;
    EXPECT_LE(got[i], want[i] + 60) << "copy " << i;
  }
}

// Moves the clock on 1 ms at a time until the stack sends something, for at most `ms`; the
// segments sent in that millisecond, and how many milliseconds it took (`ms` + 1: nothing).
std::pair<int64_t, std::vector<Seg>> next_sent(Wire& w, int64_t ms) {
  for (int64_t t = 1; t <= ms; t++) {
    w.advance_ms(1);
    auto out = w.take();
    if (!out.empty()) return {t, std::move(out)};
  }
  return {ms + 1, {}};
}

// The stack writes n bytes on a paced connection: the segments it sends within `ms`, and the
// millisecond of the last one.
std::pair<int64_t, std::vector<Seg>> write_paced(Conn& c, size_t n, int64_t ms) {
  auto segs = c.write(n);
  int64_t last = 0;
  for (int64_t t = 1; t <= ms; t++) {
    c.w.advance_ms(1);
    for (Seg& s : c.w.take()) {
      segs.push_back(std::move(s));
      last = t;
    }
  }
  return {last, segs};
}

// Our SYN unanswered: sent again after 1 s (RFC 6298), then after 2, 4, 8 and 16 s; the dial
// fails 32 s after the last.
void syn_backoff(Wire& w) {
  struct Dialer {
    Wire& w;
    std::atomic<int> result{0};  // 0 pending, 1 connected, 2 failed
    std::thread t{};
    ~Dialer() {
      if (!t.joinable()) return;
      if (result == 0) (void)w.stack().close();  // a failed check left it waiting
      t.join();
    }
  } d{w};
  d.t = std::thread([&] {
    Context ctx = Context::background();
    auto r = w.stack().dial_tcp(ctx, Addr{Wire::kPeer, 80});
    d.result = r ? 1 : 2;
  });
  std::vector<Seg> out = first_output(w);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  ASSERT_EQ(out[0].flags, SYN);
  auto got = watch(w, 62000);
  for (auto& [t, s] : got) EXPECT_EQ(s.seq, out[0].seq) << s.str();
  expect_times(times_of(got, SYN), {1000, 3000, 7000, 15000, 31000});
  EXPECT_EQ(d.result, 0);
  auto more = watch(w, 1100);  // to 63.1 s
  EXPECT_TRUE(more.empty()) << "at " << more[0].first << ": " << more[0].second.str();
  d.t.join();
  EXPECT_EQ(d.result, 2);
}

// Our SYN-ACK lost: sent again after 1 s (RFC 6298), then after 2 and 4 s.
void syn_ack_lost(Wire& w) {
  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  w.send(syn_at(kPeerIss));
  auto out = w.take();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  auto got = watch(w, 7500);
  expect_times(times_of(got, SYN | ACK), {1000, 3000, 7000});
}

// A lost tail is probed for after about two round trips (RFC 8985), not a time-out: the probe
// sends the last segment again. Ten segments leave (paced over a few ms); `acked` of them are
// acknowledged 20 ms after the write.
void tail_loss(Wire& w, int acked) {
  Conn c = open(w, true, 60000, {}, kMss, 20);
  auto [last, segs] = write_paced(c, 10 * kMss, 10);
  ASSERT_EQ(segs.size(), 10u) << describe(segs);
  w.advance_ms(10);
  if (acked > 0) w.send(c.ack_of(segs[acked - 1].end()));
  ASSERT_TRUE(w.take().empty());
  auto [t, probe] = next_sent(w, 1000);
  ASSERT_EQ(probe.size(), 1u) << describe(probe);
  EXPECT_EQ(probe[0].seq, segs[9].seq) << probe[0].str();
  // 2 × 20 ms after the last segment sent, or after the last ACK and 40 ms more for the
  // delayed ACK of a lone segment in flight.
  int64_t at = acked == 9 ? 20 + 80 : last + 40;
  EXPECT_GE(20 + t, at);
  EXPECT_LE(20 + t, at + 2);
  if (acked == 9) {  // the probe repaired the loss
    w.send(c.ack_of(segs[9].end()));
    EXPECT_TRUE(w.take().empty());
  }
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

void tail_loss_last_segment(Wire& w) { tail_loss(w, 9); }
// All ten lost (or all their ACKs): the probe draws an ACK telling which.
void tail_loss_whole_flight(Wire& w) { tail_loss(w, 0); }

// A lone segment lost (a request, say): sent again after 2 round trips and 40 ms, the probe
// time-out of one segment in flight, not at a time-out.
void tail_loss_single_segment(Wire& w) {
  Conn c = open(w, true, 60000, {}, kMss, 20);
  auto out = c.write(300);
  ASSERT_EQ(out.size(), 1u) << describe(out);
  auto [t, again] = next_sent(w, 1000);
  ASSERT_EQ(again.size(), 1u) << describe(again);
  EXPECT_EQ(again[0].seq, out[0].seq);
  EXPECT_EQ(again[0].payload, out[0].payload);
  EXPECT_GE(t, 80);
  EXPECT_LE(t, 82);
  w.send(c.ack_of(out[0].end()));
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

// Unsent data the peer has room for goes out as the probe rather than a copy: the window
// (ten segments) holds it back, the probe does not.
void tail_loss_probe_new_data(Wire& w) {
  Conn c = open(w, true, 60000, {}, kMss, 20);
  auto [last, segs] = write_paced(c, 12 * kMss, 10);
  ASSERT_EQ(segs.size(), 10u) << describe(segs);
  auto [t, probe] = next_sent(w, 1000);
  ASSERT_EQ(probe.size(), 1u) << describe(probe);
  EXPECT_EQ(probe[0].seq, segs[9].end()) << probe[0].str();
  EXPECT_GE(10 + t, last + 40);
  EXPECT_LE(10 + t, last + 42);
  // Only the last of the ten lost: the peer's SACK for the probe shows it, and the window
  // lets the last new segment go.
  w.send(c.ack_of(segs[9].seq, {{segs[9].end(), segs[9].end() + kMss}}));
  auto out = w.take();
  EXPECT_EQ(seqs_of(out), (std::vector<uint32_t>{segs[9].end() + kMss})) << describe(out);
  EXPECT_EQ(c.conn->send_info().timeouts, 0u);
}

// --- a path to send over for a while ---

// A peer 20 ms away (10 each way) behind a bottleneck of 2 segments per millisecond
// (2 MB/s, with a queue in front of it that never fills) that acknowledges each segment, with
// SACK blocks above a hole; a segment `lose` picks (by its number among the segments sent
// once) never arrives. One millisecond of virtual time per step.
struct Bottleneck {
  Conn& c;
  std::function<bool(int)> lose;
  const uint32_t base;                 // the first sequence number; what follows counts from it
  int64_t now = 0;                     // ms
  int64_t queue_free = 0;              // when the bottleneck has sent what it holds, in half ms
  std::multimap<int64_t, Seg> acks;    // by the time they reach the stack
  std::map<uint32_t, uint32_t> above;  // received beyond `next`: start -> end
  uint32_t next = 0;                   // the peer's cumulative acknowledgement
  uint32_t sent_high = 0;              // the end of the data sent so far
  int new_segments = 0;                // segments of new data sent so far

  Bottleneck(Conn& conn, std::function<bool(int)> l)
      : c(conn), lose(std::move(l)), base(conn.snd) {}
  void arrive(uint32_t b, uint32_t e) {
    if (e <= next) return;
    b = std::max(b, next);
    above[b] = std::max(above[b], e);
    for (auto it = above.begin(); it != above.end() && it->first <= next;) {
      next = std::max(next, it->second);
      it = above.erase(it);
    }
    for (auto it = above.begin(); it != above.end();) {  // join blocks that now touch
      auto n = std::next(it);
      if (n != above.end() && n->first <= it->second) {
        it->second = std::max(it->second, n->second);
        above.erase(n);
      } else {
        it = n;
      }
    }
  }
  // The ACK for a segment starting at `b`: the block holding it first.
  Seg ack_for(uint32_t b) const {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (auto& [l, r] : above) {
      if (l <= b && b < r) blocks.insert(blocks.begin(), {base + l, base + r});
      else blocks.emplace_back(base + l, base + r);
    }
    if (blocks.size() > 3) blocks.resize(3);
    return c.ack_of(base + next, blocks);
  }
  void step() {
    c.w.advance_ms(1);
    now++;
    std::vector<Seg> due;
    while (!acks.empty() && acks.begin()->first <= now) {
      due.push_back(acks.begin()->second);
      acks.erase(acks.begin());
    }
    if (!due.empty()) c.w.send(due);
    for (const Seg& s : c.w.take()) {
      if (s.payload.empty()) continue;
      uint32_t b = s.seq - base, e = s.end() - base;
      bool fresh = b >= sent_high;
      if (fresh) sent_high = e;
      if (fresh && lose(new_segments++)) continue;
      queue_free = std::max(queue_free, 2 * now + 20) + 1;  // it reaches the queue 10 ms out
      int64_t at = (queue_free + 1) / 2;
      arrive(b, e);
      acks.emplace(at + 10, ack_for(b));
    }
  }
};

// A connection sending a long while over the bottleneck. Its first segment sent after 300 ms
// is lost, which ends slow start (the peer's window held the flight at 60 kB, 10 ms of queue
// at the bottleneck: the window goes down to the 40 kB the path carries). Then, once the
// window has grown back to `wnd`, the next segment sent is lost, or `burst` in a row: the
// window then, and the threshold that recovery leaves 300 ms later.
struct LossOutcome {
  uint32_t cwnd_before = 0, ssthresh_after = 0, losses = 0, timeouts = 0;
};
LossOutcome loss_on_bottleneck(Wire& w, uint32_t wnd, int burst) {
  Conn c = open(w, true, 60000, {}, kMss, 20);
  LossOutcome r;
  int first = -1, second = -1;
  int64_t second_at = 0;
  Bottleneck p(c, [&](int n) {
    if (first < 0 && p.now >= 300) first = n;
    // Once the first recovery is over (it lasts about a round trip).
    if (first >= 0 && second < 0 && p.now >= 400 && c.conn->send_info().cwnd >= wnd) {
      second = n;
      second_at = p.now;
      r.cwnd_before = c.conn->send_info().cwnd;
    }
    return n == first || (second >= 0 && n >= second && n < second + burst);
  });
  auto data = bytes(64 * 1024, 3);
  size_t written = 0;
  while (p.now < 3000 && (second < 0 || p.now < second_at + 300)) {
    // Always more to send, never so much that a write waits for room (the stack queues at
    // least 256 kB beyond what was acknowledged).
    while (written - p.next <= 128 * 1024) {
      auto wr = c.conn->write(data.data(), data.size());
      if (wr.err) {
        ADD_FAILURE() << wr.err.message();
        return r;
      }
      written += wr.written;
    }
    p.step();
  }
  auto info = c.conn->send_info();
  r.ssthresh_after = info.ssthresh;
  r.losses = info.losses;
  r.timeouts = info.timeouts;
  return r;
}

// On a path whose round trips show no queue, a segment lost at random leaves the window as it
// was: the recovery repairs it and sending goes on at the same rate. (The path carries 40 kB
// per round trip; the window has grown past that by probing, 2 ms of queue at most.)
void random_loss_keeps_window(Wire& w) {
  auto r = loss_on_bottleneck(w, 44'000, 1);
  ASSERT_NE(r.cwnd_before, 0u) << "the window never grew back to 44 kB";
  EXPECT_EQ(r.losses, 2u);
  EXPECT_EQ(r.timeouts, 0u);
  EXPECT_GE(r.ssthresh_after, r.cwnd_before);
}

// A burst of losses (3 segments of a 44-segment window, more than a fiftieth) is answered:
// the window goes down to what the path carried.
void burst_loss_cuts_window(Wire& w) {
  auto r = loss_on_bottleneck(w, 44'000, 3);
  ASSERT_NE(r.cwnd_before, 0u) << "the window never grew back to 44 kB";
  EXPECT_EQ(r.losses, 2u);
  EXPECT_EQ(r.timeouts, 0u);
  EXPECT_GE(r.ssthresh_after, 39'000u);
  EXPECT_LE(r.ssthresh_after, 41'000u);
}

// A random first local port at the end of the range does not wrap to 0. Run in a child
// process whose lwIP starts with that random number.
void port_wrap_child() {
  set_random_source([]() -> uint32_t { return 0xffff; });
  Wire w;
  std::unique_ptr<TcpConn> conn;
  std::thread dialer([&] {
    Context ctx = Context::background();
    auto r = w.stack().dial_tcp(ctx, Addr{Wire::kPeer, 80});
    if (r) conn = std::move(*r);
  });
  std::vector<Seg> out = first_output(w);
  if (out.size() != 1 || !out[0].has(SYN)) std::_Exit(2);
  Seg sa;
  sa.sport = 80;
  sa.dport = out[0].sport;
  sa.flags = SYN | ACK;
  sa.seq = 5000;
  sa.ack = out[0].seq + 1;
  sa.wnd = 60000;
  w.send(sa);
  dialer.join();
  // The start of the stacks' range for the ports of connections they open (lwipopts.h).
  std::_Exit(conn && out[0].sport == 0x8000 ? 0 : 1);
}

struct Scenario {
  const char* name;
  std::function<void(Wire&)> run;
};
// Named by its scenario in test listings, not by gtest's dump of its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"handshake", handshake},
    {"syn_to_closed_port", syn_to_closed_port},
    {"rst_in_syn_received", rst_in_syn_received},
    {"rst_in_established", rst_in_established},
    {"rst_inside_window_not_at_edge", rst_inside_window_not_at_edge},
    {"rst_in_close_wait", rst_in_close_wait},
    {"rst_in_fin_wait", rst_in_fin_wait},
    {"segment_outside_window", segment_outside_window},
    {"fin_retransmitted", fin_retransmitted},
    {"simultaneous_close", simultaneous_close},
    {"time_wait_new_syn", time_wait_new_syn},
    {"time_wait_old_syn_then_rst", time_wait_old_syn_then_rst},
    {"syn_flood", syn_flood},
    {"accept_queue_full", accept_queue_full},
    {"tiny_segments", tiny_segments},
    {"memory_limit", memory_limit},
    {"zero_window_persist", zero_window_persist},
    {"keepalive", keepalive},
    {"karn_rule", karn_rule},
    {"newreno_partial_ack", newreno_partial_ack},
    {"sack_recovery", sack_recovery},
    {"hole_sent_third_time", hole_sent_third_time},
    {"hole_kept_across_recoveries", hole_kept_across_recoveries},
    {"lost_copy_found_window_moves", lost_copy_found_window_moves},
    {"lost_copy_found_window_still", lost_copy_found_window_still},
    {"deferred_batch_ack", deferred_batch_ack},
    {"delayed_ack", delayed_ack},
    {"out_of_order_queue", out_of_order_queue},
    {"out_of_order_limit", out_of_order_limit},
    {"window_growth", window_growth},
    {"rto_merge_order", rto_merge_order},
    {"timestamps_on_every_segment", timestamps_on_every_segment},
    {"timestamps_on_window_probes", timestamps_on_window_probes},
    {"timestamps_on_keepalive_and_reset", timestamps_on_keepalive_and_reset},
    {"timestamps_echo", timestamps_echo},
    {"timestamps_not_offered", timestamps_not_offered},
    {"time_wait_newer_timestamp", time_wait_newer_timestamp},
    {"last_bytes_carry_fin", last_bytes_carry_fin},
    {"initial_window", initial_window},
    {"syn_backoff", syn_backoff},
    {"syn_ack_lost", syn_ack_lost},
    {"tail_loss_last_segment", tail_loss_last_segment},
    {"tail_loss_whole_flight", tail_loss_whole_flight},
    {"tail_loss_single_segment", tail_loss_single_segment},
    {"tail_loss_probe_new_data", tail_loss_probe_new_data},
    {"random_loss_keeps_window", random_loss_keeps_window},
    {"burst_loss_cuts_window", burst_loss_cuts_window},
};

class TcpWire : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { faults_ = core_faults(); }
  void TearDown() override { EXPECT_EQ(core_faults(), faults_) << "lwIP assertion failed"; }
  uint64_t faults_ = 0;
};

TEST_P(TcpWire, Scenario) {
  Wire w;
  GetParam().run(w);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TcpWire, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay over the stack, to a service on loopback that answers and closes at once (as an
// HTTP server with "Connection: close" does): the answer and the service's end reach the relay
// together, and the stack sends them in one segment, the FIN on the answer's. Sent apart, the
// peer's client often read the answer and closed before the FIN came, so the TIME_WAIT was on
// its side: a client reusing few source ports then ran out of them.
TEST(TcpWireRelay, AServiceEndLeavesWithItsLastBytes) {
  Wire w;
  // The service: reads the 100-byte request and answers 100 bytes, corked, so that the answer
  // and the FIN of its close arrive on loopback in one segment, as they would from a service
  // that closed while the answer was on its way.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t salen = sizeof sa;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &salen), 0);
  uint16_t service_port = ntohs(sa.sin_port);
  const auto answer = bytes(100, 9);
  std::thread service([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char req[100];
    size_t got = 0;
    for (ssize_t r; got < sizeof req && (r = read(c, req + got, sizeof req - got)) > 0;) got += size_t(r);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    EXPECT_EQ(send(c, answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
    close(c);
  });

  auto l = w.stack().listen_tcp(kPort);
  ASSERT_TRUE(l.has_value());
  std::unique_ptr<TcpListener> listener = std::move(*l);
  relay::Counters counters;
  std::thread relay_thread([&] {
    relay::serve_tcp(*listener, [&](const Addr&) { return osnet::open_tcp("127.0.0.1", service_port); },
                     counters, {});
  });
  // However the test ends: the relay stopped (its pairs closed), the service's accept woken.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)listener->close();
    relay_thread.join();
    shutdown(lfd, SHUT_RDWR);
    service.join();
    close(lfd);
  }};

  Seg syn;
  syn.sport = kPeerPort;
  syn.dport = kPort;
  syn.flags = SYN;
  syn.seq = kPeerIss;
  syn.wnd = 60000;
  syn.mss = kMss;
  syn.wscale = 0;
  syn.sack_perm = true;
  w.send(syn);
  auto synack = w.take();
  ASSERT_EQ(synack.size(), 1u) << describe(synack);
  Conn c{w, nullptr, nullptr};
  c.snd = synack[0].seq + 1;
  c.rcv = kPeerIss + 1;
  w.advance_ms(2);
  w.send({c.peer(ACK), c.peer(ACK | PSH, bytes(100, 3))});
  c.rcv += 100;

  // Everything the stack sends until its FIN (the relay dials and copies in real time).
  std::vector<Seg> sent;
  auto fin_seen = [&] {
    for (Seg& s : w.take()) sent.push_back(std::move(s));
    return std::any_of(sent.begin(), sent.end(), [](const Seg& s) { return s.has(FIN); });
  };
  ASSERT_TRUE(relay::testing::eventually(fin_seen, std::chrono::seconds(10))) << describe(sent);
  std::vector<Seg> data;
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(data),
               [](const Seg& s) { return !s.payload.empty() || s.has(FIN); });
  ASSERT_EQ(data.size(), 1u) << "the answer and the FIN apart:" << describe(sent);
  EXPECT_TRUE(data[0].has(FIN)) << describe(sent);
  EXPECT_EQ(data[0].payload, answer);
  EXPECT_EQ(data[0].seq, c.snd);

  // The peer closes too; the relay ends the pair.
  c.snd = data[0].end();
  w.send(c.peer(ACK | FIN));
  EXPECT_TRUE(relay::testing::eventually([&] { return counters.total == 1 && counters.active == 0; }));
  EXPECT_EQ(counters.out, 100);
  EXPECT_EQ(counters.in, 100);
  EXPECT_FALSE(listener->close());
}

TEST(TcpWireActiveOpen, TimestampsUsedWhenTheSynAckHasThem) { active_open_timestamps(true); }
TEST(TcpWireActiveOpen, NoTimestampsWhenTheSynAckLacksThem) { active_open_timestamps(false); }

TEST(TcpWirePortWrap, FirstPortAtTheEndOfTheRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(port_wrap_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harbrix::netstack::wire
