// TimedQueueAction: one action waiting for a quantisation boundary, taken from a process-wide pool of
// 64 slots (heap beyond that) and freed after it ran or was discarded. Allocation and release from
// any thread; the Song's queue of actions is guarded by its queue mutex.
#pragma once

#include <cstdint>

enum TimedQueueActionKind : uint8_t {
    StartPlaying = 0,
    StopPlaying = 1,
    StartRecording = 2,
    StopRecording = 3,
    FireTrack = 4,
    SceneChange = 5,
};

struct TimedQueueAction {
    TimedQueueAction(uint8_t action_kind, int32_t track_id, int32_t scene_id)
        : kind(action_kind), trackId(track_id), sceneId(scene_id) {}

    uint8_t kind;
    int32_t trackId;
    int32_t sceneId;
    bool sceneChainAuto = false;
    bool globalOverdub = false;
    bool overdubRestart = false;
    bool wasRecording = false;
    bool armNotRequired = false;
    bool emptyCellNotRequired = false;
};

inline constexpr int kTimedQueueActionPoolSize = 64;

// Claims the first free pool slot (compare-and-swap on its free flag) or, with none free, heap
// storage. The storage is unconstructed: construct with placement new. Any thread, lock-free.
void* AllocateTimedQueueAction();
// Destroys the action and returns its storage to the pool slot or the heap. Null is ignored.
void FreeTimedQueueAction(TimedQueueAction* action);
// Allocates and constructs in one step.
TimedQueueAction* MakeTimedQueueAction(uint8_t kind, int32_t track_id, int32_t scene_id);
// Pool slots now taken (diagnostics and tests).
int CountTakenTimedQueueActionSlots();
