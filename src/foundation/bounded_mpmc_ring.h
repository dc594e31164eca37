// The bounded lock-free multi-producer multi-consumer ring of the UI bus: every cell carries a
// sequence word beside its element, so producers and consumers hand elements over with one
// acquire/release pair and never take a lock or allocate after construction. Any thread.
//
// The cells of a large ring (the UI bus rings of 8192 cells) live in anonymous zero pages mapped at
// construction: nothing is written up front, so a page of cells costs memory (and the time to clear
// it) only once a push first reaches it. A small ring's cells are an ordinary cleared allocation. A
// cell's sequence word is kept relative to its index, which makes a zero word read as the initial
// sequence, and its element is constructed by the first push that claims it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/zero_pages.h"

// The ring object is aligned and padded to whole cache lines, so that the counters producers and
// consumers write never share a line with whatever is placed next to the ring.
template <typename T>
class alignas(64) BoundedMpmcRing {
    static constexpr std::size_t kCacheLine_ = 64;
    // An element that fits beside the sequence word shares its line: one transfer per hand-over.
    static constexpr std::size_t kElementAlign_ = sizeof(T) + sizeof(uint64_t) > kCacheLine_ ? kCacheLine_
                                                                                             : alignof(T);

public:
    // Capacity is rounded up to a power of two (at least 2) so positions map to cells by a mask.
    // Throws std::bad_alloc when the system refuses the mapping, like any allocation.
    explicit BoundedMpmcRing(uint64_t min_capacity)
        : capacity_(RoundUp_(min_capacity)), mask_(capacity_ - 1), cells_(AllocateCells_(capacity_)) {}

    // Only while nobody pushes or pops. Positions below the capacity are exactly the cells a push
    // ever claimed (and constructed): each claim of the first lap takes the next cell in order.
    ~BoundedMpmcRing() {
        const uint64_t pushed = enqueue_pos_.load(std::memory_order_acquire);
        const uint64_t constructed = pushed < capacity_ ? pushed : capacity_;
        for (uint64_t i = 0; i < constructed; ++i) cells_[i].element().~T();
        FreeCells_(cells_, capacity_);
    }

    BoundedMpmcRing(const BoundedMpmcRing&) = delete;
    BoundedMpmcRing& operator=(const BoundedMpmcRing&) = delete;

    uint64_t capacity() const { return capacity_; }
    uint64_t failed_pushes() const { return failed_pushes_.load(std::memory_order_relaxed); }
    // Cells in use, as seen at the moment of the call (exact only while nobody pushes or pops).
    uint64_t size_approx() const {
        uint64_t tail = enqueue_pos_.load(std::memory_order_relaxed);
        uint64_t head = dequeue_pos_.load(std::memory_order_relaxed);
        return tail > head ? tail - head : 0;
    }

    // Moves `element` into the ring; on a full ring counts a failed push and leaves `element`
    // untouched with its owner.
    bool try_push(T& element) {
        return try_push_with([&element](T& cell) { cell = std::move(element); });
    }

    // Claims a cell first and only then lets `build` write the element into it, so a payload is
    // never moved out of its owner unless the push succeeds. `build` must not throw.
    template <typename Build>
    bool try_push_with(Build&& build) {
        uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
        Backoff_ backoff;
        for (;;) {
            Cell& cell = cells_[pos & mask_];
            const uint64_t seq = cell.load_sequence(pos & mask_, std::memory_order_acquire);
            const int64_t diff = static_cast<int64_t>(seq - pos);
            if (diff == 0) {
                if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    build(cell.claim_element(pos < capacity_));
                    cell.store_sequence(pos & mask_, pos + 1, std::memory_order_release);
                    return true;
                }
                // Another producer won this position. Retrying at once would only steal the
                // position's cache line back from the winner; a short, growing pause lets each
                // claim finish and keeps the retry cost down when many producers collide.
                backoff.pause();
            } else if (diff < 0) {
                failed_pushes_.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                pos = enqueue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    // Moves the oldest element into `out`. False (and `out` untouched) when the element of the
    // next position is not published yet, which includes the empty ring.
    bool try_pop(T& out) {
        Backoff_ backoff;
        uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos & mask_];
            const uint64_t seq = cell.load_sequence(pos & mask_, std::memory_order_acquire);
            const int64_t diff = static_cast<int64_t>(seq - (pos + 1));
            if (diff == 0) {
                if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    // The next cell is most likely filled already: start fetching it while this
                    // one is moved out.
                    PrefetchCell_(cells_[(pos + 1) & mask_]);
                    out = std::move(cell.element());
                    cell.store_sequence(pos & mask_, pos + capacity_, std::memory_order_release);
                    return true;
                }
                backoff.pause();
            } else if (diff < 0) {
                return false;
            } else {
                pos = dequeue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    // Test access to a cell's sequence word.
    uint64_t sequence_of_cell(uint64_t index) const {
        return cells_[index & mask_].load_sequence(index & mask_, std::memory_order_acquire);
    }

private:
    // Each cell starts on its own cache line: unpadded cells straddle lines, so the producer
    // publishing one cell and the consumer taking its neighbour would keep stealing the shared line
    // from each other. A large element also starts a line of its own, so producers polling the
    // sequence of a full ring's oldest cell do not pull away the lines the consumer is reading.
    // The cells are never constructed as a whole: the memory is zero pages, a plain word is an object
    // there as it is in any fresh allocation, and the word is only reached through atomic_ref. The
    // stored word is the sequence minus the cell's index, so zero is the initial sequence.
    struct alignas(kCacheLine_) Cell {
        uint64_t sequence_from_index;
        alignas(kElementAlign_) unsigned char storage[sizeof(T)];

        uint64_t load_sequence(uint64_t index, std::memory_order order) const {
            return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(sequence_from_index)).load(order) + index;
        }
        void store_sequence(uint64_t index, uint64_t sequence, std::memory_order order) {
            std::atomic_ref<uint64_t>(sequence_from_index).store(sequence - index, order);
        }
        T& element() { return *std::launder(reinterpret_cast<T*>(storage)); }
        // The element of a claimed cell; the first claim of a cell (in the first lap) constructs it.
        T& claim_element(bool first_lap) {
            if (first_lap) ::new (static_cast<void*>(storage)) T();
            return element();
        }
    };
    static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
    static_assert(alignof(uint64_t) >= std::atomic_ref<uint64_t>::required_alignment);

    // Spins for 1, 2, 4 ... 64 pause instructions, then stays at 64. It never sleeps or yields: the
    // caller still makes progress on its own and the ring stays lock-free.
    struct Backoff_ {
        unsigned spins = 1;
        void pause() {
            for (unsigned i = 0; i < spins; ++i) CpuRelax_();
            if (spins < 64) spins <<= 1;
        }
    };

    static void PrefetchCell_(const Cell& cell) {
        const char* line = reinterpret_cast<const char*>(&cell);
        for (std::size_t off = 0; off < sizeof(Cell); off += kCacheLine_) __builtin_prefetch(line + off, 1);
    }

    static void CpuRelax_() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // Below this the cells come from the heap: a mapping per small ring would cost more than it saves.
    static constexpr std::size_t kMappedCellBytes_ = 64 * 1024;

    static Cell* AllocateCells_(uint64_t count) {
        const std::size_t bytes = sizeof(Cell) * count;
        if (bytes >= kMappedCellBytes_) {
            void* cells = MapZeroPages(bytes);
            if (cells == nullptr) throw std::bad_alloc();
            return static_cast<Cell*>(cells);
        }
        void* cells = ::operator new (bytes, std::align_val_t{kCacheLine_});
        std::memset(cells, 0, bytes);
        return static_cast<Cell*>(cells);
    }

    static void FreeCells_(Cell* cells, uint64_t count) {
        const std::size_t bytes = sizeof(Cell) * count;
        if (bytes >= kMappedCellBytes_) {
            UnmapZeroPages(cells, bytes);
        } else {
            ::operator delete (cells, std::align_val_t{kCacheLine_});
        }
    }

    static uint64_t RoundUp_(uint64_t n) {
        uint64_t c = 2;
        while (c < n) c <<= 1;
        return c;
    }

    const uint64_t capacity_;
    const uint64_t mask_;
    Cell* const cells_;
    // Producers and the consumer sit on separate cache lines so one side's compare-and-swap does
    // not keep invalidating the other's position.
    alignas(kCacheLine_) std::atomic<uint64_t> enqueue_pos_{0};
    alignas(kCacheLine_) std::atomic<uint64_t> dequeue_pos_{0};
    alignas(kCacheLine_) std::atomic<uint64_t> failed_pushes_{0};
};
