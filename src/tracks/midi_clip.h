// MidiClip: the MIDI material of a layer on a MIDI track (timed events and a length in frames), with
// the staged edit list the engine swaps in. The clip's recursive mutex guards every field: request
// handlers on the user-interface thread read notes while the core thread replaces them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/midi_event.h"


// Event order: offset; then status nibble (note-offs before note-ons before control changes); then
// the whole status byte (channel); then data1; then data2.
bool MidiEventLess(const MidiEvent& a, const MidiEvent& b);
void SortMidiEvents(std::vector<MidiEvent>& events);

// Pulls offsets at or beyond a non-zero length to the last frame, sorts, fixes an open length from
// the last event, removes a full-panic tail at the last frame and closes hanging notes there.
// `length` is in/out. Events empty: nothing changes. Allocates nothing (a take may end inside block
// rendering): closing note-offs use the vector's spare capacity, and a hanging note that finds no
// room loses its unreleased note-on instead.
void NormalizeMidiEvents(std::vector<MidiEvent>& events, int32_t& length);

class MidiClip {
public:
    // Replaces the committed events and the length and ends any pending state. Offsets at or beyond
    // a non-zero length move to its last frame.
    void set_notes(std::vector<MidiEvent> events, int32_t length);
    // The visible events and length: the pending ones while an edit is staged, else the committed.
    void get_notes(std::vector<MidiEvent>& out, int32_t& out_length) const;
    // Stages an edit that readers see until set_notes commits.
    void set_pending(std::vector<MidiEvent> events, int32_t length);

    std::vector<MidiEvent> events;  // committed, sorted
    int32_t LengthSamples = 0;      // 0 while the length is still open
    std::vector<MidiEvent> pending_events;
    int32_t pending_length = 0;
    uint8_t pending = 0;
    mutable std::recursive_mutex mutex;
};
