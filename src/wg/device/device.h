// A user-space WireGuard device: the Noise IKpsk2 handshake, transport data with a replay
// window, cookie replies under load, the protocol's timers, endpoint roaming and allowed IPs.
// Configured through the cross-platform configuration text (set/get).
#pragma once

#include <cstdint>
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
