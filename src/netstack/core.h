// The one lwIP core of the process (private to src/netstack): its mutex, its timer thread and
// lwIP's initialisation. Every stack is a netif on this core.
//
// Rules: every lwIP call is made with the core lock held; lwIP's callbacks run with it held
// and must never take it again (that deadlocks); the packet consumer of a stack runs with it
// held and must not call back into any stack.
#pragma once

#include <cstdint>

#include "base/thread_annotations.h"

namespace harbrix::netstack::detail {

// The core lock. What it guards is marked GUARDED_BY(core_mutex()); lwIP's callbacks and the
// helpers they call are marked REQUIRES(core_mutex()). Condition variables wait on it with
// cv.wait(core_mutex()).
Mutex& core_mutex();

// Holds the core lock; marks this thread as the holder for lwIP's lock check.
class SCOPED_CAPABILITY CoreLock {
 public:
  CoreLock() ACQUIRE(core_mutex());
  ~CoreLock() RELEASE();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Keeps lwIP initialised and the timer thread running while at least one stack lives.
// retain() and release() are called without the core lock.
void core_retain();
void core_release();

// Failed lwIP assertions and raw calls made without the core lock, since the process began.
uint64_t core_fault_count();

}  // namespace harbrix::netstack::detail
