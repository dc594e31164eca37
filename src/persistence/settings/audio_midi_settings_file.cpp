// Reading and writing the "audioMidi" object of the preferences file. User-interface thread (reads,
// page-driven writes) and core thread (writes after an applied configuration).
#include "persistence/settings/audio_midi_settings_file.h"

#include <algorithm>
#include <ios>
#include <stdexcept>

#include "foundation/logging.h"
#include "foundation/paths.h"
#include "persistence/settings/settings_file_utils.h"
#include "persistence/settings/settings_write.h"
#include "persistence/settings/song_settings_file.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One key from this list is enough for an object to count as a block. BuildAudioMidiObject writes
// all of them, so a block saved by SaveSettingsAudioMidi is recognised again on the next load.
constexpr const char* kAudioMidiKeys[] = {"HostApiName",
                                          "AudioInputDeviceName",
                                          "AudioOutputDeviceName",
                                          "AudioInputDeviceIndex",
                                          "AudioOutputDeviceIndex",
                                          "AudioSampleRate",
                                          "AudioBufferSize",
                                          "enabledInputMonoPairs",
                                          "enabledInputStereoPairs",
                                          "enabledOutputMonoPairs",
                                          "enabledOutputStereoPairs",
                                          "MidiInputDeviceIndex",
                                          "MidiOutputDeviceIndex",
                                          "MidiInputDeviceName",
                                          "MidiOutputDeviceName"};

// "HostApiType" alone does not make an object an audio/MIDI block.
bool HasAudioMidiKeys(const json& object) {
    if (!object.is_object()) return false;
    return std::any_of(std::begin(kAudioMidiKeys), std::end(kAudioMidiKeys),
                       [&](const char* key) { return object.contains(key); });
}

// The block from one file, or nothing when the file is missing, cannot be opened or holds no block.
// Text that is not JSON throws: the caller then gives up on every source.
std::optional<json> ReadAudioMidiSource(const fs::path& path, bool prefer_member) {
    SettingsFileRead read = ReadSettingsFile(path);
    if (read.parse_failed) throw std::runtime_error(read.error);
    // A file whose state is not kObject is no error; the caller may still go on to its next
    // source.
    if (read.state != SettingsFileState::kObject) return std::nullopt;
    // The preferences file keeps the block under "audioMidi", with its root as the second choice.
    // The legacy file is searched at the root only.
    if (prefer_member) {
        const auto it = read.doc.find("audioMidi");
        if (it != read.doc.end() && it->is_object()) {
            if (HasAudioMidiKeys(*it)) return *it;
            // A member without audio keys does not count; older files kept them at the root.
        }
    }
    // The whole root document then serves as the block. Its unrelated keys do no harm, because the
    // readers look up single keys by name. The explicit move avoids a deep copy, since a member of
    // a local variable is not moved on return by itself.
    if (HasAudioMidiKeys(read.doc)) return std::move(read.doc);
    return std::nullopt;
}

// Tells an absent or wrongly typed list from one that was stored empty. The flags start as
// missing, so a load that finds no block, or throws before it reaches the lists, still gets the
// default pairs.
struct ListFlags {
    bool missing = true;
    bool invalid = false;
};

// Reads one list of channel numbers. Elements that are not integers are skipped without marking
// the list invalid: [0, "x", 2] gives 0 and 2. A value that is not an array sets only the flag; it
// does not change the result of the load, which follows BlockReader alone.
void ReadChannelPairList(const json& object, const char* key, std::vector<int32_t>& list, ListFlags& flags) {
    list.clear();
    const auto it = object.find(key);
    if (it == object.end()) return;
    flags.missing = false;
    if (!it->is_array()) {
        flags.invalid = true;
        return;
    }
    for (const json& e : *it) {
        if (e.is_number_integer()) list.push_back(static_cast<int32_t>(e.get<int64_t>()));
    }
}

// Each key falls back alone: a wrongly typed one keeps the record's reset value and makes the read
// count as incomplete.
class BlockReader {
public:
    // Keeps a reference, so the JSON object must outlive the reader.
    explicit BlockReader(const json& object) : object_(object) {}
    bool ok() const { return ok_; }

    // An absent key leaves both `out` and ok() as they were; only a present value of the wrong
    // type counts as a failure. Int and Double follow the same rule.
    void String(const char* key, std::string& out) {
        const auto it = object_.find(key);
        if (it == object_.end()) return;
        if (it->is_string()) {
            out = it->get<std::string>();
        } else {
            Fail(key, *it);
        }
    }
    // Accepts any JSON number, and booleans as 1 or 0.
    void Int(const char* key, int32_t& out) {
        const auto it = object_.find(key);
        if (it == object_.end()) return;
        if (it->is_number() || it->is_boolean()) {
            const double v = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
            // The clamp has to come before the cast, because converting a double outside the
            // int32_t range is undefined. 3000000000 becomes 2147483647, and 256.7 is cut to 256.
            out = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
        } else {
            Fail(key, *it);
        }
    }
    void Double(const char* key, double& out) {
        const auto it = object_.find(key);
        if (it == object_.end()) return;
        if (it->is_number()) {
            out = it->get<double>();
        } else {
            Fail(key, *it);
        }
    }

private:
    // Records the failure and returns instead of throwing, so the keys after a bad one are still
    // read.
    void Fail(const char* key, const json& value) {
        ok_ = false;
        QV_LOG_NAMED(1, 1, "load_settings_audiomidi") << "[DIAG] AudioMidiSettingsLoadError error=type of "
                                                      << key << " is " << value.type_name() << "\n";
    }

    const json& object_;
    bool ok_ = true;
};

// The first device of the host API that has channels in the asked direction, or -1.
int32_t FirstDeviceWithChannels(const AudioDeviceDirectory& devices, const AudioHostApiInfo& host,
                                bool input) {
    for (int32_t index : host.devices) {
        const auto info = devices.deviceInfo(index);
        if (info && (input ? info->maxInputChannels : info->maxOutputChannels) >= 1) return index;
    }
    return -1;
}

// Fills the gaps of the record from the devices present. The order matters: the host name is
// settled first, the device lookups depend on it, and the channel counts are taken from the
// devices finally chosen. A count is left untouched when its direction ends without a device.
void CompleteFromDevices(AudioMidiSettings& s, const AudioDeviceDirectory& devices, int32_t& in_channels,
                         int32_t& out_channels) {
    const std::vector<AudioHostApiInfo> hosts = devices.listHostApis();
    // Without a stored host API the choice is ASIO in any letter case, then the system's default,
    // then the first one listed. With no host API at all the name stays empty.
    if (s.hostApiName.empty()) {
        const AudioHostApiInfo* chosen = nullptr;
        for (const auto& h : hosts) {
            if (EqualsIgnoreCaseAscii(h.name, "ASIO")) {
                chosen = &h;
                break;
            }
        }
        // The default is used as a position in `hosts`, so a negative or too large value is passed
        // over.
        const int32_t def = devices.defaultHostApi();
        if (!chosen && def >= 0 && def < static_cast<int32_t>(hosts.size())) chosen = &hosts[def];
        if (!chosen && !hosts.empty()) chosen = &hosts.front();
        if (chosen) s.hostApiName = chosen->name;
    }
    const int32_t type = devices.hostApiTypeFromName(s.hostApiName);
    // A stored index of 0 or more is kept as it is; the name is looked up only when the index is
    // negative.
    if (s.inputDeviceIndex < 0 && !s.inputDeviceName.empty()) {
        s.inputDeviceIndex = devices.findDeviceByNameForHost(s.inputDeviceName, type);
    }
    if (s.outputDeviceIndex < 0 && !s.outputDeviceName.empty()) {
        s.outputDeviceIndex = devices.findDeviceByNameForHost(s.outputDeviceName, type);
    }
    // Stays null when the named host API is not present. pick_default then does nothing, and a
    // device that was not found keeps its stored name and its negative index.
    const AudioHostApiInfo* host = nullptr;
    for (const auto& h : hosts) {
        if (h.name == s.hostApiName) {
            host = &h;
            break;
        }
    }
    // Also runs after a failed name lookup, provided the lookup returned a negative index. The
    // host's default device, or else its first device with channels in that direction, then
    // replaces both the index and the stored name.
    const auto pick_default = [&](bool input, int32_t& index, std::string& name) {
        if (index >= 0 || !host) return;
        int32_t found = input ? host->defaultInputDevice : host->defaultOutputDevice;
        if (found < 0) found = FirstDeviceWithChannels(devices, *host, input);
        index = found;
        if (found >= 0) {
            if (const auto info = devices.deviceInfo(found)) name = info->name;
        }
    };
    pick_default(true, s.inputDeviceIndex, s.inputDeviceName);
    pick_default(false, s.outputDeviceIndex, s.outputDeviceName);
    if (s.inputDeviceIndex >= 0) {
        if (const auto info = devices.deviceInfo(s.inputDeviceIndex)) in_channels = info->maxInputChannels;
    }
    if (s.outputDeviceIndex >= 0) {
        if (const auto info = devices.deviceInfo(s.outputDeviceIndex)) out_channels = info->maxOutputChannels;
    }
}

}  // namespace

// Lists the first channel of each complete pair, counted from 0: 8 channels give 0, 2, 4, 6, and 5
// channels give 0, 2, as the last one has no partner. Fewer than 2 channels give an empty list.
void FillDefaultChannelPairs(std::vector<int32_t>& list, int32_t channels) {
    list.clear();
    for (int32_t i = 0; i + 1 < channels; i += 2) list.push_back(i);
}

// The match is exact, including letter case, and any other name gives -1. LoadSettingsAudioMidi
// does not read this number back; it gets the type from the name through the device directory.
int32_t WrittenHostApiType(const std::string& name) {
    if (name == "ASIO") return 3;
    if (name == "WASAPI" || name == "Windows WASAPI") return 13;
    if (name == "MME" || name == "Windows MME") return 2;
    if (name == "WDM-KS" || name == "Windows WDM-KS") return 11;
    // The host APIs of the Linux build of PortAudio, under the names it reports.
    if (name == "ALSA") return 8;
    if (name == "OSS") return 7;
    if (name == "JACK Audio Connection Kit") return 12;
    return -1;
}

// True only when a block was found and every single-value key present in it had a usable type.
// False does not mean that `s` is unusable: it then holds the reset values, whatever was read
// before a failure, and what the devices could supply. `devices` may be null, which skips all
// lookups.
bool LoadSettingsAudioMidi(const std::string& legacy_path, AudioMidiSettings& s,
                           const AudioDeviceDirectory* devices) {
    // Resetting first keeps values of an earlier load from surviving where the file lacks a key.
    s = AudioMidiSettings{};
    ListFlags in_mono, in_stereo, out_mono, out_stereo;
    bool result = false;
    try {
        std::optional<json> block = ReadAudioMidiSource(ResolveAppDataPath(kPreferencesFileName), true);
        // The legacy file is consulted only when the preferences file yields no block; the two are
        // never merged.
        if (!block && !legacy_path.empty()) block = ReadAudioMidiSource(legacy_path, false);
        if (block) {
            BlockReader r(*block);
            r.String("HostApiName", s.hostApiName);
            r.String("AudioInputDeviceName", s.inputDeviceName);
            r.String("AudioOutputDeviceName", s.outputDeviceName);
            r.String("MidiInputDeviceName", s.midiInputDeviceName);
            r.String("MidiOutputDeviceName", s.midiOutputDeviceName);
            r.Int("AudioInputDeviceIndex", s.inputDeviceIndex);
            r.Int("AudioOutputDeviceIndex", s.outputDeviceIndex);
            r.Int("MidiInputDeviceIndex", s.midiInputDeviceIndex);
            r.Int("MidiOutputDeviceIndex", s.midiOutputDeviceIndex);
            r.Double("AudioSampleRate", s.sampleRate);
            r.Int("AudioBufferSize", s.framesPerBuffer);
            // The Bounded functions return an acceptable value unchanged, so a difference means
            // out of range. The message is logged before the values are replaced, so it shows the
            // rejected ones. Such a replacement does not make the load count as failed.
            if (BoundedAudioSampleRate(s.sampleRate) != s.sampleRate ||
                BoundedAudioFramesPerBuffer(s.framesPerBuffer) != s.framesPerBuffer) {
                QV_LOG_NAMED(1, 1, "load_settings_audiomidi")
                    << "[DIAG] AudioMidiSettingsOutOfRange sampleRate=" << s.sampleRate
                    << " framesPerBuffer=" << s.framesPerBuffer << " use=device_default\n";
                s.sampleRate = BoundedAudioSampleRate(s.sampleRate);
                s.framesPerBuffer = BoundedAudioFramesPerBuffer(s.framesPerBuffer);
            }
            ReadChannelPairList(*block, "enabledInputMonoPairs", s.enabledInputMonoPairs, in_mono);
            ReadChannelPairList(*block, "enabledInputStereoPairs", s.enabledInputStereoPairs, in_stereo);
            ReadChannelPairList(*block, "enabledOutputMonoPairs", s.enabledOutputMonoPairs, out_mono);
            ReadChannelPairList(*block, "enabledOutputStereoPairs", s.enabledOutputStereoPairs, out_stereo);
            // Set last, so an exception in any step before it leaves the result false.
            result = r.ok();
        }
    } catch (const std::exception& e) {
        QV_LOG_NAMED(1, 1, "load_settings_audiomidi")
            << "[DIAG] AudioMidiSettingsLoadError error=" << e.what() << "\n";
        result = false;
    }

    // Without a device directory both counts stay 0, and missing lists end up empty.
    int32_t in_channels = 0;
    int32_t out_channels = 0;
    if (devices) CompleteFromDevices(s, *devices, in_channels, out_channels);
    const auto fill = [](std::vector<int32_t>& list, const ListFlags& f, int32_t channels) {
        // A list stored as an empty array is kept empty, so a choice of no channels survives a
        // restart.
        if (f.missing || f.invalid) FillDefaultChannelPairs(list, channels);
    };
    fill(s.enabledInputMonoPairs, in_mono, in_channels);
    fill(s.enabledInputStereoPairs, in_stereo, in_channels);
    fill(s.enabledOutputMonoPairs, out_mono, out_channels);
    fill(s.enabledOutputStereoPairs, out_stereo, out_channels);

    if (devices) {
        // As with the audio devices, the name is used only when no index is stored.
        if (s.midiInputDeviceIndex < 0 && !s.midiInputDeviceName.empty()) {
            s.midiInputDeviceIndex = devices->findMidiDeviceByName(s.midiInputDeviceName, true);
        }
        if (s.midiOutputDeviceIndex < 0 && !s.midiOutputDeviceName.empty()) {
            s.midiOutputDeviceIndex = devices->findMidiDeviceByName(s.midiOutputDeviceName, false);
        }
    }
    // An index without a name is dropped, with or without a device directory: a stored index 2
    // with an empty name becomes -1.
    if (s.midiInputDeviceName.empty()) s.midiInputDeviceIndex = -1;
    if (s.midiOutputDeviceName.empty()) s.midiOutputDeviceIndex = -1;

    QV_LOG_NAMED(3, 3, "load_settings_audiomidi")
        << "[CFG][LOAD] fromFile=" << (result ? 1 : 0) << " host='" << s.hostApiName << "'"
        << " in='" << s.inputDeviceName << "'(" << s.inputDeviceIndex << ")"
        << " out='" << s.outputDeviceName << "'(" << s.outputDeviceIndex << ")"
        << " sr=" << s.sampleRate << " fpb=" << s.framesPerBuffer << " midiIn='" << s.midiInputDeviceName
        << "'(" << s.midiInputDeviceIndex << ")"
        << " midiOut='" << s.midiOutputDeviceName << "'(" << s.midiOutputDeviceIndex << ")\n";
    return result;
}

// Builds the block without changing the record. The MIDI ids and names written may therefore
// differ from those in `s`: they are completed from the engine and checked against the devices
// present.
json BuildAudioMidiObject(const AudioMidiSettings& s, const AudioDeviceDirectory* devices) {
    const int32_t engine_in = devices ? devices->engineMidiInputId() : -1;
    const int32_t engine_out = devices ? devices->engineMidiOutputId() : -1;
    QV_LOG_NAMED(3, 1, "save_settings_audiomidi")
        << "[SAVE][ENGINE] midiInIdx(engine)=" << engine_in << " midiOutIdx(engine)=" << engine_out << "\n";

    json o = json::object();
    o["HostApiName"] = s.hostApiName;
    o["HostApiType"] = WrittenHostApiType(s.hostApiName);
    o["AudioInputDeviceName"] = s.inputDeviceName;
    o["AudioOutputDeviceName"] = s.outputDeviceName;
    o["AudioInputDeviceIndex"] = s.inputDeviceIndex;
    o["AudioOutputDeviceIndex"] = s.outputDeviceIndex;
    o["AudioSampleRate"] = s.sampleRate;
    o["AudioBufferSize"] = s.framesPerBuffer;
    o["enabledInputMonoPairs"] = s.enabledInputMonoPairs;
    o["enabledInputStereoPairs"] = s.enabledInputStereoPairs;
    o["enabledOutputMonoPairs"] = s.enabledOutputMonoPairs;
    o["enabledOutputStereoPairs"] = s.enabledOutputStereoPairs;

    // The record's id wins when it is set; otherwise the device the engine reports is stored.
    const int32_t preferred_in = s.midiInputDeviceIndex >= 0 ? s.midiInputDeviceIndex : engine_in;
    const int32_t preferred_out = s.midiOutputDeviceIndex >= 0 ? s.midiOutputDeviceIndex : engine_out;
    int32_t written_in = preferred_in;
    int32_t written_out = preferred_out;
    int32_t count = -1;
    // Without a device layer the ids cannot be checked; they are stored as the record has them.
    if (devices) {
        count = devices->midiDeviceCount();
        // Valid ids run from 0 to count - 1. With 3 devices, id 2 is written as it is and id 3
        // becomes -1.
        const auto in_range = [count](int32_t id) { return id >= 0 && id < count ? id : -1; };
        written_in = in_range(preferred_in);
        written_out = in_range(preferred_out);
    }
    QV_LOG_NAMED(3, 1, "save_settings_audiomidi")
        << "[SAVE][MIDI] preferredIn=" << preferred_in << " preferredOut=" << preferred_out
        << " curIn=" << written_in << " curOut=" << written_out << " midiDeviceCount=" << count << "\n";
    // The name comes from the device actually written, then from the record, then from the engine.
    // When an id was out of range, -1 is thus stored beside the record's name, and the next load
    // can find the device again by that name under a new id.
    const auto name_for = [&](int32_t written, const std::string& record_name, bool input) {
        if (devices && written >= 0) {
            std::string name = devices->midiDeviceName(written);
            if (!name.empty()) return name;
        }
        if (!record_name.empty()) return record_name;
        if (devices) return input ? devices->engineMidiInputName() : devices->engineMidiOutputName();
        return std::string();
    };
    o["MidiInputDeviceIndex"] = written_in;
    o["MidiOutputDeviceIndex"] = written_out;
    o["MidiInputDeviceName"] = name_for(written_in, s.midiInputDeviceName, true);
    o["MidiOutputDeviceName"] = name_for(written_out, s.midiOutputDeviceName, false);
    return o;
}

bool SaveSettingsAudioMidi(const AudioMidiSettings& s, const AudioDeviceDirectory* devices) {
    QV_LOG_NAMED(3, 1, "save_settings_audiomidi")
        << "[SAVE][PREV] host=" << s.hostApiName << " audioInIdx(dto)=" << s.inputDeviceIndex
        << " audioOutIdx(dto)=" << s.outputDeviceIndex << " midiInIdx(dto)=" << s.midiInputDeviceIndex
        << " midiOutIdx(dto)=" << s.midiOutputDeviceIndex << "\n";
    // Built before the write lock is taken, so the device queries do not run while the lock is
    // held.
    const json block = BuildAudioMidiObject(s, devices);
    // `block` is const, and reading a key through operator[] on a const object requires that the
    // key exists. BuildAudioMidiObject sets both MIDI index keys on every path.
    QV_LOG_NAMED(3, 1, "save_settings_audiomidi")
        << "[SAVE][POST] host=" << s.hostApiName << " audioInIdx(dto)=" << s.inputDeviceIndex
        << " audioOutIdx(dto)=" << s.outputDeviceIndex << " midiInIdx(dto)=" << block["MidiInputDeviceIndex"]
        << " midiOutIdx(dto)=" << block["MidiOutputDeviceIndex"] << "\n";
    try {
        const fs::path path = ResolveAppDataPath(kPreferencesFileName);
        // Held from the read to the replacement of the file. Otherwise another writer using the
        // same lock could save between the two steps, and its change would be overwritten.
        SettingsFileWriteLock lock(path);
        json doc = LoadSettingsDocumentForRewrite(path);
        // Replaces the whole member, so keys of the old block that are no longer written
        // disappear. The other members of the loaded document are written back with it.
        doc["audioMidi"] = block;
        if (!WriteJsonFileAtomically(path.string(), doc)) {
            // Thrown so that a failed write takes the same path as a failed read: logged below and
            // reported as false.
            throw std::ios_base::failure("Failed to atomically write SettingsPreferences.xml");
        }
        QV_LOG_NAMED(3, 1, "save_settings_audiomidi")
            << "Audio/MIDI settings saved into: " << path.string() << "\n";
        return true;
    } catch (const std::exception& e) {
        QV_LOG_NAMED(1, 1, "save_settings_audiomidi")
            << "[DIAG] AudioMidiSettingsSaveError error=" << e.what() << "\n";
    }
    return false;
}

// Gives a sorted list without duplicates. A missing key or a value that is not an array gives an
// empty list, and negative or non-integer elements are skipped: [5, -1, 2, 5] becomes 2, 5.
void PreferencesIntListReader(const json& object, const std::string& key, std::vector<int32_t>& out) {
    out.clear();
    if (!object.is_object()) return;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return;
    for (const json& e : *it) {
        if (e.is_number_integer() && e.get<int64_t>() >= 0) {
            // Limited before the cast, so 3000000000 is stored as 2147483647 instead of wrapping
            // to a negative number.
            out.push_back(static_cast<int32_t>(std::min<int64_t>(e.get<int64_t>(), INT32_MAX)));
        }
    }
    // std::unique removes only equal neighbours, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}
