#include "base/heap.h"

#include <cstddef>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace harbrix {

void limit_heap_arenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void trim_heap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace harbrix
