// The primitives of the handshake and the data path: X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305, randomness, zeroing and constant-time comparison from libsodium;
// BLAKE2s (hash, keyed 128-bit MAC, HMAC) from OpenSSL, which libsodium lacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace harbrix::wg {

using Bytes = std::span<const uint8_t>;

// A 32-byte secret or public value, zeroed when it goes away.
struct NoiseKey {
  std::array<uint8_t, 32> b{};
  NoiseKey() = default;
  NoiseKey(const NoiseKey&) = default;
  NoiseKey& operator=(const NoiseKey&) = default;
  ~NoiseKey();
  void clear();
  bool is_zero() const;
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return 32; }
  operator Bytes() const { return Bytes(b.data(), b.size()); }
  // Constant-time equality.
  bool equals(const NoiseKey& o) const;
};

using Mac16 = std::array<uint8_t, 16>;

void memzero(void* p, size_t n);
bool ct_equal(const void* a, const void* b, size_t n);
void random_bytes(void* p, size_t n);
uint32_t random_u32();
uint32_t random_uniform(uint32_t upper);

// X25519: a clamped private key and its public key.
NoiseKey generate_private_key();
NoiseKey public_key_of(const NoiseKey& priv);
// False when the result is all zeros (a low-order point).
bool x25519(NoiseKey& out, const NoiseKey& priv, const NoiseKey& pub);

// HASH(a || b) = BLAKE2s-256.
NoiseKey hash(Bytes a, Bytes b = {});
// MAC(k, x): keyed BLAKE2s with a 16-byte output; key of 16 or 32 bytes.
Mac16 mac(Bytes key, Bytes x);
// HMAC-BLAKE2s-256.
NoiseKey hmac(Bytes key, Bytes x);
// KDF1..3 from the chaining key and input.
void kdf(Bytes key, Bytes input, NoiseKey* t1, NoiseKey* t2 = nullptr, NoiseKey* t3 = nullptr);

// ChaCha20-Poly1305 (IETF) with nonce 0^4 || LE64(counter). out has in.size()+16 bytes;
// out may equal in (in place).
void aead_seal(uint8_t* out, const NoiseKey& key, uint64_t counter, const uint8_t* in, size_t n,
               Bytes ad);
// in has n bytes with the tag at the end; out gets n-16 bytes; in place allowed.
bool aead_open(uint8_t* out, const NoiseKey& key, uint64_t counter, const uint8_t* in, size_t n,
               Bytes ad);
// XChaCha20-Poly1305 with a 24-byte nonce.
void xaead_seal(uint8_t* out, const NoiseKey& key, const uint8_t nonce[24], const uint8_t* in,
                size_t n, Bytes ad);
bool xaead_open(uint8_t* out, const NoiseKey& key, const uint8_t nonce[24], const uint8_t* in,
                size_t n, Bytes ad);

// The data-path AEAD backend (measured; see bench/wgdevice).
enum class AeadBackend { sodium, openssl };
void set_aead_backend(AeadBackend b);
AeadBackend aead_backend();

// Hex helpers for configuration text.
bool parse_hex_key(std::string_view hex, NoiseKey& out);
std::string hex_of(Bytes b);

}  // namespace harbrix::wg
