// Virtual time for tests of the stack. While a VirtualTime lives, the stack's clock (lwIP's
// timers, round-trip times, pacing, keepalives) stands still and moves only by advance(),
// which runs every timer that falls due on the way, at its own time; the core's timer thread
// runs none. Time then runs on from where advance() left it, so the clock never goes back.
// One at a time per process; not for use with stacks relaying real traffic.
#pragma once

#include <chrono>
#include <cstdint>

namespace harbrix::netstack {

class VirtualTime {
 public:
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  // Moves the clock on by `d`, running the timers due within it in order.
  void advance(std::chrono::microseconds d);
  // The stack's clock now.
  std::chrono::microseconds now() const;
};

// For tests: lwIP's random numbers (initial sequence numbers, the first local port, chosen
// when the core first starts) come from `fn` instead of the system's generator; nullptr
// restores it.
void set_random_source(uint32_t (*fn)());

}  // namespace harbrix::netstack
