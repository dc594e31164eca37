// The mapping side of incoming MIDI: a button's gesture summary, the legacy road that routes a raw
// message straight to its mapping, the gesture road's press events, and the control names that
// install each mapping's actions. Routing, evaluation and the actions run on the core thread inside
// the block render (no allocation, no blocking lock, no log line); installing actions runs on the
// user-interface thread inside an engine pause, or on the core thread during structural edits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/song_records.h"

class MidiMapping;
class Song;
class Track;

struct ButtonGestureSummary {
    uint8_t gestureMask = 0;
    bool hasLegacy = false;
    bool invalid = false;
    bool duplicateGesture = false;
    bool ccValuesMismatch = false;
    uint8_t ccPressValue = 127;
    uint8_t ccReleaseValue = 0;
};

// Clean: explicit gestures only, each once, with agreeing CC values. Only a clean button takes the
// gesture road.
bool IsCleanButtonSummary(const ButtonGestureSummary& summary);

// Summary of every mapping bound to (number, channel) whose kind matches `status_kind` (0x80/0x90
// note, 0xB0 control change).
ButtonGestureSummary EvaluateMidiMappingTriggers(const std::vector<MidiMapping*>& mappings, uint64_t number,
                                                 uint64_t channel, uint8_t status_kind);

// The legacy road: `in` carries the message (status, note, state, value, channel); the first
// matching mapping is evaluated, pitch bend drives every direction mapping of its channel.
void DispatchMidiToMappings(Song& song, const MidiMapping& in);

// The gesture road: gesture code 0 single, 1 double, 2 long, 3 triple, 4 press_hold.
void HandleMidiMappingPressEvent(Song& song, int code, const MidiInputRecord& event);

// Stores the name, fixes the control type the name requires and installs the actions.
void UpdateMidiControlName(Song& song, MidiMapping& mapping, const std::string& name);

// Scene targeted by a scene control name, negative when none.
int32_t ResolveMidiMapSceneTargetIndex(Song& song, const std::string& name);

// The track at a list position, or for a negative index the selected track. Reads the renderer's
// track snapshot, so it takes no lock.
Track* GetTrackByIndexOrSelected(Song& song, int32_t index);

// "GAIN", "PAN", "VOLUME", "SONG_BPM", "METRO_SPEED", "SEND_A" .. "SEND_D".
bool IsExpressionControlName(const std::string& name);

// Connects the Song's MIDI input path to this evaluation. Idempotent; start-up and tests.
void InstallMidiMappingEngine();
