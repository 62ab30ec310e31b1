// Joinable threads with a small stack for the relays' many tasks (one per connection, two per
// copy, one per UDP session). A default thread reserves 8 MiB of stack, which the kernel may back
// with huge pages; relay tasks need a few KiB, so they get a small fixed stack.
#pragma once

#include <pthread.h>

#include <functional>

#include "base/error.h"

namespace harbrix::relay {

class Task {
 public:
  Task() = default;
  Task(Task&& o) noexcept : thread_(o.thread_), running_(o.running_) { o.running_ = false; }
  Task& operator=(Task&& o) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Joins a task that was not joined yet.
  ~Task() { join(); }

  // Starts fn on a new thread; fails when the system refuses another thread.
  static Result<Task> start(std::function<void()> fn);
  void join();
  bool joinable() const { return running_; }

 private:
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace harbrix::relay
