// Accepting on the agent's own listeners (metrics, live view) when descriptors run out.
#pragma once

#include <chrono>

namespace harbrix::agent {

// How long a listener rests after an accept that failed for want of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptBackOff{100};

// Accepts one connection on the non-blocking listener `fd` (close-on-exec, and non-blocking
// when `nonblocking`). Returns its descriptor, or -1 when none was taken. When the process or
// the system has no descriptor (or memory) for it, the pending connection stays queued and
// this first waits kAcceptBackOff, or until `wake` is readable, so that a caller polling the
// listener again does not find the same connection at once and spin.
int accept_or_back_off(int fd, int wake, bool nonblocking = false);

}  // namespace harbrix::agent
