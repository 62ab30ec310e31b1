// Prometheus metrics of the running agent, on a loopback TCP address only, when asked for with
// HARBRIX_METRICS=127.0.0.1:PORT. Off by default.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/error.h"

namespace harbrix::agent {

class Metrics {
 public:
  // Listens at `address` ("127.0.0.1:9101", "[::1]:9101"); anything but a loopback address
  // with a port is refused.
  static Result<std::unique_ptr<Metrics>> start(const std::string& address);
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
  Metrics(int fd, int wake, uint16_t port) : fd_(fd), wake_(wake), port_(port) {}
  void serve();
  void answer(int c);

  int fd_, wake_;
  uint16_t port_;
  Mutex mu_;  // held while agent_ is read
  Agent* agent_ GUARDED_BY(mu_) = nullptr;
  std::atomic<int64_t> polls_{0}, poll_failures_{0};
  std::thread thread_;
};

}  // namespace harbrix::agent
