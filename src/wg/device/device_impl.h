// Inside the device: the state `Device` owns and the operations of its parts, each defined in
// the file of its concern (named beside it below). Included by the device's own files only.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "wg/device/allowed_ips.h"
#include "wg/device/cookie.h"
#include "wg/device/device.h"
#include "wg/device/index_table.h"
#include "wg/device/noise.h"
#include "wg/device/peer.h"

namespace harbrix::wg {

inline constexpr size_t kMaxPacket = 65535;
// Minimum spacing of accepted initiations from one peer (flood guard).
inline constexpr int64_t kInitiationMinGap = kSecond / 50;

struct Device::Impl {
  std::shared_ptr<Tun> tun;
  std::unique_ptr<Bind> bind;
  DeviceOptions opt;
  std::shared_ptr<Clock> clock;

  // Lock order: mu -> peer.mu -> the index table's / the cookie responder's lock.
  mutable SharedMutex mu;
  Identity identity GUARDED_BY(mu);
  bool has_identity GUARDED_BY(mu) = false;
  uint16_t configured_port GUARDED_BY(mu) = 0;
  uint16_t actual_port GUARDED_BY(mu) = 0;
  uint32_t fwmark GUARDED_BY(mu) = 0;
  bool is_up GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::map<std::array<uint8_t, 32>, std::shared_ptr<PeerState>> peers GUARDED_BY(mu);
  AllowedIps<PeerState*> allowed GUARDED_BY(mu);

  IndexTable indexes;
  CookieResponder cookies;

  Mutex timer_mu;
  CondVar timer_cv;
  bool timer_stop GUARDED_BY(timer_mu) = false;
  std::thread timer;

  bool rebind = false;
  Mutex set_mu;  // one set() at a time
  // Peers made by the running set() call (for update_only).
  std::vector<PeerState*> created_now GUARDED_BY(mu);

  Impl(std::shared_ptr<Tun> t, std::unique_ptr<Bind> b, DeviceOptions o)
      : tun(std::move(t)), bind(std::move(b)), opt(std::move(o)), cookies(opt.handshakes_before_load) {
    clock = opt.clock ? opt.clock : system_clock();
  }

  // Errors are logged at most kLogBurst times per second: a failing network must not flood.
  static constexpr int kLogBurst = 10;
  Mutex log_mu;
  std::chrono::steady_clock::time_point log_window GUARDED_BY(log_mu){};
  int log_count GUARDED_BY(log_mu) = 0;
  template <class... A>
  void log_error(format_string<A...> fmt, const A&... args) {
    if (!opt.logger.errorf) return;
    {
      MutexLock lock(log_mu);
      auto now = std::chrono::steady_clock::now();
      if (now - log_window >= std::chrono::seconds(1)) {
        log_window = now;
        log_count = 0;
      }
      if (++log_count > kLogBurst) return;
    }
    logf(opt.logger.errorf, fmt, args...);
  }

  // ---- peer and keypair state, peer.cc (peer.mu held) ----
  void drop_keypair(std::shared_ptr<Keypair>& k);
  void clear_handshake(PeerState& p) REQUIRES(p.mu);
  void erase_keys(PeerState& p) REQUIRES(p.mu);
  bool usable_for_send(const std::shared_ptr<Keypair>& k, int64_t now) const;
  std::shared_ptr<PeerState> peer_ptr(PeerState& p) REQUIRES_SHARED(mu);

  // ---- the send path, send.cc ----
  // Builds a new initiation for `p` into msg (peer.mu held, device mu held). False when the
  // device cannot handshake (no key or no endpoint).
  bool make_initiation(PeerState& p, uint8_t msg[kInitiationSize], Endpoint& to, int64_t now)
      REQUIRES_SHARED(mu) REQUIRES(p.mu);
  void send_datagram(Bytes d, const Endpoint& to);
  // Starts a handshake unless one is running (device mu held, peer.mu not held).
  void start_handshake(PeerState& p, bool force = false) REQUIRES_SHARED(mu) EXCLUDES(p.mu);
  // Encrypts and sends packets to one peer (device mu held shared). Packets without a usable
  // key wait for the handshake.
  void send_to_peer(PeerState& p, std::span<const Bytes> packets, bool keepalive)
      REQUIRES_SHARED(mu) EXCLUDES(p.mu);
  void send_keepalive(PeerState& p) REQUIRES_SHARED(mu) EXCLUDES(p.mu);
  void flush_staged(PeerState& p) REQUIRES_SHARED(mu) EXCLUDES(p.mu);
  // Outgoing IP packets from the TUN.
  void on_outgoing(PacketBatch packets) EXCLUDES(mu);

  // ---- the receive path, receive.cc ----
  void on_datagrams(std::span<Datagram> batch) EXCLUDES(mu);
  void on_initiation(uint8_t* msg, const Endpoint& from, int64_t now) REQUIRES_SHARED(mu);
  void on_response(uint8_t* msg, const Endpoint& from, int64_t now) REQUIRES_SHARED(mu);
  // Decrypts one data message in place; appends the inner packet to `out`.
  void on_data(uint8_t* msg, size_t n, const Endpoint& from, int64_t now, std::vector<Bytes>& out)
      REQUIRES_SHARED(mu);

  // ---- cookies, cookie.cc ----
  // mac1 and, under load, mac2 of a handshake message. False: drop (a cookie reply may have
  // been sent).
  bool admit_handshake(uint8_t* msg, size_t n, const Endpoint& from, int64_t now)
      REQUIRES_SHARED(mu);
  void on_cookie_reply(uint8_t* msg, int64_t now) REQUIRES_SHARED(mu);

  // ---- timers, timers.cc (the rules at its top); the handlers run with peer.mu held ----
  void timers() EXCLUDES(mu);
  void timer_loop() EXCLUDES(timer_mu);
  bool zero_key_material(PeerState& p, int64_t now) REQUIRES(p.mu);
  bool retransmit_handshake(PeerState& p, int64_t now) REQUIRES(p.mu);
  bool new_handshake(PeerState& p, int64_t now) REQUIRES(p.mu);
  bool send_keepalive_due(PeerState& p, int64_t now) REQUIRES(p.mu);
  bool persistent_keepalive(PeerState& p, int64_t now) REQUIRES(p.mu);
  bool probe_quiet_peer(PeerState& p, int64_t now) REQUIRES(p.mu);
  // A change of the peer's silence to report, if any.
  std::optional<SilenceEvent> silence_change(PeerState& p, int64_t now) REQUIRES(p.mu);

  // ---- the configuration text, config.cc (device mu held) ----
  void remove_peer(const std::shared_ptr<PeerState>& p) REQUIRES(mu);
  void set_identity(const NoiseKey& key) REQUIRES(mu);
  Error apply(std::string_view text, std::vector<std::shared_ptr<PeerState>>& kick) REQUIRES(mu);
  // A public_key line: the peer's section (made now if new; null for our own key).
  std::shared_ptr<PeerState> open_peer_section(const NoiseKey& pub) REQUIRES(mu);
  Error apply_interface_key(std::string_view key, std::string_view value, int line_no) REQUIRES(mu);
  // A line of `peer`'s section (null: the section is skipped); remove and update_only may end it.
  Error apply_peer_key(std::string_view key, std::string_view value, int line_no,
                       std::shared_ptr<PeerState>& peer, std::vector<std::shared_ptr<PeerState>>& kick)
      REQUIRES(mu);
  bool just_created(const std::shared_ptr<PeerState>& p) REQUIRES(mu);
};

}  // namespace harbrix::wg
