#include "relay/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/thread_annotations.h"

namespace harbrix::relay {

namespace {

// A refusal line is written at most once a minute per transport, with the count since the
// last one, so that a flood of connections does not flood the log.
constexpr std::chrono::seconds kRefusalLineEvery{60};

using Clock = std::chrono::steady_clock;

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

Limits limits_for_this_process() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return Limits{kMaxRelayed, kMaxRelayed};
  const int64_t n = bound_for_open_files(static_cast<int64_t>(std::min<rlim_t>(lim.rlim_cur, INT64_MAX)));
  return Limits{n, n};
}

State& state() {
  static State s(limits_for_this_process());
  return s;
}

}  // namespace

int64_t bound_for_open_files(int64_t open_files) {
  const int64_t reserve = std::min(kDescriptorReserve, open_files / 4);
  return std::clamp<int64_t>(open_files - reserve, 0, kMaxRelayed);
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
