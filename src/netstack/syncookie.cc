/*
 * Makes and verifies SYN cookies with no per-connection record. Making packs the options into the
 * low bits and fills the rest from a keyed hash; checking recomputes that hash from the returned
 * number and unpacks the options on a match. Both share g_keys, but only making creates a key, so
 * a check can never evict one.
 */
#include "netstack/syncookie.h"

#include <sodium.h>

#include <cstring>

extern "C" uint32_t harbrix_lwip_rand(void);

namespace harbrix::netstack::detail {
namespace {

constexpr uint32_t kDataBits = 7;
constexpr uint32_t kDataMask = (1u << kDataBits) - 1;

struct Key {
  uint64_t counter = 0;
  bool set = false;
  uint8_t bytes[crypto_shorthash_KEYBYTES] = {};
};

// The keys of the last two counter values, each in the slot of its counter's parity.
Key g_keys[2];

const Key* key_for(uint64_t counter, bool make) {
  Key& k = g_keys[counter & 1];
  // Without `set`, an untouched slot would match counter 0 with its all-zero key.
  if (k.set && k.counter == counter) return &k;
  if (!make) return nullptr;
  for (size_t i = 0; i < sizeof k.bytes; i += 4) {
    uint32_t r = harbrix_lwip_rand();
    std::memcpy(k.bytes + i, &r, 4);
  }
  k.counter = counter;
  k.set = true;
  return &k;
}

uint32_t hash(const Key& k, const SynCookieTuple& t, uint32_t peer_isn, uint32_t data) {
  // Addresses go in at full width, so an IPv4 tuple's unused bytes must be the same when making
  // and checking.
  uint8_t msg[sizeof t.local + sizeof t.remote + 2 + 2 + 4 + 4 + 8];
  size_t n = 0;
  auto put = [&](const void* p, size_t len) {
    std::memcpy(msg + n, p, len);
    n += len;
  };
  put(t.local, sizeof t.local);
  put(t.remote, sizeof t.remote);
  put(&t.local_port, 2);
  put(&t.remote_port, 2);
  put(&peer_isn, 4);
  put(&data, 4);
  put(&k.counter, 8);
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, msg, n, k.bytes);
  uint32_t h;
  std::memcpy(&h, out, 4);
  return h;
}

// MSS 1410, SACK and scale 7 give 2 | 4 | (8 << 3) = 70.
uint32_t pack(const SynCookieOptions& o) {
  uint32_t mss = 0;
  for (uint32_t i = 0; i < 4; i++) {
    if (kSynCookieMss[i] <= o.mss) mss = i;
  }
  // Stored plus one, so 0 means no scale option while a scale of 0 becomes 1; the cap at 14 keeps
  // it within four bits.
  uint32_t ws = o.wscale ? 1u + (*o.wscale > 14 ? 14u : *o.wscale) : 0u;
  return mss | (o.sack ? 4u : 0u) | (ws << 3);
}

SynCookieOptions unpack(uint32_t d) {
  SynCookieOptions o;
  o.mss = kSynCookieMss[d & 3];
  o.sack = (d & 4) != 0;
  uint32_t ws = (d >> 3) & 15;
  if (ws != 0) o.wscale = static_cast<uint8_t>(ws - 1);
  return o;
}

}  // namespace

uint32_t syncookie_make(const SynCookieTuple& t, uint32_t peer_isn, const SynCookieOptions& o,
                        uint64_t now_us) {
  const Key* k = key_for(now_us / kSynCookiePeriodUs, true);
  uint32_t d = pack(o);
  return (hash(*k, t, peer_isn, d) & ~kDataMask) | d;
}

std::optional<SynCookieOptions> syncookie_check(const SynCookieTuple& t, uint32_t peer_isn,
                                                uint32_t cookie, uint64_t now_us) {
  uint64_t now = now_us / kSynCookiePeriodUs;
  for (uint64_t c : {now, now - 1}) {
    // At counter 0, now - 1 wraps to the largest value.
    if (c > now) continue;  // the first period has no earlier one
    const Key* k = key_for(c, false);
    // The low 7 bits are masked out of the comparison because they are hash input, so altering
    // them changes the expected upper bits.
    if (k && ((hash(*k, t, peer_isn, cookie & kDataMask) ^ cookie) & ~kDataMask) == 0) {
      return unpack(cookie & kDataMask);
    }
  }
  return std::nullopt;
}

}  // namespace harbrix::netstack::detail
