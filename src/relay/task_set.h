// The tasks of one relay: each ends on its own; the relay joins those that have finished
// whenever it starts a new one, and all of them before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "relay/task.h"

namespace harbrix::relay {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { join_all(); }

  Error start(std::function<void()> fn);
  // Joins the tasks that have finished.
  void reap();
  // Waits for every task. No new task may be started meanwhile.
  void join_all();

 private:
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, Task> running_;
  std::vector<uint64_t> finished_;
};

}  // namespace harbrix::relay
