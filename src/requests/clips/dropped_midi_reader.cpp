// Dropped MIDI files through the Standard MIDI File reader. Runs on the decode thread (or the caller's)
// before the command is queued.
#include "requests/clips/dropped_midi_reader.h"

#include "media_files/midi_file_reader.h"

namespace {

void AdoptDecodedMidi(const DecodedMidiFile& decoded, DroppedMidiFile& out) {
    out.events.reserve(decoded.events.size());
    for (const MidiEvent& e : decoded.events)
        out.events.push_back({e.status, e.data1, e.data2, e.sampleOffset});
    out.lengthSamples = decoded.lengthSamples;
    out.lengthBeats = decoded.lengthBeats;
    out.sourceBpm = decoded.sourceBpm;
}

}  // namespace

bool ParseDroppedMidiBytes(const std::vector<uint8_t>& bytes, double sample_rate, DroppedMidiFile& out,
                           std::string& error) {
    out = DroppedMidiFile{};
    DecodedMidiFile decoded;
    if (!ParseMidiFileBytes(bytes.data(), bytes.size(), sample_rate, decoded, error)) return false;
    AdoptDecodedMidi(decoded, out);
    return true;
}

bool ReadDroppedMidiFile(const std::string& path, double sample_rate, DroppedMidiFile& out, std::string& error) {
    out = DroppedMidiFile{};
    DecodedMidiFile decoded;
    if (!ReadMidiFile(path, sample_rate, decoded, error)) return false;
    AdoptDecodedMidi(decoded, out);
    return true;
}
