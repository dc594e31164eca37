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
