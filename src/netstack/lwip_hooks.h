// What the stack asks of the lwIP hooks (lwip_hooks.cc, cookie_listen.cc), under the core lock.
#pragma once

namespace harbrix::netstack::detail {

// A batch of injected packets: between the two, connections' output waits for the end.
void begin_batch();
void end_batch();
// Whether the last packet made a connection from a SYN cookie (and must go in again); clears it.
bool cookie_reinject_taken();

}  // namespace harbrix::netstack::detail
