/*
 * Carries packets both ways between two stacks, one lane and one thread per direction. A stack's
 * output callback copies its packets into the lane's queue, each stamped with a due time; the
 * lane's thread sleeps until the front one is due, runs the filter and injects what remains into
 * the other stack. A lane's mutex guards its queue, spare buffers and stop flag.
 */
#include "netstack/pipe.h"

#include <span>

namespace harbrix::netstack {

Pipe::Pipe(Stack& a, Stack& b, std::chrono::microseconds delay) : a_(a), b_(b), delay_(delay) {
  // Set before the threads start, since run() dereferences it.
  ab_.to = &b;
  ba_.to = &a;
  ab_.thread = std::thread([this] { run(ab_); });
  ba_.thread = std::thread([this] { run(ba_); });
  // As a device takes them: in batches.
  a.set_output_batch([this](std::span<const std::span<const uint8_t>> ps) { push_batch(ab_, ps); });
  b.set_output_batch([this](std::span<const std::span<const uint8_t>> ps) { push_batch(ba_, ps); });
}

Pipe::~Pipe() { stop(); }

void Pipe::set_filter(Filter f) {
  std::lock_guard lk(filter_mu_);
  has_filter_ = static_cast<bool>(f);
  filter_ = std::move(f);
}

void Pipe::stop() {
  if (stopped_) return;
  stopped_ = true;
  a_.set_output_batch(nullptr);
  b_.set_output_batch(nullptr);
  for (Lane* l : {&ab_, &ba_}) {
    {
      // Setting the flag under the mutex keeps the thread from testing it, missing the notify and
      // then sleeping for good.
      std::lock_guard lk(l->mu);
      l->stop = true;
    }
    l->cv.notify_all();
    l->thread.join();
  }
}

void Pipe::push_batch(Lane& lane, std::span<const std::span<const uint8_t>> packets) {
  size_t seen = max_batch_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a maximum at
  // least as large.
  while (packets.size() > seen && !max_batch_.compare_exchange_weak(seen, packets.size())) {
  }
  for (const auto& p : packets) push(lane, p.data(), p.size());
}

// Runs inside the sending stack's output: copy and hand over, nothing more.
void Pipe::push(Lane& lane, const uint8_t* p, size_t n) {
  size_t seen = max_packet_.load(std::memory_order_relaxed);
  while (n > seen && !max_packet_.compare_exchange_weak(seen, n)) {
  }
  packets_.fetch_add(1, std::memory_order_relaxed);
  auto due = std::chrono::steady_clock::now() + delay_;
  bool was_empty;
  {
    std::lock_guard lk(lane.mu);
    std::vector<uint8_t> buf;
    if (!lane.spare.empty()) {
      buf = std::move(lane.spare.back());
      lane.spare.pop_back();
    }
    buf.assign(p, p + n);
    was_empty = lane.queue.empty();
    lane.queue.push_back(Lane::Item{due, std::move(buf)});
  }
  // With packets already queued, the thread is either timed to the front one or will look at the
  // queue again before sleeping.
  if (was_empty) lane.cv.notify_one();
}

void Pipe::run(Lane& lane) {
  std::vector<Lane::Item> batch;
  std::vector<std::span<const uint8_t>> views;
  for (;;) {
    {
      std::unique_lock lk(lane.mu);
      for (auto& it : batch) {
        if (lane.spare.size() < 1024) lane.spare.push_back(std::move(it.data));
      }
      batch.clear();
      for (;;) {
        // Tested before the queue, so stopping drops whatever is still queued.
        if (lane.stop) return;
        if (!lane.queue.empty()) {
          auto due = lane.queue.front().due;
          if (due <= std::chrono::steady_clock::now()) break;
          lane.cv.wait_until(lk, due);
          continue;
        }
        lane.cv.wait(lk);
      }
      auto now = std::chrono::steady_clock::now();
      // 300 due packets go out as 256, then 44.
      while (!lane.queue.empty() && lane.queue.front().due <= now && batch.size() < 256) {
        batch.push_back(std::move(lane.queue.front()));
        lane.queue.pop_front();
      }
    }
    views.clear();
    std::unique_lock<std::mutex> flk;
    if (has_filter_.load()) flk = std::unique_lock(filter_mu_);
    for (auto& it : batch) {
      // Tested again under the lock: the filter may have been removed since has_filter_ was read.
      if (flk.owns_lock() && filter_ && !filter_(it.data)) continue;
      // Taken after the filter, which may resize the buffer; `batch` keeps the bytes alive through
      // inject().
      views.emplace_back(it.data.data(), it.data.size());
    }
    if (flk.owns_lock()) flk.unlock();
    lane.to->inject(views);
  }
}

}  // namespace harbrix::netstack
