// Failed connections (TCP) or datagrams (UDP) to a service's local port: counted always,
// logged at most once per minute per service and transport with the count since the last
// line, so that a client hammering a port where nothing listens cannot flood the log; what is
// still counted is logged when the service stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/log.h"

namespace harbrix::agent {

// The time source of the reports (tests give their own).
using NowFn = std::function<Clock::time_point()>;

inline constexpr std::chrono::seconds kDialReportEvery{60};

class DialReport {
 public:
  // `id` and `target` ("127.0.0.1:8080") name the service in the lines; `unit` is what
  // failed, in the singular ("connection" for TCP, "datagram" for UDP), plural with an s.
  DialReport(std::string id, std::string target, LogFn log, NowFn now = {}, std::string unit = "connection");

  // One failed dial. Logs when no line was written for this service within the last minute.
  void failed(const Error& why);
  // Logs what was counted since the last line, if a minute has passed since it.
  void flush();
  // Logs what was counted since the last line, whatever the time: the service stops.
  void finish();
  // Failed dials since the service started.
  int64_t total() const { return total_.load(); }

 private:
  void log_locked(Clock::time_point now) REQUIRES(mu_);

  const std::string id_, target_, unit_;
  const LogFn log_;
  const NowFn now_;
  std::atomic<int64_t> total_{0};
  Mutex mu_;
  int64_t pending_ GUARDED_BY(mu_) = 0;
  std::string reason_ GUARDED_BY(mu_);  // of the latest failure since the last line
  bool refused_ GUARDED_BY(mu_) = false;
  bool logged_once_ GUARDED_BY(mu_) = false;
  Clock::time_point last_line_ GUARDED_BY(mu_){};
};

// Events of a service counted always and logged as the failed dials are: the first at once, then
// at most one line a minute with the count since the last line, and what is still counted when
// the service stops. `line` writes the line for a count.
class CountReport {
 public:
  CountReport(std::function<std::string(int64_t count)> line, LogFn log, NowFn now = {});

  void add();
  void flush();
  void finish();
  int64_t total() const { return total_.load(); }

 private:
  void log_locked(Clock::time_point now) REQUIRES(mu_);

  const std::function<std::string(int64_t)> line_;
  const LogFn log_;
  const NowFn now_;
  std::atomic<int64_t> total_{0};
  Mutex mu_;
  int64_t pending_ GUARDED_BY(mu_) = 0;
  bool logged_once_ GUARDED_BY(mu_) = false;
  Clock::time_point last_line_ GUARDED_BY(mu_){};
};

}  // namespace harbrix::agent
