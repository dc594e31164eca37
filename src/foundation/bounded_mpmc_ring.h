// The bounded lock-free multi-producer multi-consumer ring of the UI bus: every cell carries a
// sequence word beside its element, so producers and consumers hand elements over with one
// acquire/release pair and never take a lock or allocate after construction. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

// How producers claim a position.
enum class RingClaims {
    // A compare-and-swap on the shared position: any number of producers and consumers.
    Exact,
    // While the ring has ample room, a producer takes the next position with one fetch-and-add (no
    // failed exchanges when many producers push at once); near full it falls back to the exact claim,
    // so capacity and refusal stay the same. A claimed cell may still be in the middle of its pop, and
    // the producer waits those few instructions out: for a ring with one consumer that never pauses
    // between claiming and releasing a cell (the command ring, whose consumer is the core thread), and
    // for fewer than kClaimSlack producers pushing at the same instant.
    TicketsWhileRoomy,
};

// The ring object is aligned and padded to whole cache lines, so that the counters producers and
// consumers write never share a line with whatever is placed next to the ring.
template <typename T, RingClaims kClaims = RingClaims::Exact>
class alignas(64) BoundedMpmcRing {
    static constexpr std::size_t kCacheLine_ = 64;
    // Room (in cells) the ticket claim needs beyond the position it saw.
    static constexpr uint64_t kClaimSlack_ = 64;
    // An element that fits beside the sequence word shares its line: one transfer per hand-over.
    static constexpr std::size_t kElementAlign_ = sizeof(T) + sizeof(uint64_t) > kCacheLine_ ? kCacheLine_
                                                                                             : alignof(T);

public:
    // Capacity is rounded up to a power of two (at least 2) so positions map to cells by a mask.
    explicit BoundedMpmcRing(uint64_t min_capacity) : capacity_(RoundUp_(min_capacity)), mask_(capacity_ - 1) {
        cells_ = std::make_unique<Cell[]>(capacity_);
        for (uint64_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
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
        if constexpr (kClaims == RingClaims::TicketsWhileRoomy) {
            // The limit sits on the position's own cache line: the check costs no extra transfer.
            if (pos + kClaimSlack_ < claim_limit_.load(std::memory_order_relaxed) ||
                refresh_claim_limit_(pos)) {
                const uint64_t ticket = enqueue_pos_.fetch_add(1, std::memory_order_relaxed);
                Cell& cell = cells_[ticket & mask_];
                while (cell.sequence.load(std::memory_order_acquire) != ticket) CpuRelax_();
                build(cell.element);
                cell.sequence.store(ticket + 1, std::memory_order_release);
                return true;
            }
        }
        Backoff_ backoff;
        for (;;) {
            Cell& cell = cells_[pos & mask_];
            const uint64_t seq = cell.sequence.load(std::memory_order_acquire);
            const int64_t diff = static_cast<int64_t>(seq - pos);
            if (diff == 0) {
                if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    build(cell.element);
                    cell.sequence.store(pos + 1, std::memory_order_release);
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
            const uint64_t seq = cell.sequence.load(std::memory_order_acquire);
            const int64_t diff = static_cast<int64_t>(seq - (pos + 1));
            if (diff == 0) {
                if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    // The next cell is most likely filled already: start fetching it while this
                    // one is moved out.
                    PrefetchCell_(cells_[(pos + 1) & mask_]);
                    out = std::move(cell.element);
                    cell.sequence.store(pos + capacity_, std::memory_order_release);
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
        return cells_[index & mask_].sequence.load(std::memory_order_acquire);
    }

private:
    // Each cell starts on its own cache line: unpadded cells straddle lines, so the producer
    // publishing one cell and the consumer taking its neighbour would keep stealing the shared line
    // from each other. A large element also starts a line of its own, so producers polling the
    // sequence of a full ring's oldest cell do not pull away the lines the consumer is reading.
    struct alignas(kCacheLine_) Cell {
        std::atomic<uint64_t> sequence{0};
        alignas(kElementAlign_) T element{};
    };

    // Spins for 1, 2, 4 ... 64 pause instructions, then stays at 64. Never sleeps or yields: the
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

    // Every cell below the consumer's position plus the capacity is free or being popped. A stale
    // limit is lower than the true one, never higher, so racing refreshes only make the check stricter.
    bool refresh_claim_limit_(uint64_t pos) {
        if (capacity_ <= 2 * kClaimSlack_) return false;
        const uint64_t limit = dequeue_pos_.load(std::memory_order_relaxed) + capacity_;
        claim_limit_.store(limit, std::memory_order_relaxed);
        return pos + kClaimSlack_ < limit;
    }

    static uint64_t RoundUp_(uint64_t n) {
        uint64_t c = 2;
        while (c < n) c <<= 1;
        return c;
    }

    const uint64_t capacity_;
    const uint64_t mask_;
    std::unique_ptr<Cell[]> cells_;
    // Producers and the consumer sit on separate cache lines so one side's compare-and-swap does
    // not keep invalidating the other's position.
    alignas(kCacheLine_) std::atomic<uint64_t> enqueue_pos_{0};
    std::atomic<uint64_t> claim_limit_{0};  // ticket claims only
    alignas(kCacheLine_) std::atomic<uint64_t> dequeue_pos_{0};
    alignas(kCacheLine_) std::atomic<uint64_t> failed_pushes_{0};
};
