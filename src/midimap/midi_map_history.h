// The snapshot of a whole MIDI map and the scope that brackets a map edit: it snapshots the map when
// it opens and when it closes and, when the two differ, marks the project modified and sends both to
// the core thread as one undo step with the scope's label. Tracks are held
// by their numeric id, so a snapshot taken before tracks were added, removed or reordered still finds
// the same tracks. User-interface thread inside an engine pause (capture also on the core thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/midi_map_snapshot.h"

class MidiMapping;
class Song;

// False (output untouched) without a Song, for a null mapping or one whose track is missing.
bool CaptureMidiMappingSnapshot(Song* song, MidiMappingSnapshot& out);
// New mappings for the snapshot with their actions installed, each on its track's current position;
// false (nothing built survives) when a track of the snapshot is gone.
bool RestoreMidiMappingSnapshot(Song* song, const MidiMappingSnapshot& snapshot,
                                std::vector<MidiMapping*>& out);
// Installs `list` as the map (after the kept track mappings when `keep_track_mappings`), destroys the
// replaced mappings and returns how many went; the list is emptied. Engine paused.
int32_t ImportMidiMappings(Song& song, std::vector<MidiMapping*>& list, bool keep_track_mappings);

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
