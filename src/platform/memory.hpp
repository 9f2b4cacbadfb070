#pragma once
// How the process's allocator keeps memory it was given back: the program runs for days, answering
// bursts of large replies on many threads.

namespace th::platform {

// Blocks of 1 MB and more are mapped on their own and handed back to the system when freed. Left to
// itself the allocator raises that threshold each time such a block is freed, after which every later
// one lands in a thread's heap and stays there. Called once, before any thread starts.
void map_large_blocks_apart();

// Hands back to the system the pages that freed blocks still hold inside the allocator's heaps (it
// gives back on its own only what lies at a heap's end). Takes a few milliseconds and blocks other
// threads' allocations meanwhile: for a moment of rest, not for every request.
void release_free_memory();

}  // namespace th::platform
