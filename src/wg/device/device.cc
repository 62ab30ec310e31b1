#include "wg/device/device.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "wg/device/allowed_ips.h"
#include "wg/device/noise.h"
#include "wg/device/replay.h"

namespace harbrix::wg {

namespace {

constexpr int64_t kNever = INT64_MIN / 2;
constexpr size_t kMaxPacket = 65535;
// Minimum spacing of accepted initiations from one peer (flood guard).
constexpr int64_t kInitiationMinGap = kSecond / 50;

struct Peer;

struct Keypair {
  NoiseKey send, recv;
  uint32_t local_index = 0, remote_index = 0;
  bool initiator = false;
  int64_t created = 0;
  std::atomic<uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayWindow replay;
};

struct Peer {
  NoiseKey pub, psk, ss, mac1_key, cookie_key;
  std::mutex mu;
  // Guarded by mu.
  Endpoint endpoint;
  Handshake hs;
  enum class Hs { none, initiation_sent } hs_state = Hs::none;
  uint8_t last_timestamp[12] = {};
  int64_t last_initiation_consumed = kNever;
  std::shared_ptr<Keypair> current, previous, next;
  Mac16 cookie{};
  int64_t cookie_time = kNever;
  Mac16 last_mac1{};
  bool last_mac1_valid = false;
  int64_t attempt_start = kNever;     // first initiation of the running attempt
  int64_t retry_at = kNever;          // when to send the initiation again
  int64_t keepalive_at = kNever;      // data received, nothing sent since
  int64_t new_handshake_at = kNever;  // data sent, nothing received since
  int64_t last_sent = kNever;         // any authenticated packet
  int64_t last_key_event = kNever;    // last handshake made or completed (key erasure)
  int64_t last_handshake_unix = 0;
  uint16_t keepalive_interval = 0;
  std::deque<std::vector<uint8_t>> staged;
  std::atomic<uint64_t> rx_bytes{0}, tx_bytes{0};
};

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
};

// Buffers of one sending thread, reused so the data path does not allocate.
struct SendBuffers {
  std::vector<uint8_t> storage;
  std::vector<Bytes> out;
  SendBuffers() {
    storage.resize(64 * 1536);
    out.reserve(64);
  }
};

struct ReceiveScratch {
  std::vector<Bytes> deliver;
  ReceiveScratch() { deliver.reserve(128); }
};

bool parse_uint(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

}  // namespace

struct Device::Impl {
  std::shared_ptr<Tun> tun;
  std::unique_ptr<Bind> bind;
  DeviceOptions opt;
  std::shared_ptr<Clock> clock;

  // Lock order: mu -> peer.mu -> index_mu / cookie_mu.
  mutable std::shared_mutex mu;
  Identity identity;
  bool has_identity = false;
  uint16_t configured_port = 0;
  uint16_t actual_port = 0;
  uint32_t fwmark = 0;
  bool is_up = false;
  bool closed = false;
  std::map<std::array<uint8_t, 32>, std::shared_ptr<Peer>> peers;
  AllowedIps<Peer*> allowed;

  std::shared_mutex index_mu;
  std::unordered_map<uint32_t, IndexEntry> index;

  std::mutex cookie_mu;
  NoiseKey cookie_secret;
  int64_t cookie_secret_time = kNever;
  int64_t load_window_start = kNever;
  int load_count = 0;

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool timer_stop = false;
  std::thread timer;

  Impl(std::shared_ptr<Tun> t, std::unique_ptr<Bind> b, DeviceOptions o)
      : tun(std::move(t)), bind(std::move(b)), opt(std::move(o)) {
    clock = opt.clock ? opt.clock : system_clock();
  }

  // Errors are logged at most kLogBurst times per second: a failing network must not flood.
  static constexpr int kLogBurst = 10;
  std::mutex log_mu;
  std::chrono::steady_clock::time_point log_window{};
  int log_count = 0;
  template <class... A>
  void log_error(std::string_view fmt, const A&... args) {
    if (!opt.logger.errorf) return;
    {
      std::lock_guard lock(log_mu);
      auto now = std::chrono::steady_clock::now();
      if (now - log_window >= std::chrono::seconds(1)) {
        log_window = now;
        log_count = 0;
      }
      if (++log_count > kLogBurst) return;
    }
    logf(opt.logger.errorf, fmt, args...);
  }

  // ---- indexes ----
  uint32_t new_index(const IndexEntry& e) {
    std::unique_lock lock(index_mu);
    for (;;) {
      uint32_t i = random_u32();
      if (i == 0 || index.count(i)) continue;
      index.emplace(i, e);
      return i;
    }
  }
  void drop_index(uint32_t i) {
    if (!i) return;
    std::unique_lock lock(index_mu);
    index.erase(i);
  }
  bool find_index(uint32_t i, IndexEntry& out) {
    std::shared_lock lock(index_mu);
    auto it = index.find(i);
    if (it == index.end()) return false;
    out = it->second;
    return true;
  }

  // ---- peer state (peer.mu held) ----
  void drop_keypair(std::shared_ptr<Keypair>& k) {
    if (!k) return;
    drop_index(k->local_index);
    // Its keys are zeroed when the last user lets go (another thread may be sealing with it).
    k.reset();
  }
  void clear_handshake(Peer& p) {
    if (p.hs_state != Peer::Hs::none || p.hs.local_index) drop_index(p.hs.local_index);
    p.hs.clear();
    p.hs_state = Peer::Hs::none;
  }
  void erase_keys(Peer& p) {
    clear_handshake(p);
    drop_keypair(p.current);
    drop_keypair(p.previous);
    drop_keypair(p.next);
    p.attempt_start = p.retry_at = kNever;
    p.staged.clear();
  }

  bool usable_for_send(const std::shared_ptr<Keypair>& k, int64_t now) const {
    return k && now - k->created < kRejectAfterTime &&
           k->send_counter.load(std::memory_order_relaxed) < opt.reject_after_messages;
  }

  // Builds a new initiation for `p` into msg (peer.mu held, device mu held). False when the
  // device cannot handshake (no key or no endpoint).
  bool make_initiation(Peer& p, uint8_t msg[kInitiationSize], Endpoint& to, int64_t now) {
    if (!has_identity || p.endpoint.empty() || !is_up) return false;
    clear_handshake(p);
    uint8_t ts[12];
    tai64n(ts, clock->unix_ns());
    NoiseKey e = generate_private_key();
    uint32_t idx = new_index(IndexEntry{peer_ptr(p), nullptr});
    if (!create_initiation(msg, p.hs, identity, p.pub, p.ss, e, ts, idx)) {
      drop_index(idx);
      p.hs.clear();
      return false;
    }
    const Mac16* cookie = (now - p.cookie_time < kCookieSecretLifetime) ? &p.cookie : nullptr;
    add_macs(msg, kInitiationSize, p.mac1_key, cookie, &p.last_mac1);
    p.last_mac1_valid = true;
    p.hs_state = Peer::Hs::initiation_sent;
    p.retry_at = now + kRekeyTimeout + int64_t(random_uniform(uint32_t(kRekeyTimeoutJitterMax)));
    if (p.attempt_start == kNever) p.attempt_start = now;
    p.last_sent = now;
    p.last_key_event = now;
    to = p.endpoint;
    return true;
  }

  std::shared_ptr<Peer> peer_ptr(Peer& p) {
    auto it = peers.find(p.pub.b);
    return it == peers.end() ? nullptr : it->second;
  }

  void send_datagram(Bytes d, const Endpoint& to) {
    if (to.empty()) return;
    Bytes one[1] = {d};
    if (Error e = bind->send(one, to)) log_error("send to %s: %v", to.string(), e);
  }

  // Starts a handshake unless one is running (device mu held, peer.mu not held).
  void start_handshake(Peer& p, bool force = false) {
    uint8_t msg[kInitiationSize];
    Endpoint to;
    {
      std::lock_guard lock(p.mu);
      int64_t now = clock->now_ns();
      if (!force && p.hs_state == Peer::Hs::initiation_sent) return;
      if (!make_initiation(p, msg, to, now)) return;
    }
    send_datagram(Bytes(msg, kInitiationSize), to);
  }

  // ---- sending data ----

  // Encrypts and sends packets to one peer (device mu held shared). Packets without a usable
  // key wait for the handshake.
  void send_to_peer(Peer& p, std::span<const Bytes> packets, bool keepalive) {
    thread_local SendBuffers buf;
    int64_t now = clock->now_ns();
    std::shared_ptr<Keypair> k;
    Endpoint to;
    bool need_handshake = false;
    {
      std::lock_guard lock(p.mu);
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
      std::lock_guard lock(p.mu);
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

  void send_keepalive(Peer& p) { send_to_peer(p, {}, true); }

  void flush_staged(Peer& p) {
    std::deque<std::vector<uint8_t>> staged;
    {
      std::lock_guard lock(p.mu);
      staged.swap(p.staged);
    }
    if (staged.empty()) return;
    std::vector<Bytes> views;
    for (auto& s : staged) views.emplace_back(s);
    send_to_peer(p, views, false);
  }

  // Outgoing IP packets from the TUN.
  void on_outgoing(PacketBatch packets) {
    std::shared_lock lock(mu);
    if (!is_up || closed) return;
    size_t start = 0;
    Peer* run = nullptr;
    for (size_t i = 0; i <= packets.size(); i++) {
      Peer* p = nullptr;
      if (i < packets.size()) {
        const Bytes& pk = packets[i];
        Peer* const* found = nullptr;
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

  // ---- receiving ----

  bool under_load(int64_t now) {
    std::lock_guard lock(cookie_mu);
    if (now - load_window_start >= kSecond) {
      load_window_start = now;
      load_count = 0;
    }
    load_count++;
    return load_count > opt.handshakes_before_load;
  }

  Mac16 cookie_for(const Endpoint& from, int64_t now) {
    std::lock_guard lock(cookie_mu);
    if (now - cookie_secret_time >= kCookieSecretLifetime) {
      random_bytes(cookie_secret.data(), 32);
      cookie_secret_time = now;
    }
    uint8_t src[18];
    size_t n = from.family == 4 ? 4 : 16;
    std::memcpy(src, from.addr.data(), n);
    src[n] = uint8_t(from.port >> 8);
    src[n + 1] = uint8_t(from.port);
    return mac(cookie_secret, Bytes(src, n + 2));
  }

  // mac1 and, under load, mac2 of a handshake message. False: drop (a cookie reply may have been
  // sent).
  bool admit_handshake(uint8_t* msg, size_t n, const Endpoint& from, int64_t now) {
    if (!check_mac1(msg, n, identity.mac1_key)) return false;
    if (!under_load(now)) return true;
    Mac16 cookie = cookie_for(from, now);
    if (check_mac2(msg, n, cookie)) return true;
    uint8_t reply[kCookieReplySize], nonce[24];
    random_bytes(nonce, sizeof nonce);
    Mac16 m1;
    std::memcpy(m1.data(), msg + n - 32, 16);
    create_cookie_reply(reply, load_le32(msg + 4), identity.cookie_key, nonce, cookie, m1);
    send_datagram(Bytes(reply, sizeof reply), from);
    return false;
  }

  void on_initiation(uint8_t* msg, const Endpoint& from, int64_t now) {
    if (!has_identity || !admit_handshake(msg, kInitiationSize, from, now)) return;
    Handshake hs;
    std::shared_ptr<Peer> peer;
    bool ok = consume_initiation(msg, hs, identity, [&](const NoiseKey& s, NoiseKey& ss) {
      auto it = peers.find(s.b);
      if (it == peers.end()) return false;
      peer = it->second;
      ss = peer->ss;
      return true;
    });
    if (!ok) return;
    Peer& p = *peer;
    uint8_t reply[kResponseSize];
    {
      std::lock_guard lock(p.mu);
      // Replayed or out-of-order initiations and floods are refused.
      if (std::memcmp(hs.timestamp, p.last_timestamp, 12) <= 0) return;
      if (now - p.last_initiation_consumed < kInitiationMinGap) return;
      std::memcpy(p.last_timestamp, hs.timestamp, 12);
      p.last_initiation_consumed = now;
      NoiseKey e = generate_private_key();
      auto k = std::make_shared<Keypair>();
      // The index is reserved now and names the session once its keys are in place.
      uint32_t idx = new_index(IndexEntry{peer, nullptr});
      if (!create_response(reply, hs, p.psk, e, idx)) {
        drop_index(idx);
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
      {
        std::unique_lock lock2(index_mu);
        index[idx] = IndexEntry{peer, k};
      }
      hs.clear();
      drop_keypair(p.next);
      p.next = k;
      p.endpoint = from;
      p.last_sent = now;
      p.last_key_event = now;
    }
    send_datagram(Bytes(reply, kResponseSize), from);
  }

  void on_response(uint8_t* msg, const Endpoint& from, int64_t now) {
    if (!has_identity || !admit_handshake(msg, kResponseSize, from, now)) return;
    IndexEntry e;
    if (!find_index(load_le32(msg + 8), e) || e.keypair) return;
    Peer& p = *e.peer;
    bool have_staged = false;
    {
      std::lock_guard lock(p.mu);
      if (p.hs_state != Peer::Hs::initiation_sent || p.hs.local_index != load_le32(msg + 8)) return;
      Handshake hs = p.hs;
      if (!consume_response(msg, hs, identity, p.psk)) return;
      auto k = std::make_shared<Keypair>();
      derive_transport_keys(hs, true, k->send, k->recv);
      k->local_index = hs.local_index;
      k->remote_index = hs.remote_index;
      k->initiator = true;
      k->created = now;
      {
        // The handshake's index now names the keypair.
        std::unique_lock lock2(index_mu);
        index[k->local_index] = IndexEntry{e.peer, k};
      }
      hs.clear();
      p.hs.clear();
      p.hs_state = Peer::Hs::none;
      // `next` stays: when both sides initiate at once, the other side may send on the
      // session we answered, and its first message promotes it.
      drop_keypair(p.previous);
      p.previous = std::move(p.current);
      p.current = k;
      p.attempt_start = p.retry_at = kNever;
      p.new_handshake_at = kNever;
      p.endpoint = from;
      p.last_key_event = now;
      p.last_handshake_unix = clock->unix_ns();
      have_staged = !p.staged.empty();
    }
    p.rx_bytes.fetch_add(kResponseSize, std::memory_order_relaxed);
    // The responder may send only once it has heard from us under the new keys.
    if (have_staged) flush_staged(p);
    else send_keepalive(p);
  }

  void on_cookie_reply(uint8_t* msg, int64_t now) {
    IndexEntry e;
    if (!find_index(load_le32(msg + 4), e)) return;
    Peer& p = *e.peer;
    std::lock_guard lock(p.mu);
    if (!p.last_mac1_valid) return;
    Mac16 cookie;
    if (!consume_cookie_reply(msg, p.cookie_key, p.last_mac1, cookie)) return;
    p.cookie = cookie;
    p.cookie_time = now;
    p.last_mac1_valid = false;
  }

  // Decrypts one data message in place; appends the inner packet to `out`.
  void on_data(uint8_t* msg, size_t n, const Endpoint& from, int64_t now,
               std::vector<Bytes>& out) {
    if (n < kDataHeaderSize + kTagSize || n > kDataHeaderSize + kMaxPacket + kTagSize) return;
    IndexEntry e;
    if (!find_index(load_le32(msg + 4), e) || !e.keypair) return;
    Keypair& k = *e.keypair;
    uint64_t counter = load_le64(msg + 8);
    if (counter >= opt.reject_after_messages || now - k.created >= kRejectAfterTime) return;
    {
      std::lock_guard lock(k.replay_mu);
      if (!k.replay.check(counter)) return;
    }
    uint8_t* body = msg + kDataHeaderSize;
    size_t clen = n - kDataHeaderSize;
    if (!aead_open(body, k.recv, counter, body, clen, {})) return;
    {
      std::lock_guard lock(k.replay_mu);
      if (!k.replay.check_and_set(counter)) return;
    }
    size_t plen = clen - kTagSize;
    Peer& p = *e.peer;
    p.rx_bytes.fetch_add(n, std::memory_order_relaxed);
    bool promoted = false, rekey = false;
    {
      std::lock_guard lock(p.mu);
      if (p.next.get() == &k) {
        drop_keypair(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        p.last_handshake_unix = clock->unix_ns();
        promoted = true;
      }
      p.endpoint = from;  // roaming: the last authenticated source
      p.new_handshake_at = kNever;
      if (plen > 0 && p.keepalive_at == kNever) p.keepalive_at = now + kKeepaliveTimeout;
      if (p.current.get() == &k && k.initiator &&
          now - k.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
          p.hs_state == Peer::Hs::none)
        rekey = true;
    }
    if (promoted) flush_staged(p);
    if (rekey) start_handshake(p);
    if (plen == 0) return;  // keepalive
    // Inner packet: its source must be one of the peer's allowed IPs.
    size_t ip_len = 0;
    Peer* const* owner = nullptr;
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

  void on_datagrams(std::span<Datagram> batch) {
    thread_local ReceiveScratch scratch;
    scratch.deliver.clear();
    {
    std::shared_lock lock(mu);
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

  // ---- timers ----
  void timers() {
    std::shared_lock lock(mu);
    if (!is_up || closed) return;
    int64_t now = clock->now_ns();
    for (auto& [key, peer] : peers) {
      Peer& p = *peer;
      bool initiate = false, keepalive = false;
      {
        std::lock_guard pl(p.mu);
        if (p.last_key_event != kNever && now - p.last_key_event >= 3 * kRejectAfterTime &&
            (p.current || p.previous || p.next || p.hs_state != Peer::Hs::none)) {
          erase_keys(p);
          continue;
        }
        if (p.hs_state == Peer::Hs::initiation_sent && now >= p.retry_at) {
          if (now - p.attempt_start >= kRekeyAttemptTime) {
            clear_handshake(p);
            p.attempt_start = p.retry_at = kNever;
            p.staged.clear();
          } else {
            initiate = true;
          }
        }
        if (p.new_handshake_at != kNever && now >= p.new_handshake_at) {
          p.new_handshake_at = kNever;
          if (p.hs_state == Peer::Hs::none) initiate = true;
        }
        if (p.keepalive_at != kNever && now >= p.keepalive_at) {
          p.keepalive_at = kNever;
          keepalive = true;
        }
        if (p.keepalive_interval > 0 &&
            (p.last_sent == kNever || now - p.last_sent >= p.keepalive_interval * kSecond))
          keepalive = true;
      }
      if (initiate) start_handshake(p, true);
      else if (keepalive) send_keepalive(p);
    }
  }

  void timer_loop() {
    std::unique_lock lock(timer_mu);
    while (!timer_stop) {
      timer_cv.wait_for(lock, std::chrono::milliseconds(100));
      if (timer_stop) break;
      lock.unlock();
      timers();
      lock.lock();
    }
  }

  // ---- configuration ----
  void remove_peer(const std::shared_ptr<Peer>& p) {
    {
      std::lock_guard lock(p->mu);
      erase_keys(*p);
    }
    allowed.remove_value(p.get());
    peers.erase(p->pub.b);
  }

  void set_identity(const NoiseKey& key) {
    if (has_identity && key.equals(identity.priv)) return;  // unchanged: sessions stay
    if (key.is_zero()) {
      identity.clear();
      has_identity = false;
    } else {
      identity.set(key);
      has_identity = true;
    }
    for (auto it = peers.begin(); it != peers.end();) {
      Peer& p = *it->second;
      // A peer with our own public key cannot be talked to.
      if (has_identity && p.pub.equals(identity.pub)) {
        auto keep = it->second;
        ++it;
        remove_peer(keep);
        continue;
      }
      std::lock_guard lock(p.mu);
      erase_keys(p);
      if (!has_identity || !x25519(p.ss, identity.priv, p.pub)) p.ss.clear();
      ++it;
    }
  }

  Error apply(std::string_view text, std::vector<std::shared_ptr<Peer>>& kick) {
    std::shared_ptr<Peer> peer;  // current peer section; null while skipping
    bool in_peer = false;
    int line_no = 0;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      line_no++;
      if (line.empty()) continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return errorf("line %d: no \"=\" in configuration line", line_no);
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      auto bad = [&](std::string_view what) {
        return errorf("line %d: invalid %s", line_no, what);
      };
      if (key == "public_key") {
        NoiseKey pub;
        if (!parse_hex_key(value, pub)) return bad("public_key");
        in_peer = true;
        auto it = peers.find(pub.b);
        if (it != peers.end()) {
          peer = it->second;
        } else if (has_identity && pub.equals(identity.pub)) {
          peer = nullptr;  // our own key: the section is ignored
        } else {
          peer = std::make_shared<Peer>();
          peer->pub = pub;
          peer->mac1_key = mac1_key_of(pub);
          peer->cookie_key = cookie_key_of(pub);
          if (has_identity && !x25519(peer->ss, identity.priv, pub)) peer->ss.clear();
          peers.emplace(pub.b, peer);
          created_now.push_back(peer.get());
        }
        continue;
      }
      if (!in_peer) {
        if (key == "private_key") {
          NoiseKey k;
          if (!parse_hex_key(value, k)) return bad("private_key");
          set_identity(k);
        } else if (key == "listen_port") {
          uint64_t v;
          if (!parse_uint(value, 65535, v))
            return errorf("line %d: listen_port %q outside 0..65535", line_no, value);
          configured_port = uint16_t(v);
          // The transport is reopened once the lock is let go (its receive threads take it).
          if (is_up) rebind = true;
        } else if (key == "fwmark") {
          uint64_t v;
          if (!parse_uint(value, 0xffffffff, v)) return bad("fwmark");
          fwmark = uint32_t(v);
          if (Error e = bind->set_mark(fwmark)) return Error::wrap(format("line %d", line_no), e);
        } else if (key == "replace_peers") {
          if (value != "true") return bad("replace_peers");
          while (!peers.empty()) remove_peer(peers.begin()->second);
        } else {
          return errorf("line %d: unknown key %q", line_no, key);
        }
        continue;
      }
      // Peer keys.
      if (key == "remove") {
        if (value != "true") return bad("remove");
        if (peer) remove_peer(peer);
        peer = nullptr;
      } else if (key == "update_only") {
        if (value != "true") return bad("update_only");
        // A peer made by this very section did not exist: it is dropped with its section.
        if (peer && just_created(peer)) {
          remove_peer(peer);
          peer = nullptr;
        }
      } else if (key == "preshared_key") {
        NoiseKey k;
        if (!parse_hex_key(value, k)) return bad("preshared_key");
        if (peer) {
          std::lock_guard lock(peer->mu);
          peer->psk = k;
        }
      } else if (key == "endpoint") {
        auto ep = Endpoint::parse(value);
        if (!ep) return errorf("line %d: endpoint %q is not a literal IP address and port", line_no, value);
        if (peer) {
          std::lock_guard lock(peer->mu);
          peer->endpoint = *ep;
        }
      } else if (key == "persistent_keepalive_interval") {
        uint64_t v;
        if (!parse_uint(value, 65535, v))
          return errorf("line %d: persistent_keepalive_interval %q outside 0..65535", line_no, value);
        if (peer) {
          std::lock_guard lock(peer->mu);
          bool was = peer->keepalive_interval;
          peer->keepalive_interval = uint16_t(v);
          if (v > 0 && !was) kick.push_back(peer);
        }
      } else if (key == "replace_allowed_ips") {
        if (value != "true") return bad("replace_allowed_ips");
        if (peer) allowed.remove_value(peer.get());
      } else if (key == "allowed_ip") {
        auto pf = Prefix::parse(value);
        if (!pf) return errorf("line %d: allowed_ip %q is not an address prefix", line_no, value);
        if (peer) allowed.insert(*pf, peer.get());
      } else if (key == "protocol_version") {
        if (value != "1") return errorf("line %d: protocol_version %q not supported", line_no, value);
      } else {
        return errorf("line %d: unknown key %q", line_no, key);
      }
    }
    return {};
  }

  bool rebind = false;
  std::mutex set_mu;  // one set() at a time

  // Peers made by the running set() call (for update_only).
  std::vector<Peer*> created_now;
  bool just_created(const std::shared_ptr<Peer>& p) {
    for (Peer* c : created_now)
      if (c == p.get()) return true;
    return false;
  }
};

Device::Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(options))) {
  Impl* impl = impl_.get();
  impl_->tun->set_receiver([impl](PacketBatch b) { impl->on_outgoing(b); });
}

Device::~Device() { close(); }

Error Device::set(std::string_view text) {
  std::lock_guard set_lock(impl_->set_mu);
  std::vector<std::shared_ptr<Peer>> kick;
  Error err;
  bool rebind = false;
  uint16_t port = 0;
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) {
      err = Error("device closed");
    } else {
      impl_->created_now.clear();
      impl_->rebind = false;
      err = impl_->apply(text, kick);
      impl_->created_now.clear();
      if (!impl_->is_up) kick.clear();
      rebind = impl_->rebind && impl_->configured_port != impl_->actual_port;
      port = impl_->configured_port;
    }
  }
  if (rebind) {
    Impl* impl = impl_.get();
    impl_->bind->close();
    auto r = impl_->bind->open(port, [impl](std::span<Datagram> b) { impl->on_datagrams(b); });
    std::unique_lock lock(impl_->mu);
    if (!r) {
      impl_->is_up = false;
      if (!err) err = Error::wrap("listen_port", r.error());
    } else {
      impl_->actual_port = *r;
      if (impl_->fwmark) (void)impl_->bind->set_mark(impl_->fwmark);
    }
  }
  if (err) {
    logf(impl_->opt.logger.errorf, "configuration: %v", err);
    return err;
  }
  // A keepalive interval set on a running device is honoured at once.
  std::shared_lock lock(impl_->mu);
  for (auto& p : kick)
    if (impl_->peers.count(p->pub.b)) impl_->send_keepalive(*p);
  return {};
}

std::string Device::get() {
  std::shared_lock lock(impl_->mu);
  std::string s;
  if (impl_->has_identity) s += "private_key=" + hex_of(impl_->identity.priv) + "\n";
  s += format("listen_port=%d\n", int(impl_->is_up ? impl_->actual_port : impl_->configured_port));
  if (impl_->fwmark) s += format("fwmark=%d\n", uint64_t(impl_->fwmark));
  for (auto& [key, peer] : impl_->peers) {
    Peer& p = *peer;
    std::lock_guard pl(p.mu);
    s += "public_key=" + hex_of(p.pub) + "\n";
    if (!p.psk.is_zero()) s += "preshared_key=" + hex_of(p.psk) + "\n";
    s += "protocol_version=1\n";
    if (!p.endpoint.empty()) s += "endpoint=" + p.endpoint.string() + "\n";
    s += format("last_handshake_time_sec=%d\n", p.last_handshake_unix / kSecond);
    s += format("last_handshake_time_nsec=%d\n", p.last_handshake_unix % kSecond);
    s += format("tx_bytes=%d\n", p.tx_bytes.load());
    s += format("rx_bytes=%d\n", p.rx_bytes.load());
    s += format("persistent_keepalive_interval=%d\n", int(p.keepalive_interval));
    for (const auto& pf : impl_->allowed.prefixes_of(&p)) s += "allowed_ip=" + pf.string() + "\n";
  }
  return s;
}

Error Device::up() {
  std::lock_guard set_lock(impl_->set_mu);
  std::vector<std::shared_ptr<Peer>> kick;
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) return Error("device closed");
    if (impl_->is_up) return {};
    Impl* impl = impl_.get();
    auto r = impl_->bind->open(impl_->configured_port,
                               [impl](std::span<Datagram> b) { impl->on_datagrams(b); });
    if (!r) return r.error();
    impl_->actual_port = *r;
    if (impl_->fwmark) (void)impl_->bind->set_mark(impl_->fwmark);
    impl_->is_up = true;
    for (auto& [k, p] : impl_->peers)
      if (p->keepalive_interval) kick.push_back(p);
    if (impl_->opt.timer_thread && !impl_->timer.joinable())
      impl_->timer = std::thread([impl] { impl->timer_loop(); });
  }
  std::shared_lock lock(impl_->mu);
  for (auto& p : kick) impl_->send_keepalive(*p);
  return {};
}

void Device::close() {
  std::lock_guard set_lock(impl_->set_mu);
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->is_up = false;
  }
  // Outside the lock: the transport's and the TUN's callbacks take it.
  impl_->tun->set_receiver({});
  impl_->bind->close();
  {
    std::lock_guard lock(impl_->timer_mu);
    impl_->timer_stop = true;
  }
  impl_->timer_cv.notify_all();
  if (impl_->timer.joinable()) impl_->timer.join();
  impl_->tun->close();
  std::unique_lock lock(impl_->mu);
  for (auto& [k, p] : impl_->peers) {
    std::lock_guard pl(p->mu);
    impl_->erase_keys(*p);
  }
  impl_->peers.clear();
  impl_->allowed.clear();
  impl_->identity.clear();
  impl_->has_identity = false;
  std::lock_guard cl(impl_->cookie_mu);
  impl_->cookie_secret.clear();
}

uint16_t Device::listen_port() const {
  std::shared_lock lock(impl_->mu);
  return impl_->is_up ? impl_->actual_port : impl_->configured_port;
}

void Device::process_timers() { impl_->timers(); }

bool Device::has_session_keys(std::string_view public_key_hex) {
  NoiseKey pub;
  if (!parse_hex_key(public_key_hex, pub)) return false;
  std::shared_lock lock(impl_->mu);
  auto it = impl_->peers.find(pub.b);
  if (it == impl_->peers.end()) return false;
  Peer& p = *it->second;
  std::lock_guard pl(p.mu);
  return p.current || p.previous || p.next || p.hs_state != Peer::Hs::none;
}

}  // namespace harbrix::wg
