// Cancellation with deadlines. A Context is a cheap handle; copies share one state. Cancelling
// a context cancels everything derived from it. Everything that waits (sleeps, ticks, dials,
// HTTP requests) watches one and wakes at once when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace harbrix {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded"; compare with Error::is.
const Error& context_canceled();
const Error& context_deadline_exceeded();

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context background();

  bool done() const;
  // Empty while the context runs; afterwards why it ended.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Wait until the context ends or the time comes; true when it ended.
  bool wait_until(Clock::time_point t) const;
  template <class R, class P>
  bool wait_for(std::chrono::duration<R, P> d) const {
    return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has).
  // Dropping the registration unregisters; if fn is running on another thread meanwhile,
  // the drop waits for it, so fn may use what the registering code owns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  friend std::pair<Context, std::function<void()>> with_cancel(const Context&);
  friend std::pair<Context, std::function<void()>> with_deadline(const Context&, Clock::time_point);
  std::shared_ptr<State> s_;
};

using CancelFn = std::function<void()>;

// A derived context and the function that cancels it (safe to call more than once and from
// any thread).
std::pair<Context, CancelFn> with_cancel(const Context& parent);
std::pair<Context, CancelFn> with_deadline(const Context& parent, Clock::time_point deadline);
template <class R, class P>
std::pair<Context, CancelFn> with_timeout(const Context& parent, std::chrono::duration<R, P> d) {
  return with_deadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace harbrix
