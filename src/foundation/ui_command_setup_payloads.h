// Payload types of the audio/MIDI setup command kinds (25 to 30): the names the page stages and the
// apply that ends a staged sequence. Built on the user-interface thread, run by the core thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace ui_cmd {

// Kinds 25 to 29: a host API, an audio input or output, a MIDI input or output name to stage.
struct AudioSetupNamePayload {
    std::string name;
};

// The channel-pair lists an apply carries: a flag per list says whether the request carried it; a
// carried list replaces the staged one, an absent one leaves it.
struct AudioMidiStateChange {
    bool inputMono = false;
    bool inputStereo = false;
    bool outputMono = false;
    bool outputStereo = false;
    std::vector<int32_t> enabledInputMonoPairs;
    std::vector<int32_t> enabledInputStereoPairs;
    std::vector<int32_t> enabledOutputMonoPairs;
    std::vector<int32_t> enabledOutputStereoPairs;
};

// Kind 30: apply the staged configuration. A rate of 0 or less and a block size below 1 keep the
// staged values.
struct ApplyAudioConfigPayload {
    double sampleRate = -1.0;
    int32_t framesPerBuffer = -1;
    AudioMidiStateChange pairs;
};

template <>
struct PayloadOf<25> {
    using type = AudioSetupNamePayload;
};
template <>
struct PayloadOf<26> {
    using type = AudioSetupNamePayload;
};
template <>
struct PayloadOf<27> {
    using type = AudioSetupNamePayload;
};
template <>
struct PayloadOf<28> {
    using type = AudioSetupNamePayload;
};
template <>
struct PayloadOf<29> {
    using type = AudioSetupNamePayload;
};
template <>
struct PayloadOf<30> {
    using type = ApplyAudioConfigPayload;
};

}  // namespace ui_cmd
