// The audio/MIDI setup documents. User-interface thread.
#include "web_bridge/audio_setup_documents.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "audio/audio_server.h"
#include "audio/device_directory.h"
#include "audio/device_enumeration.h"
#include "audio/midi_ports.h"
#include "audio/midi_server.h"
#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/settings/audio_midi_settings_file.h"
#include "song/song.h"

using nlohmann::json;

namespace {

// Builds two JSON documents for the device dialog from live server state, the preferences and the
// stored settings file. BuildAudioMidiStateJson lists what can be chosen and what is chosen,
// leaving out selection keys that have no value. BuildAudioConfigJson prefers stored values and
// falls back to those of the running server, and it also works without a server. Both touch
// PortAudio devices only after the server reports it as initialized.
json RoutingJson(const std::vector<MidiPortRoutingEntry>& list) {
    json out = json::array();
    for (const MidiPortRoutingEntry& e : list)
        out.push_back(json{{"name", e.name}, {"track", e.track}, {"sync", e.sync}, {"remote", e.remote}});
    return out;
}

std::string ComputerName() {
    // The buffer is zeroed and its last byte is withheld from the call, so the name is terminated
    // even if it gets cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Unknown";
    return name;
}

}  // namespace

std::string FormatTotalRam(uint64_t bytes) {
    // Counts in units of 2^30 bytes although the label says GB: 17179869184 bytes print as "16
    // GB". The choice of decimals is made before rounding, so 9.96 prints as "10.0 GB".
    const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
    char text[64];
    std::snprintf(text, sizeof text, gib < 10.0 ? "%.1f GB" : "%.0f GB", gib);
    return text;
}

json& BuildAudioMidiStateJson(json& out, AudioServer& server) {
    out = json::object();
    out["type"] = "audioMidiState";
    json hosts = json::array();
    json by_host = json::object();
    // Without PortAudio both host collections are still sent, just empty, so the page always finds
    // the keys.
    if (server.isPortAudioInitialized()) {
        for (const PaHostApiRecord& host : ListPaHostApis()) {
            if (host.name.empty()) continue;
            hosts.push_back(json{{"name", host.name}});
            json inputs = json::array();
            json outputs = json::array();
            for (const PaDeviceRecord& d : listPaDevicesOfHostApi(host.index)) {
                if (d.name.empty()) continue;
                // A device with channels in both directions appears in both lists.
                if (d.maxInputChannels > 0) inputs.push_back(d.name);
                if (d.maxOutputChannels > 0) outputs.push_back(d.name);
            }
            by_host[host.name] = json{{"input", std::move(inputs)}, {"output", std::move(outputs)}};
        }
    }
    out["hosts"] = std::move(hosts);
    out["devicesByHost"] = std::move(by_host);
    const std::string host = server.getSelectedHostApiName();
    // An empty name means nothing is selected, and the key is then absent rather than an empty
    // string. The input and output names follow the same rule.
    if (!host.empty()) out["selectedHost"] = host;
    const std::string input = server.getSelectedInputName();
    if (!input.empty()) out["selectedInputDevice"] = input;
    const std::string output = server.getSelectedOutputName();
    if (!output.empty()) out["selectedOutputDevice"] = output;

    json midi_inputs = json::array();
    json midi_outputs = json::array();
    std::shared_ptr<MidiPorts> ports = ProcessMidiPorts();
    // If the MIDI ports are absent or fail to initialize, both lists stay empty and the rest of
    // the document is still built.
    if (ports && ports->initialize()) {
        const int32_t count = ports->deviceCount();
        for (int32_t i = 0; i < count; ++i) {
            MidiDeviceInfo info;
            if (!ports->deviceInfo(i, info) || info.name.empty()) continue;
            if (info.input) midi_inputs.push_back(info.name);
            if (info.output) midi_outputs.push_back(info.name);
        }
    }
    out["midiInputs"] = std::move(midi_inputs);
    out["midiOutputs"] = std::move(midi_outputs);

    json track_inputs = json::array();
    // The local shared pointer keeps the song alive until the function returns, which covers the
    // later uses of the raw midi pointer. Without a song there are no track inputs and no MIDI
    // selection.
    std::shared_ptr<Song> song = server.getSong();
    MidiServer* midi = song ? song->midi_server : nullptr;
    if (midi != nullptr) {
        for (const MidiPortRecord& port : midi->snapshotOpenPorts()) {
            // Lists only ports that have an open stream and are enabled for tracks.
            if (port.stream != nullptr && port.track)
                track_inputs.push_back(json{{"deviceId", port.deviceIndex}, {"name", port.name}});
        }
    }
    out["midiTrackInputs"] = std::move(track_inputs);
    // One snapshot serves both routing lists, so they come from the same state of the preferences.
    const SongSettings prefs = GetPreferencesSnapshot();
    out["midiInputRouting"] = RoutingJson(prefs.midiInputRouting);
    out["midiOutputRouting"] = RoutingJson(prefs.midiOutputRouting);
    if (midi != nullptr) {
        // Needs both a valid index and a name; a negative index counts as no device even if a name
        // is still set.
        if (midi->getMidiInDevice() >= 0 && !midi->getMidiInDeviceName().empty())
            out["selectedMidiInput"] = midi->getMidiInDeviceName();
        if (midi->getMidiOutDevice() >= 0 && !midi->getMidiOutDeviceName().empty())
            out["selectedMidiOutput"] = midi->getMidiOutDeviceName();
    }
    return out;
}

json BuildAudioConfigJson(AudioServer* server) {
    AudioMidiSettings stored;
    // Zero marks a value as not stored. The fallbacks further down test for it, so any default
    // from the settings type must not remain here.
    stored.sampleRate = 0.0;
    stored.framesPerBuffer = 0;
    std::shared_ptr<Song> song = server != nullptr ? server->getSong() : nullptr;
    if (song) {
        PortAudioDeviceDirectory devices(server, song->midi_server);
        const std::string legacy = ResolveAppDataPath(kLegacyAudioMidiFileName).string();
        // The device directory is passed only while PortAudio runs; otherwise the loader gets null
        // and has to manage without device lookups.
        LoadSettingsAudioMidi(legacy, stored, server->isPortAudioInitialized() ? &devices : nullptr);
    }
    // Tries the stored device first, then the server's selected one, then the server's own channel
    // count. If the stored index is 5 but that device cannot be read, the selected device answers;
    // without PortAudio both lookups are skipped.
    auto channels = [&](int32_t stored_index, int32_t selected, bool input) -> int64_t {
        PaDeviceRecord device;
        const bool pa = server != nullptr && server->isPortAudioInitialized();
        if (pa && stored_index >= 0 && GetPaDevice(stored_index, device))
            return input ? device.maxInputChannels : device.maxOutputChannels;
        if (pa && selected >= 0 && GetPaDevice(selected, device))
            return input ? device.maxInputChannels : device.maxOutputChannels;
        if (server == nullptr) return 0;
        return input ? server->getNumInputChannels() : server->getNumOutputChannels();
    };
    struct sysinfo info {};
    std::string ram = "Unknown";
    // The system reports memory in blocks of mem_unit bytes. Widening to 64 bits before
    // multiplying prevents overflow where the field is only 32 bits wide.
    if (::sysinfo(&info) == 0) ram = FormatTotalRam(static_cast<uint64_t>(info.totalram) * info.mem_unit);
    // A stored rate wins over the running one, so the document can show a rate the server is not
    // using at the moment. The buffer size is chosen the same way, and without a server either one
    // ends at 0.
    const double rate =
        stored.sampleRate > 0.0 ? stored.sampleRate : (server ? server->getSampleRate() : 0.0);
    const int32_t frames =
        stored.framesPerBuffer > 0 ? stored.framesPerBuffer : (server ? server->getFramesPerBuffer() : 0);
    return json{
        {"type", "audioConfig"},
        {"programName", "Quillvar"},
        {"programVersion", "0.3.837"},
        {"computerName", ComputerName()},
        {"totalRam", ram},
        {"maxInputChannels", channels(stored.inputDeviceIndex, server ? server->inputDevice() : -1, true)},
        {"maxOutputChannels",
         channels(stored.outputDeviceIndex, server ? server->outputDevice() : -1, false)},
        {"sampleRate", rate},
        {"framesPerBuffer", frames},
        {"enabledInputMonoPairs", stored.enabledInputMonoPairs},
        {"enabledInputStereoPairs", stored.enabledInputStereoPairs},
        {"enabledOutputMonoPairs", stored.enabledOutputMonoPairs},
        {"enabledOutputStereoPairs", stored.enabledOutputStereoPairs},
        {"minBpm", 1.0},
        {"maxBpm", 999.0}};
}
