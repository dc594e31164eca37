// Records the Song carries in its rings and gesture slots: the scene-change timing record (core
// thread producer and consumer), the MIDI-mapping input record and the MIDI pedal message (produced
// on the core thread; the pedal ring is read by the event pump), and the gesture slot state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Scene;

struct SceneChangeTiming {
    uint64_t seq = 0;
    int32_t scene = -1;
    uint32_t batchActions = 0;
    uint32_t batchSceneChanges = 0;
    uint32_t batchUs = 0;
    uint32_t sceneUs = 0;
    std::pair<int64_t, int64_t> batchInDepth{0, 0};
    std::pair<int64_t, int64_t> batchOutDepth{0, 0};
    std::pair<int64_t, int64_t> batchOutUF{0, 0};
    std::pair<int64_t, int64_t> sceneInDepth{0, 0};
    std::pair<int64_t, int64_t> sceneOutDepth{0, 0};
    std::pair<int64_t, int64_t> sceneOutUF{0, 0};
    uint32_t tracksVisited = 0;
    uint32_t tracksChanged = 0;
    uint32_t playLockedContinued = 0;
    uint32_t layersReset = 0;
    uint32_t layersStarted = 0;
};

struct MidiInputRecord {
    uint64_t time_us = 0;
    uint64_t map_generation = 0;
    int32_t device = 0;
    int8_t channel = 0;
    uint8_t type = 0;  // status with the channel bits cleared: 0x80, 0x90 or 0xB0
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    bool release = false;
};

struct MidiPedalMessage {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
};

struct GestureSlot {
    bool active = false;
    bool pressed = false;
    bool hold_fired = false;
    uint8_t press_count = 0;
    uint8_t gesture_mask = 0;
    MidiInputRecord last_input;
    uint64_t press_time = 0;
    uint64_t release_time = 0;
};

// The two-step controller learn: 0 idle, 1 waiting for the first value, 2 waiting for a different
// second value, 3 complete.
struct TwoStepCcLearn {
    // Advanced by the core thread; the event pump looks for 3 without pausing the engine.
    std::atomic<int32_t> state{0};
    int32_t first_value = -1;
    int32_t second_value = -1;
    int32_t controller = -1;
    int32_t channel = -1;
    int32_t mapping_ref = -1;  // the calibrated mapping's owner (-1 GLOBAL)
    std::string control_name;
    uint64_t capture_id = 0;
};

// What undo needs to put back a removed or swapped scene row: the row, the current row at the time,
// the removed cells (one per track in track order, null for a null track; owned until consumed or
// cleared), the row names, the chain step ids and each track's current row (-1 for a null track).
struct SceneShapeRecord {
    int32_t index = -1;
    int32_t current_scene = 0;
    std::vector<Scene*> cells;
    std::vector<std::string> scene_names;
    std::vector<std::string> chain_ids;
    std::vector<int32_t> track_current_scenes;
};
