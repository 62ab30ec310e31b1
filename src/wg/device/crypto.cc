/*
 * Wraps libsodium and OpenSSL behind 32-byte keys and byte spans. The OpenSSL algorithms are
 * fetched once, on the first call of lib(), and then shared by all threads, while cipher contexts
 * belong to one thread each. Hashing is layered: kdf() calls hmac(), which calls hash(). The
 * sealing functions write the ciphertext followed by a 16-byte tag; the opening ones expect that
 * layout and return false when the tag does not match. The data-path pair picks its library from
 * an atomic on each call, so a message sealed by one library can be opened by the other.
 */
#include "wg/device/crypto.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace harbrix::wg {
namespace {

struct Init {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_CIPHER* chacha = nullptr;
  Init() {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) std::abort();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // The functions below use these pointers without testing them, so a missing algorithm ends the
    // process here.
    if (!blake2s || !blake2smac || !chacha) std::abort();
  }
};

// The function-local static makes the first use thread-safe: one thread runs Init while others
// wait. The random functions call this only for its sodium_init().
const Init& lib() {
  static Init init;
  return init;
}

// OpenSSL's ChaCha20-Poly1305 measured about 1.8x faster than libsodium's here (bench/wgdevice).
std::atomic<AeadBackend> backend{AeadBackend::openssl};

// The counter goes in little-endian after four zero bytes: 0x0102 gives nonce[4] = 0x02, nonce[5]
// = 0x01 and zeros elsewhere.
void nonce_of(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

// One EVP cipher context per thread, reused: no allocation per packet.
struct CipherCtx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Set once the cipher is bound to the context. Later calls change only the key and nonce, which
  // is cheaper than binding again.
  bool enc_init = false, dec_init = false;
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};
CipherCtx& cipher_ctx() {
  thread_local CipherCtx c;
  return c;
}

void ossl_seal(uint8_t* out, const NoiseKey& key, const uint8_t nonce[12], const uint8_t* in,
               size_t n, Bytes ad) {
  auto& c = cipher_ctx();
  if (!c.enc_init) {
    EVP_EncryptInit_ex2(c.enc, lib().chacha, nullptr, nullptr, nullptr);
    c.enc_init = true;
  }
  int len = 0;
  // A null cipher keeps the bound one; the new key and nonce restart the context for this message.
  EVP_EncryptInit_ex2(c.enc, nullptr, key.data(), nonce, nullptr);
  // A null output pointer marks the input as associated data: it is covered by the tag but not
  // encrypted.
  if (!ad.empty()) EVP_EncryptUpdate(c.enc, nullptr, &len, ad.data(), int(ad.size()));
  if (n) EVP_EncryptUpdate(c.enc, out, &len, in, int(n));
  // The tag can be read only after this call. It writes no bytes itself, as a stream cipher leaves
  // no partial block.
  EVP_EncryptFinal_ex(c.enc, out + n, &len);
  EVP_CIPHER_CTX_ctrl(c.enc, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
}

bool ossl_open(uint8_t* out, const NoiseKey& key, const uint8_t nonce[12], const uint8_t* in,
               size_t n, Bytes ad) {
  auto& c = cipher_ctx();
  if (!c.dec_init) {
    EVP_DecryptInit_ex2(c.dec, lib().chacha, nullptr, nullptr, nullptr);
    c.dec_init = true;
  }
  // Needs n >= 16, or the subtraction wraps; aead_open() checks that first.
  size_t m = n - 16;
  uint8_t tag[16];
  std::memcpy(tag, in + m, 16);
  int len = 0;
  EVP_DecryptInit_ex2(c.dec, nullptr, key.data(), nonce, nullptr);
  if (!ad.empty()) EVP_DecryptUpdate(c.dec, nullptr, &len, ad.data(), int(ad.size()));
  if (m) EVP_DecryptUpdate(c.dec, out, &len, in, int(m));
  EVP_CIPHER_CTX_ctrl(c.dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  // The tag is compared only here, after the plaintext has been written to out, so on false the
  // caller must discard out.
  return EVP_DecryptFinal_ex(c.dec, out + m, &len) == 1;
}

}  // namespace

NoiseKey::~NoiseKey() { clear(); }
// sodium_memzero() is not removed by the optimiser, as a plain memset before destruction could be.
void NoiseKey::clear() { sodium_memzero(b.data(), b.size()); }
bool NoiseKey::is_zero() const { return sodium_is_zero(b.data(), b.size()) == 1; }
bool NoiseKey::equals(const NoiseKey& o) const { return ct_equal(b.data(), o.b.data(), 32); }

void memzero(void* p, size_t n) { sodium_memzero(p, n); }
// The time taken depends on n and not on where the first difference lies.
bool ct_equal(const void* a, const void* b, size_t n) {
  return sodium_memcmp(a, b, n) == 0;
}
void random_bytes(void* p, size_t n) {
  lib();
  randombytes_buf(p, n);
}
uint32_t random_u32() {
  lib();
  return randombytes_random();
}
uint32_t random_uniform(uint32_t upper) {
  lib();
  return randombytes_uniform(upper);
}

NoiseKey generate_private_key() {
  NoiseKey k;
  random_bytes(k.data(), 32);
  // Clamping for X25519: the low three bits are cleared, which makes the scalar a multiple of 8,
  // then bit 255 is cleared and bit 254 set. A last byte of 0xff becomes 0x7f, and 0x00 becomes
  // 0x40.
  k.b[0] &= 248;
  k.b[31] &= 127;
  k.b[31] |= 64;
  return k;
}

NoiseKey public_key_of(const NoiseKey& priv) {
  lib();
  NoiseKey pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool x25519(NoiseKey& out, const NoiseKey& priv, const NoiseKey& pub) {
  lib();
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

// The inputs are joined without a separator, so moving bytes from the front of b to the end of a
// gives the same hash.
NoiseKey hash(Bytes a, Bytes b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, lib().blake2s, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  NoiseKey out;
  unsigned int len = 32;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 mac(Bytes key, Bytes x) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(lib().blake2smac);
  // BLAKE2s mixes the output length into its state, so this 16-byte MAC is not the first half of
  // the 32-byte one.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, x.data(), x.size());
  Mac16 out{};
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HMAC written over the hash (block 64 bytes): keys here are at most 32 bytes.
NoiseKey hmac(Bytes key, Bytes x) {
  uint8_t block[64] = {};
  std::memcpy(block, key.data(), key.size() > 64 ? 64 : key.size());
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; i++) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  // The inner hash covers ipad and x, the outer one opad and the 32-byte inner result.
  NoiseKey inner = hash(Bytes(ipad, 64), x);
  NoiseKey out = hash(Bytes(opad, 64), inner);
  memzero(block, sizeof block);
  memzero(ipad, sizeof ipad);
  memzero(opad, sizeof opad);
  return out;
}

// First t0 = HMAC(key, input), then T1 = HMAC(t0, 1), T2 = HMAC(t0, T1 || 2) and T3 = HMAC(t0, T2
// || 3). Outputs are written after key and input were consumed, so a caller may pass the same
// NoiseKey as key and as an output.
void kdf(Bytes key, Bytes input, NoiseKey* t1, NoiseKey* t2, NoiseKey* t3) {
  NoiseKey t0 = hmac(key, input);
  uint8_t buf[33];
  buf[0] = 1;
  NoiseKey a = hmac(t0, Bytes(buf, 1));
  // T3 is derived from T2, so b is computed even when only t3 is wanted.
  if (t2 || t3) {
    std::memcpy(buf, a.data(), 32);
    buf[32] = 2;
    NoiseKey b = hmac(t0, Bytes(buf, 33));
    if (t3) {
      std::memcpy(buf, b.data(), 32);
      buf[32] = 3;
      *t3 = hmac(t0, Bytes(buf, 33));
    }
    if (t2) *t2 = b;
  }
  if (t1) *t1 = a;
  memzero(buf, sizeof buf);
}

// A counter must not repeat under the same key: that would reuse the keystream and break the
// authentication.
void aead_seal(uint8_t* out, const NoiseKey& key, uint64_t counter, const uint8_t* in, size_t n,
               Bytes ad) {
  uint8_t nonce[12];
  nonce_of(nonce, counter);
  // Relaxed order is enough because the flag publishes no other data.
  if (backend.load(std::memory_order_relaxed) == AeadBackend::openssl) {
    ossl_seal(out, key, nonce, in, n, ad);
    return;
  }
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + n, &maclen, in, n, ad.data(),
                                                     ad.size(), nullptr, nonce, key.data());
}

bool aead_open(uint8_t* out, const NoiseKey& key, uint64_t counter, const uint8_t* in, size_t n,
               Bytes ad) {
  if (n < 16) return false;
  uint8_t nonce[12];
  nonce_of(nonce, counter);
  if (backend.load(std::memory_order_relaxed) == AeadBackend::openssl)
    return ossl_open(out, key, nonce, in, n, ad);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, n - 16, in + n - 16,
                                                            ad.data(), ad.size(), nonce,
                                                            key.data()) == 0;
}

// Uses libsodium whatever the data-path backend is.
void xaead_seal(uint8_t* out, const NoiseKey& key, const uint8_t nonce[24], const uint8_t* in,
                size_t n, Bytes ad) {
  lib();
  unsigned long long maclen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + n, &maclen, in, n, ad.data(),
                                                      ad.size(), nullptr, nonce, key.data());
}

bool xaead_open(uint8_t* out, const NoiseKey& key, const uint8_t nonce[24], const uint8_t* in,
                size_t n, Bytes ad) {
  lib();
  if (n < 16) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, n - 16,
                                                             in + n - 16, ad.data(), ad.size(),
                                                             nonce, key.data()) == 0;
}

void set_aead_backend(AeadBackend b) {
  // The libsodium branches of aead_seal() and aead_open() do not call lib(), so it runs before
  // they can be selected.
  lib();
  backend.store(b);
}
AeadBackend aead_backend() { return backend.load(); }

bool parse_hex_key(std::string_view hex, NoiseKey& out) {
  if (hex.size() != 64) return false;
  // Decoded into a local key, so out is unchanged when a digit is rejected.
  NoiseKey k;
  for (size_t i = 0; i < 32; i++) {
    int v = 0;
    for (int j = 0; j < 2; j++) {
      char c = hex[2 * i + j];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      // The first digit is the high half: "aF" gives 10 * 16 + 15 = 175.
      v = v * 16 + d;
    }
    k.b[i] = uint8_t(v);
  }
  out = k;
  return true;
}

std::string hex_of(Bytes b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace harbrix::wg
