// The copy of a whole MIDI map that an undo step of a map edit carries (UiCommand kind 125, payload in
// ui_command_payloads.h): one entry per mapping, the owning track by its numeric id. Built on the
// user-interface thread, owned by the command and then by the core thread's session history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
