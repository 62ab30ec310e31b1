/*
 * Implements contexts that end once, by a cancel or a deadline, and then wake their waiters and
 * run their callbacks. The shared State holds the reason, the deadline and the callbacks under its
 * mutex. A child registers a callback with its parent, so an end travels down from parent to child
 * but not up. Deadlines are met twice over: one timer thread cancels contexts that fall due, and
 * err(), the waits and on_done() check the clock themselves.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace harbrix {

const Error& context_canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& context_deadline_exceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool firing = false;
  std::thread::id firing_thread;
  Registration parent_reg;
  uint64_t timer_id = 0;

  ~State();
  void cancel(const Error& why);
  // Ends the context when its deadline has passed, even before the timer thread gets to it.
  void check_deadline() {
    // Call with mu held. It is released while cancel() runs the callbacks, so what the caller read
    // from the state before may have changed afterwards.
    if (deadline && err.ok() && Clock::now() >= *deadline) {
      // cancel() takes the lock itself.
      mu.unlock();
      cancel(context_deadline_exceeded());
      mu.lock();
    }
  }
};

namespace {

// One thread for all deadlines of the process. Leaked on purpose: it outlives static
// destruction, so contexts may end during exit.
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers;
    return *t;
  }
  uint64_t add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(at, id), std::move(s));
    ids_[id] = at;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // The new deadline may be earlier than the one the loop is sleeping towards.
    cv_.notify_one();
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first.first) {
        // A copy: the entry may be removed, and its node freed, while the lock is released.
        const Clock::time_point when = first->first.first;
        cv_.wait_until(lk, when);
        continue;
      }
      // The entry is taken out and the lock released before cancel(): callbacks may add or remove
      // timers, and dropping the last reference runs ~State(), which can call remove(). Either
      // would deadlock on mu_.
      auto weak = first->second;
      ids_.erase(first->first.second);
      entries_.erase(first);
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(context_deadline_exceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, with the id keeping equal times apart; ids_ leads from an id back to the
  // time, so remove() can build the key.
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> entries_;
  std::map<uint64_t, Clock::time_point> ids_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

Context::State::~State() {
  if (timer_id) Timers::get().remove(timer_id);
}

void Context::State::cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lk(mu);
    // The first reason stays, and the callbacks run at most once.
    if (err) return;
    err = why;
    fns.swap(callbacks);
    firing = true;
    firing_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  // Run without the lock, so a callback may use this context. firing stays true until the last one
  // has returned, which is what Registration::reset() waits for.
  for (auto& [id, fn] : fns) fn();
  {
    std::lock_guard lk(mu);
    firing = false;
  }
  cv.notify_all();
}

Context Context::background() { return Context(std::make_shared<State>()); }

bool Context::done() const { return !err().ok(); }

Error Context::err() const {
  std::unique_lock lk(s_->mu);
  s_->check_deadline();
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  for (;;) {
    s_->check_deadline();
    if (s_->err) return true;
    // Sleeps to the earlier of the two times. With t in 10 s and the deadline in 3 s, it wakes
    // after 3 s, check_deadline() ends the context and the result is true.
    auto until = t;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    if (Clock::now() >= t) return false;
    s_->cv.wait_until(lk, until);
  }
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  for (;;) {
    s_->check_deadline();
    if (s_->err) return;
    if (s_->deadline) s_->cv.wait_until(lk, *s_->deadline);
    else s_->cv.wait(lk);
  }
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  Registration r;
  {
    // Checking and adding under one lock means no callback is missed: either cancel() finds it in
    // the map, or the end is seen here and fn runs at once on the caller's thread.
    std::unique_lock lk(s_->mu);
    s_->check_deadline();
    if (s_->err.ok()) {
      r.state_ = s_;
      r.id_ = s_->next_id++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lk(s->mu);
  // Once this returns, the callback has ended or will never start, so what it uses may be freed.
  // The exception is a call from inside a callback, where waiting would deadlock.
  if (s->callbacks.erase(id_) == 0) {
    // Already taken for firing: wait until it has run, unless we are the one running it.
    while (s->firing && s->firing_thread != std::this_thread::get_id()) s->cv.wait(lk);
  }
  id_ = 0;
}

std::pair<Context, CancelFn> with_cancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  // The child keeps the parent's state alive through parent_reg; a strong pointer back from the
  // callback would be a cycle that holds both until the parent ends.
  std::weak_ptr<Context::State> weak = s;
  s->parent_reg = parent.on_done([weak, p = std::weak_ptr<Context::State>(parent.s_)] {
    auto child = weak.lock();
    auto par = p.lock();
    if (!child) return;
    Error why = context_canceled();
    if (par) {
      std::lock_guard lk(par->mu);
      why = par->err;
    }
    child->cancel(why);
  });
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(context_canceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFn> with_deadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = with_cancel(parent);
  auto& s = ctx.s_;
  {
    std::lock_guard lk(s->mu);
    // An inherited deadline that is no later stays, and needs no timer of its own, since the
    // parent's end reaches the child: 3 s from the parent wins over 10 s asked for here.
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
  }
  s->timer_id = Timers::get().add(deadline, s);
  return {ctx, cancel};
}

}  // namespace harbrix
