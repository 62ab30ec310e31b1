#include "relay/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "base/thread_annotations.h"

namespace harbrix::relay {

namespace {

// A refusal line is written at most once a minute per transport, with the count since the
// last one, so that a flood of connections does not flood the log.
constexpr std::chrono::seconds kRefusalLineEvery{60};

using Clock = std::chrono::steady_clock;

// The first number in the file, or -1 when there is none (a missing or unreadable file).
int64_t read_number(const std::string& path) {
  std::ifstream in(path);
  long long v = -1;
  if (!(in >> v) || v <= 0) return -1;
  return static_cast<int64_t>(v);
}

struct Report {
  int64_t pending = 0;  // refusals since the last line
  bool logged = false;
  Clock::time_point last{};
};

struct Place {
  std::atomic<int64_t> limit{0};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> refused{0};
};

struct State {
  explicit State(Limits l) {
    tcp.limit.store(l.tcp);
    udp.limit.store(l.udp);
  }
  Place tcp, udp;
  Mutex mu;
  Report tcp_report GUARDED_BY(mu), udp_report GUARDED_BY(mu);

  Place& of(Kind k) { return k == Kind::tcp ? tcp : udp; }
  Report& report_of(Kind k) REQUIRES(mu) { return k == Kind::tcp ? tcp_report : udp_report; }
};

// Built, and the system's bounds read, once: on the first relay's start.
State& state() {
  static State s(default_limits(read_thread_capacity()));
  return s;
}

}  // namespace

ThreadCapacity read_thread_capacity(const std::string& proc_sys) {
  ThreadCapacity c;
  c.threads_max = read_number(proc_sys + "/kernel/threads-max");
  c.pid_max = read_number(proc_sys + "/kernel/pid_max");
  rlimit rl{};
  if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
    c.nproc = static_cast<int64_t>(std::min<rlim_t>(rl.rlim_cur, INT64_MAX));
  return c;
}

Limits default_limits(const ThreadCapacity& c) {
  // Every thread of the computer takes a process id and counts against threads-max; the
  // user's threads, in every process of that user, count against RLIMIT_NPROC. The smallest
  // of them is where starting a thread (and forking a process) first fails.
  int64_t table = -1;
  for (int64_t v : {c.threads_max, c.pid_max, c.nproc})
    if (v > 0 && (table < 0 || v < table)) table = v;
  if (table < 0) table = kAssumedThreads;
  // A quarter of the table for the UDP relays' sessions at their limit: the rest of the
  // computer keeps three quarters, which is more than a busy machine runs (some hundreds to a
  // few thousand threads on a 32768 table), and the agent's own fixed threads are a handful.
  // A larger share would let a flood through the edge starve other programs of forks on a
  // small table; a smaller one would refuse ordinary loads (1,000 held connections and more)
  // on the common 32768.
  int64_t n = table / kThreadShare / (kTcpThreads + kUdpThreads);
  n = std::clamp<int64_t>(n, 1, kMaxRelayed);
  return Limits{kMaxRelayed, n};
}

Limits limits() {
  State& s = state();
  return Limits{s.tcp.limit.load(), s.udp.limit.load()};
}

void set_limits(Limits l) {
  State& s = state();
  s.tcp.limit.store(l.tcp);
  s.udp.limit.store(l.udp);
  MutexLock lk(s.mu);
  s.tcp_report = {};
  s.udp_report = {};
}

Usage usage() {
  State& s = state();
  return Usage{s.tcp.held.load(), s.udp.held.load(), s.tcp.refused.load(), s.udp.refused.load()};
}

Admission admit(Kind k) {
  State& s = state();
  Place& p = s.of(k);
  const int64_t limit = p.limit.load(std::memory_order_relaxed);
  int64_t n = p.held.load(std::memory_order_relaxed);
  while (n < limit) {
    if (p.held.compare_exchange_weak(n, n + 1, std::memory_order_relaxed))
      return Admission{true, 0, limit};
  }
  p.refused.fetch_add(1, std::memory_order_relaxed);
  Admission a{false, 0, limit};
  const Clock::time_point now = Clock::now();
  MutexLock lk(s.mu);
  Report& r = s.report_of(k);
  ++r.pending;
  if (!r.logged || now - r.last >= kRefusalLineEvery) {
    a.report = r.pending;
    r.pending = 0;
    r.logged = true;
    r.last = now;
  }
  return a;
}

void release(Kind k) { state().of(k).held.fetch_sub(1, std::memory_order_relaxed); }

void log_refused(const LogFn& log, Kind k, const Admission& a) {
  if (a.admitted || a.report == 0) return;
  const char* what = k == Kind::tcp ? "tcp connection" : "udp session";
  std::string count = std::to_string(a.report) + " " + what + (a.report == 1 ? "" : "s");
  logf(log, "relay: refused %s: the process already holds %d, its limit", count, a.limit);
}

}  // namespace harbrix::relay
