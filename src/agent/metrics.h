// Prometheus metrics of the running agent, on a loopback TCP address only, when asked for with
// HARBRIX_METRICS=127.0.0.1:PORT. Off by default. Any local user may connect and read them
// (service ids, connection and byte counts); nothing there can be changed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/metrics_request.h"
#include "base/error.h"

namespace harbrix::agent {

class Metrics {
 public:
  // Clients answered at once; more wait in the listener's backlog.
  static constexpr size_t kMaxClients = 64;
  // The time a client has to send its request and take the answer, all of it.
  static constexpr std::chrono::milliseconds kRequestDeadline{2000};

  // Listens at `address` ("127.0.0.1:9101", "[::1]:9101"); anything but a loopback address
  // with a port is refused. `deadline` is for tests.
  static Result<std::unique_ptr<Metrics>> start(const std::string& address,
                                                std::chrono::milliseconds deadline = kRequestDeadline);
  // Stops answering and joins the thread.
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // As LiveView::set_agent: when it returns, the agent given before is no longer touched.
  void set_agent(Agent* agent);
  // One poll of the panel, answered or not.
  void poll(bool ok) { (ok ? polls_ : poll_failures_).fetch_add(1); }

  // The exposition text.
  std::string text();
  uint16_t port() const { return port_; }

 private:
  Metrics(int fd, int wake, uint16_t port, std::chrono::milliseconds deadline)
      : fd_(fd), wake_(wake), port_(port), deadline_(deadline) {}
  void serve();
  std::string answer(const MetricsRequest& req);

  int fd_, wake_;
  uint16_t port_;
  std::chrono::milliseconds deadline_;
  Mutex mu_;  // held while agent_ is read
  Agent* agent_ GUARDED_BY(mu_) = nullptr;
  std::atomic<int64_t> polls_{0}, poll_failures_{0};
  std::thread thread_;
};

}  // namespace harbrix::agent
