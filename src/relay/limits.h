// The process-wide bound on what the relays hold at once: relayed TCP connections and UDP
// sessions, over every relay of the process. A TCP connection is held from its accept until its
// relay lets it go (its opening included); a UDP session from its client's first datagram until
// it is closed. Beyond the bound a new TCP connection is reset at once and a datagram that would
// start a new session is dropped; both are counted as refused. Neither costs a thread of its own
// (the relay loop serves them all), so the bound is one of memory and descriptors: kMaxRelayed,
// or fewer when the process may not open that many descriptors (each holds one, its local
// socket).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/log.h"

namespace harbrix::relay {

// The most of each the relays hold at once, unless set_limits says otherwise.
inline constexpr int64_t kMaxRelayed = 100000;
// Descriptors kept for everything else of the process (the panel's connections, the metrics
// and live-view clients, the log, the device's sockets, the relay loops' own), or a quarter
// of a smaller limit.
inline constexpr int64_t kDescriptorReserve = 256;

struct Limits {
  int64_t tcp = 0;  // relayed TCP connections
  int64_t udp = 0;  // UDP sessions
  bool operator==(const Limits&) const = default;
};

// The bound of each for a process that may open `open_files` descriptors (its soft
// RLIMIT_NOFILE): kMaxRelayed, or that less its reserve when that is fewer.
int64_t bound_for_open_files(int64_t open_files);
// The limits in force: what set_limits gave last, or else bound_for_open_files of the soft
// descriptor limit when they were first asked for (raise that limit before).
Limits limits();
// Replaces the limits (0 or less admits nothing new); what is held already stays. Also
// forgets when the last refusal lines were written. For tests and embedders.
void set_limits(Limits l);

// What the relays hold now and what they have refused since the process began.
struct Usage {
  int64_t tcp_held = 0, udp_held = 0;
  int64_t tcp_refused = 0, udp_refused = 0;
};
Usage usage();

// --- for the relays ---

enum class Kind { tcp, udp };

struct Admission {
  bool admitted = false;
  // When refused: the refusals to report in a log line now (those since the last line, this
  // one included); 0 while a line was written within the last minute.
  int64_t report = 0;
  int64_t limit = 0;  // the limit that refused it
  bool by_service = false;  // refused by the service's share, not the process's limit
};
// Takes a place for one connection (session) of the kind, or counts it refused.
Admission admit(Kind k);
// Gives back a place that admit gave.
void release(Kind k);

// While the process runs more than one service of a kind, one service may hold at most this
// much of the process's limit: all of it less a quarter, at least 1. A flood of connections to
// one tunnel port then leaves a quarter of the places to the other services (every packet from
// the tunnel comes from the edge's address, so clients cannot be told apart; services can).
int64_t service_share(int64_t limit);

// One service's places of a kind (one relay's), for as long as it exists.
class ServicePlaces {
 public:
  explicit ServicePlaces(Kind k);
  ~ServicePlaces();
  ServicePlaces(const ServicePlaces&) = delete;
  ServicePlaces& operator=(const ServicePlaces&) = delete;

  // As admit(k), within the service's share first; a refusal by the share is counted and
  // reported with the process's.
  Admission admit();
  // Gives back a place that admit() gave.
  void release();

 private:
  const Kind kind_;
  std::atomic<int64_t> held_{0};
};
// Writes the refusal line an Admission asks for, if any: "relay: refused %s: the process
// already holds %d, its limit" ("1 tcp connection", "3 udp sessions"); for a service's share,
// "relay: refused %s: the service already holds %d, its share".
void log_refused(const LogFn& log, Kind k, const Admission& a);

}  // namespace harbrix::relay
