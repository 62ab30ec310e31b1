// A peer's state inside the device: its keys, its endpoint, its handshake and the sessions
// (keypairs) made with it, the timer deadlines and the packets waiting for a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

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
  std::mutex replay_mu;
  ReplayWindow replay;
};

struct PeerState {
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

}  // namespace harbrix::wg
