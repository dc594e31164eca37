// The device-list event the page's audio/MIDI setup shows: host APIs, the audio devices of the chosen
// host, the MIDI devices and the selected names, with the core thread's remembered choices. Built and
// published on the core thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_enumeration.h"
#include "foundation/ui_event_payloads.h"

class AudioServer;
class MidiServer;

// The choices the core thread remembers between the setup commands and applies.
struct DeviceSelectionMemory {
    std::string requestedHostApiName;
    std::string lastSelectedInput;
    std::string lastSelectedOutput;
    std::string lastSelectedMidiIn;
    std::string lastSelectedMidiOut;
    int32_t lastSelectedMidiInIndex = -1;
    int32_t lastSelectedMidiOutIndex = -1;
};

// What the list is built from, gathered from PortAudio, the MIDI ports and the two servers.
struct DeviceListSources {
    std::vector<std::string> hostApis;
    std::vector<PaDeviceRecord> devices;
    int32_t serverHostIndex = -1;
    int32_t defaultHostIndex = -1;
    std::string serverInputName;
    std::string serverOutputName;
    bool midiAvailable = false;
    std::vector<std::string> midiInputs;
    std::vector<std::string> midiOutputs;
    std::string serverMidiInputName;
    std::string serverMidiOutputName;
};

// The payload, or nothing when there is no host API or the chosen one is not in the list (logged).
// Placeholder device names are left out; the silent output is always offered as an output.
std::optional<AudioDeviceList> BuildAudioDeviceList(const DeviceListSources& sources,
                                                    const DeviceSelectionMemory& memory);
DeviceListSources GatherDeviceListSources(AudioServer& server, MidiServer* midi);
// Builds the list from the live devices and publishes it; false when nothing was published.
bool EmitAudioDeviceListFromPA(AudioServer& server, MidiServer* midi, const DeviceSelectionMemory& memory);
