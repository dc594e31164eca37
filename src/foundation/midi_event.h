// MidiEvent: one timed MIDI channel message of a layer's clip, shared by the session model and the
// commands that carry edited clips to the core thread. Plain data, any thread.
#pragma once

#include <cstdint>

// One timed MIDI channel message. Project keys: "status", "data1", "data2", "sampleOffset".
struct MidiEvent {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t sampleOffset = 0;  // frames from the clip start

    bool operator==(const MidiEvent&) const = default;
};
