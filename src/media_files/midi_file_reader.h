// Standard MIDI File reader: a format-0 or format-1 file with a ticks-per-quarter time base becomes one
// clip's channel messages positioned in sample frames, with the clip length in frames and quarter
// notes and an average tempo. Everything else is refused with a fixed error text. Caller's thread
// (the dropped-clip decode and the browser import); no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/midi_event.h"

struct DecodedMidiFile {
    std::vector<MidiEvent> events;  // sorted by frame, note-offs first at one frame
    uint32_t lengthSamples = 0;
    double lengthBeats = 0.0;  // quarter notes
    double sourceBpm = 120.0;
};

struct MidiTempoPoint {
    uint64_t tick = 0;
    uint32_t usPerQuarter = 500000;
    double samplePos = 0.0;
};

// Reads the whole file, then parses it as ParseMidiFileBytes does. False with `error` set and `out`
// reset when the file cannot be opened ("could not open file") or is not a readable MIDI file.
bool ReadMidiFile(const std::string& path, double sample_rate, DecodedMidiFile& out, std::string& error);
// The same parse over bytes already in memory. A rate that is not finite and positive reads as 44100.
bool ParseMidiFileBytes(const uint8_t* data, size_t size, double sample_rate, DecodedMidiFile& out,
                        std::string& error);

// Sorts the collected tempo changes by tick, keeps the last of equal ticks, makes sure tick 0 has an
// entry (500000 us per quarter when none) and fills each entry's sample position.
void BuildMidiTempoMap(std::vector<MidiTempoPoint>& map, uint16_t ppq, double sample_rate);
// The sample position of a tick through a map built above; 0 for a division of 0, a rate that is
// not finite and positive, or an empty map.
double TempoMapTickToSamples(uint64_t tick, const std::vector<MidiTempoPoint>& map, uint16_t ppq,
                             double sample_rate);
