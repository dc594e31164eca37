// The device facts the audio/MIDI settings file needs, answered from PortAudio, the MIDI ports and the
// running MIDI server. Used where the settings are loaded or saved (start-up, the core thread).
#pragma once

#include "foundation/audio_midi_settings.h"

class AudioServer;
class MidiServer;

class PortAudioDeviceDirectory final : public AudioDeviceDirectory {
public:
    // A null server means the program's one; a null MIDI server reports no engine ports.
    explicit PortAudioDeviceDirectory(AudioServer* server = nullptr, MidiServer* midi = nullptr);

    std::vector<AudioHostApiInfo> listHostApis() const override;
    int32_t defaultHostApi() const override;
    int32_t hostApiTypeFromName(const std::string& name) const override;
    int32_t findDeviceByNameForHost(const std::string& name, int32_t hostApiType) const override;
    std::optional<AudioDeviceInfo> deviceInfo(int32_t index) const override;
    int32_t findMidiDeviceByName(const std::string& name, bool input) const override;
    int32_t midiDeviceCount() const override;
    std::string midiDeviceName(int32_t id) const override;
    int32_t engineMidiInputId() const override;
    int32_t engineMidiOutputId() const override;
    std::string engineMidiInputName() const override;
    std::string engineMidiOutputName() const override;

private:
    bool ready_() const;

    AudioServer* server_;
    MidiServer* midi_;
};
