// Zero-page mappings and the fixed-size block pool over them. Any thread outside the real-time path.
#include "foundation/zero_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define QV_ZERO_PAGES_LSAN 1
#endif

size_t ZeroPageSize() {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
}

size_t RoundUpToZeroPages(size_t bytes) {
    const size_t page = ZeroPageSize();
    return (bytes + page - 1) / page * page;
}

void* MapZeroPages(size_t bytes) {
    if (bytes == 0) return nullptr;
    // Private anonymous memory is zero-filled and only backed on first write; NORESERVE keeps a large
    // reservation from counting against the commit limit before it is used.
    void* p = ::mmap(nullptr, RoundUpToZeroPages(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef QV_ZERO_PAGES_LSAN
    // Rings keep pointers to heap items in these pages; the leak checker must see them as held.
    __lsan_register_root_region(p, RoundUpToZeroPages(bytes));
#endif
    return p;
}

void UnmapZeroPages(void* base, size_t bytes) {
    if (base == nullptr || bytes == 0) return;
#ifdef QV_ZERO_PAGES_LSAN
    __lsan_unregister_root_region(base, RoundUpToZeroPages(bytes));
#endif
    ::munmap(base, RoundUpToZeroPages(bytes));
}

void DiscardZeroPages(void* base, size_t bytes) {
    if (base != nullptr && bytes != 0) ::madvise(base, bytes, MADV_DONTNEED);
}

ZeroPageBlockPool::ZeroPageBlockPool(size_t block_bytes, size_t blocks_per_chunk)
    : block_bytes_(RoundUpToZeroPages(std::max<size_t>(block_bytes, 1))),
      blocks_per_chunk_(std::max<size_t>(blocks_per_chunk, 1)) {}

ZeroPageBlockPool::~ZeroPageBlockPool() {
    for (const Chunk& chunk : chunks_) UnmapZeroPages(chunk.base, chunk.bytes);
}

void* ZeroPageBlockPool::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_blocks_.empty()) {
        void* block = free_blocks_.back();
        free_blocks_.pop_back();
        ++in_use_;
        return block;
    }
    if (chunks_.empty() || next_in_last_chunk_ == blocks_per_chunk_) {
        // Room for every block of the new chunk first, so that release never needs to allocate and a
        // failed reservation leaves nothing mapped.
        free_blocks_.reserve((chunks_.size() + 1) * blocks_per_chunk_);
        chunks_.reserve(chunks_.size() + 1);
        const size_t bytes = block_bytes_ * blocks_per_chunk_;
        void* base = MapZeroPages(bytes);
        if (base == nullptr) throw std::bad_alloc();
        chunks_.push_back(Chunk{static_cast<char*>(base), bytes});
        next_in_last_chunk_ = 0;
    }
    void* block = chunks_.back().base + next_in_last_chunk_ * block_bytes_;
    ++next_in_last_chunk_;
    ++in_use_;
    return block;
}

void ZeroPageBlockPool::release(void* block) noexcept {
    if (block == nullptr) return;
    DiscardZeroPages(block, block_bytes_);
    std::lock_guard<std::mutex> lock(mutex_);
    free_blocks_.push_back(block);  // capacity reserved when the block's chunk was mapped
    --in_use_;
}

size_t ZeroPageBlockPool::blocks_in_use() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_;
}

size_t ZeroPageBlockPool::chunks_mapped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.size();
}
