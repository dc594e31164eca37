// The snapshot of a whole MIDI map and the scope that brackets a map edit: it snapshots the map when
// it opens and when it closes and, when the two differ, marks the project modified. Tracks are held
// by their numeric id, so a snapshot taken before tracks were added, removed or reordered still finds
// the same tracks. User-interface thread inside an engine pause (capture also on the core thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class MidiMapping;
class Song;

struct MidiMappingSnapshotEntry {
    int32_t trackId = -1;  // the owning track's id; -1 for GLOBAL and waiting mappings
    int32_t pendingVisibleTrack = 0;
    std::string controlName;
    std::string ctrlType;
    std::string msgType;
    std::string gesture;
    uint64_t status = 0;
    uint64_t note = 0;
    uint64_t channel = 0;
    uint8_t ccPressValue = 127;
    uint8_t ccReleaseValue = 0;
    bool operator==(const MidiMappingSnapshotEntry&) const = default;
};
using MidiMappingSnapshot = std::vector<MidiMappingSnapshotEntry>;

// False (output untouched) without a Song, for a null mapping or one whose track is missing.
bool CaptureMidiMappingSnapshot(Song* song, MidiMappingSnapshot& out);

class ScopedMidiMappingHistoryEdit {
public:
    ScopedMidiMappingHistoryEdit(Song* song, std::string label);
    ~ScopedMidiMappingHistoryEdit();
    ScopedMidiMappingHistoryEdit(const ScopedMidiMappingHistoryEdit&) = delete;
    ScopedMidiMappingHistoryEdit& operator=(const ScopedMidiMappingHistoryEdit&) = delete;

private:
    Song* song_;
    std::string label_;
    uint64_t generation_ = 0;
    MidiMappingSnapshot before_;
    bool captured_ = false;
};
