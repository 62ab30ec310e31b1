/*
 * Keeps each started task until stop, which empties both lists, so a repeated stop finds nothing
 * to do.
 */
#include "relay/forward.h"

namespace harbrix::relay {

Error Forward::run(std::function<void()> fn) {
  auto task = Task::start(std::move(fn));
  if (!task) return task.error();
  tasks_.push_back(std::move(*task));
  return {};
}

void Forward::stop() {
  for (auto& c : closers_) c();
  closers_.clear();
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

}  // namespace harbrix::relay
