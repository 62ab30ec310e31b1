// The responder's side of cookies: it counts handshake messages a second, and under load hands
// out the cookie (a MAC of the sender's address under a secret renewed every two minutes) that
// a sender must echo in mac2. Its own lock, taken last (after the device's and a peer's).
#pragma once

#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"
#include "wg/device/crypto.h"
#include "wg/device/interfaces.h"
#include "wg/device/peer.h"

namespace harbrix::wg {

class CookieResponder {
 public:
  // More than `handshakes_before_load` handshake messages in a second is load.
  explicit CookieResponder(int handshakes_before_load) : limit_(handshakes_before_load) {}
  // Counts one handshake message; true when the device is under load.
  bool under_load(int64_t now);
  // The cookie of the sender at `from`.
  Mac16 cookie_for(const Endpoint& from, int64_t now);
  // Erases the secret.
  void clear();

 private:
  const int limit_;
  Mutex mu_;
  NoiseKey secret_ GUARDED_BY(mu_);
  int64_t secret_time_ GUARDED_BY(mu_) = kNever;
  int64_t load_window_start_ GUARDED_BY(mu_) = kNever;
  int load_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace harbrix::wg
