// Payloads of the MIDI clip commands that the page's note editor sends: the replaced event list of a
// layer (kind 202) and one preview note (kind 224). Owned by one thread at a time, like the record.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/midi_event.h"

namespace ui_cmd {

// Kind 202: the layer's new events, sorted and inside the length, handed to its clip without a copy.
// `songStopped` is set when the transport was not playing at the time of the request.
struct MidiClipSetNotesPayload {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    std::vector<MidiEvent> events;
    uint32_t lengthSamples = 0;
    uint8_t songStopped = 0;
};
// Kind 224: one note sounded or released on a track while the user edits.
struct MidiPreviewNotePayload {
    int32_t trackId = -1;
    int32_t channel = 0;
    int32_t pitch = 0;
    int32_t velocity = 0;
    uint8_t noteOn = 1;
};

template <int K>
struct PayloadOf;
template <>
struct PayloadOf<202> {
    using type = MidiClipSetNotesPayload;
};
template <>
struct PayloadOf<224> {
    using type = MidiPreviewNotePayload;
};

}  // namespace ui_cmd
