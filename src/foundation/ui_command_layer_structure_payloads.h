// Payload types of the layer structure commands: duplicating, spreading, dragging and deleting layers
// and dragging whole cells. Built by the request handlers on the user-interface thread and executed by
// the core thread, which finds every track, cell and layer again by the ids carried here.
#pragma once

#include <cstdint>
#include <vector>

namespace ui_cmd {

struct LayerDuplicatePayload {  // kind 181
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    int32_t destSceneIndex = -1;
};
struct LayerSpreadPayload {  // kind 182
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    uint8_t acrossScenesBelow = 0;
    double barsPerSlice = 0.0;
};
struct LayerDnDPayload {  // kind 183
    int32_t srcTrackId = -1;
    int32_t srcSceneIndex = -1;
    int32_t srcLayerId = -1;
    int32_t destTrackId = -1;
    int32_t destSceneIndex = -1;
    uint8_t copy = 0;
};
struct CellDnDPayload {  // kind 184
    int32_t srcTrackId = -1;
    int32_t srcSceneIndex = -1;
    int32_t destTrackId = -1;
    int32_t destSceneIndex = -1;
    uint8_t copy = 0;
};
// Kind 188: one layer (`layers` empty) or a batch of 2 to 128 layer ids of one cell, named by id so
// that a layer moved into another slot meanwhile is never mistaken for the one asked for.
struct LayerDeletePayload {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    std::vector<int32_t> layers;
    uint64_t songInstance = 0;
};

template <>
struct PayloadOf<181> {
    using type = LayerDuplicatePayload;
};
template <>
struct PayloadOf<182> {
    using type = LayerSpreadPayload;
};
template <>
struct PayloadOf<183> {
    using type = LayerDnDPayload;
};
template <>
struct PayloadOf<184> {
    using type = CellDnDPayload;
};
template <>
struct PayloadOf<188> {
    using type = LayerDeletePayload;
};

}  // namespace ui_cmd
