// The allocator's part in the process's resident memory. With glibc, a thread that finds an
// arena's lock taken gets an arena of its own (up to eight per core), and every arena keeps the
// pages a burst of traffic made it hold: packet buffers are allocated on the device's, the
// stack's and the relay loop's threads, so after a lossy transfer a few dozen arenas each keep
// a megabyte or more with almost nothing in use. Fewer arenas keep less (and peak lower); a
// trim once traffic has stopped gives the rest back.
#pragma once

namespace harbrix {

// At most kHeapArenas arenas for the process. Call first thing in main, before any thread
// starts: the allocator fixes its limit when threads first need more arenas.
inline constexpr int kHeapArenas = 4;
void limit_heap_arenas();

// Gives the free pages of every arena back to the system. It walks every arena's free lists
// under its lock: call it when the process is quiet, not per request.
void trim_heap();

}  // namespace harbrix
