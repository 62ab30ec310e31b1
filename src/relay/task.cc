/*
 * Runs a callable on a joinable pthread. start() hands a heap-held callable to trampoline(), which
 * frees it after the call. The Task then owes one join, tracked by running_.
 */
#include "relay/task.h"

#include <cstring>
#include <memory>

namespace harbrix::relay {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers grow every frame; keep the platform's default stack there.
constexpr size_t kStackSize = 0;
#else
constexpr size_t kStackSize = 256 * 1024;
#endif

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    // Blocks until the old thread ends; overwriting its handle unjoined would leak it.
    join();
    thread_ = o.thread_;
    running_ = o.running_;
    o.running_ = false;
  }
  return *this;
}

Result<Task> Task::start(std::function<void()> fn) {
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (kStackSize) pthread_attr_setstacksize(&attr, kStackSize);
  Task t;
  int rc = pthread_create(&t.thread_, &attr, trampoline, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error(std::string("start task: ") + std::strerror(rc)));
  // The new thread owns the callable now; on the failure return above, arg still frees it.
  arg.release();
  t.running_ = true;
  return t;
}

void Task::join() {
  if (!running_) return;
  // Makes a repeated join(), such as the destructor's, a no-op.
  running_ = false;
  pthread_join(thread_, nullptr);
}

}  // namespace harbrix::relay
