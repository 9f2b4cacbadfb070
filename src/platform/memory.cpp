/*
 * Tunes glibc's malloc: when large blocks are mapped, and when free pages return.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace th::platform {

void map_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace th::platform
