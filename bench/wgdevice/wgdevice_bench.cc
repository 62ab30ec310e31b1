// Per-core speed of the WireGuard device's data path and handshake:
//   - the AEAD backends (libsodium and OpenSSL ChaCha20-Poly1305) on 1420-byte packets;
//   - encryption through the device (TUN side in, sealed datagrams out) and decryption through
//     the device (datagrams in, IP packets delivered), each on one thread, 1420-byte packets;
//   - complete handshakes per second (both sides' work on one core) and the responder's share.
// Usage: wgdevice_bench [seconds-per-measurement, default 2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "wg/device/crypto.h"
#include "wg/device/device.h"
#include "wg/device/memory_bind.h"
#include "wg/device/noise.h"

using namespace harbrix::wg;
using Steady = std::chrono::steady_clock;
using harbrix::Error;
using harbrix::Result;

namespace {

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

constexpr size_t kPacket = 1420;

// Ends the run when a setup step fails: what it would measure then means nothing.
void must(const Error& e, const char* step) {
  if (!e) return;
  std::fprintf(stderr, "%s: %s\n", step, e.message().c_str());
  std::exit(1);
}

// Seals or opens one packet over and over until secs have passed, counting plain bytes only:
// 100000 packets in one second give 142 MB/s. The clock is read once per 256 packets to keep its
// cost small, so a run ends a little late and is divided by the time that really passed. The
// selected backend stays selected after the return.
double aead_mbps(AeadBackend be, bool open, double secs) {
  set_aead_backend(be);
  NoiseKey k = generate_private_key();
  std::vector<uint8_t> buf(kPacket + 16), sealed(kPacket + 16);
  random_bytes(buf.data(), kPacket);
  // The open loop reads this one sealed packet repeatedly with the same counter, 1. Its output
  // goes to buf, so sealed stays intact and keeps passing the tag check.
  aead_seal(sealed.data(), k, 1, buf.data(), kPacket, {});
  uint64_t n = 0;
  auto t = Steady::now();
  while (true) {
    for (int i = 0; i < 256; i++, n++) {
      if (open) {
        if (!aead_open(buf.data(), k, 1, sealed.data(), kPacket + 16, {})) std::abort();
      } else {
        // Seals in place, so one round's ciphertext is the next round's plain text, while n gives
        // each packet a fresh counter.
        aead_seal(buf.data(), k, n, buf.data(), kPacket, {});
      }
    }
    if (seconds_since(t) >= secs) break;
  }
  return double(n) * kPacket / seconds_since(t) / 1e6;
}

// Wraps a transport: forwards normally, or (while capturing) keeps sealed datagrams in a
// preallocated store instead of sending them; remembers the receive function so datagrams
// can be fed straight in on the calling thread.
class BenchBind : public Bind {
 public:
  explicit BenchBind(std::unique_ptr<Bind> inner) : inner_(std::move(inner)) {}
  Result<uint16_t> open(uint16_t port, DatagramBatchFn receive) override {
    // The copy has to come first: the next line moves the function away to the inner bind.
    receive_ = receive;
    return inner_->open(port, std::move(receive));
  }
  // While capturing, a datagram that no longer fits is skipped and its bytes are added to dropped,
  // yet success is returned, so the sender carries on after the store has filled.
  Error send(std::span<const Bytes> d, const Endpoint& to) override {
    if (!capturing) return inner_->send(d, to);
    for (const auto& x : d) {
      if (store_used + x.size() > store.size()) {
        dropped += x.size();
        continue;
      }
      std::memcpy(store.data() + store_used, x.data(), x.size());
      sizes.push_back(x.size());
      store_used += x.size();
    }
    return {};
  }
  void close() override { inner_->close(); }
  void feed(std::span<Datagram> b) { receive_(b); }

  std::atomic<bool> capturing{false};
  // Datagrams lie back to back: number i starts at the sum of the sizes before it. The length of
  // store is the capacity, so it must be resized before capturing is turned on.
  std::vector<uint8_t> store;
  size_t store_used = 0;
  std::vector<size_t> sizes;
  uint64_t dropped = 0;

 private:
  std::unique_ptr<Bind> inner_;
  DatagramBatchFn receive_;
};

class NullTun : public Tun {
 public:
  void set_receiver(PacketBatchFn fn) override {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void deliver(PacketBatch b) override {
    for (const auto& p : b) bytes += p.size();
    packets += b.size();
  }
  // The lock is held during the call, so the receiver can't be replaced while it runs; a receiver
  // that called set_receiver or send on this object from inside would deadlock.
  void send(std::span<const Bytes> b) {
    std::lock_guard lock(mu_);
    if (fn_) fn_(b);
  }
  std::atomic<uint64_t> bytes{0}, packets{0};

 private:
  std::mutex mu_;
  PacketBatchFn fn_;
};

// Fills in the IPv4 version and 20-byte header length, the total length and both addresses. 1420
// is 0x058c, so bytes 2 and 3 become 0x05 and 0x8c. The rest, checksum and protocol included,
// keeps the 0x5a filler. size must be at least 20.
std::vector<uint8_t> ip_packet(size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

void device_path(double secs) {
  auto net = MemoryNetwork::make();
  auto tun_a = std::make_shared<NullTun>(), tun_b = std::make_shared<NullTun>();
  auto bind_a = std::make_unique<BenchBind>(net->bind());
  auto bind_b = std::make_unique<BenchBind>(net->bind());
  BenchBind* ba = bind_a.get();
  BenchBind* bb = bind_b.get();
  Device a(tun_a, std::move(bind_a)), b(tun_b, std::move(bind_b));
  NoiseKey ka = generate_private_key(), kb = generate_private_key();
  must(a.set("private_key=" + hex_of(ka) + "\nlisten_port=0\n"), "configure a");
  must(b.set("private_key=" + hex_of(kb) + "\nlisten_port=0\n"), "configure b");
  must(a.up(), "up a");
  must(b.up(), "up b");
  // Peers are added after both devices are up because each endpoint needs the other side's actual
  // port, and listen_port=0 did not fix one in advance.
  must(a.set("public_key=" + hex_of(public_key_of(kb)) + "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" +
             std::to_string(b.listen_port()) + "\n"),
       "peer of a");
  must(b.set("public_key=" + hex_of(public_key_of(ka)) + "\nallowed_ip=10.0.0.1/32\nendpoint=127.0.0.1:" +
             std::to_string(a.listen_port()) + "\n"),
       "peer of b");
  auto pkt = ip_packet(kPacket);
  std::vector<Bytes> batch(64, Bytes(pkt));
  // There is no session yet, so this single packet sets off the handshake, and its arrival at B
  // shows that the handshake worked. The wait gives up after 2000 sleeps of 1 ms, at least two
  // seconds.
  tun_a->send(std::span<const Bytes>(batch.data(), 1));
  for (int i = 0; i < 2000 && tun_b->packets == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (tun_b->packets == 0) {
    std::fprintf(stderr, "handshake did not complete\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Encryption: sealed datagrams are kept (the first ~200 MB) for the decryption run.
  ba->store.resize(size_t(200) << 20);
  // A data message adds 32 bytes of header and tag, so a sealed packet takes at least 1452 bytes
  // and at most 144431 fit in the 209715200-byte store. 200000 entries leave room to spare, with
  // no reallocation in the timed loop.
  ba->sizes.reserve(200000);
  ba->capturing = true;
  uint64_t n = 0;
  auto t = Steady::now();
  while (seconds_since(t) < secs) {
    tun_a->send(batch);
    n += batch.size();
  }
  double enc_s = seconds_since(t);
  ba->capturing = false;
  std::printf("device encrypt  (1 thread, 1420 B): %8.1f MB/s  %8.0f packets/s\n",
              double(n) * kPacket / enc_s / 1e6, double(n) / enc_s);

  // Decryption: the captured datagrams fed to B in batches of 64 on this thread.
  Endpoint from = *Endpoint::parse("127.0.0.1:" + std::to_string(a.listen_port()));
  std::vector<Datagram> dg(64);
  uint64_t before = tun_b->packets;
  size_t off = 0, i = 0, count = ba->sizes.size();
  t = Steady::now();
  while (i < count) {
    size_t m = 0;
    for (; m < 64 && i < count; m++, i++) {
      // WireGuard refuses a counter it has already seen, so the captured data is good for one run.
      // The last batch may be short: 130 datagrams go in as 64, 64 and 2.
      dg[m].data = std::span<uint8_t>(ba->store.data() + off, ba->sizes[i]);
      dg[m].from = from;
      off += ba->sizes[i];
    }
    bb->feed(std::span<Datagram>(dg.data(), m));
  }
  double dec_s = seconds_since(t);
  uint64_t got = tun_b->packets - before;
  std::printf("device decrypt  (1 thread, 1420 B): %8.1f MB/s  %8.0f packets/s  (%llu of %zu delivered)\n",
              double(got) * kPacket / dec_s / 1e6, double(got) / dec_s, (unsigned long long)got, count);
  a.close();
  b.close();
}

void handshakes(double secs) {
  Identity ini, res;
  ini.set(generate_private_key());
  res.set(generate_private_key());
  NoiseKey ss_i, ss_r, psk;
  // The static-static secrets are computed once, outside the loop, so their cost is in neither
  // rate.
  x25519(ss_i, ini.priv, res.pub);
  x25519(ss_r, res.priv, ini.pub);
  uint8_t ts[12] = {};
  uint64_t n = 0;
  double resp_time = 0;
  auto t = Steady::now();
  while (seconds_since(t) < secs) {
    for (int i = 0; i < 16; i++, n++) {
      uint8_t m1[kInitiationSize], m2[kResponseSize];
      Handshake hi, hr;
      create_initiation(m1, hi, ini, res.pub, ss_i, generate_private_key(), ts, 1);
      add_macs(m1, kInitiationSize, res.mac1_key, nullptr);
      // The responder's share runs from here until its transport keys are derived; the initiator's
      // steps before and after count in the total only.
      auto r0 = Steady::now();
      if (!check_mac1(m1, kInitiationSize, res.mac1_key)) std::abort();
      if (!consume_initiation(m1, hr, res, [&](const NoiseKey&, NoiseKey& ss) { ss = ss_r; return true; }))
        std::abort();
      create_response(m2, hr, psk, generate_private_key(), 2);
      add_macs(m2, kResponseSize, ini.mac1_key, nullptr);
      NoiseKey s1, r1;
      derive_transport_keys(hr, false, s1, r1);
      resp_time += seconds_since(r0);
      if (!consume_response(m2, hi, ini, psk)) std::abort();
      NoiseKey s2, r2;
      derive_transport_keys(hi, true, s2, r2);
    }
  }
  double el = seconds_since(t);
  std::printf("handshakes (both sides, 1 core):      %8.0f /s\n", double(n) / el);
  std::printf("handshakes (responder side, 1 core):  %8.0f /s\n", double(n) / resp_time);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  // atof gives 0 for text it can't read, so that falls back to 2 as well; a value above 60 becomes
  // 2, not 60.
  if (secs <= 0 || secs > 60) secs = 2.0;
  std::printf("AEAD ChaCha20-Poly1305, 1420-byte packets, 1 thread:\n");
  for (auto be : {AeadBackend::sodium, AeadBackend::openssl}) {
    const char* name = be == AeadBackend::sodium ? "libsodium" : "OpenSSL  ";
    std::printf("  %s seal %8.1f MB/s   open %8.1f MB/s\n", name, aead_mbps(be, false, secs / 2),
                aead_mbps(be, true, secs / 2));
  }
  set_aead_backend(AeadBackend::openssl);
  std::printf("device data path with the OpenSSL backend:\n");
  device_path(secs);
  set_aead_backend(AeadBackend::sodium);
  std::printf("device data path with the libsodium backend:\n");
  device_path(secs);
  handshakes(secs);
  return 0;
}
