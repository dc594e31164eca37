// Payload types of the UiEvent alternatives: news from the engine for the user-interface thread.
// Alternatives not defined yet, and the reserved numbers, carry EmptyEvent so every alternative
// keeps its number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui_evt {

struct EmptyEvent {};

}  // namespace ui_evt

struct TransportChanged {
    bool playing = false;
    bool paused = false;
    bool recording = false;
    int64_t outputFrame = 0;
    bool loopEnabled = false;
    double loopStart = 0.0;
    double loopEnd = 0.0;
    int32_t bar = 0;
    int32_t beat = 0;
    int32_t eighth = 0;
    double phase = 0.0;
    double bpm = 0.0;
    uint64_t transportEpoch = 0;
    double outputSeconds = 0.0;
};

struct TempoChanged {
    double bpm = 0.0;
};

struct GlobalTimeStretchChanged {
    bool enabled = false;
};

struct GlobalMidiSwingChanged {
    float ratio = 0.0f;
    int32_t resolution = 0;
};

struct MetronomeState {
    bool enabled = false;
    float volume = 0.0f;
    bool toPfl = false;
};

struct SessionStructureChanged {
    std::string reason;
};

struct InfoMessage {
    int32_t trackId = -1;
    int32_t code = 0;
    std::string text;
};

namespace ui_evt {

template <int K>
struct PayloadOf {
    using type = EmptyEvent;
};
template <> struct PayloadOf<0> { using type = TransportChanged; };
template <> struct PayloadOf<1> { using type = TempoChanged; };
template <> struct PayloadOf<2> { using type = GlobalTimeStretchChanged; };
template <> struct PayloadOf<3> { using type = GlobalMidiSwingChanged; };
template <> struct PayloadOf<6> { using type = MetronomeState; };
template <> struct PayloadOf<18> { using type = SessionStructureChanged; };
template <> struct PayloadOf<51> { using type = InfoMessage; };

}  // namespace ui_evt

// Alternative 29: the current and pending scene row and the scene-chain position.
struct SceneStateChanged {
    int32_t currentSceneIndex = 0;
    int32_t pendingSceneIndex = -1;
    bool hasPendingSceneLaunch = false;
    bool hasPendingSceneChange = false;
    bool pendingSceneChainAuto = false;
    uint64_t sceneRuntimeSerial = 0;
    int32_t sceneChainActiveStep = -1;
    bool sceneChainPaused = false;
    int32_t sceneChainCursor = 0;
};
namespace ui_evt {
template <> struct PayloadOf<29> { using type = SceneStateChanged; };
}  // namespace ui_evt

// Alternative 12: the host APIs, the audio devices of the selected host and the MIDI devices, with the
// selected names (empty when none or not listed).
struct AudioDeviceList {
    std::vector<std::string> hostApis;
    std::string selectedHost;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string selectedInput;
    std::string selectedOutput;
    std::vector<std::string> midiInputs;
    std::vector<std::string> midiOutputs;
    std::string selectedMidiInput;
    std::string selectedMidiOutput;
};
// Alternative 13: the open MIDI track inputs and the outcome of a routing apply.
struct MidiTrackInput {
    int32_t deviceId = -1;
    std::string name;
};
struct MidiRoutingChanged {
    std::vector<MidiTrackInput> midiTrackInputs;
    std::string selectedMidiInput;
    std::string selectedMidiOutput;
    bool inputOk = false;
    bool outputOk = false;
    bool changed = false;
};
namespace ui_evt {
template <> struct PayloadOf<12> { using type = AudioDeviceList; };
template <> struct PayloadOf<13> { using type = MidiRoutingChanged; };
}  // namespace ui_evt
