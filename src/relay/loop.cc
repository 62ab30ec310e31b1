/*
 * Runs handlers on a few epoll threads shared by the process. Posts, descriptor events and due
 * timers all feed one batch per pass of a worker, and queued_ keeps a handler from being queued
 * twice before it runs. The worker's table owns a handler from its first run until it retires. A
 * handler must go through Loop::add before anything else, since that gives it its worker.
 */
#include "relay/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cpus.h"
#include "base/heap.h"

namespace harbrix::relay {

void Handler::post() {
  if (!queued_.exchange(true, std::memory_order_acq_rel)) worker_->enqueue(shared_from_this());
}

bool Handler::watch_fd(int fd, bool edge) {
  epoll_event ev{};
  ev.events = edge ? EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET : EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = this;
  return epoll_ctl(worker_->ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Handler::unwatch_fd(int fd) { (void)epoll_ctl(worker_->ep, EPOLL_CTL_DEL, fd, nullptr); }

void Handler::run_at(std::chrono::steady_clock::time_point t) {
  // The weak pointer lets a retired handler die with timers pending. Nothing wakes the worker
  // here: on its own thread, it works out its next wait afterwards.
  worker_->timers.push(Worker::Timer{t, weak_from_this()});
}

void Handler::retire() { retired_ = true; }

void Worker::enqueue(std::shared_ptr<Handler> h) {
  bool wake_it;
  {
    MutexLock lk(mu);
    posted.push_back(std::move(h));
    // Only the post that finds the worker asleep pays for the write; clearing the flag spares
    // those behind it.
    wake_it = sleeping;
    sleeping = false;
  }
  if (wake_it) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
  }
}

void Worker::loop() {
  std::vector<std::shared_ptr<Handler>> batch;
  epoll_event evs[128];
  for (;;) {
    batch.clear();
    {
      MutexLock lk(mu);
      if (stop) break;
      batch.swap(posted);
      // Set under the same lock as the swap: a post either lands in this batch or sees the flag
      // and wakes the worker, so none is missed.
      sleeping = batch.empty();
    }
    uint64_t done = batch.size();
    int timeout = 0;
    if (batch.empty()) {
      timeout = -1;
      if (!timers.empty()) {
        // Rounded up: 0.3 ms left waits 1 ms, where rounding down would spin at 0 until the timer
        // is due. Past a minute, the loop wakes early and computes again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.top().at - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
    }
    int n = epoll_wait(ep, evs, 128, timeout);
    {
      MutexLock lk(mu);
      sleeping = false;
    }
    for (int i = 0; i < n; i++) {
      if (evs[i].data.ptr == nullptr) {
        uint64_t v;
        // Resets the eventfd, which is level-triggered here and would otherwise end every wait at
        // once.
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
        continue;
      }
      done++;
      // Looked up by address, not dereferenced: the handler may have retired and be gone.
      auto it = live.find(static_cast<Handler*>(evs[i].data.ptr));
      if (it == live.end()) continue;
      if (!it->second->queued_.exchange(true, std::memory_order_acq_rel))
        batch.push_back(it->second);
    }
    if (n < 0 && errno != EINTR) break;  // only a broken epoll descriptor: nothing to run
    // A plain load and store is enough with a single writer.
    if (done) work.store(work.load(std::memory_order_relaxed) + done, std::memory_order_relaxed);
    const auto now = Clock::now();
    while (!timers.empty() && timers.top().at <= now) {
      if (auto h = timers.top().h.lock()) {
        if (!h->queued_.exchange(true, std::memory_order_acq_rel)) batch.push_back(std::move(h));
      }
      timers.pop();
    }
    for (auto& h : batch) {
      // Cleared before run(), so a post that comes during the run queues another one and its news
      // is not lost.
      h->queued_.store(false, std::memory_order_release);
      if (!h->adopted_) {
        // Entered before run(), so descriptors watched in the first run find the handler in the
        // table.
        h->adopted_ = true;
        live.emplace(h.get(), h);
      }
      if (!h->retired_) h->run();
      if (h->retired_) live.erase(h.get());
    }
  }
}

namespace {
std::atomic<int64_t> idle_period_ms{10'000};
std::atomic<uint64_t> trims{0};

Mutex& loop_mu() {
  static Mutex m;
  return m;
}
// Weak, so the users alone keep the loop alive; once the last lets go, the next acquire() starts a
// new one.
std::weak_ptr<Loop>& current() {
  static std::weak_ptr<Loop> w;
  return w;
}
}  // namespace

std::shared_ptr<Loop> Loop::acquire() {
  MutexLock lk(loop_mu());
  if (auto l = current().lock()) return l;
  std::shared_ptr<Loop> l(new Loop(threads_for(usable_cpus())));
  current() = l;
  return l;
}

size_t Loop::threads_for(size_t cpus) {
#ifdef HARBRIX_BENCH_RELAY_THREADS
  if (HARBRIX_BENCH_RELAY_THREADS > 0) return HARBRIX_BENCH_RELAY_THREADS;  // a benchmark's build
#endif
  return std::clamp<size_t>(cpus, 1, kMaxThreads);
}

void Loop::set_idle_period(std::chrono::milliseconds period) {
  idle_period_ms.store(std::max<int64_t>(1, period.count()), std::memory_order_relaxed);
}

uint64_t Loop::heap_trims() { return trims.load(std::memory_order_relaxed); }

uint64_t Loop::work() const {
  uint64_t sum = 0;
  for (auto& w : workers_) sum += w->work.load(std::memory_order_relaxed);
  return sum;
}

// Wakes every period on one worker and trims the heap at the first quiet look after work.
class Loop::IdleCheck : public Handler {
 public:
  explicit IdleCheck(const Loop& loop)
      : loop_(loop), period_(idle_period_ms.load(std::memory_order_relaxed)) {}
  // With looks at 10, 20 and 30 s and traffic ending at 15 s, the look at 20 s sees a new count
  // and the one at 30 s trims. Its own timer runs are not counted as work, or no spell would look
  // quiet.
  void run() override {
    uint64_t now = loop_.work();
    if (first_) {
      first_ = false;
      seen_ = now;
    } else if (now != seen_) {
      seen_ = now;
      worked_ = true;
    } else if (worked_) {
      worked_ = false;
      trim_heap();
      trims.fetch_add(1, std::memory_order_relaxed);
    }
    run_at(Worker::Clock::now() + period_);
  }

 private:
  const Loop& loop_;  // outlives this: the loop drops its handlers after joining its threads
  std::chrono::milliseconds period_;
  uint64_t seen_ = 0;
  bool first_ = true;
  bool worked_ = false;
};

Loop::Loop(size_t n) {
  for (size_t i = 0; i < n; i++) {
    auto w = std::make_unique<Worker>();
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    w->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    (void)epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
    // The Worker stays at this address when its unique_ptr moves into the vector.
    Worker* raw = w.get();
    w->thread = std::thread([raw] { raw->loop(); });
    workers_.push_back(std::move(w));
  }
  // Its first run (a post, counted as work) only notes the count.
  add(std::make_shared<IdleCheck>(*this));
}

Loop::~Loop() {
  // All workers are told to stop before the first join, so they wind down together. The write is
  // unconditional, as a worker may be in a wait with no timeout.
  for (auto& w : workers_) {
    {
      MutexLock lk(w->mu);
      w->stop = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(w->wake, &one, sizeof one);
  }
  for (auto& w : workers_) {
    w->thread.join();
    // Handlers left are let go outside the lock: their connections' closes take other locks.
    std::vector<std::shared_ptr<Handler>> left;
    {
      MutexLock lk(w->mu);
      left.swap(w->posted);
    }
    left.clear();
    // With the thread joined, this table has no other user.
    w->live.clear();
    ::close(w->ep);
    ::close(w->wake);
  }
}

void Loop::add(const std::shared_ptr<Handler>& h) {
  // Must precede post(), which goes through worker_. The handler keeps this worker for life.
  h->worker_ = workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()].get();
  h->post();  // its first run puts it in the worker's table
}

}  // namespace harbrix::relay
