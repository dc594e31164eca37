// Standard MIDI File writer: a clip's messages, positioned in sample frames, become the bytes of a
// format-0 (one track) or format-1 (one chunk per event list) file at one tempo. A pure function of
// its arguments: it returns the file image and writes nothing to disk. Caller's thread; no state.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/midi_event.h"

// One track chunk of a format-1 file.
struct MidiFileTrack {
    std::vector<MidiEvent> events;
};

// Resolution every export of the program uses.
inline constexpr int kMidiExportPpq = 480;

// Sorts the events (by frame, then by the status byte's high four bits) and wraps one track chunk in a
// format-0 header. A bpm or sample rate that is not positive falls back to 500000 microseconds per
// quarter note and 22050 samples per quarter note.
std::vector<uint8_t> BuildMidiFileFormat0(std::vector<MidiEvent> events, double bpm, double sampleRate,
                                          int ppq);
// Sorts each track's events in place and writes one chunk per track, each with the same tempo event.
// No tracks gives no bytes at all.
std::vector<uint8_t> BuildMidiFileFormat1(std::vector<MidiFileTrack> tracks, double bpm, double sampleRate,
                                          int ppq);
// Everything of one track chunk after its length: the tempo event, the messages in the given order
// with delta times (no running status) and the end-of-track event.
std::vector<uint8_t> BuildMidiTrackChunkData(const std::vector<MidiEvent>& events, double bpm,
                                             double sampleRate, int ppq);
// Appends the value's four bytes, most significant first.
void WriteUint32BigEndian(std::vector<uint8_t>& out, uint32_t value);
