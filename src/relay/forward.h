// What the agent and the edge share in keeping a list of forwards running: the running part of
// one forward (closed, then joined), the rule that brings a set of running forwards in line
// with a list, and the port range both accept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/task.h"

namespace harbrix::relay {

// Whether p is a port number: 1..65535, or 0..65535 with zero_ok.
inline bool port_ok(int64_t p, bool zero_ok = false) { return p >= (zero_ok ? 0 : 1) && p <= 65535; }

// The tasks of one forward and what makes them end: stop() first runs every closer (in the
// order given), then joins every task.
class Forward {
 public:
  Forward() = default;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  ~Forward() { stop(); }

  // Runs close at stop(), before the tasks are joined.
  void on_stop(std::function<void()> close) { closers_.push_back(std::move(close)); }
  // Starts fn as one of the forward's tasks; fails when the system refuses another thread.
  Error run(std::function<void()> fn);
  // Closes, then joins. A second call does nothing.
  void stop();

 private:
  std::vector<std::function<void()>> closers_;
  std::vector<Task> tasks_;
};

// Brings `running` in line with `wanted`, a list of (key, spec) with unique keys in the order to
// start them. Every running entry whose key is not wanted, whose `spec` differs from the wanted
// one, or that `keep` turns down is stopped and dropped, all before the first start, so a port
// given up here can be taken again; then start(key, spec) is called for each wanted key that is
// not running, and what it returns is kept unless it is null.
template <typename Key, typename Spec, typename Running, typename Keep, typename Stop, typename Start>
void reconcile(std::map<Key, std::unique_ptr<Running>>& running, const std::vector<std::pair<Key, Spec>>& wanted,
               Keep keep, Stop stop, Start start) {
  std::map<Key, const Spec*> by_key;
  for (const auto& [key, spec] : wanted) by_key.emplace(key, &spec);
  for (auto it = running.begin(); it != running.end();) {
    auto w = by_key.find(it->first);
    if (w != by_key.end() && *w->second == it->second->spec && keep(*it->second)) {
      ++it;
      continue;
    }
    stop(*it->second);
    it = running.erase(it);
  }
  for (const auto& [key, spec] : wanted) {
    if (running.count(key)) continue;
    if (std::unique_ptr<Running> r = start(key, spec)) running[key] = std::move(r);
  }
}

}  // namespace harbrix::relay
