// The preallocated pool that holds PluginSlotsChanged records (about 17.8 KB each) while their events
// travel: alternative 39 of UiEvent carries only a PluginSlotsChangedRef to a pool slot, so the 8192
// cells of the event ring stay a few hundred bytes wide instead of each reserving room for the largest
// record. The slots sit in zero pages that become resident only when a slot is first used. Taking and
// returning a slot is lock-free and allocates nothing, so publishers on the core thread may use it;
// every thread that destroys an event may return its slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/bounded_mpmc_ring.h"
#include "foundation/ui_event_payloads.h"

class PluginSlotsChangedPool {
public:
    // Enough for every track of a large session to announce a few slot changes between two runs of
    // the event pump.
    static constexpr uint32_t kDefaultSlots = 256;

    // Without memory for the slots the pool has none, and every adopt is refused.
    explicit PluginSlotsChangedPool(uint32_t slots);
    // Every slot must be back (the process-wide pool is never destroyed).
    ~PluginSlotsChangedPool();
    PluginSlotsChangedPool(const PluginSlotsChangedPool&) = delete;
    PluginSlotsChangedPool& operator=(const PluginSlotsChangedPool&) = delete;

    // Moves `record` into a free slot and returns it; null, with `record` untouched, when every slot is
    // taken.
    PluginSlotsChanged* adopt(PluginSlotsChanged& record) noexcept;
    // Destroys the slot's record and frees the slot. Null is ignored.
    void release(PluginSlotsChanged* slot) noexcept;

    uint32_t capacity() const { return capacity_; }
    uint32_t slots_in_use() const { return in_use_.load(std::memory_order_relaxed); }

private:
    char* base_ = nullptr;
    size_t stride_ = 0;  // whole pages, so that each slot's pages stay untouched until it is used
    uint32_t capacity_ = 0;
    BoundedMpmcRing<uint32_t> free_slots_;
    std::atomic<uint32_t> in_use_{0};
};

// The process-wide pool behind alternative 39. Built on first use (the UI bus builds it at start-up)
// and never destroyed, so an event destroyed late in the process can still return its slot.
PluginSlotsChangedPool& GetPluginSlotsChangedPool();
