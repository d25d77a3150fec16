#include "system/allocator.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qm {

void tune_allocator() {
#if defined(__GLIBC__)
    // Blocks below 32 MB (the allocator's largest setting) come from the
    // heap, and the heap gives memory back only above 512 MB of free top.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    // One heap for all threads. Frames are allocated on one thread (the
    // decoder, a chain worker) and freed on another; with a heap per thread
    // each keeps its own high-water mark of freed frames, which at 1080p
    // costs 40 MB or more of resident memory during a render. The program's
    // allocations are few and large, so threads seldom wait on each other.
    mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace qm
