/*
 * Builds and reads the WireGuard handshake messages and seals data messages. Both sides feed the
 * same values in the same order into a chaining key ck, which yields the message keys, and a
 * running hash h, which the handshake seals take as associated data; a differing input makes the
 * next open fail. A handshake runs through create_initiation, consume_initiation, create_response
 * and consume_response, then derive_transport_keys on each side, with Handshake carrying the state
 * between steps. add_macs fills the last 32 bytes of a finished handshake message, and a cookie
 * reply supplies the key for the second MAC.
 */
#include "wg/device/noise.h"

#include <cstring>

namespace harbrix::wg {
namespace {

// Both strings are hashed into the starting state, so they must match the peer's byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes sv(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct Initial {
  NoiseKey c, h;
  Initial() {
    c = hash(sv(kConstruction));
    h = hash(c, sv(kIdentifier));
  }
};
// The starting ck and h depend on constants only, so they are computed once, on first use; C++
// makes that initialisation thread-safe.
const Initial& initial() {
  static const Initial init;
  return init;
}

// A trace receives private keys, shared secrets and the psk in hex, so it is as sensitive as they
// are.
void note(Trace* t, const std::string& name, Bytes v) {
  if (t) (*t)[name] = hex_of(v);
}

void mix_hash(NoiseKey& h, Bytes data) { h = hash(h, data); }

}  // namespace

NoiseKey mac1_key_of(const NoiseKey& pub) { return hash(sv("mac1----"), pub); }
NoiseKey cookie_key_of(const NoiseKey& pub) { return hash(sv("cookie--"), pub); }

void Identity::set(const NoiseKey& private_key) {
  priv = private_key;
  pub = public_key_of(priv);
  mac1_key = mac1_key_of(pub);
  cookie_key = cookie_key_of(pub);
}
void Identity::clear() {
  priv.clear();
  pub.clear();
  mac1_key.clear();
  cookie_key.clear();
}

void Handshake::clear() {
  ck.clear();
  h.clear();
  e_priv.clear();
  remote_e.clear();
  remote_static.clear();
  local_index = remote_index = 0;
  memzero(timestamp, sizeof timestamp);
}

// Seconds carry the TAI64 offset of 2^62 plus 10, and both parts are big-endian, so comparing the
// bytes in order compares the times. For 1'700'000'000 s the output is 40 00 00 00 65 53 f1 0a,
// then four zero bytes. unix_ns must not be negative, or the nanosecond part would wrap.
void tai64n(uint8_t out[12], int64_t unix_ns) {
  uint64_t secs = (uint64_t(1) << 62) + 10 + uint64_t(unix_ns / 1000000000);
  uint32_t nanos = uint32_t(unix_ns % 1000000000);
  for (int i = 0; i < 8; i++) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
}

// Layout: type and zeros at 0, sender index at 4, ephemeral key at 8, sealed static key at 40 (32
// + 16 tag), sealed timestamp at 88 (12 + 16 tag), MACs at 116. It writes straight into msg and
// hs, so after false both are half-filled and must not be used.
bool create_initiation(uint8_t msg[kInitiationSize], Handshake& hs, const Identity& local,
                       const NoiseKey& remote_pub, const NoiseKey& static_static,
                       const NoiseKey& e_priv, const uint8_t timestamp[12], uint32_t sender_index,
                       Trace* t) {
  const std::string p = "initiator.";
  std::memset(msg, 0, kInitiationSize);
  msg[0] = kTypeInitiation;
  store_le32(msg + 4, sender_index);
  hs.local_index = sender_index;
  hs.remote_static = remote_pub;
  hs.ck = initial().c;
  hs.h = initial().h;
  note(t, p + "C_init", hs.ck);
  note(t, p + "H_init", hs.h);
  mix_hash(hs.h, remote_pub);
  note(t, p + "H_after_responder_static", hs.h);
  hs.e_priv = e_priv;
  NoiseKey e_pub = public_key_of(e_priv);
  note(t, p + "E_priv", e_priv);
  note(t, p + "E_pub", e_pub);
  std::memcpy(msg + 8, e_pub.data(), 32);
  kdf(hs.ck, e_pub, &hs.ck);
  mix_hash(hs.h, e_pub);
  note(t, p + "C_after_e", hs.ck);
  note(t, p + "H_after_e", hs.h);
  NoiseKey dh, key;
  if (!x25519(dh, e_priv, remote_pub)) return false;
  note(t, p + "dh_es", dh);
  kdf(hs.ck, dh, &hs.ck, &key);
  note(t, p + "C_after_es", hs.ck);
  note(t, p + "key_static", key);
  // Nonce 0 is fine here because the key comes fresh from the chain and seals just this one field.
  aead_seal(msg + 40, key, 0, local.pub.data(), 32, hs.h);
  note(t, p + "encrypted_static", Bytes(msg + 40, 48));
  mix_hash(hs.h, Bytes(msg + 40, 48));
  note(t, p + "H_after_static", hs.h);
  // static_static is computed by the caller; all zeros counts as a failed DH.
  if (static_static.is_zero()) return false;
  note(t, p + "dh_ss", static_static);
  kdf(hs.ck, static_static, &hs.ck, &key);
  note(t, p + "C_after_ss", hs.ck);
  note(t, p + "key_timestamp", key);
  note(t, p + "timestamp", Bytes(timestamp, 12));
  std::memcpy(hs.timestamp, timestamp, 12);
  aead_seal(msg + 88, key, 0, timestamp, 12, hs.h);
  note(t, p + "encrypted_timestamp", Bytes(msg + 88, 28));
  mix_hash(hs.h, Bytes(msg + 88, 28));
  note(t, p + "H_after_timestamp", hs.h);
  return true;
}

// Works on a local copy and assigns hs only at the end, so a message that fails leaves the
// caller's state as it was. local_index and e_priv are not set until create_response.
bool consume_initiation(const uint8_t msg[kInitiationSize], Handshake& hs, const Identity& local,
                        const StaticLookup& ss_of, Trace* t) {
  const std::string p = "responder.";
  if (msg[0] != kTypeInitiation || msg[1] || msg[2] || msg[3]) return false;
  Handshake s;
  s.remote_index = load_le32(msg + 4);
  s.ck = initial().c;
  s.h = initial().h;
  note(t, p + "C_init", s.ck);
  note(t, p + "H_init", s.h);
  mix_hash(s.h, local.pub);
  note(t, p + "H_after_responder_static", s.h);
  std::memcpy(s.remote_e.data(), msg + 8, 32);
  kdf(s.ck, s.remote_e, &s.ck);
  mix_hash(s.h, s.remote_e);
  note(t, p + "C_after_e", s.ck);
  note(t, p + "H_after_e", s.h);
  NoiseKey dh, key;
  if (!x25519(dh, local.priv, s.remote_e)) return false;
  note(t, p + "dh_es", dh);
  kdf(s.ck, dh, &s.ck, &key);
  note(t, p + "C_after_es", s.ck);
  note(t, p + "key_static", key);
  if (!aead_open(s.remote_static.data(), key, 0, msg + 40, 48, s.h)) return false;
  note(t, p + "decrypted_static", s.remote_static);
  mix_hash(s.h, Bytes(msg + 40, 48));
  note(t, p + "H_after_static", s.h);
  NoiseKey ss;
  // The lookup can run only now, because the sender's static key was encrypted until the step
  // above.
  if (!ss_of(s.remote_static, ss) || ss.is_zero()) return false;
  note(t, p + "dh_ss", ss);
  kdf(s.ck, ss, &s.ck, &key);
  note(t, p + "C_after_ss", s.ck);
  note(t, p + "key_timestamp", key);
  // This key depends on the static-static secret, so opening the timestamp shows that the sender
  // holds the private half of the static key it named.
  if (!aead_open(s.timestamp, key, 0, msg + 88, 28, s.h)) return false;
  note(t, p + "decrypted_timestamp", Bytes(s.timestamp, 12));
  mix_hash(s.h, Bytes(msg + 88, 28));
  note(t, p + "H_after_timestamp", s.h);
  hs = s;
  return true;
}

// Continues from the hs that consume_initiation filled: ck, h and both remote keys must be intact.
// Layout: sender index at 4, receiver index at 8, ephemeral key at 12, the tag of an empty
// plaintext at 44, MACs at 60. After false, hs has already moved on and cannot be reused.
bool create_response(uint8_t msg[kResponseSize], Handshake& hs, const NoiseKey& psk,
                     const NoiseKey& e_priv, uint32_t sender_index, Trace* t) {
  const std::string p = "responder.";
  std::memset(msg, 0, kResponseSize);
  msg[0] = kTypeResponse;
  store_le32(msg + 4, sender_index);
  store_le32(msg + 8, hs.remote_index);
  hs.local_index = sender_index;
  hs.e_priv = e_priv;
  NoiseKey e_pub = public_key_of(e_priv);
  note(t, p + "E_priv", e_priv);
  note(t, p + "E_pub", e_pub);
  std::memcpy(msg + 12, e_pub.data(), 32);
  kdf(hs.ck, e_pub, &hs.ck);
  mix_hash(hs.h, e_pub);
  note(t, p + "C_after_e_r", hs.ck);
  note(t, p + "H_after_e_r", hs.h);
  NoiseKey dh;
  if (!x25519(dh, e_priv, hs.remote_e)) return false;
  note(t, p + "dh_ee", dh);
  kdf(hs.ck, dh, &hs.ck);
  note(t, p + "C_after_ee", hs.ck);
  // The initiator reaches the same secret from the other halves: its static private key and our
  // ephemeral public key.
  if (!x25519(dh, e_priv, hs.remote_static)) return false;
  note(t, p + "dh_se", dh);
  kdf(hs.ck, dh, &hs.ck);
  note(t, p + "C_after_se", hs.ck);
  note(t, p + "psk", psk);
  NoiseKey tau, key;
  // The psk changes the chaining key, the hash (through tau) and the key at once, so sides with
  // different psks fail at the empty seal.
  kdf(hs.ck, psk, &hs.ck, &tau, &key);
  note(t, p + "C_after_psk", hs.ck);
  note(t, p + "tau_psk", tau);
  note(t, p + "key_empty", key);
  mix_hash(hs.h, tau);
  note(t, p + "H_after_psk", hs.h);
  aead_seal(msg + 44, key, 0, nullptr, 0, hs.h);
  note(t, p + "encrypted_nothing", Bytes(msg + 44, 16));
  mix_hash(hs.h, Bytes(msg + 44, 16));
  note(t, p + "H_after_empty", hs.h);
  return true;
}

bool consume_response(const uint8_t msg[kResponseSize], Handshake& hs, const Identity& local,
                      const NoiseKey& psk, Trace* t) {
  const std::string p = "initiator.";
  if (msg[0] != kTypeResponse || msg[1] || msg[2] || msg[3]) return false;
  // Mixing moves ck and h forward irreversibly, so it is done on a copy: after a bad response, hs
  // can still accept the right one.
  Handshake s = hs;
  s.remote_index = load_le32(msg + 4);
  std::memcpy(s.remote_e.data(), msg + 12, 32);
  kdf(s.ck, s.remote_e, &s.ck);
  mix_hash(s.h, s.remote_e);
  note(t, p + "C_after_e_r", s.ck);
  note(t, p + "H_after_e_r", s.h);
  NoiseKey dh;
  if (!x25519(dh, s.e_priv, s.remote_e)) return false;
  note(t, p + "dh_ee", dh);
  kdf(s.ck, dh, &s.ck);
  note(t, p + "C_after_ee", s.ck);
  if (!x25519(dh, local.priv, s.remote_e)) return false;
  note(t, p + "dh_se", dh);
  kdf(s.ck, dh, &s.ck);
  note(t, p + "C_after_se", s.ck);
  NoiseKey tau, key;
  kdf(s.ck, psk, &s.ck, &tau, &key);
  note(t, p + "C_after_psk", s.ck);
  note(t, p + "tau_psk", tau);
  note(t, p + "key_empty", key);
  mix_hash(s.h, tau);
  note(t, p + "H_after_psk", s.h);
  // The plaintext has no bytes; the array just gives a valid pointer, and the call is made for its
  // tag check.
  uint8_t empty[1];
  if (!aead_open(empty, key, 0, msg + 44, 16, s.h)) return false;
  mix_hash(s.h, Bytes(msg + 44, 16));
  note(t, p + "H_after_empty", s.h);
  hs = s;
  return true;
}

void derive_transport_keys(const Handshake& hs, bool initiator, NoiseKey& send, NoiseKey& recv,
                           Trace* t) {
  NoiseKey t1, t2;
  // One side's send key is the other's receive key. Both must have finished message 2, or their ck
  // values differ.
  kdf(hs.ck, {}, &t1, &t2);
  send = initiator ? t1 : t2;
  recv = initiator ? t2 : t1;
  const std::string p = initiator ? "initiator." : "responder.";
  note(t, p + "T_send", send);
  note(t, p + "T_recv", recv);
}

// n is the full message length with both MAC fields and must be at least 32. For n = 148, mac1
// covers bytes 0 to 115 and sits at 116; mac2 covers 0 to 131 and sits at 132. mac1 has to be
// written first because mac2 covers it. The sender needs mac1_out later to open a cookie reply.
void add_macs(uint8_t* msg, size_t n, const NoiseKey& mac1_key, const Mac16* cookie,
              Mac16* mac1_out) {
  Mac16 m1 = mac(mac1_key, Bytes(msg, n - 32));
  std::memcpy(msg + n - 32, m1.data(), 16);
  if (mac1_out) *mac1_out = m1;
  if (cookie) {
    Mac16 m2 = mac(*cookie, Bytes(msg, n - 16));
    std::memcpy(msg + n - 16, m2.data(), 16);
  } else {
    std::memset(msg + n - 16, 0, 16);
  }
}

// The caller must ensure n is at least 32, since n - 32 is unsigned and would wrap.
bool check_mac1(const uint8_t* msg, size_t n, const NoiseKey& mac1_key) {
  Mac16 m1 = mac(mac1_key, Bytes(msg, n - 32));
  return ct_equal(m1.data(), msg + n - 32, 16);
}

bool check_mac2(const uint8_t* msg, size_t n, const Mac16& cookie) {
  Mac16 m2 = mac(cookie, Bytes(msg, n - 16));
  return ct_equal(m2.data(), msg + n - 16, 16);
}

void create_cookie_reply(uint8_t out[kCookieReplySize], uint32_t receiver_index,
                         const NoiseKey& cookie_key, const uint8_t nonce[24], const Mac16& cookie,
                         const Mac16& mac1) {
  std::memset(out, 0, kCookieReplySize);
  out[0] = kTypeCookie;
  store_le32(out + 4, receiver_index);
  std::memcpy(out + 8, nonce, 24);
  // The message's mac1 is the associated data, which ties the reply to that one message. The
  // sealed cookie takes 16 + 16 bytes, filling 32 to 63.
  xaead_seal(out + 32, cookie_key, nonce, cookie.data(), 16, Bytes(mac1.data(), 16));
}

// Opens only with the mac1 of the message that drew the reply; on failure cookie_out keeps its old
// value.
bool consume_cookie_reply(const uint8_t msg[kCookieReplySize], const NoiseKey& cookie_key,
                          const Mac16& mac1_sent, Mac16& cookie_out) {
  Mac16 c{};
  if (!xaead_open(c.data(), cookie_key, msg + 8, msg + 32, 32, Bytes(mac1_sent.data(), 16)))
    return false;
  cookie_out = c;
  return true;
}

// For n = 20 the body is padded to 32 and the result is 16 + 32 + 16 = 64 bytes; n = 0 gives 32, a
// bare header and tag. The counter is the nonce, so it must not repeat under one key.
size_t seal_data(uint8_t* out, const NoiseKey& key, uint32_t receiver_index, uint64_t counter,
                 const uint8_t* plain, size_t n) {
  size_t pn = padded_size(n);
  out[0] = kTypeData;
  out[1] = out[2] = out[3] = 0;
  store_le32(out + 4, receiver_index);
  store_le64(out + 8, counter);
  uint8_t* body = out + kDataHeaderSize;
  // plain may overlap the body, hence memmove, and the padding is zeroed only after the move so it
  // cannot overwrite unread input. It must not overlap the header, which is already written.
  if (n && body != plain) std::memmove(body, plain, n);
  std::memset(body + n, 0, pn - n);
  aead_seal(body, key, counter, body, pn, {});
  return kDataHeaderSize + pn + kTagSize;
}

}  // namespace harbrix::wg
