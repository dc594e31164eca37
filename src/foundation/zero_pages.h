// Address space whose pages read as zero and get memory from the system only when first written, and
// a pool of fixed-size blocks carved from it. Large tables that most of their owners never touch (the
// MIDI tables of idle layer slots, the parked payloads of big events) cost nothing resident until used.
// Any thread; not for the real-time path: mapping, discarding and the block pool's mutex belong to
// preparation and teardown.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

size_t ZeroPageSize();
// Rounds up to whole pages.
size_t RoundUpToZeroPages(size_t bytes);
// A fresh zero-filled mapping of `bytes` (rounded up to whole pages); null when the system refuses.
void* MapZeroPages(size_t bytes);
void UnmapZeroPages(void* base, size_t bytes);
// Hands the written pages of [base, base + bytes) back to the system; they read as zero again and are
// resident only once written anew. `base` and `bytes` must be page multiples.
void DiscardZeroPages(void* base, size_t bytes);

// Blocks of a fixed size, each starting on a page boundary, taken from mappings of `blocks_per_chunk`
// blocks. A block is zero-filled when acquired; releasing discards its pages, so a released block costs
// no resident memory and is zero again for the next owner. Chunks stay mapped until the pool dies.
class ZeroPageBlockPool {
public:
    ZeroPageBlockPool(size_t block_bytes, size_t blocks_per_chunk);
    // Unmaps every chunk: every block must have been released (or be abandoned with the process).
    ~ZeroPageBlockPool();
    ZeroPageBlockPool(const ZeroPageBlockPool&) = delete;
    ZeroPageBlockPool& operator=(const ZeroPageBlockPool&) = delete;

    // A zero-filled block; throws std::bad_alloc when no chunk can be mapped, like any allocation.
    void* acquire();
    // Null is ignored.
    void release(void* block) noexcept;

    size_t block_bytes() const { return block_bytes_; }
    size_t blocks_in_use() const;
    size_t chunks_mapped() const;

private:
    struct Chunk {
        char* base;
        size_t bytes;
    };
    const size_t block_bytes_;
    const size_t blocks_per_chunk_;
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
    std::vector<void*> free_blocks_;  // released blocks, reused first
    size_t next_in_last_chunk_ = 0;   // blocks of the newest chunk not handed out yet start here
    size_t in_use_ = 0;
};
