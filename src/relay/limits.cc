/*
 * Holds relayed TCP connections and UDP sessions to a process-wide limit and, while several
 * services share a kind, each service to a share of it. Admission works on atomic counters alone;
 * a refusal also takes the mutex, to decide whether a log line is due. Every admitted place must
 * be given back once, by the release that matches the admit used.
 */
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
  std::atomic<int64_t> services{0};  // relays of the kind running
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
  // rlim_t is unsigned: the cap at INT64_MAX keeps a huge limit from turning negative in the cast.
  const int64_t n = bound_for_open_files(static_cast<int64_t>(std::min<rlim_t>(lim.rlim_cur, INT64_MAX)));
  return Limits{n, n};
}

State& state() {
  // Built once, by the first call; a descriptor limit changed later is not seen.
  static State s(limits_for_this_process());
  return s;
}

}  // namespace

int64_t bound_for_open_files(int64_t open_files) {
  // An open-file limit of 1024 keeps 256 back and gives 768; one of 400 keeps a quarter, 100, and
  // gives 300.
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

namespace {

// Counts a refusal by `limit` and says whether a line is due for it.
Admission refuse(Kind k, int64_t limit, bool by_service) {
  State& s = state();
  Place& p = s.of(k);
  p.refused.fetch_add(1, std::memory_order_relaxed);
  Admission a{false, 0, limit, by_service};
  const Clock::time_point now = Clock::now();
  MutexLock lk(s.mu);
  Report& r = s.report_of(k);
  ++r.pending;
  // The first refusal reports 1. If 41 more follow within the minute they only add to pending, and
  // the next one after it reports 42. No timer flushes the count: it waits for another refusal.
  if (!r.logged || now - r.last >= kRefusalLineEvery) {
    a.report = r.pending;
    r.pending = 0;
    r.logged = true;
    r.last = now;
  }
  return a;
}

// Takes one of `limit` places counted by `held`.
bool take(std::atomic<int64_t>& held, int64_t limit) {
  int64_t n = held.load(std::memory_order_relaxed);
  while (n < limit) {
    // A failed exchange reloads n, so the limit is checked again before another try; adding first
    // and checking after could carry the count past it.
    if (held.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

Admission admit(Kind k) {
  Place& p = state().of(k);
  const int64_t limit = p.limit.load(std::memory_order_relaxed);
  if (take(p.held, limit)) return Admission{true, 0, limit};
  return refuse(k, limit, false);
}

void release(Kind k) { state().of(k).held.fetch_sub(1, std::memory_order_relaxed); }

// Of 100 places a service gets 75; of 3 it gets all, since 3 / 4 is 0.
int64_t service_share(int64_t limit) { return std::max<int64_t>(1, limit - limit / 4); }

ServicePlaces::ServicePlaces(Kind k) : kind_(k) {
  state().of(k).services.fetch_add(1, std::memory_order_relaxed);
}

ServicePlaces::~ServicePlaces() {
  state().of(kind_).services.fetch_sub(1, std::memory_order_relaxed);
}

Admission ServicePlaces::admit() {
  Place& p = state().of(kind_);
  const int64_t limit = p.limit.load(std::memory_order_relaxed);
  if (p.services.load(std::memory_order_relaxed) <= 1) {  // alone: the process's limit only
    Admission a = relay::admit(kind_);
    // Counted though no share applies yet: if this service holds 90 of 100 when a second one
    // starts, its share of 75 refuses it until it falls below that.
    if (a.admitted) held_.fetch_add(1, std::memory_order_relaxed);
    return a;
  }
  const int64_t share = service_share(limit);
  if (!take(held_, share)) return refuse(kind_, share, true);
  Admission a = relay::admit(kind_);
  // The share's place was taken first; kept after the process refused, it would shrink the share
  // for good.
  if (!a.admitted) held_.fetch_sub(1, std::memory_order_relaxed);
  return a;
}

void ServicePlaces::release() {
  relay::release(kind_);
  held_.fetch_sub(1, std::memory_order_relaxed);
}

void log_refused(const LogFn& log, Kind k, const Admission& a) {
  if (a.admitted || a.report == 0) return;
  const char* what = k == Kind::tcp ? "tcp connection" : "udp session";
  std::string count = std::to_string(a.report) + " " + what + (a.report == 1 ? "" : "s");
  // The count covers refusals of both causes; the wording follows the latest.
  if (a.by_service) {
    logf(log, "relay: refused %s: the service already holds %d, its share", count, a.limit);
  } else {
    logf(log, "relay: refused %s: the process already holds %d, its limit", count, a.limit);
  }
}

}  // namespace harbrix::relay
