// The MIDI file of a dropped or browsed clip, read by the Standard MIDI File reader and laid out as the
// import command carries it. Caller's thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ui_command_payloads.h"

struct DroppedMidiFile {
    std::vector<ui_cmd::MidiClipImportEvent> events;  // sorted by frame, note-offs first at a frame
    uint32_t lengthSamples = 0;
    double lengthBeats = 0.0;  // quarter notes
    double sourceBpm = 120.0;
};

// False with the reader's error text ("file too small", "missing MThd header", ...) and `out` reset
// when the bytes are not a readable MIDI file. A rate that is not positive is read as 44100.
bool ParseDroppedMidiBytes(const std::vector<uint8_t>& bytes, double sample_rate, DroppedMidiFile& out,
                           std::string& error);
// The same for a file on disk, read whole ("could not open file" when it cannot be read).
bool ReadDroppedMidiFile(const std::string& path, double sample_rate, DroppedMidiFile& out, std::string& error);
