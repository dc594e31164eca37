// Builds and publishes the device-list event. Core thread.
#include "audio/audio_device_list.h"

#include <algorithm>

#include "audio/audio_server.h"
#include "audio/midi_server.h"
#include "foundation/logging.h"
#include "foundation/ui_event_publishers.h"

namespace {

const char* const kSeparator = "==========================================================";

bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Works on the gathered sources and remembered choices alone, with no call into a device. The host
// is settled first because it decides which devices are listed. The lists come next and the
// selected names last, since a name may only be shown when its own list holds it.
std::optional<AudioDeviceList> BuildAudioDeviceList(const DeviceListSources& sources,
                                                    const DeviceSelectionMemory& memory) {
    QV_LOG(3) << kSeparator << std::endl;
    AudioDeviceList list;
    list.hostApis = sources.hostApis;

    // The host index has three sources in rising order of weight: PortAudio's default, the
    // server's host, then the remembered host name. With a server index of -1 and a default of 2
    // the result is 2, unless the remembered name matches entry 0, which makes it 0. A remembered
    // name that matches nothing leaves the index as it was.
    int32_t host = sources.serverHostIndex >= 0 ? sources.serverHostIndex : sources.defaultHostIndex;
    if (!memory.requestedHostApiName.empty()) {
        for (size_t i = 0; i < sources.hostApis.size(); ++i) {
            if (sources.hostApis[i] == memory.requestedHostApiName) {
                host = static_cast<int32_t>(i);
                break;
            }
        }
    }
    if (sources.hostApis.empty()) {
        QV_LOG(1) << "[DEVLIST] hostApis vacío" << std::endl;
        return std::nullopt;
    }
    // The index is still -1 when neither the server nor PortAudio named a host, so it has to be
    // checked before the cast to size_t below.
    if (host < 0 || host >= static_cast<int32_t>(sources.hostApis.size())) {
        QV_LOG(1) << "[DEVLIST] hostSel fuera de rango: " << host << std::endl;
        return std::nullopt;
    }
    list.selectedHost = sources.hostApis[static_cast<size_t>(host)];
    QV_LOG(3) << "[DEVLIST] hostSel=" << host << " name='" << list.selectedHost << "'" << std::endl;

    // A device with channels both ways goes into both lists.
    for (const PaDeviceRecord& device : sources.devices) {
        if (device.hostApi != host || NoDeviceLabel(device.name)) continue;
        if (device.maxInputChannels > 0) list.inputs.push_back(device.name);
        if (device.maxOutputChannels > 0) list.outputs.push_back(device.name);
    }
    // Added whatever the host offers, so the output list is never empty and a selected silent
    // output survives the membership check at the end.
    list.outputs.push_back(kSilentOutputDeviceName);

    // The server's name is only the fallback: a remembered name that is not a placeholder replaces
    // it, even if that device is now gone.
    list.selectedInput = sources.serverInputName;
    if (!NoDeviceLabel(memory.lastSelectedInput)) list.selectedInput = memory.lastSelectedInput;
    list.selectedOutput = sources.serverOutputName;
    if (!NoDeviceLabel(memory.lastSelectedOutput)) list.selectedOutput = memory.lastSelectedOutput;
    if (NoDeviceLabel(list.selectedInput)) list.selectedInput.clear();
    if (NoDeviceLabel(list.selectedOutput)) list.selectedOutput.clear();

    if (sources.midiAvailable) {
        list.midiInputs = sources.midiInputs;
        list.midiOutputs = sources.midiOutputs;
    }
    // Unlike the audio names, a remembered MIDI name that has vanished gives way to the server's
    // current one. With "A" remembered, "B" current and only "B" present the result is "B"; the
    // same case for an audio input ends up empty.
    const auto chooseMidi = [](const std::string& remembered, const std::string& current,
                               const std::vector<std::string>& names) {
        if (Contains(names, remembered)) return remembered;
        if (Contains(names, current)) return current;
        return std::string();
    };
    list.selectedMidiInput =
        chooseMidi(memory.lastSelectedMidiIn, sources.serverMidiInputName, list.midiInputs);
    list.selectedMidiOutput =
        chooseMidi(memory.lastSelectedMidiOut, sources.serverMidiOutputName, list.midiOutputs);
    QV_LOG(3) << "[DEVLIST][MIDI] in=" << list.midiInputs.size() << " out=" << list.midiOutputs.size()
              << " selIn='" << list.selectedMidiInput << "'"
              << " selOut='" << list.selectedMidiOutput << "'" << std::endl;
    if (NoDeviceLabel(list.selectedMidiInput)) list.selectedMidiInput.clear();
    if (NoDeviceLabel(list.selectedMidiOutput)) list.selectedMidiOutput.clear();

    // Drops a name whose device is gone or belongs to another host, so a selected name that is not
    // empty is in its list.
    if (!Contains(list.inputs, list.selectedInput)) list.selectedInput.clear();
    if (!Contains(list.outputs, list.selectedOutput)) list.selectedOutput.clear();
    if (!Contains(list.midiInputs, list.selectedMidiInput)) list.selectedMidiInput.clear();
    if (!Contains(list.midiOutputs, list.selectedMidiOutput)) list.selectedMidiOutput.clear();
    return list;
}

DeviceListSources GatherDeviceListSources(AudioServer& server, MidiServer* midi) {
    DeviceListSources sources;
    if (server.ensurePortAudioInitialized()) {
        // BuildAudioDeviceList compares each device's hostApi with positions in this vector, so no
        // host may be skipped or reordered here.
        for (const PaHostApiRecord& host : ListPaHostApis()) sources.hostApis.push_back(host.name);
        sources.devices = ListPaDevices();
        sources.defaultHostIndex = PaDefaultHostApi();
    }
    sources.serverHostIndex = server.hostApiIndex();
    sources.serverInputName = server.getSelectedInputName();
    sources.serverOutputName = server.getSelectedOutputName();

    // With no MidiServer the port names still come from the process's ports, while the two server
    // MIDI names stay empty.
    MidiPorts& ports = midi != nullptr ? midi->ports() : *ProcessMidiPorts();
    sources.midiAvailable = ports.initialize();
    if (sources.midiAvailable) {
        const int32_t count = ports.deviceCount();
        for (int32_t i = 0; i < count; ++i) {
            MidiDeviceInfo info;
            if (!ports.deviceInfo(i, info)) continue;
            if (info.input) sources.midiInputs.push_back(info.name);
            if (info.output) sources.midiOutputs.push_back(info.name);
        }
    }
    if (midi != nullptr) {
        sources.serverMidiInputName = midi->getMidiInDeviceName();
        sources.serverMidiOutputName = midi->getMidiOutDeviceName();
    }
    return sources;
}

// False covers both a list that could not be built and an event that was not published.
bool EmitAudioDeviceListFromPA(AudioServer& server, MidiServer* midi, const DeviceSelectionMemory& memory) {
    std::optional<AudioDeviceList> list = BuildAudioDeviceList(GatherDeviceListSources(server, midi), memory);
    if (!list) return false;
    const bool published = PublishAudioDeviceListEvent(std::move(*list));
    QV_LOG(3) << kSeparator << std::endl;
    return published;
}
