// The receive path: datagrams from the transport, handshake initiations and responses that make
// sessions, and data messages opened, checked against the replay window and the sender's
// allowed IPs, and delivered to the TUN.
#include <cstring>
#include <vector>

#include "wg/device/device_impl.h"

namespace harbrix::wg {

namespace {

struct ReceiveScratch {
  std::vector<Bytes> deliver;
  ReceiveScratch() { deliver.reserve(128); }
};

}  // namespace

void Device::Impl::on_initiation(uint8_t* msg, const Endpoint& from, int64_t now) {
  if (!has_identity || !admit_handshake(msg, kInitiationSize, from, now)) return;
  Handshake hs;
  std::shared_ptr<PeerState> peer;
  auto known = [&](const NoiseKey& s, NoiseKey& ss) REQUIRES_SHARED(mu) {
    auto it = peers.find(s.b);
    if (it == peers.end()) return false;
    peer = it->second;
    ss = peer->ss;
    return true;
  };
  bool ok = consume_initiation(msg, hs, identity, known);
  if (!ok) return;
  PeerState& p = *peer;
  uint8_t reply[kResponseSize];
  {
    MutexLock lock(p.mu);
    // Replayed or out-of-order initiations and floods are refused.
    if (std::memcmp(hs.timestamp, p.last_timestamp, 12) <= 0) return;
    if (now - p.last_initiation_consumed < kInitiationMinGap) return;
    std::memcpy(p.last_timestamp, hs.timestamp, 12);
    p.last_initiation_consumed = now;
    NoiseKey e = generate_private_key();
    auto k = std::make_shared<Keypair>();
    // The index is reserved now and names the session once its keys are in place.
    uint32_t idx = indexes.add(IndexEntry{peer, nullptr});
    if (!create_response(reply, hs, p.psk, e, idx)) {
      indexes.drop(idx);
      return;
    }
    const Mac16* cookie = (now - p.cookie_time < kCookieSecretLifetime) ? &p.cookie : nullptr;
    add_macs(reply, kResponseSize, p.mac1_key, cookie, &p.last_mac1);
    p.last_mac1_valid = true;
    derive_transport_keys(hs, false, k->send, k->recv);
    k->local_index = idx;
    k->remote_index = hs.remote_index;
    k->initiator = false;
    k->created = now;
    indexes.set(idx, IndexEntry{peer, k});
    hs.clear();
    drop_keypair(p.next);
    p.next = k;
    p.endpoint = from;
    p.last_sent = now;
    p.last_key_event = now;
    p.heard_at = now;
  }
  send_datagram(Bytes(reply, kResponseSize), from);
}

void Device::Impl::on_response(uint8_t* msg, const Endpoint& from, int64_t now) {
  if (!has_identity || !admit_handshake(msg, kResponseSize, from, now)) return;
  IndexEntry e;
  if (!indexes.find(load_le32(msg + 8), e) || e.keypair) return;
  PeerState& p = *e.peer;
  bool have_staged = false;
  {
    MutexLock lock(p.mu);
    if (p.hs_state != PeerState::Hs::initiation_sent || p.hs.local_index != load_le32(msg + 8)) return;
    Handshake hs = p.hs;
    if (!consume_response(msg, hs, identity, p.psk)) return;
    auto k = std::make_shared<Keypair>();
    derive_transport_keys(hs, true, k->send, k->recv);
    k->local_index = hs.local_index;
    k->remote_index = hs.remote_index;
    k->initiator = true;
    k->created = now;
    // The handshake's index now names the keypair.
    indexes.set(k->local_index, IndexEntry{e.peer, k});
    hs.clear();
    p.hs.clear();
    p.hs_state = PeerState::Hs::none;
    // `next` stays: when both sides initiate at once, the other side may send on the
    // session we answered, and its first message promotes it.
    drop_keypair(p.previous);
    p.previous = std::move(p.current);
    p.current = k;
    p.attempt_start = p.retry_at = kNever;
    p.new_handshake_at = kNever;
    p.endpoint = from;
    p.last_key_event = now;
    p.heard_at = now;
    p.last_handshake_unix = clock->unix_ns();
    have_staged = !p.staged.empty();
  }
  p.rx_bytes.fetch_add(kResponseSize, std::memory_order_relaxed);
  // The responder may send only once it has heard from us under the new keys.
  if (have_staged) flush_staged(p);
  else send_keepalive(p);
}

// Decrypts one data message in place; appends the inner packet to `out`.
void Device::Impl::on_data(uint8_t* msg, size_t n, const Endpoint& from, int64_t now,
             std::vector<Bytes>& out) {
  if (n < kDataHeaderSize + kTagSize || n > kDataHeaderSize + kMaxPacket + kTagSize) return;
  IndexEntry e;
  if (!indexes.find(load_le32(msg + 4), e) || !e.keypair) return;
  Keypair& k = *e.keypair;
  uint64_t counter = load_le64(msg + 8);
  if (counter >= opt.reject_after_messages || now - k.created >= kRejectAfterTime) return;
  {
    MutexLock lock(k.replay_mu);
    if (!k.replay.check(counter)) return;
  }
  uint8_t* body = msg + kDataHeaderSize;
  size_t clen = n - kDataHeaderSize;
  if (!aead_open(body, k.recv, counter, body, clen, {})) return;
  {
    MutexLock lock(k.replay_mu);
    if (!k.replay.check_and_set(counter)) return;
  }
  size_t plen = clen - kTagSize;
  PeerState& p = *e.peer;
  p.rx_bytes.fetch_add(n, std::memory_order_relaxed);
  bool promoted = false, rekey = false;
  {
    MutexLock lock(p.mu);
    if (p.next.get() == &k) {
      drop_keypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      p.last_handshake_unix = clock->unix_ns();
      promoted = true;
    }
    p.endpoint = from;  // roaming: the last authenticated source
    p.heard_at = now;
    p.new_handshake_at = kNever;
    if (plen > 0 && p.keepalive_at == kNever) p.keepalive_at = now + kKeepaliveTimeout;
    if (p.current.get() == &k && k.initiator &&
        now - k.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
        p.hs_state == PeerState::Hs::none)
      rekey = true;
  }
  if (promoted) flush_staged(p);
  if (rekey) start_handshake(p);
  if (plen == 0) return;  // keepalive
  // Inner packet: its source must be one of the peer's allowed IPs.
  size_t ip_len = 0;
  PeerState* const* owner = nullptr;
  if ((body[0] >> 4) == 4 && plen >= 20) {
    ip_len = size_t(body[2]) << 8 | body[3];
    owner = allowed.lookup(4, body + 12);
  } else if ((body[0] >> 4) == 6 && plen >= 40) {
    ip_len = (size_t(body[4]) << 8 | body[5]) + 40;
    owner = allowed.lookup(6, body + 8);
  }
  if (!owner || *owner != &p || ip_len > plen || ip_len == 0) return;
  out.emplace_back(body, ip_len);
}

void Device::Impl::on_datagrams(std::span<Datagram> batch) {
  thread_local ReceiveScratch scratch;
  scratch.deliver.clear();
  {
  ReaderLock lock(mu);
  if (closed) return;
  int64_t now = clock->now_ns();
  for (auto& d : batch) {
    uint8_t* m = d.data.data();
    size_t n = d.data.size();
    if (n < 4 || m[1] || m[2] || m[3]) continue;
    switch (m[0]) {
      case kTypeInitiation:
        if (n == kInitiationSize) on_initiation(m, d.from, now);
        break;
      case kTypeResponse:
        if (n == kResponseSize) on_response(m, d.from, now);
        break;
      case kTypeCookie:
        if (n == kCookieReplySize) on_cookie_reply(m, now);
        break;
      case kTypeData:
        on_data(m, n, d.from, now, scratch.deliver);
        break;
      default:
        break;
    }
  }
  }
  // Outside the lock, so the stack may answer from within deliver.
  if (!scratch.deliver.empty()) tun->deliver(scratch.deliver);
}


}  // namespace harbrix::wg
