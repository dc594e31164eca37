// PortAudio's host API and device tables, name lookups and the placeholder names; the MIDI device
// lookup by name; the diagnostic dumps. Core thread and start-up.
#include "audio/device_enumeration.h"

#include <portaudio.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "audio/midi_ports.h"
#include "foundation/logging.h"

namespace {

// Copies PortAudio's host and device tables into plain records and resolves names, host types and
// channel counts against them. An audio lookup turns a host type into a host index, takes a fresh
// device list and returns a global device index, or -1. The matching itself works on lists passed
// in, while thin wrappers gather the live ones. PortAudio must already be initialised by the
// caller, whereas the MIDI wrapper starts PortMidi itself.
std::string AsciiLower(std::string text) {
    for (char& c : text) {
        // Only the bytes A to Z change, so the result does not depend on the locale and the bytes
        // of multi-byte UTF-8 characters pass through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string AsciiUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool ReadDeviceCount(int& count) {
    count = Pa_GetDeviceCount();
    // PortAudio reports errors as negative counts. The value stays in `count`, so callers must
    // check the result before using it.
    if (count < 0) {
        std::printf("ERROR: Pa_GetDeviceCount returned 0x%x\n", static_cast<unsigned>(count));
        return false;
    }
    return true;
}

PaDeviceRecord ToRecord(int index, const PaDeviceInfo& info) {
    PaDeviceRecord record;
    record.index = index;
    record.hostApi = info.hostApi;
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // one, which the name lookups never match.
    record.name = info.name != nullptr ? info.name : "";
    record.maxInputChannels = info.maxInputChannels;
    record.maxOutputChannels = info.maxOutputChannels;
    record.defaultSampleRate = info.defaultSampleRate;
    record.defaultLowInputLatency = info.defaultLowInputLatency;
    record.defaultLowOutputLatency = info.defaultLowOutputLatency;
    return record;
}

}  // namespace

std::vector<PaHostApiRecord> ListPaHostApis() {
    std::vector<PaHostApiRecord> hosts;
    // An error code is negative, so the loop does not run and the list comes back empty.
    const int count = Pa_GetHostApiCount();
    for (int i = 0; i < count; ++i) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
        // A skipped host leaves a gap, so a host is identified by record.index and not by its
        // position in the returned list.
        if (info == nullptr) continue;
        PaHostApiRecord record;
        record.index = i;
        record.type = info->type;
        record.name = info->name != nullptr ? info->name : "Unknown";
        record.deviceCount = info->deviceCount;
        record.defaultInputDevice = info->defaultInputDevice;
        record.defaultOutputDevice = info->defaultOutputDevice;
        hosts.push_back(std::move(record));
    }
    return hosts;
}

std::vector<PaDeviceRecord> ListPaDevices() {
    std::vector<PaDeviceRecord> devices;
    int count = 0;
    if (!ReadDeviceCount(count)) return devices;
    for (int i = 0; i < count; ++i) {
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) devices.push_back(ToRecord(i, *info));
    }
    return devices;
}

std::vector<PaDeviceRecord> listPaDevicesOfHostApi(int32_t hostApiIndex) {
    std::vector<PaDeviceRecord> devices = ListPaDevices();
    // remove_if moves the kept devices to the front in their original order, and erase then drops
    // the leftover tail.
    devices.erase(
        std::remove_if(devices.begin(), devices.end(),
                       [hostApiIndex](const PaDeviceRecord& d) { return d.hostApi != hostApiIndex; }),
        devices.end());
    return devices;
}

bool GetPaDevice(int32_t deviceIndex, PaDeviceRecord& out) {
    // On every false return `out` keeps its previous contents.
    if (deviceIndex < 0) return false;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(deviceIndex);
    if (info == nullptr) return false;
    out = ToRecord(deviceIndex, *info);
    return true;
}

int32_t PaDefaultHostApi() { return Pa_GetDefaultHostApi(); }

int32_t PaHostApiIndexOfType(int32_t type) {
    const PaHostApiIndex index = Pa_HostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(type));
    // PortAudio answers an absent host type with a negative error code; all of these are folded
    // into -1.
    return index >= 0 ? index : -1;
}

int32_t FindDeviceIndexByName(const std::vector<PaDeviceRecord>& devices, const std::string& name,
                              int32_t hostApiIndex) {
    if (name.empty()) return -1;
    for (const PaDeviceRecord& device : devices) {
        if (device.hostApi == hostApiIndex && !device.name.empty() && device.name == name)
            return device.index;
    }
    return -1;
}

int32_t findPaDeviceIndexByName(const std::string& name, int32_t hostApiIndex) {
    // A negative host index is also what PaHostApiIndexOfType gives for an absent host, so that
    // case ends here without listing any devices.
    if (name.empty() || hostApiIndex < 0) return -1;
    return FindDeviceIndexByName(ListPaDevices(), name, hostApiIndex);
}

int32_t findPaDeviceIndexByNameForHost(const std::string& name, int32_t hostApiType) {
    if (name.empty()) return -1;
    return findPaDeviceIndexByName(name, PaHostApiIndexOfType(hostApiType));
}

int32_t hostApiTypeFromName(const std::string& name) {
    if (name == "ASIO") return kHostTypeAsio;
    // Both the short form and PortAudio's own "Windows ..." form are accepted. The comparison is
    // exact, so "wasapi" falls through to kHostTypeUnknown.
    if (name == "WASAPI" || name == "Windows WASAPI") return kHostTypeWasapi;
    if (name == "MME" || name == "Windows MME") return kHostTypeMme;
    if (name == "DirectSound" || name == "Windows DirectSound") return kHostTypeDirectSound;
    if (name == "WDM-KS" || name == "Windows WDM-KS") return kHostTypeWdmKs;
    if (name == "ALSA") return kHostTypeAlsa;
    if (name == "OSS") return kHostTypeOss;
    if (name == "JACK Audio Connection Kit") return kHostTypeJack;
    return kHostTypeUnknown;
}

bool ContainsAsioName(const std::string& name) { return AsciiLower(name).find("asio") != std::string::npos; }

bool NoDeviceLabel(const std::string& name) {
    const std::string lower = AsciiLower(name);
    if (lower.empty() || lower == "(none)" || lower == "<none>" || lower == "none") return true;
    // The markers must be lower case because they are searched in the lowered name: "No Input
    // Device" matches through "no input". The first one is the UTF-8 encoding of "ù no", whose two
    // leading bytes AsciiLower leaves as they are.
    for (const char* marker : {"\xC3\xB9 no", "no input", "no output", "sin entrada", "sin salida"}) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

int32_t ChooseDeviceChannelCount(int32_t deviceMaxChannels, int64_t currentChannels) {
    const int64_t wanted = currentChannels > 0 ? currentChannels : 2;
    // With 8 device channels and no current count the result is 2; with 2 device channels and a
    // current count of 6 it is also 2; a negative maximum counts as 0. The minimum is taken in 64
    // bits and never exceeds the 32-bit maximum, so the narrowing loses nothing.
    return static_cast<int32_t>(std::min<int64_t>(std::max(deviceMaxChannels, 0), wanted));
}

int32_t FindMidiDeviceByName(const std::vector<MidiDeviceInfo>& devices, const std::string& name,
                             bool input) {
    if (name.empty()) return -1;
    const std::string wanted = AsciiUpper(name);
    const auto usable = [input](const MidiDeviceInfo& d) {
        return !d.name.empty() && (input ? d.input : d.output);
    };
    // The exact pass covers the whole list before any loose match is tried. For "MIDI 1" with
    // devices "MIDI 10" and "MIDI 1" it returns index 1, where a loose search alone would stop at
    // 0.
    for (size_t i = 0; i < devices.size(); ++i) {
        if (usable(devices[i]) && AsciiUpper(devices[i].name) == wanted) return static_cast<int32_t>(i);
    }
    // A looser match for names a driver decorates; a nameless device is contained in every request
    // and would be picked for anything, so it never takes part.
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!usable(devices[i])) continue;
        const std::string device = AsciiUpper(devices[i].name);
        // Containment is tested both ways, so "Piano" finds "Piano MIDI 1" and the reverse also
        // works. The first such device in list order wins.
        if (device.find(wanted) != std::string::npos || wanted.find(device) != std::string::npos) {
            QV_LOG(3) << "[MIDI] Fuzzy PortMIDI match: requested '" << name << "' -> '" << devices[i].name
                      << "' (index " << i << ")" << std::endl;
            return static_cast<int32_t>(i);
        }
    }
    QV_LOG(3) << "[MIDI] PortMIDI device not found by name: '" << name << "' (input=" << (input ? 1 : 0)
              << ")" << std::endl;
    return -1;
}

int32_t getPmIndexByName(const std::string& name, bool input) {
    if (name.empty()) return -1;
    if (!EnsurePortMidiInitialized()) return -1;
    const std::shared_ptr<MidiPorts> ports = ProcessMidiPorts();
    // A negative count cast to size_t would request an enormous vector, so it is raised to 0
    // first.
    std::vector<MidiDeviceInfo> devices(static_cast<size_t>(std::max(0, ports->deviceCount())));
    // Each port fills the slot of its own id and none is left out, so the position
    // FindMidiDeviceByName returns is the port id.
    for (size_t i = 0; i < devices.size(); ++i) ports->deviceInfo(static_cast<int32_t>(i), devices[i]);
    return FindMidiDeviceByName(devices, name, input);
}

std::string DescribeAudioMidiSettings(const AudioMidiSettings& s) {
    std::ostringstream text;
    // Names are quoted so that an empty name or stray spaces show up in the text, each followed by
    // its stored index.
    text << "host='" << s.hostApiName << "' in='" << s.inputDeviceName << "'(" << s.inputDeviceIndex << ")"
         << " out='" << s.outputDeviceName << "'(" << s.outputDeviceIndex << ")"
         << " midiIn='" << s.midiInputDeviceName << "'(" << s.midiInputDeviceIndex << ")"
         << " midiOut='" << s.midiOutputDeviceName << "'(" << s.midiOutputDeviceIndex << ")";
    return text.str();
}

void dumpAsioDevices() {
    // Leaves before any PortAudio query when level 3 messages would not be logged.
    if (!DiagnosticLogAdmits(3)) return;
    const int32_t asio = PaHostApiIndexOfType(kHostTypeAsio);
    if (asio < 0) {
        QV_LOG(3) << "[DBG] No hay host ASIO disponible." << std::endl;
        return;
    }
    const PaHostApiInfo* host = Pa_GetHostApiInfo(asio);
    if (host == nullptr) return;
    QV_LOG(3) << "Host API: " << (host->name != nullptr ? host->name : "")
              << "\nDevice Count: " << host->deviceCount << std::endl;
    for (int i = 0; i < host->deviceCount; ++i) {
        // `i` counts devices within the ASIO host, while Pa_GetDeviceInfo expects a global index,
        // hence the conversion. If it fails, the negative result yields a null info and the device
        // is skipped.
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(asio, i);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) continue;
        QV_LOG(3) << "[DBG][ASIO] hostDevIdx=" << i << " -> paDevIdx=" << index << " name='" << info->name
                  << "'" << std::endl;
        QV_LOG(3) << "Device " << index << ": " << info->name
                  << "\nMax Input Channels: " << info->maxInputChannels
                  << "\nMax Output Channels: " << info->maxOutputChannels
                  << "\nDefault Sample Rate: " << info->defaultSampleRate << std::endl;
    }
}
