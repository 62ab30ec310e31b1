// The OS UDP transport on loopback: one sender pushing batches of equal-size datagrams (as the
// device sends the sealed segments of one write) to one receiving transport, with segmented
// sends and coalesced reads on and off. Counts the system calls on both sides per MB.
//
//   udp_bind_bench [MB per case] [datagrams per batch] [datagram bytes]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "wg/device/interfaces.h"

using namespace harbrix;
using namespace harbrix::wg;

namespace {

void run(const char* name, bool segment, bool coalesce, size_t mb, size_t per_batch, size_t size) {
  UdpBindOptions ro, so;
  ro.coalesce_receives = coalesce;
  ro.counters = std::make_shared<UdpBindCounters>();
  so.segment_sends = segment;
  so.counters = std::make_shared<UdpBindCounters>();
  auto rx = make_udp_bind(ro);
  auto tx = make_udp_bind(so);
  std::atomic<uint64_t> got_bytes{0}, got{0};
  auto port = rx->open(0, [&](std::span<Datagram> b) {
    uint64_t n = 0;
    for (auto& d : b) n += d.data.size();
    got_bytes += n;
    got += b.size();
  });
  if (!port || !tx->open(0, [](std::span<Datagram>) {})) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  Endpoint to = *Endpoint::parse("127.0.0.1:0");
  to.port = *port;
  std::vector<std::vector<uint8_t>> packets(per_batch, std::vector<uint8_t>(size, 0x5a));
  std::vector<Bytes> views;
  for (auto& p : packets) views.emplace_back(p);
  const uint64_t total = uint64_t(mb) << 20;
  uint64_t sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (sent < total) {
    if (Error e = tx->send(views, to)) {
      std::fprintf(stderr, "send: %s\n", e.message().c_str());
      break;
    }
    sent += per_batch * size;
  }
  auto t1 = std::chrono::steady_clock::now();
  // Let the receiver drain what is queued (bounded).
  for (int i = 0; i < 200 && got_bytes.load() < sent; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double mbs = double(sent) / (1 << 20);
  std::printf("%-22s send %7.0f MB/s  sendmmsg/MB %6.1f  segmented msgs/MB %5.1f  recvmmsg/MB %6.1f"
              "  coalesced/MB %5.1f  delivered %5.1f %%\n",
              name, mbs / secs, so.counters->send_calls.load() / mbs,
              so.counters->segmented_sends.load() / mbs, ro.counters->receive_calls.load() / mbs,
              ro.counters->coalesced_reads.load() / mbs, 100.0 * double(got_bytes.load()) / double(sent));
  tx->close();
  rx->close();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? size_t(std::atol(argv[1])) : 512;
  size_t per_batch = argc > 2 ? size_t(std::atol(argv[2])) : 32;
  size_t size = argc > 3 ? size_t(std::atol(argv[3])) : 1412;
  std::printf("%zu MB in batches of %zu datagrams of %zu bytes to 127.0.0.1\n", mb, per_batch, size);
  run("sendmmsg, plain reads", false, false, mb, per_batch, size);
  run("segmented, plain reads", true, false, mb, per_batch, size);
  run("sendmmsg, coalescing", false, true, mb, per_batch, size);
  run("segmented, coalescing", true, true, mb, per_batch, size);
  return 0;
}
