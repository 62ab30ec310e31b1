// A WireGuard key (private or public): 32 bytes held by value; all zero means no key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbrix::wg {

class Key {
 public:
  Key() = default;
  explicit Key(const std::array<uint8_t, 32>& bytes) : b_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  // Private keys travel in this type: every copy is wiped when it goes.
  ~Key();

  // The X25519 public key for this key used as a private scalar (clamped by X25519 itself).
  Key public_key() const;
  // Standard base64 with padding: 44 characters.
  std::string string() const;
  // 64 lower-case hexadecimal characters.
  std::string hex() const;
  // The same texts appended to `out`, for a private key: no copy is made on the way, so
  // wiping `out` wipes every text of the key (reserve room first, so it does not grow).
  void append_string(std::string& out) const;
  void append_hex(std::string& out) const;
  bool is_zero() const;

  const std::array<uint8_t, 32>& bytes() const { return b_; }
  bool operator==(const Key&) const = default;
  auto operator<=>(const Key&) const = default;

 private:
  std::array<uint8_t, 32> b_{};
};

// A new clamped private key from the system's secure random source.
Result<Key> generate_key();

// Reads the base64 text form: white space trimmed at both ends, CR and LF skipped anywhere,
// padding required. Every rejection is "a key is 32 bytes in base64 (44 characters)".
Result<Key> parse_key(std::string_view text);

}  // namespace harbrix::wg
