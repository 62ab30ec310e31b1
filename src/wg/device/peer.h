// A peer's state inside the device: its keys, its endpoint, its handshake and the sessions
// (keypairs) made with it, the timer deadlines and the packets waiting for a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "wg/device/crypto.h"
#include "wg/device/interfaces.h"
#include "wg/device/noise.h"
#include "wg/device/replay.h"

namespace harbrix::wg {

inline constexpr int64_t kNever = INT64_MIN / 2;

// One session's keys and counters.
struct Keypair {
  NoiseKey send, recv;
  uint32_t local_index = 0, remote_index = 0;
  bool initiator = false;
  int64_t created = 0;
  std::atomic<uint64_t> send_counter{0};
  Mutex replay_mu;
  ReplayWindow replay GUARDED_BY(replay_mu);
};

struct PeerState {
  NoiseKey pub, psk, ss, mac1_key, cookie_key;
  Mutex mu;
  Endpoint endpoint GUARDED_BY(mu);
  Handshake hs GUARDED_BY(mu);
  enum class Hs { none, initiation_sent };
  Hs hs_state GUARDED_BY(mu) = Hs::none;
  uint8_t last_timestamp[12] GUARDED_BY(mu) = {};
  int64_t last_initiation_consumed GUARDED_BY(mu) = kNever;
  std::shared_ptr<Keypair> current GUARDED_BY(mu), previous GUARDED_BY(mu), next GUARDED_BY(mu);
  Mac16 cookie GUARDED_BY(mu){};
  int64_t cookie_time GUARDED_BY(mu) = kNever;
  Mac16 last_mac1 GUARDED_BY(mu){};
  bool last_mac1_valid GUARDED_BY(mu) = false;
  int64_t attempt_start GUARDED_BY(mu) = kNever;     // first initiation of the running attempt
  int64_t retry_at GUARDED_BY(mu) = kNever;          // when to send the initiation again
  int64_t keepalive_at GUARDED_BY(mu) = kNever;      // data received, nothing sent since
  int64_t new_handshake_at GUARDED_BY(mu) = kNever;  // data sent, nothing received since
  int64_t last_sent GUARDED_BY(mu) = kNever;         // any authenticated packet
  int64_t last_key_event GUARDED_BY(mu) = kNever;    // last handshake made or completed (key erasure)
  int64_t last_handshake_unix GUARDED_BY(mu) = 0;
  int64_t heard_at GUARDED_BY(mu) = kNever;          // any authenticated message from it; else when added
  bool silent GUARDED_BY(mu) = false;                // reported silent through on_silence
  uint16_t keepalive_interval GUARDED_BY(mu) = 0;
  std::deque<std::vector<uint8_t>> staged GUARDED_BY(mu);
  std::atomic<uint64_t> rx_bytes{0}, tx_bytes{0};
};

}  // namespace harbrix::wg
