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
#endif
}

}  // namespace qm
