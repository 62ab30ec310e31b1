// An in-memory link between two stacks, for tests and benchmarks: what one stack emits, the
// other receives, in order, after an optional one-way delay. One thread per direction feeds
// the packets in batches, as a device would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "netstack/stack.h"

namespace harbrix::netstack {

class Pipe {
 public:
  // A filter sees each packet before delivery and may change it; false drops it.
  using Filter = std::function<bool(std::vector<uint8_t>& packet)>;

  Pipe(Stack& a, Stack& b, std::chrono::microseconds delay = {});
  ~Pipe();  // stops
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Installs (or with an empty function removes) the filter; safe while traffic flows.
  void set_filter(Filter f);
  // Detaches from both stacks and ends the threads; packets in flight are lost.
  void stop();

  size_t max_packet() const { return max_packet_.load(); }
  uint64_t packets() const { return packets_.load(); }
  // The most packets a stack handed over at once.
  size_t max_batch() const { return max_batch_.load(); }

 private:
  struct Lane {
    Stack* to = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    struct Item {
      std::chrono::steady_clock::time_point due;
      std::vector<uint8_t> data;
    };
    std::deque<Item> queue;
    std::vector<std::vector<uint8_t>> spare;  // buffers of delivered packets, reused
    bool stop = false;
    std::thread thread;
  };
  void push(Lane& lane, const uint8_t* p, size_t n);
  void push_batch(Lane& lane, std::span<const std::span<const uint8_t>> packets);
  void run(Lane& lane);

  Stack& a_;
  Stack& b_;
  std::chrono::microseconds delay_;
  std::mutex filter_mu_;
  Filter filter_;
  std::atomic<bool> has_filter_{false};
  Lane ab_, ba_;
  std::atomic<size_t> max_packet_{0};
  std::atomic<size_t> max_batch_{0};
  std::atomic<uint64_t> packets_{0};
  bool stopped_ = false;
};

}  // namespace harbrix::netstack
