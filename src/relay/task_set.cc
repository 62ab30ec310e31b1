#include "relay/task_set.h"

namespace harbrix::relay {

Error TaskSet::start(std::function<void()> fn) {
  uint64_t id;
  {
    MutexLock lk(mu_);
    id = next_id_++;
  }
  auto t = Task::start([this, id, fn = std::move(fn)] {
    fn();
    // Join the tasks that ended before this one, so that an owner waiting a long time for its
    // next start() keeps at most one ended thread around, not one per ended task.
    reap();
    MutexLock lk(mu_);
    finished_.push_back(id);
  });
  if (!t) return t.error();
  MutexLock lk(mu_);
  running_.emplace(id, std::move(*t));
  return {};
}

void TaskSet::reap() {
  std::vector<Task> done;
  {
    MutexLock lk(mu_);
    if (finished_.empty()) return;
    std::vector<uint64_t> later;
    for (uint64_t id : finished_) {
      auto it = running_.find(id);
      // A task can finish before start() has filed it; it is joined next time.
      if (it == running_.end()) {
        later.push_back(id);
        continue;
      }
      done.push_back(std::move(it->second));
      running_.erase(it);
    }
    finished_.swap(later);
  }
  for (auto& t : done) t.join();
}

void TaskSet::join_all() {
  for (;;) {
    std::unordered_map<uint64_t, Task> all;
    {
      MutexLock lk(mu_);
      if (running_.empty()) {
        finished_.clear();
        return;
      }
      all.swap(running_);
    }
    for (auto& [id, t] : all) t.join();
  }
}

}  // namespace harbrix::relay
