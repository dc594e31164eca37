// Device facts for the audio/MIDI settings file. Start-up and core thread.
#include "audio/device_directory.h"

#include "audio/audio_server.h"
#include "audio/device_enumeration.h"
#include "audio/midi_ports.h"
#include "audio/midi_server.h"

// Answers device questions by passing them on: audio queries go to the PortAudio lookups of the
// device enumeration code, port queries to the process's MIDI ports, and engine queries to the
// MIDI server given here. Queries that read PortAudio's tables first go through ready_(), which
// has the audio server initialise PortAudio; if that fails they give an empty list, -1 or nullopt.
// Port count and port name queries initialise PortMidi in the same way. Both servers are held as
// plain pointers, so they must outlive this object.
PortAudioDeviceDirectory::PortAudioDeviceDirectory(AudioServer* server, MidiServer* midi)
    : server_(server != nullptr ? server : AudioServer::instance()), midi_(midi) {}

bool PortAudioDeviceDirectory::ready_() const { return server_->ensurePortAudioInitialized(); }

std::vector<AudioHostApiInfo> PortAudioDeviceDirectory::listHostApis() const {
    std::vector<AudioHostApiInfo> hosts;
    if (!ready_()) return hosts;
    // Read once, before the loop, so all hosts are matched against the same device list.
    const std::vector<PaDeviceRecord> devices = ListPaDevices();
    for (const PaHostApiRecord& record : ListPaHostApis()) {
        AudioHostApiInfo host;
        host.name = record.name;
        host.defaultInputDevice = record.defaultInputDevice;
        host.defaultOutputDevice = record.defaultOutputDevice;
        for (const PaDeviceRecord& device : devices) {
            // These are PortAudio's global device indices, not positions within the host: if
            // devices 0 and 2 belong to host 1, that host lists {0, 2}.
            if (device.hostApi == record.index) host.devices.push_back(device.index);
        }
        hosts.push_back(std::move(host));
    }
    return hosts;
}

int32_t PortAudioDeviceDirectory::defaultHostApi() const { return ready_() ? PaDefaultHostApi() : -1; }

int32_t PortAudioDeviceDirectory::hostApiTypeFromName(const std::string& name) const {
    // The leading :: selects the free function; without it the call would find this member and
    // recurse without end.
    return ::hostApiTypeFromName(name);
}

int32_t PortAudioDeviceDirectory::findDeviceByNameForHost(const std::string& name,
                                                          int32_t hostApiType) const {
    return ready_() ? findPaDeviceIndexByNameForHost(name, hostApiType) : -1;
}

std::optional<AudioDeviceInfo> PortAudioDeviceDirectory::deviceInfo(int32_t index) const {
    PaDeviceRecord device;
    if (!ready_() || !GetPaDevice(index, device)) return std::nullopt;
    return AudioDeviceInfo{device.name, device.maxInputChannels, device.maxOutputChannels};
}

int32_t PortAudioDeviceDirectory::findMidiDeviceByName(const std::string& name, bool input) const {
    return getPmIndexByName(name, input);
}

int32_t PortAudioDeviceDirectory::midiDeviceCount() const {
    return EnsurePortMidiInitialized() ? ProcessMidiPorts()->deviceCount() : 0;
}

std::string PortAudioDeviceDirectory::midiDeviceName(int32_t id) const {
    MidiDeviceInfo info;
    // The order matters: the ports are asked only after initialisation succeeded. Either failure
    // gives an empty name.
    if (!EnsurePortMidiInitialized() || !ProcessMidiPorts()->deviceInfo(id, info)) return {};
    return info.name;
}

int32_t PortAudioDeviceDirectory::engineMidiInputId() const {
    return midi_ != nullptr ? midi_->getMidiInDevice() : -1;
}
int32_t PortAudioDeviceDirectory::engineMidiOutputId() const {
    return midi_ != nullptr ? midi_->getMidiOutDevice() : -1;
}
std::string PortAudioDeviceDirectory::engineMidiInputName() const {
    return midi_ != nullptr ? midi_->getMidiInDeviceName() : std::string();
}
std::string PortAudioDeviceDirectory::engineMidiOutputName() const {
    return midi_ != nullptr ? midi_->getMidiOutDeviceName() : std::string();
}
