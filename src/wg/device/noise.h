// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as the WireGuard paper lays it out:
// message 1 (initiation), message 2 (response), the two MACs, the cookie reply and the
// transport keys. Pure functions over explicit state, so each step can be checked on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "wg/device/crypto.h"

namespace harbrix::wg {

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookie = 3;
inline constexpr uint8_t kTypeData = 4;
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kTagSize = 16;

// Named intermediate values ("initiator.C_after_e" -> hex), recorded when a trace is given.
using Trace = std::map<std::string, std::string>;

// Our own static key pair with the two keys derived from its public half.
struct Identity {
  NoiseKey priv, pub;
  NoiseKey mac1_key;    // HASH("mac1----" || pub): mac1 of messages sent to us
  NoiseKey cookie_key;  // HASH("cookie--" || pub): cookie replies we send
  void set(const NoiseKey& private_key);
  void clear();
};

NoiseKey mac1_key_of(const NoiseKey& pub);
NoiseKey cookie_key_of(const NoiseKey& pub);

// One side's handshake in progress.
struct Handshake {
  NoiseKey ck, h;
  NoiseKey e_priv;     // our ephemeral
  NoiseKey remote_e;   // their ephemeral
  NoiseKey remote_static;
  uint32_t local_index = 0, remote_index = 0;
  uint8_t timestamp[12] = {};
  void clear();
};

// TAI64N of a Unix time in nanoseconds.
void tai64n(uint8_t out[12], int64_t unix_ns);

// Message 1 bytes 0..116 (mac1 and mac2 are added by add_macs). False when a DH fails.
bool create_initiation(uint8_t msg[kInitiationSize], Handshake& hs, const Identity& local,
                       const NoiseKey& remote_pub, const NoiseKey& static_static,
                       const NoiseKey& e_priv, const uint8_t timestamp[12], uint32_t sender_index,
                       Trace* trace = nullptr);

// Responder side of message 1, up to the static key: fills hs (remote_static, timestamp,
// remote_index, ck, h). `ss_of` gives DH(our static, their static) for a known peer, or false for
// an unknown key. False when the message does not decrypt or the peer is unknown.
using StaticLookup = std::function<bool(const NoiseKey& remote_static, NoiseKey& ss_out)>;
bool consume_initiation(const uint8_t msg[kInitiationSize], Handshake& hs, const Identity& local,
                        const StaticLookup& ss_of, Trace* trace = nullptr);

// Message 2 bytes 0..60.
bool create_response(uint8_t msg[kResponseSize], Handshake& hs, const NoiseKey& psk,
                     const NoiseKey& e_priv, uint32_t sender_index, Trace* trace = nullptr);

// Initiator side of message 2 (index already matched to hs). On success hs holds the final C.
bool consume_response(const uint8_t msg[kResponseSize], Handshake& hs, const Identity& local,
                      const NoiseKey& psk, Trace* trace = nullptr);

// T1, T2 from the final chaining key; the initiator sends with T1.
void derive_transport_keys(const Handshake& hs, bool initiator, NoiseKey& send, NoiseKey& recv,
                           Trace* trace = nullptr);

// mac1 over everything before it, mac2 over everything before it (zeros without a cookie).
void add_macs(uint8_t* msg, size_t n, const NoiseKey& mac1_key, const Mac16* cookie,
              Mac16* mac1_out = nullptr);
bool check_mac1(const uint8_t* msg, size_t n, const NoiseKey& mac1_key);
bool check_mac2(const uint8_t* msg, size_t n, const Mac16& cookie);

// The cookie reply to a message whose mac1 is `mac1`, sent to `receiver_index`.
void create_cookie_reply(uint8_t out[kCookieReplySize], uint32_t receiver_index,
                         const NoiseKey& cookie_key, const uint8_t nonce[24], const Mac16& cookie,
                         const Mac16& mac1);
bool consume_cookie_reply(const uint8_t msg[kCookieReplySize], const NoiseKey& cookie_key,
                          const Mac16& mac1_sent, Mac16& cookie_out);

// A transport data message: header, then the plaintext padded to 16 bytes and sealed. `out`
// has room for kDataHeaderSize + padded + kTagSize bytes; `plain` may already sit at
// out + kDataHeaderSize (in place). Returns the message length.
size_t seal_data(uint8_t* out, const NoiseKey& key, uint32_t receiver_index, uint64_t counter,
                 const uint8_t* plain, size_t n);
inline size_t padded_size(size_t n) { return (n + 15) & ~size_t(15); }

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t load_le64(const uint8_t* p) {
  return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, uint32_t(v));
  store_le32(p + 4, uint32_t(v >> 32));
}

}  // namespace harbrix::wg
