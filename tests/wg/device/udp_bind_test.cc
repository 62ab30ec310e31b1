// The OS UDP transport on loopback: batches leave as exactly the datagrams given, in order,
// whether runs of equal sizes go out segmented, unsegmented, or after the kernel refused a
// segmented send; coalesced reads are split back into the datagrams sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "wg/device/interfaces.h"

namespace harbrix::wg {
namespace {

using Packet = std::vector<uint8_t>;

// Datagrams of the given sizes, each with its index in its first bytes.
std::vector<Packet> make_packets(const std::vector<size_t>& sizes) {
  std::vector<Packet> out;
  for (size_t i = 0; i < sizes.size(); i++) {
    Packet p(sizes[i]);
    for (size_t j = 0; j < p.size(); j++) p[j] = uint8_t(i * 7 + j);
    if (p.size() >= 2) {
      p[0] = uint8_t(i >> 8);
      p[1] = uint8_t(i);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Bytes> views(const std::vector<Packet>& ps) {
  std::vector<Bytes> v;
  for (auto& p : ps) v.emplace_back(p);
  return v;
}

std::vector<size_t> repeat(size_t n, size_t size) { return std::vector<size_t>(n, size); }
std::vector<size_t> concat(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A plain UDP socket reading one datagram per call.
struct PlainReceiver {
  int fd = -1;
  Endpoint at;
  explicit PlainReceiver(int family) {
    fd = ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A batch lands before the first read: room for it (an ordinary user gets at most
    // net.core.rmem_max, 208 KiB on a fresh Debian, which the batches below fit in).
    int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    at = *Endpoint::parse(family == 4 ? "127.0.0.1:0" : "[::1]:0");
    sockaddr_storage ss;
    socklen_t sl = at.to_sockaddr(ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl), 0);
    sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    at = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  ~PlainReceiver() { ::close(fd); }
  std::vector<Packet> read(size_t n) {
    std::vector<Packet> got;
    std::vector<uint8_t> buf(70000);
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;  // bound only: loopback delivers at once
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r < 0) break;
      got.emplace_back(buf.begin(), buf.begin() + r);
    }
    return got;
  }
};

// A transport collecting what its receive function is given.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Packet> got;
  std::vector<Endpoint> from;
  DatagramBatchFn fn() {
    return [this](std::span<Datagram> batch) {
      std::lock_guard lock(mu);
      for (auto& d : batch) {
        got.emplace_back(d.data.begin(), d.data.end());
        from.push_back(d.from);
      }
      cv.notify_all();
    };
  }
  std::vector<Packet> wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
    return got;
  }
};

enum class SendMode { segmented, unsegmented, refused };

struct SendCase {
  const char* name;
  SendMode mode;
  int family;
};

class UdpBindSend : public testing::TestWithParam<SendCase> {};

TEST_P(UdpBindSend, BatchArrivesAsTheSameDatagramsInOrder) {
  const SendCase& c = GetParam();
  UdpBindOptions o;
  o.counters = std::make_shared<UdpBindCounters>();
  o.segment_sends = c.mode != SendMode::unsegmented;
  o.fail_first_segmented_send = c.mode == SendMode::refused;
  auto bind = make_udp_bind(o);
  ASSERT_TRUE(bind->open(0, [](std::span<Datagram>) {}));
  PlainReceiver rx(c.family);

  // Equal sizes with a short last one; then more equal ones than one segmented send takes;
  // then mixed sizes, a larger one after smaller ones, and single ones between runs.
  const std::vector<std::vector<size_t>> batches = {
      concat({repeat(20, 1200), {300}}),
      concat({repeat(100, 100), {99}}),
      concat({{100, 100, 1200, 1200, 1200, 50, 1400}, repeat(5, 1400), {64, 1500, 32, 32, 32, 33}}),
      {148},
  };
  size_t total_calls = 0;
  for (const auto& sizes : batches) {
    auto packets = make_packets(sizes);
    auto v = views(packets);
    uint64_t before = o.counters->send_calls.load();
    ASSERT_FALSE(bind->send(v, rx.at));
    total_calls += o.counters->send_calls.load() - before;
    auto got = rx.read(packets.size());
    ASSERT_EQ(got.size(), packets.size());
    for (size_t i = 0; i < packets.size(); i++) ASSERT_EQ(got[i], packets[i]) << "datagram " << i;
  }
  EXPECT_EQ(o.counters->datagrams_sent.load(), 21u + 101 + 18 + 1);
  switch (c.mode) {
    case SendMode::segmented:
      // 21 in one message; 101 in two; five runs in the mixed one; every batch in one call.
      EXPECT_EQ(o.counters->segmented_sends.load(), 1u + 2 + 5);
      EXPECT_EQ(total_calls, batches.size());
      EXPECT_EQ(o.counters->gso_fallbacks.load(), 0u);
      break;
    case SendMode::unsegmented:
      EXPECT_EQ(o.counters->segmented_sends.load(), 0u);
      EXPECT_EQ(o.counters->gso_fallbacks.load(), 0u);
      EXPECT_EQ(total_calls, 1u + 2 + 1 + 1);  // at most 64 datagrams per call
      break;
    case SendMode::refused:
      EXPECT_EQ(o.counters->segmented_sends.load(), 0u);  // never again after the refusal
      EXPECT_EQ(o.counters->gso_fallbacks.load(), 1u);
      break;
  }
  bind->close();
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpBindSend,
                         testing::Values(SendCase{"Segmented4", SendMode::segmented, 4},
                                         SendCase{"Segmented6", SendMode::segmented, 6},
                                         SendCase{"Unsegmented4", SendMode::unsegmented, 4},
                                         SendCase{"Refused4", SendMode::refused, 4},
                                         SendCase{"Refused6", SendMode::refused, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReceiveCase {
  const char* name;
  bool coalesce;
  int family;
};

class UdpBindReceive : public testing::TestWithParam<ReceiveCase> {};

// Two senders, one segmenting and one not, to one transport; each sender's datagrams arrive
// whole and in their order, from their own endpoint.
TEST_P(UdpBindReceive, CoalescedReadsAreSplitIntoTheDatagramsSent) {
  const ReceiveCase& c = GetParam();
  UdpBindOptions ro;
  ro.counters = std::make_shared<UdpBindCounters>();
  ro.coalesce_receives = c.coalesce;
  auto rx = make_udp_bind(ro);
  Collector col;
  auto port = rx->open(0, col.fn());
  ASSERT_TRUE(port);
  Endpoint to = *Endpoint::parse(c.family == 4 ? "127.0.0.1:0" : "[::1]:0");
  to.port = *port;

  UdpBindOptions so;
  so.counters = std::make_shared<UdpBindCounters>();
  auto gso_tx = make_udp_bind(so);
  auto tx_port = gso_tx->open(0, [](std::span<Datagram>) {});
  ASSERT_TRUE(tx_port);
  UdpBindOptions po;
  po.segment_sends = false;
  auto plain_tx = make_udp_bind(po);
  auto plain_port = plain_tx->open(0, [](std::span<Datagram>) {});
  ASSERT_TRUE(plain_port);

  auto a = make_packets(concat({repeat(40, 1000), {200}, repeat(10, 148), {1400, 1400, 7}}));
  auto b = make_packets(concat({repeat(5, 600), {60}}));
  ASSERT_FALSE(gso_tx->send(views(a), to));
  ASSERT_FALSE(plain_tx->send(views(b), to));
  auto got = col.wait(a.size() + b.size());
  ASSERT_EQ(got.size(), a.size() + b.size());
  std::vector<Packet> from_a, from_b;
  {
    std::lock_guard lock(col.mu);
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(col.from[i].family, c.family);
      if (col.from[i].port == *tx_port) from_a.push_back(got[i]);
      else if (col.from[i].port == *plain_port) from_b.push_back(got[i]);
      else ADD_FAILURE() << "from " << col.from[i].string();
    }
  }
  EXPECT_EQ(from_a, a);
  EXPECT_EQ(from_b, b);
  if (c.coalesce) {
    EXPECT_GT(ro.counters->coalesced_reads.load(), 0u);  // loopback keeps segmented sends whole
  } else {
    EXPECT_EQ(ro.counters->coalesced_reads.load(), 0u);
  }
  rx->close();
  gso_tx->close();
  plain_tx->close();
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpBindReceive,
                         testing::Values(ReceiveCase{"Coalesced4", true, 4},
                                         ReceiveCase{"Coalesced6", true, 6},
                                         ReceiveCase{"Plain4", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::wg
