// The Song's MIDI input path to the mappings: the gesture profile of a MIDI button, the gesture events
// handed to the mapping layer, the conflict texts, and the calls into the mapping layer. The mapping
// layer installs its evaluation behind `MidiMappingHooks`; until it does, stand-ins derive the profile
// from each mapping's own gesture and drop the events. Core thread (hooks installed at start-up).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "song/song_records.h"

class MidiMapping;
class Song;

// Gesture mask bits of a button.
inline constexpr uint8_t kGestureSingle = 1;
inline constexpr uint8_t kGestureDouble = 2;
inline constexpr uint8_t kGestureHold = 4;
inline constexpr uint8_t kGestureTriple = 8;
inline constexpr uint8_t kGesturePressHold = 16;

// Gesture kinds of an event.
inline constexpr uint8_t kGestureEventSingle = 0;
inline constexpr uint8_t kGestureEventDouble = 1;
inline constexpr uint8_t kGestureEventHold = 2;
inline constexpr uint8_t kGestureEventTriple = 3;
inline constexpr uint8_t kGestureEventPressHold = 4;

struct MidiGestureProfile {
    uint8_t mask = 0;
    bool legacyExplicitConflict = false;
    bool unsupportedGesture = false;
    bool sameGestureConflict = false;
    bool ccValuesDiffer = false;
    uint8_t pressValue = 127;
    uint8_t releaseValue = 0;
};

struct MidiGestureEvent {
    uint8_t kind = kGestureEventSingle;
    MidiInputRecord input;
};

// The mapping layer's calls, as plain function pointers so the block path neither allocates nor
// locks to reach them. Any entry left null keeps its stand-in.
struct MidiMappingHooks {
    void (*evaluate_triggers)(MidiGestureProfile& out, const std::vector<MidiMapping*>& mappings,
                              uint8_t data1, int8_t channel, uint8_t type) = nullptr;
    void (*handle_press_event)(Song& song, const MidiGestureEvent& event) = nullptr;
    void (*evaluate)(MidiMapping& mapping) = nullptr;
    void (*tick_press_hold)(MidiMapping& mapping, int64_t now_ns) = nullptr;
    // Sets the control name and re-installs the mapping's actions for its current track position.
    void (*update_control_name)(Song& song, MidiMapping& mapping, const std::string& name) = nullptr;
    // The legacy road: one message straight to its mapping. `state` 1 press, 0 release, -1 continuous;
    // a pitch bend carries its direction (0 down, 1 up, 2 centre) as `number`.
    void (*dispatch_legacy)(Song& song, uint8_t status, uint8_t number, uint8_t value, int32_t state,
                            int32_t channel) = nullptr;
};

void SetMidiMappingHooks(const MidiMappingHooks& hooks);

// The calls as the Song makes them (the installed hook, else the stand-in).
void EvaluateMidiMappingTriggersVia(MidiGestureProfile& out, const std::vector<MidiMapping*>& mappings,
                                    uint8_t data1, int8_t channel, uint8_t type);
void HandleMidiMappingPressEventVia(Song& song, const MidiGestureEvent& event);
void EvaluateMidiMappingVia(MidiMapping& mapping);
void TickMidiMappingPressHoldVia(MidiMapping& mapping, int64_t now_ns);
void UpdateMidiControlNameVia(Song& song, MidiMapping& mapping, const std::string& name);

// Stand-in profile: the OR of the gesture bits of every mapping bound to the button ("legacy" counts
// as a single press); press and release values from the first controller mapping.
void StandInEvaluateMidiMappingTriggers(MidiGestureProfile& out, const std::vector<MidiMapping*>& mappings,
                                        uint8_t data1, int8_t channel, uint8_t type);

// The user text for a profile, or none.
std::optional<std::string> MidiMappingConflictMessage(const MidiGestureProfile& profile);

// Pops one pedal message for the event pump; false when none waits or without a Song.
bool TryPopMidiPedalEvent(Song* song, MidiPedalMessage& out);
