// Project file loader: reads a project document into a plan during the preflight (so a document that
// cannot be applied never reaches the session reset) and applies the plan to the emptied Song. The
// MIDI map and the plug-in slot entries are kept as read, to be written back unchanged, until the
// session evaluates them itself. UI thread, with the audio paused during the apply.
#include "persistence/project_loader.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "audio/master.h"
#include "audio/midi_ports.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/midi_map_document.h"
#include "persistence/project_document.h"
#include "persistence/project_plugin_restore.h"
#include "persistence/project_saver.h"
#include "song/project_load_support.h"
#include "song/session_structure.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

using nlohmann::json;

// One layer entry, already checked and converted to plain values, so ApplyLayer needs no JSON. An
// optional member records that the key was missing, for cases where the right fallback is only
// known once the track or the clip exists.
struct ProjectLayerPlan {
    int32_t id = -1;
    int32_t clipId = -1;
    double volume = 1.0, gain = 1.0, pan = 0.5;
    double originalBpm = 120.0, playbackBpm = 120.0, originalBars = 4.0, playbackBars = 4.0;
    bool reverse = false, timeStretch = false, useSelection = false, mute = false, solo = false;
    double tune = 0.0;
    int32_t playMode = 1, fadeIn = 0, fadeOut = 0;
    double startPoint = 0.0;
    // Without a value ApplyLayer uses the clip's last frame, for instance 47999 for a clip of
    // 48000 frames.
    std::optional<double> endPoint;
    double playStart = 0.0;
    double zoomX = 1.0, viewCenter = 0.5;
    double feedbackCounter = 0.0;
    // Without a value the layer takes the mode of its track.
    std::optional<int32_t> reverseSyncMode;
    bool allowTails = false;
    int32_t tailOverlap = 0;
    // warpValid turns false when the marker list is malformed. ApplyLayer then ignores the warp
    // state altogether, the enabled flag included.
    bool warpEnabled = false, warpValid = true;
    std::vector<WarpMarker> warpMarkers;
    // MIDI material: "Midi" was an object; events only when it held an "Events" array.
    bool hasMidi = false, hasEvents = false;
    int32_t midiLength = 0;
    std::vector<MidiEvent> events;
};

// The id is the index of the row in the track's scene list. The position of the entry in the
// document plays no part.
struct ProjectScenePlan {
    int32_t id = -1;
    bool stopButton = true;
    std::vector<ProjectLayerPlan> layers;
};

// One track entry. Most empty optionals leave the track as add_track made it; midiOutputMode and
// layersRandomPanning fall back to the user's preferences instead.
struct ProjectTrackPlan {
    int32_t id = -1, quantizeMode = 0, contentType = 0;
    std::string name = "Unnamed Track";
    double volume = 0.75, gain = 1.0, pan = 0.5, feedback = 1.0;
    int32_t fadeIn = 1, fadeOut = 1, reverseSync = 0, currentScene = -1;
    bool reverse = false;
    std::optional<bool> autoSpread, playLock, overdub, pfl, isRecordMonitor;
    std::optional<bool> rmStartWithMaster, rmStartWithTransport, rmLinkStart, layersRandomPanning;
    std::optional<int32_t> rmMaxRecordSeconds;
    bool resumeSourceScene = false;
    int32_t internalSource = -1, internalTap = 0;
    std::string midiDeviceName;
    int32_t midiDeviceId = -1;
    std::optional<double> mon;
    std::optional<int32_t> monitorStyle, midiOutputMode;
    int32_t monitorAuto = -1;
    // An empty optional means that the key was missing or was not a pure integer list, and the
    // track's channels stay untouched. An empty list is a different case: for inputs it becomes
    // channel 0.
    std::optional<std::vector<int>> inputs, outputs;
    // The output key holds either a bus name or a channel list, so at most one of outputBus and
    // outputs is filled.
    std::string outputBus;
    // The position is the band or send index. An empty element leaves that band or send alone and
    // keeps the later ones at their index.
    std::vector<std::optional<double>> eq, fx;
    int32_t fxPreMask = 0;
    std::vector<int> takes;
    int32_t takeCounter = 0;
    bool muted = false, solo = false, armed = false;
    // The track's own mute state from before a solo took effect. ApplyMuteSolo reads it instead of
    // muted while a track of the same solo group is soloed.
    std::optional<bool> mutedBeforeSolo;
    // The JSON text of the plug-in entries, empty when the track has none. It stays text here and
    // is passed on to RestoreProjectPluginSlots.
    std::string keptPluginSlots;
    std::vector<ProjectScenePlan> scenes;
};

struct ProjectClipPlan {
    int32_t id = -1;
    std::string filename, name;
    // Where the file was when a save into another folder could not copy it (empty: the files folder).
    std::string sourcePath;
    bool keep = false;
};

// Everything the apply needs from the document, held by value. The parsed JSON can be destroyed
// once the plan is built, and the plan can wait between preflight and load.
struct ProjectLoadPlan {
    double bpm = 120.0;
    // A value here selects the ratio and resolution pair; without one the single swing amount is
    // applied instead.
    std::optional<double> swingRatio;
    int32_t swingResolution = 0;
    double swing = 0.0;
    int32_t qPolicy = 0, qThreshold = 0;
    int32_t totalTracks = -1, selectedTrackId = -1, totalScenes = 1;
    std::vector<std::string> sceneNames, chainIds;
    bool chainEnabled = false, chainAuto = false, chainLoop = false, chainRecordLoop = false;
    std::string chainMode = "NextBar";
    int32_t chainCursor = 0;
    // Both lists are set or neither is, because bars and beats are matched by index.
    std::optional<std::vector<int32_t>> cycleBars, cycleBeats;
    int32_t currentScene = 0;
    std::string songName;
    std::vector<ProjectClipPlan> clips;
    std::vector<ProjectTrackPlan> tracks;
    bool hasMaster = false;
    double masterVolume = 1.0;
    std::optional<std::vector<int32_t>> masterOutputs;
    std::optional<bool> limiterEnabled;
    std::optional<double> limiterThreshold, limiterCeiling;
    std::vector<std::optional<double>> returnLevels;
    std::string keptMasterPluginSlots;
    // Stays a JSON null when the document has no map, and is handed to LoadProjectMidiMap in that
    // case too.
    nlohmann::json midiMap;
};

namespace {

// The pointer leads into the document and is valid only while that lives unchanged. A parent that
// is not an object counts as lacking the key. A key that holds null is still present and gives a
// pointer.
const json* Find(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A > B spellings: the first present key is read.
const char* Spelling(const json& object, const char* a, const char* b) {
    // With neither key present the first spelling comes back, and the read that follows falls to
    // its default. Presence alone decides: a first spelling with a value of the wrong type still
    // hides the second.
    return Find(object, a) != nullptr || Find(object, b) == nullptr ? a : b;
}

// Separates a missing key from a present one, which the plain readers cannot do because they
// return a fallback for both. A present key gives a value in any case, with T{} as the fallback
// handed to the reader.
template <typename T, typename Read>
std::optional<T> Optional(const json& object, const char* key, Read read) {
    if (Find(object, key) == nullptr) return std::nullopt;
    return read(object, key, T{});
}

// All or nothing: one element that is not an integer rejects the whole list, so [1, 2, "x"] gives
// no value rather than [1, 2]. An empty array gives an empty list, which callers tell apart from
// no value.
std::optional<std::vector<int>> IntList(const json& object, const char* key) {
    const json* value = Find(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<int> out;
    for (const json& element : *value) {
        if (!IsProjectInteger(element)) return std::nullopt;
        // ReadProjectInt looks a value up by key, so the bare element is wrapped in a small object
        // to go through the same conversion as other integers.
        out.push_back(ReadProjectInt(json{{"v", element}}, "v", 0));
    }
    return out;
}

// The second key is tried when the first is missing or is not an array. Elements beyond count are
// ignored, and a non-number keeps its place as an empty slot: [0.5, null, 1] fills slots 0 and 2
// and leaves slot 1 unset.
std::vector<std::optional<double>> NumberSlots(const json& object, const char* a, const char* b, size_t count) {
    const json* value = Find(object, a);
    if (value == nullptr || !value->is_array()) value = Find(object, b);
    std::vector<std::optional<double>> out;
    if (value == nullptr || !value->is_array()) return out;
    for (size_t i = 0; i < value->size() && i < count; ++i) {
        const json& element = (*value)[i];
        out.push_back(element.is_number() ? std::optional<double>(element.get<double>()) : std::nullopt);
    }
    return out;
}

// Needed before std::clamp, which hands a NaN straight through because its comparisons are all
// false.
double Finite(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// A clip's earlier place, written when a save into another folder could not copy its missing file:
// only an absolute path to a file of the clip's own name counts, so a document cannot point the
// reader anywhere its clip entry does not already name.
bool IsKeptClipSource(const std::string& source, const std::string& filename) {
    // The path is later passed on as a C string, which would end at an embedded zero byte and so
    // name a different file from the one compared here.
    if (source.empty() || source.find('\0') != std::string::npos) return false;
    const std::filesystem::path path(source);
    return path.is_absolute() && path.filename() == filename;
}

// Lists the first names up to the fixed limit and only counts the rest, so the notice stays short
// for a project with many lost files. The list must not be empty; ApplyPlan checks that before
// calling.
std::string MissingAudioFilesNotice(const std::vector<std::string>& names) {
    std::string text =
        std::to_string(names.size()) + (names.size() == 1 ? " audio file of this project was not found: "
                                                          : " audio files of this project were not found: ");
    for (size_t i = 0; i < names.size() && i < kMissingAudioFilesNamed; ++i)
        text += (i > 0 ? ", " : "") + names[i];
    if (names.size() > kMissingAudioFilesNamed)
        text += " and " + std::to_string(names.size() - kMissingAudioFilesNamed) + " more";
    text +=
        ". Their layers are kept and saved with the file names; load the project again once the files are "
        "there.";
    return text;
}

// A warp marker's source frame: an integral JSON number inside the signed 64-bit range.
std::optional<int64_t> Int64(const json* value) {
    if (value == nullptr) return std::nullopt;
    // The unsigned test has to come first, because the library's is_number_integer is also true
    // for unsigned numbers, and a value above INT64_MAX would then be converted without the range
    // check.
    if (value->is_number_unsigned()) {
        if (value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(value->get<uint64_t>());
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    // Other writers may store a whole number as a float: 48000.0 is accepted, while 48000.5 is
    // turned down below.
    if (!value->is_number_float()) return std::nullopt;
    const double v = value->get<double>();
    // 2^63 itself does not fit; every double below it that is integral does.
    if (!std::isfinite(v) || v != std::trunc(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(v);
}

// The layer's warp markers; `valid` false drops the whole list, as a list the program did not write.
void PlanWarpMarkers(const json& e, ProjectLayerPlan& p) {
    const json* list = Find(e, Spelling(e, "WarpMarkers", "warpMarkers"));
    // No list is a valid state: the layer just has no markers, and warpValid stays true.
    if (list == nullptr) return;
    if (!list->is_array() || list->size() > kMaxProjectWarpMarkers) {
        p.warpValid = false;
        return;
    }
    p.warpMarkers.reserve(list->size());
    for (const json& m : *list) {
        // An entry that is not an object leaves both pointers null and so ends in the same
        // rejection as a missing key.
        const json* frameKey = m.is_object() ? Find(m, Spelling(m, "SourceFrame", "sourceFrame")) : nullptr;
        const json* beatKey = m.is_object() ? Find(m, Spelling(m, "TargetBeat", "targetBeat")) : nullptr;
        const std::optional<int64_t> frame = Int64(frameKey);
        if (!frame || beatKey == nullptr || !beatKey->is_number()) {
            p.warpValid = false;
            // Markers read before the bad one go as well; a partly kept list would stretch the
            // audio differently from the saved one.
            p.warpMarkers.clear();
            return;
        }
        p.warpMarkers.push_back(WarpMarker{*frame, beatKey->get<double>()});
    }
}

// Sets two separate flags. hasMidi decides whether a MIDI track gets a layer at all, while
// hasEvents decides whether the event list is filled and normalized, so an object without an event
// array still gives an empty clip of the saved length.
void PlanMidi(const json& e, ProjectLayerPlan& p) {
    const json* midi = Find(e, "Midi");
    if (midi == nullptr || !midi->is_object()) return;
    p.hasMidi = true;
    // A negative length or offset is not one this program wrote; it counts as 0 rather than wrapping.
    p.midiLength = std::max(ReadProjectInt(*midi, "LengthSamples", 0), 0);
    const json* events = Find(*midi, "Events");
    if (events == nullptr || !events->is_array()) return;
    p.hasEvents = true;
    p.events.reserve(events->size());
    for (const json& ev : *events) {
        if (!ev.is_object()) continue;
        MidiEvent m;
        // Values are masked to the width of a MIDI byte instead of being rejected: a status of 400
        // becomes 144, and a data byte of 200 becomes 72, since data bytes carry seven bits.
        m.status = static_cast<uint8_t>(ReadProjectInt(ev, "status", 0) & 0xFF);
        m.data1 = static_cast<uint8_t>(ReadProjectInt(ev, "data1", 0) & 0x7F);
        m.data2 = static_cast<uint8_t>(ReadProjectInt(ev, "data2", 0) & 0x7F);
        m.sampleOffset = static_cast<uint32_t>(std::max(ReadProjectInt(ev, "sampleOffset", 0), 0));
        p.events.push_back(m);
    }
}

ProjectLayerPlan PlanLayer(const json& e) {
    ProjectLayerPlan p;
    // Unlike Spelling, this skips a key whose value is not an integer and tries the next one, so
    // an "Id" of "x" beside a "LayerId" of 3 gives 3. If none fits, the id stays -1 and a MIDI
    // layer is numbered by its slot.
    for (const char* key : {"Id", "LayerId", "layerId"}) {
        const json* v = Find(e, key);
        if (v != nullptr && IsProjectInteger(*v)) {
            p.id = ReadProjectInt(e, key, -1);
            break;
        }
    }
    // On an audio track a negative clip id makes ApplyLayer drop the layer; a MIDI track does not
    // look at it.
    p.clipId = ReadProjectInt(e, "ClipId", -1);
    p.volume = ReadProjectNumber(e, "Volume", 1.0);
    // A non-finite gain becomes 1.0 before the clamp, so an infinite value does not end up at the
    // upper limit of 18.
    p.gain = std::clamp(Finite(ReadProjectNumber(e, Spelling(e, "Gain", "gain"), 1.0), 1.0), 0.0, 18.0);
    p.pan = ReadProjectNumber(e, "Pan", 0.5);
    p.originalBpm = ReadProjectNumber(e, "OriginalBpm", 120.0);
    p.playbackBpm = ReadProjectNumber(e, Spelling(e, "PlaybackBpm", "playbackBpm"), 120.0);
    p.originalBars = ReadProjectNumber(e, Spelling(e, "OriginalBars", "originalBars"), 4.0);
    p.playbackBars = ReadProjectNumber(e, Spelling(e, "PlaybackBars", "playbackBars"), 4.0);
    p.reverse = ReadProjectBool(e, "Reverse", false);
    p.timeStretch = ReadProjectBool(e, Spelling(e, "TimeStretchEnabled", "timeStretchEnabled"), false);
    p.tune = std::clamp(Finite(ReadProjectNumber(e, Spelling(e, "TuneSemitones", "tuneSemitones"), 0.0), 0.0), -24.0,
                        24.0);
    p.playMode = ReadProjectInt(e, Spelling(e, "PlayMode", "playMode"), 1);
    p.fadeIn = ReadProjectInt(e, "FadeIn", 0);
    p.fadeOut = ReadProjectInt(e, "FadeOut", 0);
    p.startPoint = ReadProjectNumber(e, Spelling(e, "StartPoint", "startPoint"), 0.0);
    const char* endKey = Spelling(e, "EndPoint", "endPoint");
    // The key's absence is kept, because the default end depends on the clip's length, which is
    // not known while planning.
    if (Find(e, endKey) != nullptr) p.endPoint = ReadProjectNumber(e, endKey, 0.0);
    p.useSelection = ReadProjectBool(e, Spelling(e, "UseSelection", "useSelection"), false);
    // Falls back to the start point, so this has to come after startPoint has been read.
    p.playStart = ReadProjectNumber(e, "PlayStart", p.startPoint);
    (void)ReadProjectInt(e, "StartMode", 0);
    p.zoomX = ReadProjectNumber(e, Spelling(e, "WaveformZoomX", "waveformZoomX"), 1.0);
    p.viewCenter = ReadProjectNumber(e, Spelling(e, "WaveformViewCenter", "waveformViewCenter"), 0.5);
    const double counter = ReadProjectNumber(e, Spelling(e, "FeedbackCounter", "feedbackCounter"), 0.0);
    // Zero, negative and non-finite counts all become 0, which gives a feedback gain of 1 in
    // ApplyLayer.
    p.feedbackCounter = std::isfinite(counter) && counter > 0.0 ? counter : 0.0;
    p.mute = ReadProjectBool(e, Spelling(e, "Mute", "mute"), false);
    p.solo = ReadProjectBool(e, Spelling(e, "Solo", "solo"), false);
    if (Find(e, "ReverseSyncMode") != nullptr) p.reverseSyncMode = ReadProjectInt(e, "ReverseSyncMode", 0);
    p.allowTails = ReadProjectBool(
        e, Spelling(e, "AllowMidiNoteTailsAcrossLoop", "allowMidiNoteTailsAcrossLoop"), false);
    p.tailOverlap =
        std::clamp(ReadProjectInt(e, Spelling(e, "MidiTailOverlapMode", "midiTailOverlapMode"), 0), 0, 1);
    p.warpEnabled = ReadProjectBool(e, Spelling(e, "WarpEnabled", "warpEnabled"), false);
    PlanWarpMarkers(e, p);
    PlanMidi(e, p);
    return p;
}

// Reads one track with its scenes and layers. It only converts values; checks that need the Song,
// such as whether a scene row exists, are left to ApplyTrack.
ProjectTrackPlan PlanTrack(const json& e) {
    ProjectTrackPlan p;
    p.id = ReadProjectInt(e, "Id", -1);
    p.quantizeMode = ReadProjectInt(e, "QuantizeMode", 0);
    p.name = ReadProjectString(e, "Name", "Unnamed Track");
    p.volume = ReadProjectNumber(e, "Volume", 0.75);
    p.gain = ReadProjectNumber(e, "Gain", 1.0);
    p.pan = ReadProjectNumber(e, "Pan", 0.5);
    p.feedback = ReadProjectNumber(e, "Feedback", 1.0);
    p.fadeIn = ReadProjectInt(e, "FadeIn", 1);
    p.fadeOut = ReadProjectInt(e, "FadeOut", 1);
    p.reverse = ReadProjectBool(e, "Reverse", false);
    if (const json* takes = Find(e, "RmTakeClipIds"); takes != nullptr && takes->is_array()) {
        for (const json& t : *takes) {
            if (!IsProjectInteger(t)) continue;
            const int id = ReadProjectInt(json{{"v", t}}, "v", -1);
            // Keeps the first occurrence of each non-negative id in file order: [4, 4, -1, 7]
            // becomes [4, 7].
            if (id >= 0 && std::find(p.takes.begin(), p.takes.end(), id) == p.takes.end()) p.takes.push_back(id);
        }
    }
    p.takeCounter = ReadProjectInt(e, "RmTakeCounter", static_cast<int32_t>(p.takes.size()));
    // The counter may run ahead of the list but never falls behind it: a saved 1 with three takes
    // becomes 3.
    p.takeCounter = std::max(p.takeCounter, static_cast<int32_t>(p.takes.size()));
    p.contentType = ReadProjectInt(e, "ContentType", 0);
    p.reverseSync = ReadProjectInt(e, "ReverseSyncMode", 0);
    p.autoSpread = Optional<bool>(e, "AutoSpread", ReadProjectBool);
    p.playLock = Optional<bool>(e, "PlayLock", ReadProjectBool);
    p.currentScene = ReadProjectInt(e, "CurrentSceneIndex", -1);
    p.overdub = Optional<bool>(e, "Overdub", ReadProjectBool);
    p.mon = Optional<double>(e, Spelling(e, "Mon", "mon"), ReadProjectNumber);
    p.monitorStyle = Optional<int32_t>(e, Spelling(e, "MonitorStyle", "monitorStyle"), ReadProjectInt);
    p.monitorAuto = ReadProjectInt(e, "MonitorAutoBehavior", -1);
    p.pfl = Optional<bool>(e, Spelling(e, "Pfl", "pfl"), ReadProjectBool);
    p.isRecordMonitor = Optional<bool>(e, Spelling(e, "IsRecordMonitor", "isRecordMonitor"), ReadProjectBool);
    p.midiOutputMode = Optional<int32_t>(e, "MidiOutputMode", ReadProjectInt);
    p.rmStartWithMaster =
        Optional<bool>(e, Spelling(e, "RmStartWithMaster", "rmStartWithMaster"), ReadProjectBool);
    p.rmStartWithTransport =
        Optional<bool>(e, Spelling(e, "RmStartWithTransport", "rmStartWithTransport"), ReadProjectBool);
    p.rmLinkStart = Optional<bool>(e, Spelling(e, "RmLinkStart", "rmLinkStart"), ReadProjectBool);
    p.rmMaxRecordSeconds =
        Optional<int32_t>(e, Spelling(e, "RmMaxRecordSeconds", "rmMaxRecordSeconds"), ReadProjectInt);
    // Only a real JSON boolean counts here; a value of another type leaves the default of false.
    if (const json* v = Find(e, "ResumeSourceSceneOnPlay"); v != nullptr && v->is_boolean())
        p.resumeSourceScene = v->get<bool>();
    p.internalSource = ReadProjectInt(e, "InternalInputSourceTrackId", -1);
    p.internalTap = ReadProjectInt(e, "InternalInputTapPoint", 0);
    p.midiDeviceName = ReadProjectString(e, "MidiInputDeviceName", "");
    p.midiDeviceId = ReadProjectInt(e, "MidiInputDeviceId", -1);
    p.layersRandomPanning = Optional<bool>(e, "LayersRandomPanning", ReadProjectBool);
    p.inputs = IntList(e, "AudioInputChannels");
    // A string is a bus name and anything else is tried as a channel list. Which names are
    // accepted is decided in ApplyTrack.
    if (const json* out = Find(e, "AudioOutputChannels"); out != nullptr && out->is_string()) {
        p.outputBus = out->get<std::string>();
    } else {
        p.outputs = IntList(e, "AudioOutputChannels");
    }
    p.eq = NumberSlots(e, "Eq", "eq", 3);
    p.fx = NumberSlots(e, "Fx", "fx", 4);
    // Takes the first spelling that holds an integer. A negative mask is read as 0, since its sign
    // bits would otherwise switch on every send.
    for (const char* key : {"FxPreMask", "fxPreMask"}) {
        const json* v = Find(e, key);
        if (v != nullptr && IsProjectInteger(*v)) {
            p.fxPreMask = std::max(ReadProjectInt(e, key, 0), 0);
            break;
        }
    }
    p.muted = ReadProjectBool(e, Spelling(e, "Muted", "muted"), false);
    p.solo = ReadProjectBool(e, Spelling(e, "Solo", "solo"), false);
    // The newest reading order is fixed by nesting: "Armed" wins, then "armed", and
    // "IsArmedForRecord" serves as the fallback when neither is there.
    p.armed = Find(e, "Armed") != nullptr ? ReadProjectBool(e, "Armed", false)
                                          : ReadProjectBool(e, "armed", ReadProjectBool(e, "IsArmedForRecord", false));
    if (const json* v = Find(e, "MutedBeforeSolo"); v != nullptr && v->is_boolean()) p.mutedBeforeSolo = v->get<bool>();
    if (const json* slots = Find(e, "VSTPlugins")) p.keptPluginSlots = slots->dump();
    if (const json* scenes = Find(e, "Scenes"); scenes != nullptr && scenes->is_array()) {
        for (const json& s : *scenes) {
            ProjectScenePlan scene;
            // Without an id the scene stays at -1, which ApplyTrack logs and skips.
            scene.id = ReadProjectInt(s, "Id", -1);
            scene.stopButton = ReadProjectBool(s, "StopButtonEnabled", true);
            if (const json* layers = Find(s, "Layers"); layers != nullptr && layers->is_array()) {
                for (const json& l : *layers) {
                    if (!l.is_object()) break;
                    scene.layers.push_back(PlanLayer(l));
                }
            }
            p.scenes.push_back(std::move(scene));
        }
    }
    return p;
}

// Every read the apply makes happens here; only a plan that was built completely is applied.
std::unique_ptr<ProjectLoadPlan> BuildPlan(const json& d, std::string& error) {
    // Has to run before the reads below, because they take some shapes for granted: AudioTracks is
    // dereferenced without a null check, and each SceneNames entry is converted to a string
    // without a type test.
    if (!ValidateProjectJsonSemantics(d, &error)) return nullptr;
    // The JSON library throws when a value cannot be converted. The catch turns that into an error
    // text and no plan, so a half-filled plan is never handed out.
    try {
        const SongSettings prefs = GetPreferencesSnapshot();
        auto plan = std::make_unique<ProjectLoadPlan>();
        ProjectLoadPlan& p = *plan;
        p.bpm = ReadProjectNumber(d, "MetroBPM", 120.0);
        // The presence of the ratio key picks the form, even when the older amount is stored as
        // well. ApplyPlan makes the same choice by testing swingRatio.
        if (Find(d, "GlobalMidiSwingRatio") != nullptr) {
            p.swingRatio = ReadProjectNumber(d, "GlobalMidiSwingRatio", 0.5);
            p.swingResolution = ReadProjectInt(d, "GlobalMidiSwingResolution", 0);
        } else {
            p.swing = ReadProjectNumber(d, "GlobalMidiSwing", 0.0);
        }
        // A project without these two keys takes the user's current preferences rather than fixed
        // defaults.
        p.qPolicy = ReadProjectInt(d, "QRandomLayerSavePolicy", prefs.qRandomLayerSavePolicy);
        p.qThreshold =
            ReadProjectInt(d, "QRandomLayerSaveFeedbackThresholdPercent", prefs.qRandomLayerSaveFeedbackThresholdPercent);
        p.totalTracks = ReadProjectInt(d, "TotalTracks", -1);
        p.selectedTrackId = ReadProjectInt(d, "SelectedTrackId", -1);
        p.totalScenes = ReadProjectInt(d, "TotalScenes", -1);
        if (const json* names = Find(d, "SceneNames"))
            for (const json& n : *names) p.sceneNames.push_back(n.get<std::string>());
        if (const json* ids = Find(d, "sceneChainIds"))
            for (const json& n : *ids)
                if (n.is_string()) p.chainIds.push_back(n.get<std::string>());
        p.chainEnabled = ReadProjectBool(d, "sceneChainEnabled", false);
        p.chainAuto = ReadProjectBool(d, "sceneChainAutoEnabled", false);
        p.chainLoop = ReadProjectBool(d, "sceneChainLoopEnabled", false);
        p.chainRecordLoop = ReadProjectBool(d, "sceneChainRecordLoopEnabled", false);
        p.chainMode = ReadProjectString(d, "sceneChainAutoMode", "NextBar");
        p.chainCursor = ReadProjectInt(d, "sceneChainCursor", 0);
        const auto bars = IntList(d, "sceneChainCycleBarsReference");
        const auto beats = IntList(d, "sceneChainCycleBeatsReference");
        // One list without the other cannot be paired up by row, so a lone or malformed list
        // discards both.
        if (bars && beats) {
            p.cycleBars = std::vector<int32_t>(bars->begin(), bars->end());
            p.cycleBeats = std::vector<int32_t>(beats->begin(), beats->end());
        }
        // The first of the three keys that holds an integer is used, and a negative index becomes
        // 0.
        for (const char* key : {"currentScene", "CurrentScene", "currentSceneIndex"}) {
            const json* v = Find(d, key);
            if (v != nullptr && IsProjectInteger(*v)) {
                p.currentScene = std::max(ReadProjectInt(d, key, 0), 0);
                break;
            }
        }
        const std::string songName = ReadProjectString(d, "SongName", "");
        // An empty "SongName" counts as missing. If "Name" gives an empty string too, ApplyPlan
        // leaves the song's present name in place.
        p.songName = !songName.empty() ? songName : ReadProjectString(d, "Name", "Unnamed Project");
        if (const json* clips = Find(d, "AudioClips")) {
            for (const json& c : *clips) {
                ProjectClipPlan clip;
                clip.id = ReadProjectInt(c, "Id", -1);
                clip.filename = ReadProjectString(c, "Filename", "");
                clip.keep = ReadProjectBool(c, "KeepInPool", false);
                clip.name = ReadProjectString(c, "Name", "");
                if (const json* source = Find(c, "SourcePath"); source != nullptr && source->is_string())
                    clip.sourcePath = source->get<std::string>();
                p.clips.push_back(std::move(clip));
            }
        }
        // Tracks keep their file order, which is also the order in which ApplyPlan adds them.
        for (const json& t : *Find(d, "AudioTracks")) p.tracks.push_back(PlanTrack(t));
        if (const json* m = Find(d, "Master")) {
            p.hasMaster = true;
            p.masterVolume = ReadProjectNumber(*m, "Volume", 1.0);
            if (const auto outs = IntList(*m, "AudioOutputChannels"))
                p.masterOutputs = std::vector<int32_t>(outs->begin(), outs->end());
            p.limiterEnabled = Optional<bool>(*m, "SoftLimiterEnabled", ReadProjectBool);
            p.limiterThreshold = Optional<double>(*m, "SoftLimiterThreshold", ReadProjectNumber);
            p.limiterCeiling = Optional<double>(*m, "SoftLimiterCeiling", ReadProjectNumber);
            // There is only one spelling of this key, so it is passed twice.
            p.returnLevels = NumberSlots(*m, "ReturnLevels", "ReturnLevels", 4);
            if (const json* slots = Find(*m, "VSTPlugins")) p.keptMasterPluginSlots = slots->dump();
        }
        // The map is copied, because the parsed document is gone by the time the plan is applied.
        if (const json* map = Find(d, "MidiMap")) p.midiMap = *map;
        return plan;
    } catch (const std::exception& e) {
        error = std::string("semanticException:") + e.what();
        return nullptr;
    }
}

// Parses the file, insists on an object at the root and builds the plan. It touches no Song, which
// is what lets preflight call it while the old session is still open.
std::unique_ptr<ProjectLoadPlan> PlanFile(const std::string& path, std::string& error) {
    json document;
    if (!ParseProjectFile(path, document, error)) return nullptr;
    if (!document.is_object()) {
        error = "rootNotObject";
        return nullptr;
    }
    return BuildPlan(document, error);
}

// Restores the bar and beat references of the scene chain, row by row, on a count of four beats to
// a bar. Pairs that disagree are repaired, and a pair with nothing usable becomes -1/-1.
void ApplyCycleReferences(Song& song, const ProjectLoadPlan& p) {
    if (!p.cycleBars || !p.cycleBeats) return;
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    const size_t rows = static_cast<size_t>(std::max(song.TotalScenes, 0));
    // The loop writes by index up to the row count, so both lists must have that size first.
    if (song.sceneChainCycleBarsReference.size() != rows || song.sceneChainCycleBeatsReference.size() != rows)
        song.reset_scene_chain_cycle_references();
    // Rows the file does not cover keep what they had, and file entries beyond the last row are
    // ignored.
    const size_t n = std::min({p.cycleBars->size(), p.cycleBeats->size(), rows});
    for (size_t i = 0; i < n; ++i) {
        // Widened to 64 bits so that multiplying by four cannot overflow for a large saved number.
        const int64_t bars = (*p.cycleBars)[i];
        const int64_t beats = (*p.cycleBeats)[i];
        int64_t outBars = -1, outBeats = -1;
        // The beats fit when they end inside the last bar: for 2 bars that is 5 to 8, so 2 bars
        // with 7 beats is kept as saved.
        if (bars > 0 && beats >= 4 * bars - 3 && beats <= 4 * bars) {
            outBars = bars, outBeats = beats;
        } else if (bars > 0 && 4 * bars <= INT32_MAX) {
            // The bars win when the beats contradict them: 2 bars with 9 beats becomes 2 and 8.
            // Bars too large for their beats to fit in 32 bits stay at -1/-1.
            outBars = bars, outBeats = 4 * bars;
        } else if (bars <= 0 && beats > 0) {
            // With beats alone, the bars are rounded up: 6 beats give (6 + 3) / 4 = 2 bars.
            outBars = (beats + 3) / 4, outBeats = beats;
        }
        song.sceneChainCycleBarsReference[i] = static_cast<int32_t>(outBars);
        song.sceneChainCycleBeatsReference[i] = static_cast<int32_t>(outBeats);
    }
}

// Places one saved layer in the cell. An audio layer is made from a clip in the pool, so the clips
// must be imported by then; a MIDI layer fills a free slot and gets a fresh clip. The track's
// content type, feedback and reverse sync mode must already be set, as they are read here.
void ApplyLayer(Song& song, Track& track, Scene& scene, int32_t sceneId, const ProjectLayerPlan& p,
                std::vector<Layer*>& soloed) {
    const bool midiTrack = track.content_type.load() == kTrackMidi;
    Layer* layer = nullptr;
    int32_t id = p.id;
    if (midiTrack) {
        if (!p.hasMidi) return;  // a MIDI cell without material has nothing to place
        // The emptied session's slots carry no material, so the first free one is the one to fill.
        layer = scene.add_layer();
        if (layer == nullptr) {
            QV_LOG(1) << "No free Layer slots available while loading MIDI layer: trackId=" << track.id
                      << ", sceneId=" << sceneId << ", layerId=" << p.id << std::endl;
            return;
        }
        layer->clear_warp();
        layer->active = 1;
        layer->invalidate_warp_render();
        layer->clip = nullptr;
        // The layer holds its MIDI clip through a raw pointer, so the old one is freed before the
        // pointer is replaced. Deleting a null pointer does nothing.
        delete layer->midiClip;
        layer->midiClip = new MidiClip();
        layer->reset_midi_state();
        // Without a saved id the layer is numbered by its slot in the cell.
        if (id < 0) {
            const auto at = std::find(scene.layers.begin(), scene.layers.end(), layer);
            id = static_cast<int32_t>(at - scene.layers.begin());
        }
    } else {
        if (p.clipId < 0) {
            QV_LOG(1) << "Invalid clipId while loading layer: trackId=" << track.id << ", sceneId=" << sceneId
                      << ", layerId=" << p.id << ", clipId=" << p.clipId << std::endl;
            return;
        }
        // A clip whose file was not found is in the pool as well, as a reference without samples,
        // so its layers are still created here.
        layer = scene.add_layer_from_pool(p.clipId);
        if (layer == nullptr) {
            QV_LOG(1) << "Failed to create layer from pool while loading project: trackId=" << track.id
                      << ", sceneId=" << sceneId << ", layerId=" << p.id << ", clipId=" << p.clipId
                      << std::endl;
            return;
        }
    }
    layer->Id = id;
    layer->name = "Layer_" + std::to_string(id);
    layer->Volume = static_cast<float>(p.volume);
    layer->Gain = static_cast<float>(p.gain);
    layer->set_pan(static_cast<float>(p.pan));
    layer->OriginalBpm = p.originalBpm;
    layer->PlaybackBpm = p.playbackBpm;
    layer->OriginalBars = p.originalBars;
    // An audio layer's bars are worked out from its clip below; a MIDI layer keeps the file's.
    layer->PlaybackBars.store(p.playbackBars);
    layer->bump_change_count();
    layer->Reverse = p.reverse ? 1 : 0;
    // Only a saved 1 switches the mode on; another number counts as 0. A missing key takes the
    // track's mode.
    layer->ReverseSyncMode.store(p.reverseSyncMode ? (*p.reverseSyncMode == 1 ? 1 : 0)
                                                   : track.reverse_sync_mode);
    layer->PlayMode = p.playMode;
    layer->set_time_stretch_enabled(p.timeStretch);
    layer->set_tune_semitones(p.tune);
    layer->FadeIn = p.fadeIn;
    layer->FadeOut = p.fadeOut;
    const uint64_t frames = layer->clip_frames();
    // Without an end point the layer plays to its last frame. Fewer than two frames give 0.
    double end = p.endPoint.value_or(frames >= 2 ? static_cast<double>(frames - 1) : 0.0);
    double start = p.startPoint;
    // With no frames there is no range to clamp to, and the saved points go through as they are.
    // Otherwise, for 1000 frames, an end of 5000 becomes 999, a NaN start becomes 0 and a NaN end
    // becomes 999.
    if (frames >= 1) {
        const double last = static_cast<double>(frames - 1);
        start = std::clamp(Finite(start, 0.0), 0.0, last);
        end = std::clamp(Finite(end, last), 0.0, last);
    }
    layer->set_start_point(static_cast<float>(start));
    layer->set_end_point(static_cast<float>(end));
    layer->UseSelection = p.useSelection ? 1 : 0;
    // The played bars are the original bars scaled by the played share of the clip. With 4 bars,
    // 192000 frames and a selection of 48000 frames the result is 4 * 48000 / 192000 = 1 bar;
    // without a selection it is the original 4.
    if (frames >= 1) {
        const double f = static_cast<double>(frames);
        double length = f;
        if (p.useSelection) {
            // clamp_region takes an unsigned length, so the frame count is capped before the cast
            // instead of wrapping.
            const auto [a, b] = Layer::clamp_region(start, end, static_cast<unsigned>(std::min<uint64_t>(frames, UINT32_MAX)));
            length = b - a;
        }
        // Zero, negative or non-finite original bars count as one bar, so the result stays above
        // zero.
        const double base = p.originalBars > 0.0 && std::isfinite(p.originalBars) ? p.originalBars : 1.0;
        double bars = base * std::clamp(length, 1.0, f) / f;
        if (!(bars > 0.0) || !std::isfinite(bars)) bars = base;
        layer->PlaybackBars.store(std::clamp(bars, 0.000001, 1024.0));
    }
    layer->AllowMidiNoteTailsAcrossLoop = p.allowTails ? 1 : 0;
    layer->MidiTailOverlapMode = static_cast<uint8_t>(p.tailOverlap);
    // A non-finite position falls back to the start as clamped above, not to the raw value from
    // the file.
    layer->set_play_start(static_cast<float>(Finite(p.playStart, start)));
    layer->refresh_start_mode();
    layer->set_waveform_zoom_x(p.zoomX);
    layer->set_waveform_view_center(p.viewCenter);
    // Markers are kept on the layer for the warp renderer whether or not warp is on.
    const bool clipMissing = layer->clip != nullptr && layer->clip->missing;
    // A missing clip has no samples to warp, so the saved state is parked in these two fields.
    // They are reset for other layers, which keeps stale markers out of a reused slot.
    layer->MissingClipWarpEnabled = clipMissing && p.warpValid && p.warpEnabled ? 1 : 0;
    layer->MissingClipWarpMarkers = clipMissing && p.warpValid ? p.warpMarkers : std::vector<WarpMarker>{};
    // The order of the tests matters: set_warp_markers is called only for an audio layer with a
    // well-formed list and a present clip. Its false result has the same effect as a malformed
    // list.
    const bool warpKept =
        !midiTrack && p.warpValid && (clipMissing || layer->set_warp_markers(p.warpEnabled, p.warpMarkers));
    if (clipMissing) layer->clear_warp();
    if (!warpKept) {
        layer->clear_warp();
        // Logged only when the file held some warp state, so ordinary MIDI layers do not fill the
        // log.
        if (p.warpEnabled || !p.warpMarkers.empty() || !p.warpValid)
            QV_LOG(1) << "Ignoring invalid/non-audio Warp state while loading layer: trackId=" << track.id
                      << ", sceneId=" << sceneId << ", layerId=" << id << std::endl;
    }
    layer->FeedbackCounter = static_cast<float>(p.feedbackCounter);
    // Works out the gain after the saved number of feedback passes: a feedback of 0.5 and a
    // counter of 3 give 0.125, and a counter of 0 gives 1.
    layer->feedbackGain =
        static_cast<float>(std::pow(std::clamp(static_cast<double>(track.feedback), 0.0, 1.0), p.feedbackCounter));
    layer->Mute = p.mute ? 1 : 0;
    // Only noted here; ApplyTrack solos the layers once the whole cell is filled.
    if (p.solo) soloed.push_back(layer);
    if (midiTrack && layer->midiClip != nullptr) {
        MidiClip& clip = *layer->midiClip;
        // Held across the length, the events and the normalizing, so that a holder of this mutex
        // does not see the new length with the old events. The mutex is recursive, so code called
        // under it may lock it again.
        std::lock_guard<std::recursive_mutex> lock(clip.mutex);
        clip.LengthSamples = p.midiLength;
        if (p.hasEvents) {
            clip.events = p.events;
            layer->normalize_midi_clip();
        }
    }
    (void)song;
}

// Switches the internal input on for a source track id of 0 or more, or for the master as -2.
// Other values, and -2 on a track that is not a record/monitor track, switch it off. The content
// type must be set before this is called.
void ApplyInternalInput(Track& track, const ProjectTrackPlan& p) {
    int32_t enabled = 0, source = -1, tap = 0;
    if (p.internalSource >= 0) {
        enabled = 1, source = p.internalSource, tap = p.internalTap;
    } else if (p.internalSource == -2 && track.content_type.load() == kTrackRecordMonitor) {
        // A record/monitor track listening to the master bus taps it after the master's processing.
        enabled = 2, source = -2, tap = 1;
    }
    track.set_internal_input_enabled(enabled);
    track.set_internal_input_source_track_id(source);
    track.set_internal_input_tap_point(tap);
}

// The saved index while that device is still an input, else the input of the saved name, else none:
// device indexes move when devices come and go between sessions.
int32_t ResolveMidiInputDevice(ISessionEngine& engine, const std::string& name, int32_t id) {
    // A track without a saved device returns here, so PortMidi is not started just for loading it.
    if (id < 0 && name.empty()) return -1;
    if (!EnsurePortMidiInitialized()) return -1;
    if (id >= 0) {
        MidiDeviceInfo info;
        // The shared pointer keeps the port list alive while it is queried.
        std::shared_ptr<MidiPorts> ports = ProcessMidiPorts();
        if (ports != nullptr && ports->deviceInfo(id, info) && info.input) return id;
    }
    if (name.empty()) return -1;
    return FindPortMidiDeviceIndexByName(engine, name, true).value_or(-1);
}

// Creates the track and sets it up from the plan. The content type goes first because the internal
// input and the layers depend on it, and the cells come last because they read the track's
// feedback and reverse sync mode.
void ApplyTrack(Song& song, const ProjectTrackPlan& p, const SongSettings& prefs) {
    Track* track = song.add_track(p.id, 0, p.quantizeMode, false);
    if (track == nullptr) return;
    track->set_content_type(p.contentType);
    track->set_name(p.name);
    track->set_volume(static_cast<float>(p.volume));
    track->set_gain(static_cast<float>(p.gain));
    track->set_pan(static_cast<float>(p.pan));
    track->set_feedback(static_cast<float>(p.feedback));
    track->set_fade_in(p.fadeIn);
    track->set_fade_out(p.fadeOut);
    track->set_reverse(p.reverse);
    track->set_reverse_sync_mode(p.reverseSync == 1 ? 1 : 0);
    if (p.autoSpread) track->set_autospread(*p.autoSpread);
    if (p.playLock) track->set_play_lock(*p.playLock);
    track->set_resume_source_scene_on_play(p.resumeSourceScene);
    const int32_t lastScene = std::max(static_cast<int32_t>(track->scenes.size()) - 1, 0);
    // A track without its own scene follows the song's, which ApplyPlan has set before. The index
    // is then held within the rows: with 8 scenes, 12 becomes 7.
    track->current_scene = std::clamp(p.currentScene < 0 ? song.currentScene : p.currentScene, 0, lastScene);
    if (p.overdub) track->set_continuous_overdub(*p.overdub);
    if (p.mon) track->set_mon(static_cast<float>(*p.mon));
    if (p.monitorStyle) track->set_monitor_style(*p.monitorStyle);
    track->set_monitor_auto_behavior(p.monitorAuto);
    if (p.pfl) track->set_pfl(*p.pfl);
    if (p.isRecordMonitor) track->set_is_record_monitor(*p.isRecordMonitor);
    if (p.rmStartWithMaster) track->set_rm_start_with_master(*p.rmStartWithMaster);
    if (p.rmStartWithTransport) track->set_rm_start_with_transport(*p.rmStartWithTransport);
    if (p.rmLinkStart) track->set_rm_link_start(*p.rmLinkStart);
    if (p.rmMaxRecordSeconds) track->set_rm_max_record_seconds(*p.rmMaxRecordSeconds);
    ApplyInternalInput(*track, p);
    // A saved empty list is turned into channel 0, so the track is not given an empty input list.
    if (p.inputs) track->set_inChs(p.inputs->empty() ? std::vector<int>{0} : *p.inputs);
    // Other bus names are ignored, and the track keeps the output it has.
    if (p.outputBus == "master" || p.outputBus == "pfl") track->set_output_bus(p.outputBus);
    if (p.outputs) track->set_outChs(*p.outputs);
    for (size_t i = 0; i < p.eq.size(); ++i) {
        // Maps the saved range of -18 to 18 onto 0 to 1: 0 becomes 0.5 and 9 becomes 0.75. Values
        // outside the range end at its limits.
        if (p.eq[i]) track->set_eq_band(static_cast<int>(i), static_cast<float>(std::clamp((*p.eq[i] + 18.0) / 36.0, 0.0, 1.0)));
    }
    for (size_t i = 0; i < p.fx.size(); ++i) {
        if (p.fx[i]) track->set_fx_send(static_cast<int>(i), static_cast<float>(std::clamp(Finite(*p.fx[i], 0.0), 0.0, 1.0)));
    }
    // Each bit of the mask belongs to the send of the same index: a mask of 5 sets sends 0 and 2
    // and clears 1 and 3.
    for (int i = 0; i < 4; ++i) track->set_fx_pre(i, ((p.fxPreMask >> i) & 1) != 0);
    track->set_midi_output_mode(p.midiOutputMode.value_or(prefs.defaultTrackMidiOutputMode));
    track->set_midi_input_device(p.midiDeviceName,
                                 ResolveMidiInputDevice(song.engine(), p.midiDeviceName, p.midiDeviceId));
    track->set_layers_random_panning(p.layersRandomPanning.value_or(prefs.defaultTrackLayersRandomPanning));
    track->rm_take_clip_ids = p.takes;
    track->rm_take_counter = p.takeCounter;
    for (const ProjectScenePlan& s : p.scenes) {
        // The saved id is used as an index just below, so a row the track does not have is skipped
        // with its layers.
        if (s.id < 0 || s.id >= static_cast<int32_t>(track->scenes.size())) {
            QV_LOG(1) << "Scene ID out of range while loading project: trackId=" << p.id << ", sceneId=" << s.id
                      << ", track->scenes.size()=" << track->scenes.size() << std::endl;
            continue;
        }
        Scene* scene = track->scenes[static_cast<size_t>(s.id)];
        if (scene == nullptr) continue;
        std::vector<Layer*> soloed;
        for (const ProjectLayerPlan& l : s.layers) ApplyLayer(song, *track, *scene, s.id, l, soloed);
        // After the layers: taking a slot into use turns the cell's stop button back on.
        scene->StopButtonEnabled.store(s.stopButton);
        // Runs after all layers are in place, so solo_layer works on the complete cell. A layer
        // that is already soloed is left as it is.
        for (Layer* layer : soloed) {
            if (layer->Solo == 0) scene->solo_layer(layer);
        }
    }
}

// Restores mute, arm and solo once all tracks exist. Return tracks and the other tracks form two
// separate solo groups, so a soloed return does not change how the mutes of ordinary tracks are
// read.
void ApplyMuteSolo(Song& song, const ProjectLoadPlan& p) {
    bool returnSolo = false, otherSolo = false;
    for (const ProjectTrackPlan& t : p.tracks) {
        if (t.solo) (t.contentType == kTrackReturnFx ? returnSolo : otherSolo) = true;
    }
    for (const ProjectTrackPlan& t : p.tracks) {
        Track* track = song.find_track(t.id);
        if (track == nullptr) continue;
        // While a group has a solo, a saved mute may only be the effect of that solo. The state
        // from before it is restored instead, or unmuted if none was saved.
        const bool soloClass = track->is_return_track() ? returnSolo : otherSolo;
        track->set_muted(soloClass ? t.mutedBeforeSolo.value_or(false) : t.muted);
        track->set_armed(t.armed);
    }
    // A pass of its own, so that every track has its own mute state before the first solo is
    // switched on.
    for (const ProjectTrackPlan& t : p.tracks) {
        Track* track = song.find_track(t.id);
        if (track != nullptr && t.solo && !track->solo) track->set_is_solo(true);
    }
}

// Guards the notice below, which is written by a load and fetched through TakeProjectLoadNotice.
std::mutex g_load_notice_mutex;
std::string g_load_notice;

void SetProjectLoadNotice(std::string text) {
    std::lock_guard<std::mutex> lock(g_load_notice_mutex);
    g_load_notice = std::move(text);
}

// Fills the emptied Song in the order of its dependencies: scene rows, then clips, then the tracks
// that use both, then mute and solo, master, plug-ins and MIDI map. The master clip and the
// selection follow, since they look at finished tracks.
void ApplyPlan(Song& song, const ProjectLoadPlan& p, const std::string& path) {
    const SongSettings prefs = GetPreferencesSnapshot();
    song.set_song_path(path);
    song.set_bpm(std::clamp(p.bpm, 1.0, 999.0));
    if (p.swingRatio) {
        song.set_global_midi_swing_ratio(std::isnan(*p.swingRatio) ? 0.5f : static_cast<float>(*p.swingRatio));
        song.set_global_midi_swing_resolution(p.swingResolution);
    } else {
        song.set_global_midi_swing(static_cast<float>(Finite(p.swing, 0.0)));
    }
    song.set_q_random_layer_save_policy(p.qPolicy);
    song.set_q_random_layer_save_feedback_threshold_percent(p.qThreshold);
    // Comes before the names, the cycle references and the tracks, which are all fitted to the
    // number of rows.
    song.set_num_scenes(p.totalScenes);
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        song.SceneNames = p.sceneNames;
    }
    song.clear_scene_chain();
    song.set_scene_chain_ids(p.chainIds);
    song.set_scene_chain_paused(false);
    song.set_scene_chain_enabled(p.chainEnabled);
    song.set_scene_chain_auto_enabled(p.chainAuto);
    song.set_scene_chain_loop_enabled(p.chainLoop);
    song.set_scene_chain_record_loop_enabled(p.chainRecordLoop);
    song.set_scene_chain_auto_mode(p.chainMode);
    song.set_scene_chain_cursor(p.chainCursor);
    ApplyCycleReferences(song, p);
    // Set before the tracks are applied, because a track without a saved scene takes this one.
    song.currentScene = p.currentScene;
    song.current_scene_mirror.store(p.currentScene);
    // The saved name list may be shorter or longer than the number of rows.
    FitSceneNamesToRows(song);
    if (!p.songName.empty()) song.SongName = p.songName;
    QV_LOG(2) << "[DIAG] ProjectSummary name=\"" << song.SongName << "\" tracks=" << p.totalTracks
              << " scenes=" << song.TotalScenes << std::endl;

    std::vector<std::string> missing;
    for (const ProjectClipPlan& c : p.clips) {
        if (c.filename.empty()) continue;
        // Joining a path with an absolute name would discard the audio folder, and one with parent
        // steps would leave it, so only a plain file name is accepted.
        if (!IsBareProjectFileName(c.filename)) {
            QV_LOG(1) << "[DIAG] ProjectClipSkipped reason=not_a_bare_name id=" << c.id << std::endl;
            continue;
        }
        std::string reference = (std::filesystem::path(song.audio_folder_path) / c.filename).string();
        bool truncated = false;
        AudioClip* clip = song.import_AudioClip(reference, c.id, truncated);
        // The earlier place is tried only after the project's own audio folder has failed, so a
        // copy in the folder wins.
        if (clip == nullptr && IsKeptClipSource(c.sourcePath, c.filename)) {
            reference = c.sourcePath;
            clip = song.import_AudioClip(reference, c.id, truncated);
        }
        // A truncated clip is reported but still used; only a null clip is replaced by a reference
        // further down.
        if (clip == nullptr || truncated) {
            // Shows the clip's name with its file, as in "Kick (kick.wav)", or the file name alone
            // when the two are equal or there is no name.
            song.last_project_load_unreadable_clips.push_back(
                c.name.empty() || c.name == c.filename ? c.filename : c.name + " (" + c.filename + ")");
            QV_LOG(1) << "[DIAG] ProjectClipUnreadable id=" << c.id << " file=" << c.filename
                      << " reason=" << (clip == nullptr ? "unreadable" : "truncated") << std::endl;
        }
        if (clip == nullptr) {
            QV_LOG(3) << "Failed to load AudioClip with ID: " << c.id << std::endl;
            // Skipping the clip would drop every layer that plays it, and the next save would write
            // the project without them: the clip stays as a reference without samples instead.
            clip = song.create_audio_clip(2, c.id);
            // This is the last path tried: the earlier place if that was attempted, otherwise the
            // one in the audio folder.
            clip->set_file_path(reference.c_str());
            clip->missing = true;
            missing.push_back(c.filename);
        }
        clip->set_id(c.id);
        clip->KeepInPool = c.keep;
        if (!c.name.empty()) clip->set_name(c.name);
    }
    for (const ProjectTrackPlan& t : p.tracks) ApplyTrack(song, t, prefs);
    ApplyMuteSolo(song, p);

    if (p.hasMaster && song.master != nullptr) {
        Master& m = *song.master;
        m.set_volume(p.masterVolume);
        if (p.masterOutputs) m.set_output_channels(*p.masterOutputs);
        // The limiter is set by one call with three values, so a value missing from the file is
        // filled with the master's current one.
        float threshold = static_cast<float>(p.limiterThreshold.value_or(m.get_soft_limiter_threshold()));
        float ceiling = static_cast<float>(p.limiterCeiling.value_or(m.get_soft_limiter_ceiling()));
        m.set_soft_limiter(p.limiterEnabled.value_or(m.get_soft_limiter_enabled()), threshold, ceiling);
        for (size_t i = 0; i < p.returnLevels.size(); ++i) {
            if (p.returnLevels[i]) m.set_return_level(static_cast<int>(i), static_cast<float>(*p.returnLevels[i]));
        }
    }
    // The plug-ins go to the core thread as deferred restores; the load does not wait for them.
    for (const ProjectTrackPlan& t : p.tracks) {
        Track* track = song.find_track(t.id);
        if (track == nullptr) continue;
        // The returned text is kept on the track, which is how the slot entries stay available for
        // a later save.
        track->kept_plugin_slots = RestoreProjectPluginSlots(song, track, t.keptPluginSlots, song.audio_folder_path,
                                                             prefs.openProjectPluginGuisOnLoad);
    }
    // A null track stands for the master here.
    song.kept_master_plugin_slots = RestoreProjectPluginSlots(song, nullptr, p.keptMasterPluginSlots,
                                                              song.audio_folder_path,
                                                              prefs.openProjectPluginGuisOnLoad);
    LoadProjectMidiMap(song, p.midiMap);

    // The clip that sets tempo and bars: the first layer in use that carries material.
    int32_t masterClip = -1;
    for (Track* track : song.tracks) {
        if (track == nullptr || masterClip >= 0) continue;
        for (Scene* scene : track->scenes) {
            if (scene == nullptr || masterClip >= 0) continue;
            for (Layer* layer : scene->layers) {
                // Slots not in use are passed over, whatever they still hold.
                if (layer == nullptr || layer->free != 0) continue;
                if (layer->clip != nullptr && layer->clip_frames() > 0) {
                    // The clip's id is preferred. If that is negative, the layer's id is used,
                    // raised to at least 0 so that the result also ends the search.
                    masterClip = layer->clip->id >= 0 ? layer->clip->id : std::max(layer->Id, 0);
                    break;
                }
                if (layer->midiClip != nullptr && !layer->midiClip->events.empty()) {
                    masterClip = std::max(layer->Id, 0);
                    break;
                }
            }
        }
    }
    // Stays at -1 when no layer in use carries audio frames or MIDI events.
    song.master_clip_id = masterClip;
    QV_LOG(2) << "[DIAG] ProjectMasterClipRestored id=" << masterClip << " afterLoad=1" << std::endl;

    if (p.selectedTrackId >= 0) {
        Track* selected = song.find_track(p.selectedTrackId);
        if (selected != nullptr) {
            // Selected only now, when all tracks have been added; an id that matches none is
            // logged, and the load still succeeds.
            SelectListedTrack(song, selected, true);
            QV_LOG(2) << "[DIAG] ProjectSelectedTrackRestored trackId=" << p.selectedTrackId << std::endl;
        } else {
            QV_LOG(1) << "[DIAG] ProjectSelectedTrackRestoreSkipped trackId=" << p.selectedTrackId
                      << " reason=not_found" << std::endl;
        }
    }
    if (!missing.empty()) {
        QV_LOG(1) << "[DIAG] ProjectLoadMissingAudio count=" << missing.size() << " path=" << path
                  << std::endl;
        SetProjectLoadNotice(MissingAudioFilesNotice(missing));
    }
    QV_LOG(2) << "[DIAG] ProjectLoaded success=1" << std::endl;
    // Must stay at the end: the setters above may have raised the counter, and taking its value
    // now makes the freshly loaded project count as saved.
    song.saved_modification_count = song.modification_counter.load(std::memory_order_acquire);
    song.dirty = false;
    song.view_dirty = false;
}

}  // namespace

// Hands the notice over and empties it, so it is shown once. The result is empty when the last
// load had no missing audio files or the notice was already taken.
std::string TakeProjectLoadNotice() {
    std::lock_guard<std::mutex> lock(g_load_notice_mutex);
    return std::exchange(g_load_notice, std::string());
}

ProjectFileLoader::ProjectFileLoader() = default;
ProjectFileLoader::~ProjectFileLoader() = default;

// Builds the plan without touching the session and keeps it with its path for load. A failed call
// drops the plan of an earlier one, so load cannot apply an outdated document.
bool ProjectFileLoader::preflight(const std::string& path, std::string& error) {
    plan_ = PlanFile(path, error);
    planned_path_ = plan_ != nullptr ? path : std::string();
    return plan_ != nullptr;
}

bool ProjectFileLoader::load(Song& song, const std::string& path) {
    // Lives until the function returns, so the audio stays suspended for the whole apply and on
    // the early return as well.
    ScopedProjectLoadAudioSuspend suspend(song.engine());
    // Removes a notice from the previous load that nobody fetched, since ApplyPlan only sets one
    // when files are missing.
    SetProjectLoadNotice({});
    QV_LOG(3) << "file: " << path << std::endl;
    std::unique_ptr<ProjectLoadPlan> plan;
    // The plan is used only for the very path it was made from, and moving it out makes it good
    // for a single load. Changes made to the file after the preflight are not seen.
    if (planned_path_ == path && plan_ != nullptr) {
        plan = std::move(plan_);
    } else {
        std::string error;
        plan = PlanFile(path, error);
        if (plan == nullptr) {
            QV_LOG(1) << "[DIAG] ProjectLoadError code=semantic_validation_failed path=" << path << " error=" << error
                      << std::endl;
            // At this point only the error text has been written to the song; none of the plan has
            // been applied.
            song.last_project_load_error = error;
            return false;
        }
    }
    planned_path_.clear();
    ApplyPlan(song, *plan, path);
    return true;
}

// One loader for the whole process, created on the first call, so the plan kept by a preflight is
// there for the load that follows.
ProjectFileLoader* ProcessProjectLoader() {
    static ProjectFileLoader loader;
    return &loader;
}

// Tests whether a text would load, by running the same validation and reads as a file and throwing
// the plan away. No Song is involved.
bool PlanProjectText(const std::string& text, std::string& error) {
    json document;
    if (!ParseProjectText(text, document, error)) return false;
    if (!document.is_object()) {
        error = "rootNotObject";
        return false;
    }
    return BuildPlan(document, error) != nullptr;
}
