// The threads that move the relays' data: a few for the whole process, whatever the number of
// connections and sessions. Each thread runs an epoll over the kernel descriptors of its
// handlers, a queue of handlers posted from other threads (the stack's callbacks, through
// StreamConn::watch) and the handlers' timers. A handler belongs to one thread and runs there
// only, one run at a time, so what it holds needs no lock of its own.
//
// The loop is shared: acquire() starts it for the first relay and the last relay's release
// stops and joins its threads, so none outlives the relays that use it.
//
// Once the relays go quiet after traffic, the loop gives the allocator's free memory back to the
// system (trim_heap, base/heap.h): after a lossy transfer the allocator's arenas keep tens of
// megabytes of freed packet buffers with little still in use. The check is one timer on one
// thread; the trim runs once per quiet spell, never while traffic flows.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"

namespace harbrix::relay {

class Loop;
struct Worker;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  // Runs on the handler's thread after a post, a descriptor's event or a timer.
  virtual void run() = 0;

  // From any thread: runs the handler soon on its thread (once for several posts meanwhile).
  void post();
  // On the handler's thread: watches fd until unwatch: edge-triggered for in, out and hang-up,
  // or level-triggered for in and hang-up only (the handler runs again while data waits, so a
  // run may take one datagram and leave the rest for the next).
  bool watch_fd(int fd, bool edge = true);
  void unwatch_fd(int fd);
  // On the handler's thread: runs it again at t (the earliest of those asked for counts
  // once; a run at any time may find it early and ask again).
  void run_at(std::chrono::steady_clock::time_point t);
  // On the handler's thread, when it is done: forgets it (after this run, never again).
  void retire();

 private:
  friend class Loop;
  friend struct Worker;
  Worker* worker_ = nullptr;
  std::atomic<bool> queued_{false};
  bool adopted_ = false;  // in its worker's table (from its first run on)
  bool retired_ = false;
};

struct Worker {
  using Clock = std::chrono::steady_clock;
  int ep = -1, wake = -1;
  std::thread thread;
  Mutex mu;
  std::vector<std::shared_ptr<Handler>> posted GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  bool sleeping GUARDED_BY(mu) = false;
  // Only the worker's own thread touches these.
  std::unordered_map<Handler*, std::shared_ptr<Handler>> live;
  struct Timer {
    Clock::time_point at;
    std::weak_ptr<Handler> h;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  // Posts and descriptor events handled so far (timers not counted): written by the worker's
  // own thread, read by the idle check.
  std::atomic<uint64_t> work{0};

  void enqueue(std::shared_ptr<Handler> h);
  void loop();
};

class Loop {
 public:
  // The process's loop, started when none is running.
  static std::shared_ptr<Loop> acquire();
  ~Loop();  // stops and joins the threads: never from one of them
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // How many threads the loop starts for a process that may use `cpus` CPUs (usable_cpus()):
  // as many, up to kMaxThreads.
  static size_t threads_for(size_t cpus);
  // Every run of a tunnel pair takes the stack's core lock (read_some, write_some), which the
  // device's receive threads take too, so threads past a few only queue for it. Keep-alive
  // 1 KiB requests through the whole agent (nginx, wrk with 20 connections, wireguard-go
  // 0.0.20220316 edge, all under `taskset -c 0-5` on a shared machine, 7 interleaved rounds),
  // medians and ranges in req/s: 1 thread 22,617 (19,716-27,296), 2 threads 23,110
  // (16,332-25,705), 4 threads 20,464 (12,389-23,244), 6 threads 18,256 (11,134-21,254);
  // 2 beat 6 in 6 rounds of 7, 1 and 2 were level. Two rather than one so that a pair busy with
  // a burst, or a slow handler, does not hold up every other connection; iperf3 with 8 streams
  // each way ran at the same rate with 1 to 6 threads.
  static constexpr size_t kMaxThreads = 2;

  // Gives h to one of the threads (in turn) and runs it there soon.
  void add(const std::shared_ptr<Handler>& h);
  size_t threads() const { return workers_.size(); }

  // How often the loop looks for a quiet spell: a trim follows the first look that finds no work
  // since the one before, after work was done (so 1 to 2 periods after traffic ends). 10 s by
  // default; tests shorten it. Taken by loops started afterwards.
  static void set_idle_period(std::chrono::milliseconds period);
  // Trims done by every loop of the process so far.
  static uint64_t heap_trims();

 private:
  class IdleCheck;
  explicit Loop(size_t n);
  uint64_t work() const;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

}  // namespace harbrix::relay
