// The process-wide bound on what the relays hold at once: relayed TCP connections and UDP
// sessions, over every relay of the process. A TCP connection is held from its accept until its
// relay lets it go (its dial included); a UDP session from its client's first datagram until it
// is closed. Beyond the bound a new TCP connection is reset at once and a datagram that would
// start a new session is dropped; both are counted as refused.
//
// A relayed TCP connection costs no thread of its own (the relay loop moves its data); while
// every UDP session costs kUdpThreads, the default bound of sessions follows the computer's
// thread table rather than kMaxRelayed alone (see default_limits).
#pragma once

#include <cstdint>
#include <string>

#include "base/log.h"

namespace harbrix::relay {

// The most of each the relays are meant to hold, whatever the computer.
inline constexpr int64_t kMaxRelayed = 100000;
// Threads a relayed TCP connection costs: none, the relay loop's few threads serve them all.
inline constexpr int64_t kTcpThreads = 0;
// Threads a UDP session costs: the reader of the local service's answers.
inline constexpr int64_t kUdpThreads = 1;
// The share of the thread table that the relays' defaults may take together: 1 / kThreadShare.
inline constexpr int64_t kThreadShare = 4;
// The thread table assumed when none of its bounds can be read.
inline constexpr int64_t kAssumedThreads = 32768;

struct Limits {
  int64_t tcp = 0;  // relayed TCP connections
  int64_t udp = 0;  // UDP sessions
  bool operator==(const Limits&) const = default;
};

// What bounds the number of threads (tasks) this process can start; -1 where unknown (a file
// that is missing or unreadable, a resource limit that is infinite).
struct ThreadCapacity {
  int64_t threads_max = -1;  // /proc/sys/kernel/threads-max: threads of the whole computer
  int64_t pid_max = -1;      // /proc/sys/kernel/pid_max: every thread takes a process id
  int64_t nproc = -1;        // RLIMIT_NPROC (soft): threads of this process's user
};
// Reads the three from `proc_sys` ("/proc/sys") and getrlimit.
ThreadCapacity read_thread_capacity(const std::string& proc_sys = "/proc/sys");

// The defaults for a computer of the given capacity: kMaxRelayed TCP connections, and as many
// UDP sessions as keep their threads within a quarter of the smallest known bound
// (kAssumedThreads when none is known), at most kMaxRelayed and at least 1.
Limits default_limits(const ThreadCapacity& c);

// The limits in force: the defaults for this computer, read once when first asked (the relays
// ask when they start), or what set_limits gave last.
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
};
// Takes a place for one connection (session) of the kind, or counts it refused.
Admission admit(Kind k);
// Gives back a place that admit gave.
void release(Kind k);
// Writes the refusal line an Admission asks for, if any: "relay: refused %s: the process
// already holds %d, its limit" ("1 tcp connection", "3 udp sessions").
void log_refused(const LogFn& log, Kind k, const Admission& a);

}  // namespace harbrix::relay
