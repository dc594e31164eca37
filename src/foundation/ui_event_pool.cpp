// The PluginSlotsChanged pool and the slot handle of alternative 39. Any thread; lock-free.
#include "foundation/ui_event_pool.h"

#include <new>
#include <utility>

#include "foundation/zero_pages.h"

// Keeps plugin-slot records in one page-aligned mapping, with a ring of free indices deciding who
// may write where. An event publisher calls adopt, which pops an index and move-constructs the
// record there; the handle later gives the slot back through release, which destroys the record
// and returns its index. Popping an index grants sole use of that slot until it is pushed again.
PluginSlotsChangedPool::PluginSlotsChangedPool(uint32_t slots)
    : stride_(RoundUpToZeroPages(sizeof(PluginSlotsChanged))), free_slots_(slots == 0 ? 1 : slots) {
    if (slots == 0) return;
    base_ = static_cast<char*>(MapZeroPages(stride_ * slots));
    if (base_ == nullptr) return;
    capacity_ = slots;
    for (uint32_t i = 0; i < capacity_; ++i) {
        uint32_t index = i;
        free_slots_.try_push(index);
    }
}

PluginSlotsChangedPool::~PluginSlotsChangedPool() { UnmapZeroPages(base_, stride_ * capacity_); }

PluginSlotsChanged* PluginSlotsChangedPool::adopt(PluginSlotsChanged& record) noexcept {
    uint32_t index = 0;
    if (!free_slots_.try_pop(index)) return nullptr;
    in_use_.fetch_add(1, std::memory_order_relaxed);
    return ::new (base_ + stride_ * index) PluginSlotsChanged(std::move(record));
}

void PluginSlotsChangedPool::release(PluginSlotsChanged* slot) noexcept {
    if (slot == nullptr) return;
    // With 4096-byte pages a record of about 17.8 KB gets a stride of 20480, so a slot 61440 bytes
    // past the base is index 3.
    const auto index = static_cast<uint32_t>((reinterpret_cast<char*>(slot) - base_) / stride_);
    // The record must be gone before its index is pushed, since another thread may pop it at once.
    slot->~PluginSlotsChanged();
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    // Never refused: the ring has room for every index the pool owns.
    uint32_t freed = index;
    free_slots_.try_push(freed);
}

PluginSlotsChangedPool& GetPluginSlotsChangedPool() {
    static PluginSlotsChangedPool* const pool =
        new PluginSlotsChangedPool(PluginSlotsChangedPool::kDefaultSlots);
    return *pool;
}

PluginSlotsChangedRef& PluginSlotsChangedRef::operator=(PluginSlotsChangedRef&& other) noexcept {
    if (this != &other) {
        GetPluginSlotsChangedPool().release(slot_);
        slot_ = other.slot_;
        other.slot_ = nullptr;
    }
    return *this;
}

PluginSlotsChangedRef::~PluginSlotsChangedRef() {
    if (slot_ != nullptr) GetPluginSlotsChangedPool().release(slot_);
}
