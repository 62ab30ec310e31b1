// The tasks of one relay: each ends on its own. A task that ends joins those that ended before
// it, the owner does so when it starts a new one, and join_all waits for every one. Two tasks
// never join each other: a task is listed as ended only after its own joining is done.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "relay/task.h"

namespace harbrix::relay {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { join_all(); }

  Error start(std::function<void()> fn) EXCLUDES(mu_);
  // Joins the tasks that have finished.
  void reap() EXCLUDES(mu_);
  // Waits for every task. No new task may be started meanwhile.
  void join_all() EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Task> running_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
};

}  // namespace harbrix::relay
