// Cookies: the responder's load check and cookie, mac1/mac2 on incoming handshake messages with
// the cookie reply under load, and the initiator taking a cookie reply in.
#include <cstring>

#include "wg/device/device_impl.h"

namespace harbrix::wg {

bool CookieResponder::under_load(int64_t now) {
  MutexLock lock(mu_);
  if (now - load_window_start_ >= kSecond) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  load_count_++;
  return load_count_ > limit_;
}

Mac16 CookieResponder::cookie_for(const Endpoint& from, int64_t now) {
  MutexLock lock(mu_);
  if (now - secret_time_ >= kCookieSecretLifetime) {
    random_bytes(secret_.data(), 32);
    secret_time_ = now;
  }
  uint8_t src[18];
  size_t n = from.family == 4 ? 4 : 16;
  std::memcpy(src, from.addr.data(), n);
  src[n] = uint8_t(from.port >> 8);
  src[n + 1] = uint8_t(from.port);
  return mac(secret_, Bytes(src, n + 2));
}

void CookieResponder::clear() {
  MutexLock lock(mu_);
  secret_.clear();
}

// mac1 and, under load, mac2 of a handshake message. False: drop (a cookie reply may have been
// sent).
bool Device::Impl::admit_handshake(uint8_t* msg, size_t n, const Endpoint& from, int64_t now) {
  if (!check_mac1(msg, n, identity.mac1_key)) return false;
  if (!cookies.under_load(now)) return true;
  Mac16 cookie = cookies.cookie_for(from, now);
  if (check_mac2(msg, n, cookie)) return true;
  uint8_t reply[kCookieReplySize], nonce[24];
  random_bytes(nonce, sizeof nonce);
  Mac16 m1;
  std::memcpy(m1.data(), msg + n - 32, 16);
  create_cookie_reply(reply, load_le32(msg + 4), identity.cookie_key, nonce, cookie, m1);
  send_datagram(Bytes(reply, sizeof reply), from);
  return false;
}

void Device::Impl::on_cookie_reply(uint8_t* msg, int64_t now) {
  IndexEntry e;
  if (!indexes.find(load_le32(msg + 4), e)) return;
  PeerState& p = *e.peer;
  MutexLock lock(p.mu);
  if (!p.last_mac1_valid) return;
  Mac16 cookie;
  if (!consume_cookie_reply(msg, p.cookie_key, p.last_mac1, cookie)) return;
  p.cookie = cookie;
  p.cookie_time = now;
  p.last_mac1_valid = false;
}

}  // namespace harbrix::wg
