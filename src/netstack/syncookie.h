// SYN cookies: the initial sequence number of a SYN-ACK sent for a listener whose half-open
// queue is full carries what the connection needs later, so that nothing is kept for it until
// the client's ACK returns the number (its acknowledgement number minus one).
//
// Its low 7 bits say what the SYN asked for: the index of the MSS (kSynCookieMss: the largest
// entry not above the client's), whether it allows SACK, and its window scale. The other 25 are
// a keyed hash (SipHash-2-4) of the two addresses and ports, the client's initial sequence
// number, those 7 bits and a time counter (one step each kSynCookiePeriodUs), so a guess is
// right once in 2^24 tries (two counters are accepted). A cookie is valid for
// the counter it was made in and the one after (64 to 128 s). Each counter value has its own
// key from the system's random source, made when the first cookie of that period is; only the
// keys of the last two periods are kept, so one not made recently never validates and an old
// key cannot be recovered from new cookies.
//
// Under the core lock, as all of lwIP's state.
#pragma once

#include <cstdint>
#include <optional>

namespace harbrix::netstack::detail {

inline constexpr uint64_t kSynCookiePeriodUs = 64ull * 1000 * 1000;
inline constexpr uint16_t kSynCookieMss[4] = {536, 1220, 1400, 1460};

// The connection between the stack's address and port and the client's (addresses as 4 or 16
// bytes, in network order).
struct SynCookieTuple {
  uint8_t local[16] = {};
  uint8_t remote[16] = {};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
};

// What the client's SYN asked for.
struct SynCookieOptions {
  uint16_t mss = 536;            // the largest MSS of the table not above the client's
  bool sack = false;             // the client allows SACK
  std::optional<uint8_t> wscale;  // the client's window scale (at most 14)
};

// The initial sequence number for a SYN-ACK answering `peer_isn` at `now_us`.
uint32_t syncookie_make(const SynCookieTuple& t, uint32_t peer_isn, const SynCookieOptions& o,
                        uint64_t now_us);
// What `cookie` carries when it is one we made for this connection and `peer_isn` within the
// last two periods; nullopt when not.
std::optional<SynCookieOptions> syncookie_check(const SynCookieTuple& t, uint32_t peer_isn,
                                                uint32_t cookie, uint64_t now_us);

}  // namespace harbrix::netstack::detail
