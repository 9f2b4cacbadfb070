#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace th;

namespace {

long anonymous_kb() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long kb = 0;
    while (in >> key) {
        if (key == "Anonymous:") {
            in >> kb;
            return kb;
        }
        in.ignore(1 << 10, '\n');
    }
    return -1;
}

}  // namespace

// After a 2 MB block is freed the allocator would keep blocks up to that size in its heaps.
TEST(Memory, LargeBlocksStayMappedApartAfterALargerOneIsFreed) {
    platform::map_large_blocks_apart();
    std::free(std::malloc(2 << 20));
    const auto mapped = mallinfo2().hblks;
    void* block = std::malloc(3 << 19);
    EXPECT_EQ(mallinfo2().hblks, mapped + 1);
    std::free(block);
}

// As on a pool thread that built a large reply: 32 MB of small blocks freed, all but the last, which
// holds the heap's end in place, so the allocator hands back nothing by itself.
TEST(Memory, FreedBlocksBehindALiveOneAreHandedBack) {
    std::thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 8192; ++i) {
            blocks.push_back(std::malloc(4000));
            std::memset(blocks.back(), 1, 4000);
        }
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
        const long held = anonymous_kb();
        platform::release_free_memory();
        EXPECT_LT(anonymous_kb(), held - 24 * 1024);
        std::free(blocks.back());
    }).join();
}
