// A user-space WireGuard device: the Noise IKpsk2 handshake, transport data with a replay
// window, cookie replies under load, the protocol's timers, endpoint roaming and allowed IPs.
// Configured through the cross-platform configuration text (set/get).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/device/interfaces.h"

namespace harbrix::wg {

// The protocol's constants (seconds and message counts).
inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kRekeyAfterTime = 120 * kSecond;
inline constexpr int64_t kRejectAfterTime = 180 * kSecond;
inline constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
inline constexpr int64_t kRekeyTimeout = 5 * kSecond;
inline constexpr int64_t kRekeyTimeoutJitterMax = kSecond / 3;
inline constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
inline constexpr int64_t kCookieSecretLifetime = 120 * kSecond;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

// A peer with a persistent keepalive that has sent nothing authenticated for longer than
// silence_limit() (silent), or that is heard from again after that (not silent).
struct SilenceEvent {
  std::array<uint8_t, 32> public_key{};
  bool silent = false;
  int64_t quiet_ns = 0;             // silent: how long nothing authenticated has come
  int64_t since_handshake_ns = -1;  // since the last completed handshake; -1: none yet
};

// When a peer kept alive every `keepalive_seconds` counts as silent. Such a peer either keeps
// us alive as well or is asked: once it has been quiet for the interval plus KEEPALIVE_TIMEOUT
// (the protocol's wait for an answer to data; our last keepalive may be up to one interval
// old) the device starts a handshake, which a live peer answers at once. Silent is three
// REKEY_TIMEOUTs after that, three initiations unanswered: 50 s for an interval of 25 s, past
// any lost packet or two and past every gap of a healthy tunnel (an edge that keeps us alive
// sends every interval; one that does not answers the handshake).
constexpr int64_t silence_probe_after(int64_t keepalive_seconds) {
  return keepalive_seconds * kSecond + kKeepaliveTimeout;
}
constexpr int64_t silence_limit(int64_t keepalive_seconds) {
  return silence_probe_after(keepalive_seconds) + 3 * kRekeyTimeout;
}

struct DeviceOptions {
  Logger logger;
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
  // False: no timer thread; the owner calls process_timers() (tests with a ManualClock).
  bool timer_thread = true;
  // Handshake messages per second above which the device answers with cookie replies
  // instead of handshaking (0: always under load).
  int handshakes_before_load = 128;
  // Outgoing packets held per peer while its handshake runs.
  size_t staged_packets = 128;
  // False: a configuration text that set() rejects is only returned, not logged as well (for an
  // owner that reports every error set() returns, so that one failure is one line).
  bool log_rejected_config = true;
  // Told from the timer pass (no lock of the device's peers held; it must not call the device)
  // when a peer kept alive goes silent and when it is heard from again, once each per outage.
  std::function<void(const SilenceEvent&)> on_silence;
  // The message limits of a session (tests lower them to reach them).
  uint64_t rekey_after_messages = kRekeyAfterMessages;
  uint64_t reject_after_messages = kRejectAfterMessages;
};

class Device {
 public:
  // The device starts down. It keeps `tun` and owns `bind`.
  Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies configuration lines in order; stops at the first rejected line (earlier lines
  // stay applied), logs the rejection (unless log_rejected_config is off) and returns it.
  Error set(std::string_view text);
  // The configuration and peer statistics as text (holds the private key: never log it).
  std::string get();

  // Opens the transport at the configured port.
  Error up();
  // Closes the transport and the TUN side; erases the keys. Idempotent.
  void close();

  // The UDP port in use while up (the OS's choice when configured as 0).
  uint16_t listen_port() const;

  // Runs the timers that are due now on the device's clock.
  void process_timers();

  // Whether the peer holds any session or handshake key (diagnostics and tests).
  bool has_session_keys(std::string_view public_key_hex);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbrix::wg
