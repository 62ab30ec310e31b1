/*
 * Converts 32-byte keys to base64 or hexadecimal text and back from base64, derives public keys
 * and draws new private ones. Parsing trims white space at both ends, gathers the characters in a
 * fixed array and only then decodes them. The append methods do the encoding, and the
 * string-returning ones wrap them with a reserved buffer. Deriving a public key initialises
 * libsodium first, so callers need no setup call.
 */
#include "wg/key.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace harbrix::wg {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unicode white space (as Unicode's White_Space property has it) at the start of s: its byte
// length, or 0.
size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  char32_t cp = 0;
  size_t n = 0;
  // U+00A0 arrives as C2 A0, and 2 << 6 | 0x20 gives 0xA0. No space in the list below needs four
  // bytes, so longer sequences return 0.
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) cp = ((c & 0x1F) << 6) | (s[1] & 0x3F), n = 2;
  else if ((c & 0xF0) == 0xE0 && s.size() >= 3)
    cp = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F), n = 3;
  else return 0;
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
               cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? n : 0;
}

// The same at the end: tries each possible sequence length.
size_t space_suffix(std::string_view s) {
  // The match must span exactly n bytes, or a space with other text after it would count as
  // trailing.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

const Error& bad_key() {
  static const Error e("a key is 32 bytes in base64 (44 characters)");
  return e;
}

struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) abort();
  }
};
void ensure_sodium() { static SodiumInit once; }

}  // namespace

Key::~Key() { sodium_memzero(b_.data(), b_.size()); }

Key Key::public_key() const {
  ensure_sodium();
  std::array<uint8_t, 32> pub{};
  // Fails only for a small-order result, which the base point never gives.
  crypto_scalarmult_curve25519_base(pub.data(), b_.data());
  return Key(pub);
}

std::string Key::string() const {
  std::string out;
  out.reserve(44);
  append_string(out);
  return out;
}

void Key::append_string(std::string& out) const {
  // The last step has i = 30 and two bytes left: ten full groups give 40 characters, the eleventh
  // three and one '='.
  for (size_t i = 0; i < 32; i += 3) {
    uint32_t v = b_[i] << 16;
    if (i + 1 < 32) v |= b_[i + 1] << 8;
    if (i + 2 < 32) v |= b_[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < 32 ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < 32 ? kAlphabet[v & 63] : '=';
  }
}

std::string Key::hex() const {
  std::string out;
  out.reserve(64);
  append_hex(out);
  return out;
}

void Key::append_hex(std::string& out) const {
  static const char digits[] = "0123456789abcdef";
  for (uint8_t b : b_) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

bool Key::is_zero() const {
  uint8_t acc = 0;
  for (uint8_t b : b_) acc |= b;
  return acc == 0;
}

Result<Key> generate_key() {
  std::array<uint8_t, 32> b{};
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // `got`.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  // X25519 clamping clears the low three bits and the top bit and sets bit 254: a last byte of
  // 0xFF becomes 0x7F, 0x00 becomes 0x40.
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
  Key k(b);
  sodium_memzero(b.data(), b.size());
  return k;
}

Result<Key> parse_key(std::string_view text) {
  while (size_t n = space_prefix(text)) text.remove_prefix(n);
  while (size_t n = space_suffix(text)) text.remove_suffix(n);
  char chars[44];
  size_t count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (count == 44) return fail(bad_key());
    chars[count++] = c;
  }
  if (count != 44 || chars[43] != '=' || chars[42] == '=') return fail(bad_key());
  std::array<uint8_t, 32> out{};
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (size_t i = 0; i < 43; ++i) {
    int v = b64_value(chars[i]);
    if (v < 0) return fail(bad_key());
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits stay in acc between characters: the second character makes 12, of which 8
    // go out and 4 stay; the third leaves 2, the fourth none.
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // 43 characters carry 258 bits: 32 bytes and two spare low bits, which may be anything.
  return Key(out);
}

}  // namespace harbrix::wg
