// What the stack asks of the lwIP hooks (lwip_hooks.cc, cookie_listen.cc), under the core lock.
#pragma once

namespace harbrix::netstack::detail {

// A batch of injected packets: between the two, connections' output waits for the end.
void begin_batch();
void end_batch();
// Whether the last packet made a connection from a SYN cookie (and must go in again); clears it.
bool cookie_reinject_taken();
// Whether the listener whose lwIP argument is `arg` has as many connections waiting for accept
// as it queues: a new SYN (or a cookie's ACK) is then dropped, as a kernel drops it, so that
// the client tries again later instead of meeting a reset (stack.cc).
bool accept_queue_full(void* arg);

}  // namespace harbrix::netstack::detail
