// The audio/MIDI configuration record and the device facts the settings code needs to complete it.
// The record is a plain value, copied between the setup requests, the preferences file, the core
// thread and the audio server. The directory is implemented by the device layer over PortAudio and
// PortMidi, and by fakes in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The rates and block sizes the engine runs at. A rate of 1 Hz would take hours to start, one of
// 1e308 would spin the CPU and a block of 2^31 frames would take gigabytes: values outside these
// ranges count as not set.
inline constexpr double kMinAudioSampleRate = 8000.0;
inline constexpr double kMaxAudioSampleRate = 384000.0;
inline constexpr int32_t kMinAudioFramesPerBuffer = 16;
inline constexpr int32_t kMaxAudioFramesPerBuffer = 8192;

// `rate` when it lies within the engine's range, else 0 (not set).
inline double BoundedAudioSampleRate(double rate) {
    return rate >= kMinAudioSampleRate && rate <= kMaxAudioSampleRate ? rate : 0.0;
}
// `frames` when it lies within the engine's range, else 0 (not set).
inline int32_t BoundedAudioFramesPerBuffer(int32_t frames) {
    return frames >= kMinAudioFramesPerBuffer && frames <= kMaxAudioFramesPerBuffer ? frames : 0;
}

struct AudioMidiSettings {
    // 0 or less: keep the current rate.
    double sampleRate = 0.0;
    // Below 1: keep the current block size.
    int32_t framesPerBuffer = 0;
    // Empty: keep the current host API.
    std::string hostApiName;
    // PortAudio device indices as last resolved (-1 none); names are what devices are matched by.
    int32_t inputDeviceIndex = -1;
    int32_t outputDeviceIndex = -1;
    std::string inputDeviceName;
    std::string outputDeviceName;
    // First channel of each enabled channel pair.
    std::vector<int32_t> enabledInputMonoPairs;
    std::vector<int32_t> enabledInputStereoPairs;
    std::vector<int32_t> enabledOutputMonoPairs;
    std::vector<int32_t> enabledOutputStereoPairs;
    // PortMidi device ids (-1 none) and names.
    int32_t midiInputDeviceIndex = -1;
    int32_t midiOutputDeviceIndex = -1;
    std::string midiInputDeviceName;
    std::string midiOutputDeviceName;

    bool operator==(const AudioMidiSettings&) const = default;
};

struct AudioHostApiInfo {
    std::string name;
    int32_t defaultInputDevice = -1;   // device index, -1 none
    int32_t defaultOutputDevice = -1;  // device index, -1 none
    std::vector<int32_t> devices;      // device indices of this host API, in PortAudio's order
};

struct AudioDeviceInfo {
    std::string name;
    int32_t maxInputChannels = 0;
    int32_t maxOutputChannels = 0;
};

// What the audio and MIDI device layers report. Called on the thread that loads or saves the
// settings; an implementation initialises its libraries on first use.
class AudioDeviceDirectory {
public:
    virtual ~AudioDeviceDirectory() = default;

    // Host APIs in the library's order; the default one's position, or -1.
    virtual std::vector<AudioHostApiInfo> listHostApis() const = 0;
    virtual int32_t defaultHostApi() const = 0;
    // The host API type id of a name (0 for a name the table does not know).
    virtual int32_t hostApiTypeFromName(const std::string& name) const = 0;
    // The first device of that host API type whose name matches exactly, or -1; empty name gives -1.
    virtual int32_t findDeviceByNameForHost(const std::string& name, int32_t hostApiType) const = 0;
    virtual std::optional<AudioDeviceInfo> deviceInfo(int32_t index) const = 0;

    // MIDI: the device id for a name (exact, then a looser match), or -1; the device count; the name
    // of a device id (empty when there is none).
    virtual int32_t findMidiDeviceByName(const std::string& name, bool input) const = 0;
    virtual int32_t midiDeviceCount() const = 0;
    virtual std::string midiDeviceName(int32_t id) const = 0;
    // The ports the running MIDI server has open (-1 and empty when none, or no server).
    virtual int32_t engineMidiInputId() const = 0;
    virtual int32_t engineMidiOutputId() const = 0;
    virtual std::string engineMidiInputName() const = 0;
    virtual std::string engineMidiOutputName() const = 0;
};
