// Zero-page blocks: they read as zero, only written pages become resident, and a released block is
// zero again (and not resident) for its next owner.
#include "foundation/zero_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

// How many pages of [p, p + bytes) are resident.
size_t ResidentPages(const void* p, size_t bytes) {
    const size_t page = ZeroPageSize();
    std::vector<unsigned char> flags((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(p), bytes, flags.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char f : flags) resident += f & 1u;
    return resident;
}

}  // namespace

TEST(ZeroPageBlockPool, BlocksCostNothingUntilWrittenAndComeBackZero) {
    const size_t page = ZeroPageSize();
    ZeroPageBlockPool pool(3 * page + 1, 4);
    ASSERT_EQ(pool.block_bytes(), 4 * page) << "whole pages per block";

    auto* block = static_cast<unsigned char*>(pool.acquire());
    EXPECT_EQ(ResidentPages(block, pool.block_bytes()), 0u);
    block[page + 5] = 0xAB;
    EXPECT_EQ(ResidentPages(block, pool.block_bytes()), 1u);

    pool.release(block);
    EXPECT_EQ(ResidentPages(block, pool.block_bytes()), 0u);
    auto* again = static_cast<unsigned char*>(pool.acquire());
    EXPECT_EQ(again, block) << "released blocks are reused first";
    EXPECT_EQ(again[page + 5], 0);
    pool.release(again);
}

TEST(ZeroPageBlockPool, GrowsByWholeChunksAndCountsItsBlocks) {
    ZeroPageBlockPool pool(ZeroPageSize(), 2);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(pool.acquire());
    EXPECT_EQ(pool.chunks_mapped(), 3u);
    EXPECT_EQ(pool.blocks_in_use(), 5u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]);
    }
    for (void* b : blocks) pool.release(b);
    pool.release(nullptr);
    EXPECT_EQ(pool.blocks_in_use(), 0u);
}
