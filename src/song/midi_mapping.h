// MidiMapping: one binding of a MIDI input (note, controller or pitch-bend direction on a channel) to
// a named control of the session. The Song owns its mappings; the same record also carries one
// incoming message through the routing code. Core thread (the UI thread only inside edit scopes that
// pause the engine).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class MidiMapping {
public:
    MidiMapping() = default;
    ~MidiMapping() = default;

    void set_control_name(const std::string& name) { controlName = name; }
    void set_ctrl_type(const std::string& type) { ctrlType = type; }
    // Stores exactly "single", "double", "long", "triple" or "press_hold"; anything else is "legacy".
    void set_gesture(const std::string& text);
    void set_action(std::function<void()> fn) { action = std::move(fn); }
    void set_value_action(std::function<void(double)> fn) { valueAction = std::move(fn); }
    std::string get_control_name() const { return controlName; }
    // Runs the trigger action once when one is installed.
    void fire_action() const;
    // Turns the copied `state` and `value` into activity: buttons become active and fire, timed
    // buttons arm their repeat timer, expression controls pass their converted value.
    void evaluate();
    // The repeat timer of a held timed button; `now_ns` is a steady-clock reading.
    void tick_press_hold(int64_t now_ns);

    std::string ctrlType;     // "momentary", "toggle", "expression" or "momentary_timer"
    std::string controlName;  // "FIRE", "SCENE_FIRE_3", "GAIN" ...
    std::function<void()> action;
    std::function<void(double)> valueAction;
    std::string msgType;  // "std" for learned mappings and incoming-message records
    uint64_t status = 0;  // kind in the high nibble, channel in the low nibble
    uint64_t note = 0;    // note or controller number; pitch bend: 0 down, 1 up
    int32_t state = 0;    // 1 pressed, 0 released, -1 continuous
    uint64_t value = 0;
    uint64_t channel = 0;
    int32_t parentTrack = -1;         // -1 GLOBAL, else the owning track's index in the track list
    int32_t pendingVisibleTrack = 0;  // > 0: waits for the n-th regular track and is inactive
    bool timerArmed = false;
    int64_t nextRepeatTime = 0;  // steady-clock nanoseconds
    bool holdActive = false;
    int64_t holdStartTime = 0;
    int32_t holdSource = -1;
    uint64_t holdGeneration = 0;
    bool active = false;
    std::string gesture = "legacy";
    uint8_t ccPressValue = 127;
    uint8_t ccReleaseValue = 0;
};

// The steady clock the mappings read, in nanoseconds. Tests install a fake; null restores the real one.
using MidiMappingClock = int64_t (*)();
void SetMidiMappingClock(MidiMappingClock clock);
int64_t MidiMappingNowNs();

// Timed buttons repeat this often unless a press-and-hold gesture follows the user's timings.
inline constexpr int64_t kMidiTimerRepeatNs = 250'000'000;

// "single" 1, "double" 2, "long" 4, "triple" 8, "press_hold" 16; anything else 0.
int ParseMidiPressType(const std::string& text);
// A "momentary_timer" mapping on "INC_BPM" or "DEC_BPM".
bool IsMomentaryTimerTempoNudge(const MidiMapping& mapping);
// Mappings that accept gestures other than "legacy".
bool IsButtonMidiMapMode(const MidiMapping& mapping);
// "note", "cc", "pitchbend" from the status byte's high nibble, else empty.
const char* MidiMappingKindText(uint64_t status);
