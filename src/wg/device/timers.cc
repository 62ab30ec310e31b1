// The protocol's timers. Each tick (every 100 ms on the timer thread, or process_timers())
// looks at every peer of a running device; under the peer's lock one handler per event:
// - zero key material: 3 x kRejectAfterTime after the last handshake made or completed, the
//   peer's sessions and handshake are erased (nothing else runs for it this tick);
// - retransmit handshake: an initiation unanswered at retry_at (kRekeyTimeout plus up to
//   kRekeyTimeoutJitterMax after it was sent) is sent again, until kRekeyAttemptTime after the
//   attempt's first initiation; then the attempt ends and the packets held for it are dropped;
// - new handshake: data sent and nothing received for kKeepaliveTimeout + kRekeyTimeout starts
//   a handshake unless one runs;
// - send keepalive: data received and nothing sent for kKeepaliveTimeout sends a keepalive;
// - persistent keepalive: nothing sent for the peer's interval sends a keepalive;
// - quiet peer (one with a persistent keepalive): nothing authenticated received from it for
//   silence_probe_after(interval) starts a handshake unless one runs, so that a peer which does
//   not keep us alive is asked to answer; past silence_limit(interval) it is reported silent
//   through on_silence, and once heard from again reported back (device.h says why those).
// Then, outside the peer's lock, at most one message: an initiation, else a keepalive.
// The deadlines are set on the paths: retry_at by make_initiation and new_handshake_at by
// send_to_peer (send.cc), keepalive_at by on_data (receive.cc); rekeying after
// kRekeyAfterTime or kRekeyAfterMessages is decided there as well.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "wg/device/device_impl.h"

namespace harbrix::wg {

bool Device::Impl::zero_key_material(PeerState& p, int64_t now) {
  if (p.last_key_event != kNever && now - p.last_key_event >= 3 * kRejectAfterTime &&
      (p.current || p.previous || p.next || p.hs_state != PeerState::Hs::none)) {
    erase_keys(p);
    return true;
  }
  return false;
}

bool Device::Impl::retransmit_handshake(PeerState& p, int64_t now) {
  if (p.hs_state == PeerState::Hs::initiation_sent && now >= p.retry_at) {
    if (now - p.attempt_start >= kRekeyAttemptTime) {
      clear_handshake(p);
      p.attempt_start = p.retry_at = kNever;
      p.staged.clear();
    } else {
      return true;
    }
  }
  return false;
}

bool Device::Impl::new_handshake(PeerState& p, int64_t now) {
  if (p.new_handshake_at != kNever && now >= p.new_handshake_at) {
    p.new_handshake_at = kNever;
    if (p.hs_state == PeerState::Hs::none) return true;
  }
  return false;
}

bool Device::Impl::send_keepalive_due(PeerState& p, int64_t now) {
  if (p.keepalive_at != kNever && now >= p.keepalive_at) {
    p.keepalive_at = kNever;
    return true;
  }
  return false;
}

bool Device::Impl::persistent_keepalive(PeerState& p, int64_t now) {
  return p.keepalive_interval > 0 &&
         (p.last_sent == kNever || now - p.last_sent >= p.keepalive_interval * kSecond);
}

bool Device::Impl::probe_quiet_peer(PeerState& p, int64_t now) {
  return p.keepalive_interval > 0 && p.hs_state == PeerState::Hs::none &&
         now - p.heard_at >= silence_probe_after(p.keepalive_interval);
}

std::optional<SilenceEvent> Device::Impl::silence_change(PeerState& p, int64_t now) {
  int64_t quiet = now - p.heard_at;
  bool silent = p.keepalive_interval > 0 && quiet >= silence_limit(p.keepalive_interval);
  if (silent == p.silent) return std::nullopt;
  p.silent = silent;
  SilenceEvent e;
  e.public_key = p.pub.b;
  e.silent = silent;
  e.quiet_ns = quiet;
  if (p.last_handshake_unix != 0) e.since_handshake_ns = std::max<int64_t>(0, clock->unix_ns() - p.last_handshake_unix);
  return e;
}

void Device::Impl::timers() {
  ReaderLock lock(mu);
  if (!is_up || closed) return;
  int64_t now = clock->now_ns();
  for (auto& [key, peer] : peers) {
    PeerState& p = *peer;
    bool initiate = false, keepalive = false;
    std::optional<SilenceEvent> silence;
    {
      MutexLock pl(p.mu);
      silence = silence_change(p, now);
      if (!zero_key_material(p, now)) {
        if (retransmit_handshake(p, now)) initiate = true;
        if (new_handshake(p, now)) initiate = true;
        if (probe_quiet_peer(p, now)) initiate = true;
        if (send_keepalive_due(p, now)) keepalive = true;
        if (persistent_keepalive(p, now)) keepalive = true;
      }
    }
    if (silence && opt.on_silence) opt.on_silence(*silence);
    if (initiate) start_handshake(p, true);
    else if (keepalive) send_keepalive(p);
  }
}

void Device::Impl::timer_loop() {
  for (;;) {
    {
      MutexLock lock(timer_mu);
      if (timer_stop) break;
      timer_cv.wait_for(timer_mu, std::chrono::milliseconds(100));
      if (timer_stop) break;
    }
    timers();
  }
}

}  // namespace harbrix::wg
