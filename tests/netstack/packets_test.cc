// The packet side of the stack: MTU, ICMP echo, malformed input.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "helpers.h"

namespace harbrix::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Pair;
using testing::pattern;
using testing::read_all;
using testing::read_n;

// Internet checksum as IP, TCP, UDP and ICMP use it: 16-bit big-endian words added up, carries
// folded back in, the result inverted. The sender must zero the checksum field first; run over a
// message that already holds its right checksum, the result is 0, which is how the tests check
// replies. `sum` carries in a pseudo header. Bytes 45 00 01 give 0x4500 + 0x0100 = 0x4600, so
// 0xb9ff.
uint16_t checksum(const uint8_t* d, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (d[i] << 8) | d[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += d[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Writes v in network order, high byte first: 4000 becomes 0x0f, 0xa0.
void put16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v & 0xff;
}

// Builds a header without options for `payload` bytes that the caller appends itself. The total
// length field counts the header too, so 8 bytes of payload give 28.
std::vector<uint8_t> ip4_header(size_t payload, uint8_t proto, const char* src,
                                const char* dst) {
  std::vector<uint8_t> h(20);
  // Version 4 and a header length of 5 words of 4 bytes, 20 in all.
  h[0] = 0x45;
  put16(&h[2], static_cast<uint16_t>(20 + payload));
  h[8] = 64;
  h[9] = proto;
  inet_pton(AF_INET, src, &h[12]);
  inet_pton(AF_INET, dst, &h[16]);
  // Comes last: the sum covers the fields above, and its own field is still zero from the vector's
  // initialisation.
  put16(&h[10], checksum(h.data(), 20));
  return h;
}

// An ICMP echo request with `size` bytes of data. Its checksum covers the ICMP header and data but
// no addresses, so it is complete before the IP header is put in front.
std::vector<uint8_t> ping4(const char* src, const char* dst, size_t size) {
  std::vector<uint8_t> icmp(8 + size);
  icmp[0] = 8;  // echo request
  put16(&icmp[4], 0x1234);
  put16(&icmp[6], 7);
  auto body = pattern(size, 9);
  std::copy(body.begin(), body.end(), icmp.begin() + 8);
  put16(&icmp[2], checksum(icmp.data(), icmp.size()));
  auto pkt = ip4_header(icmp.size(), 1, src, dst);
  pkt.insert(pkt.end(), icmp.begin(), icmp.end());
  return pkt;
}

// The sum over the IPv6 pseudo header.
uint32_t pseudo6(const uint8_t* src, const uint8_t* dst, size_t len, uint8_t next) {
  uint32_t sum = 0;
  for (int i = 0; i < 16; i += 2) sum += ((src[i] << 8) | src[i + 1]) + ((dst[i] << 8) | dst[i + 1]);
  // The length is a 32-bit field, added as its two 16-bit halves. The sum stays unfolded here;
  // checksum() folds the carries.
  sum += static_cast<uint32_t>(len >> 16) + (len & 0xffff) + next;
  return sum;
}

std::vector<uint8_t> ping6(const char* src, const char* dst, size_t size) {
  std::vector<uint8_t> pkt(40 + 8 + size);
  pkt[0] = 0x60;
  // Unlike the IPv4 total length, this leaves out the 40-byte fixed header.
  put16(&pkt[4], static_cast<uint16_t>(8 + size));
  pkt[6] = 58;
  pkt[7] = 64;
  inet_pton(AF_INET6, src, &pkt[8]);
  inet_pton(AF_INET6, dst, &pkt[24]);
  uint8_t* icmp = &pkt[40];
  icmp[0] = 128;  // echo request
  put16(&icmp[4], 0x1234);
  put16(&icmp[6], 7);
  auto body = pattern(size, 9);
  std::copy(body.begin(), body.end(), icmp + 8);
  // ICMPv6 sums the pseudo header as well, so both addresses must be in the packet before this
  // line. The IPv6 header has no checksum of its own.
  put16(&icmp[2], checksum(icmp, 8 + size, pseudo6(&pkt[8], &pkt[24], 8 + size, 58)));
  return pkt;
}

// Captures what a stack emits.
struct Capture {
  // Guards packets, which the output callback fills and take() empties.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  void attach(Stack& s) {
    s.set_output([this](const uint8_t* p, size_t n) {
      std::lock_guard lk(mu);
      packets.emplace_back(p, p + n);
    });
  }
  // Moves the list out and leaves it empty, so each call returns only what was emitted since the
  // one before.
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lk(mu);
    return std::move(packets);
  }
};

// Fails a test during which the count of core faults moved. It compares with the count at the
// start, so a fault in one test is not reported again by the next.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override { faults_ = core_faults(); }
  void TearDown() override { EXPECT_EQ(core_faults(), faults_) << "lwIP assertion failed"; }
  uint64_t faults_ = 0;
};

// Each take() follows its inject() with no wait, so the test relies on the reply being emitted
// before inject() returns.
TEST_F(PacketTest, IcmpEchoIsAnswered) {
  {
    auto s = Stack::create("10.0.0.2");
    ASSERT_TRUE(s.has_value());
    Capture cap;
    cap.attach(**s);
    auto req = ping4("10.9.9.9", "10.0.0.2", 56);
    (*s)->inject(req.data(), req.size());
    auto out = cap.take();
    ASSERT_EQ(out.size(), 1u);
    const auto& rep = out[0];
    ASSERT_EQ(rep.size(), req.size());
    EXPECT_EQ(rep[9], 1);
    EXPECT_EQ(rep[20], 0);  // echo reply
    // The reply's source (bytes 12 to 15) must be the request's destination (bytes 16 to 19), and
    // the other way round below.
    EXPECT_EQ(std::vector<uint8_t>(rep.begin() + 12, rep.begin() + 16),
              std::vector<uint8_t>(req.begin() + 16, req.begin() + 20));
    EXPECT_EQ(std::vector<uint8_t>(rep.begin() + 16, rep.begin() + 20),
              std::vector<uint8_t>(req.begin() + 12, req.begin() + 16));
    EXPECT_EQ(checksum(rep.data(), 20), 0);
    EXPECT_EQ(checksum(rep.data() + 20, rep.size() - 20), 0);
    // The comparison starts at 24 because type, code and checksum, bytes 20 to 23, differ between
    // request and reply.
    EXPECT_TRUE(std::equal(rep.begin() + 24, rep.end(), req.begin() + 24));  // id, seq, data
    // Odd lengths and several sizes: the checksum of each reply is checked here independently.
    for (size_t size : {0, 1, 7, 57, 333, 1000}) {
      auto odd = ping4("10.9.9.9", "10.0.0.2", size);
      (*s)->inject(odd.data(), odd.size());
      auto got = cap.take();
      ASSERT_EQ(got.size(), 1u) << size;
      EXPECT_EQ(got[0].size(), odd.size());
      EXPECT_EQ(checksum(got[0].data() + 20, got[0].size() - 20), 0) << size;
    }
    // Not for this stack: no answer.
    auto other = ping4("10.9.9.9", "10.0.0.3", 56);
    (*s)->inject(other.data(), other.size());
    EXPECT_TRUE(cap.take().empty());
  }
  {
    auto s = Stack::create("fd00::2");
    ASSERT_TRUE(s.has_value());
    Capture cap;
    cap.attach(**s);
    auto req = ping6("fd00::9", "fd00::2", 56);
    (*s)->inject(req.data(), req.size());
    auto out = cap.take();
    ASSERT_EQ(out.size(), 1u);
    const auto& rep = out[0];
    ASSERT_EQ(rep.size(), req.size());
    EXPECT_EQ(rep[6], 58);
    EXPECT_EQ(rep[40], 129);  // echo reply
    // The pseudo header is built from the reply's own addresses, already swapped. Offset 40 holds
    // as long as the reply carries no extension headers.
    EXPECT_EQ(checksum(&rep[40], rep.size() - 40, pseudo6(&rep[8], &rep[24], rep.size() - 40, 58)),
              0);
    EXPECT_TRUE(std::equal(rep.begin() + 44, rep.end(), req.begin() + 44));
    for (size_t size : {0, 1, 7, 57, 333, 1000}) {
      auto odd = ping6("fd00::9", "fd00::2", size);
      (*s)->inject(odd.data(), odd.size());
      auto got = cap.take();
      ASSERT_EQ(got.size(), 1u) << size;
      const auto& r = got[0];
      EXPECT_EQ(checksum(&r[40], r.size() - 40, pseudo6(&r[8], &r[24], r.size() - 40, 58)), 0);
    }
  }
}

// One address pair and MTU setting. `expect` is both the MTU the stack must report and the size of
// the largest packet that must cross the pipe.
struct MtuCase {
  std::string a, b;
  int mtu;  // 0: default
  size_t expect;
};
void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.a << " MTU " << c.expect; }

class MtuTest : public PacketTest, public ::testing::WithParamInterface<MtuCase> {};

INSTANTIATE_TEST_SUITE_P(
    Sizes, MtuTest,
    ::testing::Values(MtuCase{"10.0.0.1", "10.0.0.2", 0, 1380},
                      MtuCase{"10.0.0.1", "10.0.0.2", 1280, 1280},
                      MtuCase{"fd00::1", "fd00::2", 0, 1380},
                      MtuCase{"fd00::1", "fd00::2", 1500, 1500}),
    [](const auto& info) {
      // A colon marks an IPv6 address. Names such as v4_1380 must stay unique, so two cases of one
      // family need different `expect` values.
      return std::string(info.param.a.find(':') != std::string::npos ? "v6_" : "v4_") +
             std::to_string(info.param.expect);
    });

TEST_P(MtuTest, PacketsNeverExceedTheMtu) {
  Pair p(GetParam().a, GetParam().b, GetParam().mtu);
  EXPECT_EQ(p.a->mtu(), static_cast<int>(GetParam().expect));
  auto l = p.b->listen_tcp(80);
  ASSERT_TRUE(l.has_value());
  auto c = p.a->dial_tcp(Context::background(), (*l)->local_addr());
  ASSERT_TRUE(c.has_value());
  auto s = (*l)->accept_tcp();
  ASSERT_TRUE(s.has_value());
  auto data = pattern(1 << 20, 5);
  // Writes on its own thread so that the main one can drain the stream meanwhile; a 1 MiB write
  // could otherwise wait for buffer space that nobody frees. close_write() is what lets read_all()
  // return.
  std::thread w([&] {
    EXPECT_FALSE((*c)->write(data.data(), data.size()).err);
    EXPECT_FALSE((*c)->close_write());
  });
  auto got = read_all(**s);
  w.join();
  EXPECT_TRUE(got == data);
  // Datagrams larger than the MTU leave in fragments.
  auto u = p.b->listen_udp(53);
  auto uc = p.a->listen_udp(0);
  ASSERT_TRUE(u.has_value() && uc.has_value());
  // With its 8-byte UDP header this is 9008 bytes. At MTU 1380 over IPv4 a fragment carries at
  // most 1360 of them, so it takes at least seven, and read_from() must hand back the whole
  // datagram.
  auto big = pattern(9000, 6);
  ASSERT_TRUE((*uc)->write_to(big.data(), big.size(), (*u)->local_addr()).has_value());
  std::vector<uint8_t> buf(10000);
  auto r = (*u)->read_from(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));

  // Full segments fill the MTU exactly, and nothing goes above it.
  EXPECT_EQ(p.pipe->max_packet(), GetParam().expect);
  EXPECT_EQ(p.a->counters().oversize_dropped, 0u);
  EXPECT_EQ(p.b->counters().oversize_dropped, 0u);
}

// A live connection is opened first, as a target for the crafted segments and as the proof at the
// end that the stack still works.
TEST_F(PacketTest, MalformedPacketsAreDropped) {
  Pair p("10.0.0.1", "10.0.0.2");
  auto l = p.b->listen_tcp(80);
  auto u = p.b->listen_udp(53);
  ASSERT_TRUE(l.has_value() && u.has_value());
  auto c = p.a->dial_tcp(Context::background(), (*l)->local_addr());
  ASSERT_TRUE(c.has_value());
  auto s = (*l)->accept_tcp();
  ASSERT_TRUE(s.has_value());
  // The dialling side's port, with which crafted segments match the live connection.
  const uint16_t cport = (*c)->local_addr().port;

  auto valid_ping = ping4("10.0.0.1", "10.0.0.2", 32);
  // Wraps a TCP segment as if it came from the connected peer. It overwrites the two port fields,
  // so `tcp` needs at least 4 bytes.
  auto tcp_to_conn = [&](std::vector<uint8_t> tcp) {
    put16(&tcp[0], cport);
    put16(&tcp[2], 80);
    auto pkt = ip4_header(tcp.size(), 6, "10.0.0.1", "10.0.0.2");
    pkt.insert(pkt.end(), tcp.begin(), tcp.end());
    return pkt;
  };
  // Returns a changed copy, so valid_ping can serve several cases; an index past the end changes
  // nothing.
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    if (at < v.size()) v[at] = b;
    return v;
  };
  // The minimum keeps resize() from growing a short packet with zeros.
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(std::min(n, v.size()));
    return v;
  };
  std::vector<uint8_t> tcp_hdr(20);
  tcp_hdr[12] = 0xf0;  // data offset 60 bytes in a 20-byte segment
  std::vector<uint8_t> udp_hdr(8);
  put16(&udp_hdr[2], 53);
  put16(&udp_hdr[4], 4000);  // length beyond the packet
  // The IP header states the true 8 bytes of payload, so only the UDP length is false.
  auto bad_udp = ip4_header(8, 17, "10.0.0.1", "10.0.0.2");
  bad_udp.insert(bad_udp.end(), udp_hdr.begin(), udp_hdr.end());
  auto frag = with(with(ping4("10.0.0.1", "10.0.0.2", 200), 6, 0x20), 7, 0xff);  // MF, odd offset
  auto v6_short = ping6("fd00::1", "fd00::2", 8);
  auto garbage = pattern(300, 11);
  garbage[0] = 0x45;

  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x45}},
      {"truncated IPv4 header", cut(valid_ping, 19)},
      {"version 7", with(valid_ping, 0, 0x75)},
      {"IPv6 into an IPv4 stack", v6_short},
      {"header length 4", with(valid_ping, 0, 0x44)},
      {"header length 15", with(valid_ping, 0, 0x4f)},
      {"total length beyond the packet", with(valid_ping, 2, 0xff)},
      {"total length below the header", with(with(valid_ping, 2, 0), 3, 10)},
      {"bad header checksum", with(valid_ping, 10, 0)},
      {"truncated ICMP", cut(ping4("10.0.0.1", "10.0.0.2", 0), 24)},
      {"TCP header cut short", cut(tcp_to_conn(std::vector<uint8_t>(20)), 30)},
      {"TCP data offset beyond segment", tcp_to_conn(tcp_hdr)},
      {"UDP length beyond packet", bad_udp},
      {"odd fragment", frag},
      {"garbage", garbage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    p.b->inject(tc.pkt.data(), tc.pkt.size());
  }
  // A batch of all of them at once, too.
  std::vector<std::span<const uint8_t>> batch;
  // The spans point into `cases` and copy nothing, so `cases` must outlive the inject() below.
  for (const auto& tc : cases) batch.emplace_back(tc.pkt.data(), tc.pkt.size());
  p.b->inject(batch);

  // Still in service.
  ASSERT_FALSE((*c)->write("alive", 5).err);
  EXPECT_EQ(read_n(**s, 5), (std::vector<uint8_t>{'a', 'l', 'i', 'v', 'e'}));
  // A lower bound only: the 16 cases go in twice, 32 packets, and the test does not fix which of
  // them this counter takes in.
  EXPECT_GE(p.b->counters().packets_dropped, 5u);
}

// IPv6 extension headers whose length fields (or options) reach past the packet are dropped
// before the core parses them; a well-formed chain still reaches ICMP.
TEST_F(PacketTest, Ipv6ExtensionHeadersCutShortAreDropped) {
  auto s = Stack::create("fd00::2");
  ASSERT_TRUE(s.has_value());
  Capture cap;
  cap.attach(**s);
  // A ping whose ICMP part sits behind the given extension headers (first one named by `first`).
  auto behind = [](uint8_t first, std::vector<uint8_t> ext, size_t keep_payload = SIZE_MAX) {
    auto pkt = ping6("fd00::1", "fd00::2", 8);
    pkt.insert(pkt.begin() + 40, ext.begin(), ext.end());
    pkt[6] = first;
    size_t payload = std::min(keep_payload, pkt.size() - 40);
    pkt.resize(40 + payload);
    put16(&pkt[4], static_cast<uint16_t>(payload));
    return pkt;
  };
  // Hop-by-hop then routing (segments left 0), both 8 bytes, padded with PadN.
  std::vector<uint8_t> chain = {43, 0, 1, 4, 0, 0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 0};
  auto good = behind(0, chain);
  // An extension header's length byte counts 8-byte units beyond the first, so 4 claims 40 bytes
  // where 8 are present. In the first option case, data of length 9 starts at byte 4 and would end
  // at 13 in an 8-byte header. In the second, PadN fills bytes 2 to 6 and leaves byte 7 as a type
  // with no length.
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"routing header with no byte left", behind(43, {}, 0)},
      {"routing header of one byte", behind(43, {58}, 1)},
      {"routing header longer than the packet", behind(43, {58, 4, 0, 0, 0, 0, 0, 0}, 8)},
      {"option length past its header", behind(60, {58, 0, 7, 9, 0, 0, 0, 0})},
      {"option type as the header's last byte", behind(0, {58, 0, 1, 3, 0, 0, 0, 5})},
      {"fragment header cut short", behind(44, {58, 0, 0}, 3)},
      {"first fragment without its chain", behind(44, {43, 0, 0, 0, 0, 0, 0, 1}, 8)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Read anew for each case, so every packet must be counted exactly once.
    auto before = (*s)->counters().packets_dropped;
    (*s)->inject(tc.pkt.data(), tc.pkt.size());
    EXPECT_EQ((*s)->counters().packets_dropped, before + 1);
  }
  EXPECT_TRUE(cap.take().empty());
  (*s)->inject(good.data(), good.size());
  auto out = cap.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 129);  // echo reply
}

// Recomputes the IP header checksum and the TCP/UDP/ICMP checksum after a mutation, so that
// mutated packets get past the checksum checks into the deeper parsers.
void fix_checksums(std::vector<uint8_t>& pkt) {
  // Packets too short, with an impossible header length or of another protocol are left as they
  // are from that point on, so any mutant can be passed in.
  if (pkt.size() < 20) return;
  if ((pkt[0] >> 4) == 4) {
    size_t hl = (pkt[0] & 0x0f) * 4;
    // The length nibble may be mutated too; without this check the sums would run past the packet
    // or wrap `len`.
    if (hl < 20 || hl > pkt.size()) return;
    put16(&pkt[10], 0);
    put16(&pkt[10], checksum(pkt.data(), hl));
    uint8_t proto = pkt[9];
    size_t len = pkt.size() - hl;
    uint8_t* l4 = pkt.data() + hl;
    // Offset of the checksum field within the TCP, UDP or ICMP header; SIZE_MAX marks a protocol
    // that is not handled.
    size_t at = proto == 6 ? 16 : proto == 17 ? 6 : proto == 1 ? 2 : SIZE_MAX;
    if (at == SIZE_MAX || len < at + 2) return;
    put16(l4 + at, 0);
    uint32_t sum = 0;
    // Over IPv4, TCP and UDP add a pseudo header of addresses, protocol and length; ICMP does not.
    if (proto != 1) {
      sum = ((pkt[12] << 8) | pkt[13]) + ((pkt[14] << 8) | pkt[15]) + ((pkt[16] << 8) | pkt[17]) +
            ((pkt[18] << 8) | pkt[19]) + proto + static_cast<uint32_t>(len);
    }
    put16(l4 + at, checksum(l4, len, sum));
  } else if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) {
    // Only the first next-header value is looked at, so a packet with extension headers, fragments
    // included, keeps its inner checksum.
    uint8_t next = pkt[6];
    size_t len = pkt.size() - 40;
    uint8_t* l4 = pkt.data() + 40;
    size_t at = next == 6 ? 16 : next == 17 ? 6 : next == 58 ? 2 : SIZE_MAX;
    if (at == SIZE_MAX || len < at + 2) return;
    put16(l4 + at, 0);
    put16(l4 + at, checksum(l4, len, pseudo6(&pkt[8], &pkt[24], len, next)));
  }
}

class MutationTest : public PacketTest,
                     public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

INSTANTIATE_TEST_SUITE_P(Ip, MutationTest,
                         ::testing::Values(std::pair{"10.0.0.1", "10.0.0.2"},
                                           std::pair{"fd00::1", "fd00::2"}),
                         [](const auto& info) { return info.index == 0 ? "v4" : "v6"; });

// Real traffic, recorded, then mutated (bytes changed, cut short, checksums made right again)
// and fed back: the stack may reset connections but must neither crash nor trip an assertion,
// and keeps serving.
TEST_P(MutationTest, MutatedTrafficIsSurvived) {
  Pair p(GetParam().first, GetParam().second);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> seen;
  // Records the first 400 packets, in whichever direction they cross, and lets each through by
  // returning true.
  p.pipe->set_filter([&](std::vector<uint8_t>& pkt) {
    std::lock_guard lk(mu);
    if (seen.size() < 400) seen.push_back(pkt);
    return true;
  });
  auto l = p.b->listen_tcp(80);
  auto u = p.b->listen_udp(53);
  auto uc = p.a->listen_udp(0);
  ASSERT_TRUE(l.has_value() && u.has_value() && uc.has_value());
  {
    auto c = p.a->dial_tcp(Context::background(), (*l)->local_addr());
    ASSERT_TRUE(c.has_value());
    auto s = (*l)->accept_tcp();
    ASSERT_TRUE(s.has_value());
    auto data = pattern(100000, 12);
    // Write and read follow each other on one thread, so the 100000 bytes must fit into the
    // buffers on the way; a larger amount could block here.
    ASSERT_FALSE((*c)->write(data.data(), data.size()).err);
    EXPECT_EQ(read_n(**s, data.size()).size(), data.size());
    auto big = pattern(3000, 13);  // fragments
    ASSERT_TRUE((*uc)->write_to(big.data(), big.size(), (*u)->local_addr()).has_value());
    std::vector<uint8_t> buf(4000);
    ASSERT_TRUE((*u)->read_from(buf.data(), buf.size()).has_value());
    // Keep the connection open: mutated segments hit a live one.
    std::vector<std::vector<uint8_t>> base;
    {
      std::lock_guard lk(mu);
      // Works on a copy, since the filter may go on adding to `seen` while packets are injected.
      base = seen;
    }
    ASSERT_GT(base.size(), 20u);
    auto ping = GetParam().first[0] == 'f' ? ping6("fd00::1", "fd00::2", 40)
                                           : ping4("10.0.0.1", "10.0.0.2", 40);
    base.push_back(ping);

    // Fixed seeds repeat the same random numbers in each run. A seed must not be zero: xorshift
    // would then return zero for ever.
    for (uint32_t seed : {12345u, 777u, 4242u}) {
      uint32_t x = seed;
      auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
      };
      std::vector<std::vector<uint8_t>> mutated;
      for (int i = 0; i < 3000; i++) {
        auto pkt = base[rnd() % base.size()];
        switch (rnd() % 4) {
          case 0:  // a few bytes in the headers
            for (int k = 0, n = 1 + rnd() % 3; k < n; k++) {
              // The first 80 bytes cover the IP and transport headers, such as 40 + 20 for IPv6
              // with plain TCP.
              pkt[rnd() % std::min<size_t>(pkt.size(), 80)] = rnd();
            }
            break;
          case 1:  // cut short
            // Leaves at least one byte, because the steps after the switch read pkt[0].
            pkt.resize(rnd() % pkt.size() + 1);
            break;
          case 2:  // anywhere
            pkt[rnd() % pkt.size()] = rnd();
            break;
          case 3:  // lengths and offsets
            // Bytes 2 and 3 are the IPv4 total length, bytes 4 and 5 the IPv6 payload length.
            pkt[(rnd() % 2 ? 2 : 4) + rnd() % 2] = rnd();
            // The TCP data offset, byte 12 of the segment: 20 + 12 = 32 over IPv4, 40 + 12 = 52
            // over IPv6.
            if (pkt.size() > 60) pkt[(pkt[0] >> 4) == 4 ? 32 : 52] = rnd();
            break;
        }
        // Keep the destination ours so the packet goes in at all.
        if ((pkt[0] >> 4) == 4 && pkt.size() >= 20) inet_pton(AF_INET, "10.0.0.2", &pkt[16]);
        if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) inet_pton(AF_INET6, "fd00::2", &pkt[24]);
        // Must follow the address change, which the checksums cover. About one mutant in four
        // skips this and keeps whatever checksums it has.
        if (rnd() % 4) fix_checksums(pkt);
        mutated.push_back(std::move(pkt));
      }
      // Feeds batches of 64; 3000 packets make 46 full ones and a last one of 56.
      for (size_t i = 0; i < mutated.size(); i += 64) {
        std::vector<std::span<const uint8_t>> batch;
        for (size_t k = i; k < std::min(i + 64, mutated.size()); k++) {
          batch.emplace_back(mutated[k]);
        }
        p.b->inject(batch);
      }
    }
  }
  // Still serving.
  auto c = p.a->dial_tcp(Context::background(), (*l)->local_addr());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Mutated segments may have left other connections in the accept queue, so the loop passes over
  // those whose remote address is not the new client's. A failed accept ends it too, and the
  // assertion after it reports that.
  auto s = (*l)->accept_tcp();
  while (s && (*s)->remote_addr() != (*c)->local_addr()) s = (*l)->accept_tcp();
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE((*c)->write("ok", 2).err);
  EXPECT_EQ(read_n(**s, 2).size(), 2u);
}

}  // namespace
}  // namespace harbrix::netstack
