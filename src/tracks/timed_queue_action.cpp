// The process-wide pool of timed-action slots. Any thread; lock-free.
#include "tracks/timed_queue_action.h"

#include <atomic>
#include <new>

namespace {

// Hands out storage for timed actions from a fixed array and falls back to the heap once every
// slot is claimed. A slot's flag turns false on allocation and true again on release. Nothing in
// the action records its origin: its address alone tells pool storage from heap storage, so it has
// to end in FreeTimedQueueAction, not in a plain delete.
struct PoolSlot {
    alignas(TimedQueueAction) unsigned char storage[sizeof(TimedQueueAction)];
    std::atomic<bool> free{true};
};

// Constant-initialised: every slot is free before any code runs.
PoolSlot g_pool[kTimedQueueActionPoolSize];

PoolSlot* SlotOf(const void* p) {
    for (PoolSlot& slot : g_pool) {
        if (static_cast<const void*>(slot.storage) == p) return &slot;
    }
    return nullptr;
}

}  // namespace

void* AllocateTimedQueueAction() {
    for (PoolSlot& slot : g_pool) {
        bool expected = true;
        if (slot.free.compare_exchange_strong(expected, false, std::memory_order_acq_rel))
            return slot.storage;
    }
    return ::operator new (sizeof(TimedQueueAction), std::align_val_t{alignof(TimedQueueAction)});
}

void FreeTimedQueueAction(TimedQueueAction* action) {
    if (action == nullptr) return;
    action->~TimedQueueAction();
    if (PoolSlot* slot = SlotOf(action)) {
        // Stored only after the destructor has run. The release pairs with the acquire in the
        // claiming exchange, so the next owner cannot construct over an object still being
        // destroyed.
        slot->free.store(true, std::memory_order_release);
        return;
    }
    ::operator delete (static_cast<void*>(action), std::align_val_t{alignof(TimedQueueAction)});
}

TimedQueueAction* MakeTimedQueueAction(uint8_t kind, int32_t track_id, int32_t scene_id) {
    return new (AllocateTimedQueueAction()) TimedQueueAction(kind, track_id, scene_id);
}

int CountTakenTimedQueueActionSlots() {
    int taken = 0;
    for (const PoolSlot& slot : g_pool) taken += slot.free.load(std::memory_order_acquire) ? 0 : 1;
    return taken;
}
