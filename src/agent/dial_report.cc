/*
 * Counts failures and other events of a service and thins out their log lines. Each event raises
 * an atomic lifetime total, then a pending count under the lock; a written line reports the
 * pending count and clears it. flush() writes what was held back once the interval has passed, and
 * finish() writes the rest whatever the time.
 */
#include "agent/dial_report.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace harbrix::agent {

DialReport::DialReport(std::string id, std::string target, LogFn log, NowFn now, std::string unit)
    : id_(std::move(id)), target_(std::move(target)), unit_(std::move(unit)), log_(std::move(log)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

void DialReport::failed(const Error& why) {
  total_.fetch_add(1);
  std::string msg = why.message();
  // The kind of failure is recognised by the system's error text inside the message, so code that
  // wraps a dial error must keep that text.
  bool refused = msg.find(std::strerror(ECONNREFUSED)) != std::string::npos;
  MutexLock lk(mu_);
  ++pending_;
  refused_ = refused;
  if (refused)
    reason_ = "nothing listens there";
  else if (msg.find("deadline exceeded") != std::string::npos || msg.find(std::strerror(ETIMEDOUT)) != std::string::npos)
    reason_ = "no answer within " + duration_text(std::chrono::seconds(10));
  else
    reason_ = msg;
  Clock::time_point now = now_();
  // logged_once_ lets the first failure through whatever the clock starts at. With failures at 0,
  // 10 and 20 s, the first is logged at once and a flush at 60 s reports 2.
  if (!logged_once_ || now - last_line_ >= kDialReportEvery) log_locked(now);
}

void DialReport::flush() {
  MutexLock lk(mu_);
  if (pending_ == 0) return;
  Clock::time_point now = now_();
  // A pending count implies an earlier line, as the first failure logs at once, so last_line_ is a
  // real time here.
  if (now - last_line_ >= kDialReportEvery) log_locked(now);
}

void DialReport::finish() {
  MutexLock lk(mu_);
  if (pending_ != 0) log_locked(now_());
}

void DialReport::log_locked(Clock::time_point now) {
  std::string what = std::to_string(pending_) + " " + unit_ + (pending_ == 1 ? "" : "s");
  // The id comes from the panel: control characters are shown escaped.
  logf(log_, "%s: %s %s %s: %s", escape_controls(id_), target_, refused_ ? "refused" : "failed", what,
       escape_controls(reason_));
  pending_ = 0;
  logged_once_ = true;
  last_line_ = now;
}

CountReport::CountReport(std::function<std::string(int64_t)> line, LogFn log, NowFn now)
    : line_(std::move(line)), log_(std::move(log)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

void CountReport::add() {
  total_.fetch_add(1);
  MutexLock lk(mu_);
  ++pending_;
  Clock::time_point now = now_();
  if (!logged_once_ || now - last_line_ >= kDialReportEvery) log_locked(now);
}

void CountReport::flush() {
  MutexLock lk(mu_);
  if (pending_ == 0) return;
  Clock::time_point now = now_();
  if (now - last_line_ >= kDialReportEvery) log_locked(now);
}

void CountReport::finish() {
  MutexLock lk(mu_);
  if (pending_ != 0) log_locked(now_());
}

void CountReport::log_locked(Clock::time_point now) {
  logf(log_, "%s", line_(pending_));
  pending_ = 0;
  logged_once_ = true;
  last_line_ = now;
}

}  // namespace harbrix::agent
