// The send path: handshake initiations, and outgoing IP packets from the TUN routed by allowed
// IPs to their peer, sealed under its current session (or held until the handshake ends).
#include <deque>
#include <vector>

#include "wg/device/device_impl.h"

namespace harbrix::wg {

namespace {

// Buffers of one sending thread, reused so the data path does not allocate.
struct SendBuffers {
  std::vector<uint8_t> storage;
  std::vector<Bytes> out;
  SendBuffers() {
    storage.resize(64 * 1536);
    out.reserve(64);
  }
};

}  // namespace

// Builds a new initiation for `p` into msg (peer.mu held, device mu held). False when the
// device cannot handshake (no key or no endpoint).
bool Device::Impl::make_initiation(PeerState& p, uint8_t msg[kInitiationSize], Endpoint& to, int64_t now) {
  if (!has_identity || p.endpoint.empty() || !is_up) return false;
  clear_handshake(p);
  uint8_t ts[12];
  tai64n(ts, clock->unix_ns());
  NoiseKey e = generate_private_key();
  uint32_t idx = indexes.add(IndexEntry{peer_ptr(p), nullptr});
  if (!create_initiation(msg, p.hs, identity, p.pub, p.ss, e, ts, idx)) {
    indexes.drop(idx);
    p.hs.clear();
    return false;
  }
  const Mac16* cookie = (now - p.cookie_time < kCookieSecretLifetime) ? &p.cookie : nullptr;
  add_macs(msg, kInitiationSize, p.mac1_key, cookie, &p.last_mac1);
  p.last_mac1_valid = true;
  p.hs_state = PeerState::Hs::initiation_sent;
  p.retry_at = now + kRekeyTimeout + int64_t(random_uniform(uint32_t(kRekeyTimeoutJitterMax)));
  if (p.attempt_start == kNever) p.attempt_start = now;
  p.last_sent = now;
  p.last_key_event = now;
  to = p.endpoint;
  return true;
}

void Device::Impl::send_datagram(Bytes d, const Endpoint& to) {
  if (to.empty()) return;
  Bytes one[1] = {d};
  if (Error e = bind->send(one, to)) log_error("send to %s: %v", to.string(), e);
}

// Starts a handshake unless one is running (device mu held, peer.mu not held).
void Device::Impl::start_handshake(PeerState& p, bool force) {
  uint8_t msg[kInitiationSize];
  Endpoint to;
  {
    MutexLock lock(p.mu);
    int64_t now = clock->now_ns();
    if (!force && p.hs_state == PeerState::Hs::initiation_sent) return;
    if (!make_initiation(p, msg, to, now)) return;
  }
  send_datagram(Bytes(msg, kInitiationSize), to);
}

// Encrypts and sends packets to one peer (device mu held shared). Packets without a usable
// key wait for the handshake.
void Device::Impl::send_to_peer(PeerState& p, std::span<const Bytes> packets, bool keepalive) {
  thread_local SendBuffers buf;
  int64_t now = clock->now_ns();
  std::shared_ptr<Keypair> k;
  Endpoint to;
  bool need_handshake = false;
  {
    MutexLock lock(p.mu);
    to = p.endpoint;
    if (usable_for_send(p.current, now)) {
      k = p.current;
    } else {
      for (const auto& pk : packets) {
        if (p.staged.size() >= opt.staged_packets) p.staged.pop_front();
        p.staged.emplace_back(pk.begin(), pk.end());
      }
      need_handshake = true;
    }
  }
  if (need_handshake || to.empty()) {
    if (need_handshake) start_handshake(p);
    return;
  }
  size_t count = keepalive ? 1 : packets.size();
  size_t i = 0;
  bool rekey = false;
  size_t rejected_from = SIZE_MAX;  // this packet and later ones wait for a new session
  uint64_t bytes = 0;
  while (i < count) {
    buf.out.clear();
    uint8_t* w = buf.storage.data();
    for (; i < count && buf.out.size() < 64; i++) {
      size_t n = keepalive ? 0 : packets[i].size();
      if (n > kMaxPacket) continue;
      size_t need = kDataHeaderSize + padded_size(n) + kTagSize;
      if (size_t(buf.storage.data() + buf.storage.size() - w) < need) {
        if (!buf.out.empty()) break;  // send what is sealed, then go on
        buf.storage.resize(need);     // one packet larger than the whole buffer
        w = buf.storage.data();
      }
      uint64_t c = k->send_counter.fetch_add(1, std::memory_order_relaxed);
      if (c >= opt.reject_after_messages) {
        rekey = true;
        rejected_from = i;
        break;
      }
      size_t total =
          seal_data(w, k->send, k->remote_index, c, keepalive ? nullptr : packets[i].data(), n);
      buf.out.emplace_back(w, total);
      bytes += total;
      w += total;
      if (k->initiator && (c + 1 >= opt.rekey_after_messages || now - k->created >= kRekeyAfterTime))
        rekey = true;
    }
    if (!buf.out.empty()) {
      if (Error e = bind->send(buf.out, to)) log_error("send to %s: %v", to.string(), e);
    }
    if (rekey) break;
  }
  p.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  {
    MutexLock lock(p.mu);
    p.last_sent = now;
    p.keepalive_at = kNever;
    if (!keepalive && p.new_handshake_at == kNever)
      p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
    if (!keepalive)
      for (size_t j = rejected_from; j < count; j++) {
        if (p.staged.size() >= opt.staged_packets) p.staged.pop_front();
        p.staged.emplace_back(packets[j].begin(), packets[j].end());
      }
  }
  if (rekey) start_handshake(p);
}

void Device::Impl::send_keepalive(PeerState& p) { send_to_peer(p, {}, true); }

void Device::Impl::flush_staged(PeerState& p) {
  std::deque<std::vector<uint8_t>> staged;
  {
    MutexLock lock(p.mu);
    staged.swap(p.staged);
  }
  if (staged.empty()) return;
  std::vector<Bytes> views;
  for (auto& s : staged) views.emplace_back(s);
  send_to_peer(p, views, false);
}

// Outgoing IP packets from the TUN.
void Device::Impl::on_outgoing(PacketBatch packets) {
  ReaderLock lock(mu);
  if (!is_up || closed) return;
  size_t start = 0;
  PeerState* run = nullptr;
  for (size_t i = 0; i <= packets.size(); i++) {
    PeerState* p = nullptr;
    if (i < packets.size()) {
      const Bytes& pk = packets[i];
      PeerState* const* found = nullptr;
      if (pk.size() >= 20 && (pk[0] >> 4) == 4) found = allowed.lookup(4, pk.data() + 16);
      else if (pk.size() >= 40 && (pk[0] >> 4) == 6) found = allowed.lookup(6, pk.data() + 24);
      p = found ? *found : nullptr;
    }
    if (p != run || i == packets.size()) {
      if (run) send_to_peer(*run, packets.subspan(start, i - start), false);
      run = p;
      start = i;
    }
    if (!p && i < packets.size()) start = i + 1;  // no route: dropped
  }
}

}  // namespace harbrix::wg
