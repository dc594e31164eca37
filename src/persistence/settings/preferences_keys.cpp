// The preferences key catalogue: reading and writing every key of the preferences file. Any thread.
#include "persistence/settings/preferences_keys.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "foundation/audio_levels.h"

using nlohmann::json;

namespace {

// Converts between a parsed preferences document and a SongSettings record: ReadPreferenceKeys
// fills the record and WritePreferenceKeys stores it under the same key names. Strict keys go
// through KeyReader, which leaves a field as it was when its key is absent or wrongly typed and
// adds wrong types to the caller's error list. Lenient keys use the free helper functions, which
// look at the document directly and report nothing. Since unread fields mostly keep their incoming
// value, the caller's record supplies the defaults. Read order matters where one key is the
// default for another, so those lines cannot be moved freely.
constexpr const char* kBuiltInClickIds[] = {"ORIGINAL",     "BRIGHT", "WOOD_SOFT", "GRAVE_TICK",  "RIM_SECO",
                                            "BEEP_DIGITAL", "HIHAT",  "LOFI",      "PULSE_ANALOG"};
constexpr const char* kUiThemes[] = {"CLASSIC_DARK",    "BLUE_STEEL",     "WARM_GRAPHITE", "FOREST_NIGHT",
                                     "MIDNIGHT_VIOLET", "CRIMSON_CARBON", "SLATE_TEAL",    "ARCTIC_STONE"};
// Position matters: entry i fills slot i of qModeColors when the file's list is too short.
constexpr const char* kDefaultQModeColors[4] = {"#F97316", "#22C55E", "#3B82F6", "#E879F9"};
// A longer list is cut to this length by ReadPreferenceKeys, not rejected.
constexpr size_t kMaxCustomTrackTypes = 64;

// The second half comes from the JSON library's own type name, so the text "yes" under a boolean
// key gives "type must be boolean, but is string".
std::string TypeMessage(const char* expected, const json& v) {
    return std::string("type must be ") + expected + ", but is " + v.type_name();
}

// Integer fields take any number (a fraction is cut off, values beyond 32 bits saturate) and
// true/false as 1/0.
bool ToInt32(const json& v, int32_t& out) {
    // The bounds are 64-bit so that the comparisons below happen before the value is narrowed.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        // The unsigned test has to come before is_number_integer, which is true for unsigned
        // values too. Read as int64_t, a number above the signed 64-bit range would turn negative
        // and saturate at the wrong end. Here 4294967295 gives 2147483647.
        out = static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), static_cast<uint64_t>(kMax)));
    } else if (v.is_number_integer()) {
        out = static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), kMin, kMax));
    } else if (v.is_number_float()) {
        // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2. The bounds are compared
        // before the cast because casting an out-of-range double to an integer is undefined; 1e12
        // gives 2147483647.
        const double d = std::trunc(v.get<double>());
        out = d <= static_cast<double>(kMin)   ? static_cast<int32_t>(kMin)
              : d >= static_cast<double>(kMax) ? static_cast<int32_t>(kMax)
                                               : static_cast<int32_t>(d);
    } else {
        // Text, null, arrays and objects end here with `out` untouched, which the KeyReader
        // methods rely on to keep a field's earlier value.
        return false;
    }
    return true;
}

// Float fields take any number and true/false as 1/0; double fields take numbers only.
bool ToFloat(const json& v, float& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    if (!v.is_number()) return false;
    // The result may not be finite even though the JSON number was, so the callers that bound a
    // float test std::isfinite after this conversion.
    out = static_cast<float>(v.get<double>());
    return true;
}

// Unlike ToFloat this refuses true/false, so a boolean under a double key is reported as a wrong
// type.
bool ToDouble(const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

// Strict reader over one JSON object. It holds references to the document and the error list, so
// both must outlive it. A false result covers both an absent and a wrongly typed key; where the
// difference matters, ReadPreferenceKeys asks Has first.
class KeyReader {
public:
    KeyReader(const json& doc, std::vector<PreferenceKeyError>& errors, std::string prefix = {})
        : doc_(doc), errors_(errors), prefix_(std::move(prefix)) {}

    // Lets ReadRoutingList build a reader for a nested object that reports into the same list as
    // its parent.
    std::vector<PreferenceKeyError>& errors() { return errors_; }

    // The pointer refers into the document and is null for an absent key. A key holding JSON null
    // counts as present, so the readers below report it as a wrong type. If the document is not an
    // object, find yields end() and every key looks absent.
    const json* Find(const char* key) const {
        const auto it = doc_.find(key);
        return it == doc_.end() ? nullptr : &*it;
    }
    bool Has(const char* key) const { return Find(key) != nullptr; }

    // Each reader returns true when the key was present and taken. A present key of the wrong type
    // is reported and leaves `out` untouched.
    bool Bool(const char* key, bool& out) {
        const json* v = Find(key);
        if (!v) return false;
        // Numbers are not taken as booleans here, although Int and Float do take booleans as
        // numbers.
        if (!v->is_boolean()) return Fail(key, TypeMessage("boolean", *v));
        out = v->get<bool>();
        return true;
    }
    bool Int(const char* key, int32_t& out) {
        const json* v = Find(key);
        if (!v) return false;
        // ToInt32 leaves `out` alone on failure, and Fail records the error and returns false, so
        // this one expression gives both outcomes. Float and Double work the same way.
        return ToInt32(*v, out) || Fail(key, TypeMessage("number", *v));
    }
    bool Float(const char* key, float& out) {
        const json* v = Find(key);
        if (!v) return false;
        return ToFloat(*v, out) || Fail(key, TypeMessage("number", *v));
    }
    bool Double(const char* key, double& out) {
        const json* v = Find(key);
        if (!v) return false;
        return ToDouble(*v, out) || Fail(key, TypeMessage("number", *v));
    }
    bool String(const char* key, std::string& out) {
        const json* v = Find(key);
        if (!v) return false;
        if (!v->is_string()) return Fail(key, TypeMessage("string", *v));
        out = v->get<std::string>();
        return true;
    }
    bool IntList(const char* key, std::vector<int32_t>& out) {
        const json* v = Find(key);
        if (!v) return false;
        // Elements are collected in a local list and moved over only when all of them convert.
        // With [1, "x"] the caller's list therefore stays whole instead of ending up as [1].
        std::vector<int32_t> list;
        if (!v->is_array() || !ConvertIntArray(*v, list))
            return Fail(key, TypeMessage("array of numbers", *v));
        out = std::move(list);
        return true;
    }
    bool StringList(const char* key, std::vector<std::string>& out) {
        const json* v = Find(key);
        if (!v) return false;
        std::vector<std::string> list;
        if (!v->is_array() || !ConvertStringArray(*v, list)) {
            return Fail(key, TypeMessage("array of strings", *v));
        }
        out = std::move(list);
        return true;
    }

    // Returns false in every case so that a reader can record the error and return in one
    // statement. The prefix turns a nested "sync" into a path such as "midiInputRouting[2].sync".
    bool Fail(const std::string& key, std::string message) {
        errors_.push_back({prefix_ + key, std::move(message)});
        return false;
    }

    // Static so that the lenient list helpers can use it without a reader or an error list. On
    // failure `out` keeps the elements converted so far, so callers pass a scratch list. They must
    // also check is_array first, since iterating a JSON object would walk its values. Elements
    // follow ToInt32: [1.9, true] gives 1, 1.
    static bool ConvertIntArray(const json& array, std::vector<int32_t>& out) {
        out.clear();
        for (const json& e : array) {
            int32_t value = 0;
            if (!ToInt32(e, value)) return false;
            out.push_back(value);
        }
        return true;
    }
    // Same contract as ConvertIntArray, but without any conversion: a number among the strings
    // fails the whole array.
    static bool ConvertStringArray(const json& array, std::vector<std::string>& out) {
        out.clear();
        for (const json& e : array) {
            if (!e.is_string()) return false;
            out.push_back(e.get<std::string>());
        }
        return true;
    }

private:
    const json& doc_;
    std::vector<PreferenceKeyError>& errors_;
    // Empty for the top-level document; for a routing entry it is the list key with its index and
    // a dot.
    std::string prefix_;
};

// A value that cannot be taken, or is not finite, gives the default; anything else is clamped. Never
// reported: these four keys are read leniently.
float ReadClampedFloatPreference(const json& doc, const char* key, float fallback, float lo, float hi) {
    const auto it = doc.find(key);
    if (it == doc.end()) return fallback;
    float value = fallback;
    // The finite check must come before the clamp, otherwise a number too large for a float would
    // end up at `hi` instead of giving the fallback. The fallback is returned as it is, without
    // clamping.
    if (!ToFloat(*it, value) || !std::isfinite(value)) return fallback;
    return std::clamp(value, lo, hi);
}

// Lenient list keys: only an array is looked at; a conversion error either empties the list or
// keeps it as it was, as the key's rule says.
enum class OnListError { kEmpty, kKeep };

// For [0, "x"], kEmpty leaves an empty list and kKeep leaves the earlier one. An absent key or a
// non-array changes nothing under either rule. An empty array converts successfully, so it empties
// the list even under kKeep.
void ReadLenientIntList(const json& doc, const char* key, std::vector<int32_t>& list, OnListError on_error) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return;
    std::vector<int32_t> converted;
    if (KeyReader::ConvertIntArray(*it, converted)) {
        list = std::move(converted);
    } else if (on_error == OnListError::kEmpty) {
        list.clear();
    }
}

// The string counterpart of ReadLenientIntList, with the same treatment of absent, non-array and
// partly unusable values.
void ReadLenientStringList(const json& doc, const char* key, std::vector<std::string>& list,
                           OnListError on_error) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return;
    std::vector<std::string> converted;
    if (KeyReader::ConvertStringArray(*it, converted)) {
        list = std::move(converted);
    } else if (on_error == OnListError::kEmpty) {
        list.clear();
    }
}

// The list is cleared before the key is looked up, so an absent or non-array key gives an empty
// list, not the earlier one, and is not reported. Elements that are not objects are skipped
// silently, while wrongly typed fields inside an object are reported.
void ReadRoutingList(KeyReader& r, const char* key, std::vector<MidiPortRoutingEntry>& list) {
    list.clear();
    const json* v = r.Find(key);
    if (!v || !v->is_array()) return;
    for (size_t i = 0; i < v->size(); ++i) {
        const json& element = (*v)[i];
        if (!element.is_object()) continue;
        // A wrongly typed field falls back alone; the entry is still judged by its name.
        KeyReader fields(element, r.errors(), std::string(key) + "[" + std::to_string(i) + "].");
        // A flag missing from the file keeps the default of a fresh entry. The index in an error
        // path counts positions in the file's array, which can differ from the resulting list once
        // entries have been skipped.
        MidiPortRoutingEntry entry;
        fields.String("name", entry.name);
        fields.Bool("track", entry.track);
        fields.Bool("sync", entry.sync);
        fields.Bool("remote", entry.remote);
        // The name is what identifies a port, so an entry without one is dropped whatever its
        // flags say.
        if (!entry.name.empty()) list.push_back(std::move(entry));
    }
}

json RoutingListToJson(const std::vector<MidiPortRoutingEntry>& list) {
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    json array = json::array();
    for (const auto& e : list) {
        array.push_back({{"name", e.name}, {"track", e.track}, {"sync", e.sync}, {"remote", e.remote}});
    }
    return array;
}

// The text key wins when it holds a known name, in any letter case. If it is absent, wrongly typed
// or unknown, the two boolean keys decide. Exclusive is tested first because WritePreferenceKeys
// stores armOnTrackSelection as true for value 1 as well; the other order would read 1 back as 2.
int32_t DecodeArmBehavior(KeyReader& r) {
    std::string text;
    r.String("armBehavior", text);
    for (char& c : text) {
        // Plain ASCII upper-casing, independent of the locale: "manual" matches "MANUAL".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (text == "EXCLUSIVE") return 1;
    if (text == "FOLLOW_SELECTION") return 2;
    if (text == "MANUAL") return 0;
    // Reached only when the text gave no answer, so with a known name wrong types in these two
    // keys are not reported.
    bool exclusive = false;
    bool on_selection = false;
    r.Bool("exclusiveArm", exclusive);
    r.Bool("armOnTrackSelection", on_selection);
    return exclusive ? 1 : on_selection ? 2 : 0;
}

// The inverse of DecodeArmBehavior; a value other than 1 or 2 is named "MANUAL". The names must
// stay equal to the ones compared there.
const char* ArmBehaviorName(int32_t value) {
    return value == 1 ? "EXCLUSIVE" : value == 2 ? "FOLLOW_SELECTION" : "MANUAL";
}

// Snaps a value to a fixed set. `otherwise` is a valid choice itself and need not be listed: with
// {8, 32} and 16, an input of 32 stays, while 16 and 20 both give 16.
int32_t OneOf(int32_t value, std::initializer_list<int32_t> kept, int32_t otherwise) {
    return std::find(kept.begin(), kept.end(), value) != kept.end() ? value : otherwise;
}

}  // namespace

// Comparison is case-sensitive. "USER" passes separately because it is not one of the built-in
// sounds; any other unknown id, the empty one included, becomes "ORIGINAL". It runs on both
// reading and writing.
std::string NormalizePreferencesClickId(const std::string& id) {
    if (id == "USER") return id;
    for (const char* name : kBuiltInClickIds) {
        if (id == name) return id;
    }
    return "ORIGINAL";
}

// Case-sensitive, so "blue_steel" is unknown and ReadPreferenceKeys replaces it.
bool IsKnownUiTheme(const std::string& theme) {
    return std::any_of(std::begin(kUiThemes), std::end(kUiThemes), [&](const char* t) { return theme == t; });
}

// `s` must come in holding the defaults. Errors are appended to `errors`, which is not cleared
// here, and reading goes on after each one, so a single bad key does not cost the others.
// Corrections inside an `if` touch only a value just read; those outside also repair the incoming
// value.
void ReadPreferenceKeys(const json& doc, SongSettings& s, std::vector<PreferenceKeyError>& errors) {
    KeyReader r(doc, errors);

    r.Bool("metronomeOn", s.metronomeOn);
    if (r.String("metronomeSoundId", s.metronomeSoundId)) {
        s.metronomeSoundId = NormalizePreferencesClickId(s.metronomeSoundId);
    }
    r.String("metronomeUserSampleName", s.metronomeUserSampleName);
    r.Bool("metronomeRouteToPfl", s.metronomeRouteToPfl);
    // An absent key forces false whatever the record held, whereas a wrongly typed one keeps the
    // incoming value.
    if (!r.Has("selectTrack")) s.selectTrack = false;
    r.Bool("selectTrack", s.selectTrack);
    r.Int("totalTracks", s.totalTracks);
    // Must follow the totalTracks read: a file with totalTracks 12 and no customAudioTrackCount
    // gives 12 for both.
    if (!r.Has("customAudioTrackCount")) s.customAudioTrackCount = s.totalTracks;
    r.Int("customAudioTrackCount", s.customAudioTrackCount);
    r.Int("customMidiTrackCount", s.customMidiTrackCount);
    r.Int("customRmTrackCount", s.customRmTrackCount);
    ReadLenientIntList(doc, "customTrackTypes", s.customTrackTypes, OnListError::kEmpty);
    // Cut before the loop below, which then pulls each remaining entry into 0..2: 7 becomes 2 and
    // -1 becomes 0.
    if (s.customTrackTypes.size() > kMaxCustomTrackTypes) s.customTrackTypes.resize(kMaxCustomTrackTypes);
    for (int32_t& type : s.customTrackTypes) type = std::clamp(type, 0, 2);
    r.Int("totalScenes", s.totalScenes);
    r.Int("initSongMode", s.initSongMode);
    r.String("default_song_path", s.default_song_path);
    r.String("templateBaseDir", s.templateBaseDir);
    r.Bool("templateIncludeAudioClips", s.templateIncludeAudioClips);
    r.Bool("templateIncludeMidiClips", s.templateIncludeMidiClips);
    ReadLenientStringList(doc, "projectTemplates", s.projectTemplates, OnListError::kEmpty);
    r.String("sessionRecordLocation", s.sessionRecordLocation);
    r.String("sessionRecordFixedDir", s.sessionRecordFixedDir);
    r.String("videoCaptureDirectory", s.videoCaptureDirectory);
    if (r.Int("videoCaptureSize", s.videoCaptureSize))
        s.videoCaptureSize = std::clamp(s.videoCaptureSize, 0, 2);
    // Only 60 survives; any other rate in the file, such as 24, becomes 30.
    if (r.Int("videoCaptureFps", s.videoCaptureFps)) s.videoCaptureFps = OneOf(s.videoCaptureFps, {60}, 30);
    if (r.Int("videoCaptureBitrateMbps", s.videoCaptureBitrateMbps)) {
        s.videoCaptureBitrateMbps = OneOf(s.videoCaptureBitrateMbps, {8, 32}, 16);
    }
    r.Bool("videoCaptureAudio", s.videoCaptureAudio);
    if (r.Int("videoCaptureAudioKbps", s.videoCaptureAudioKbps)) {
        s.videoCaptureAudioKbps = OneOf(s.videoCaptureAudioKbps, {128, 256}, 192);
    }
    r.String("liveIngestHostSuffix", s.liveIngestHostSuffix);
    // Files older than this key held 16-bit assets.
    if (!r.Has("internalAudioSaveFormat")) s.internalAudioSaveFormat = 0;
    // Unknown text changes nothing, so the value from before stays. The match is case-sensitive.
    if (std::string format; r.String("internalAudioSaveFormat", format)) {
        if (format == "WAV_FLOAT_32") s.internalAudioSaveFormat = 1;
        if (format == "WAV_PCM_16") s.internalAudioSaveFormat = 0;
    }
    r.Bool("masterSoftLimiterEnabled", s.masterSoftLimiterEnabled);
    // Levels: a number beyond the float range (1e308) keeps the default (it would be written back as
    // null), a huge factor is held to the level bound.
    const auto read_level = [&r](const char* key, float& level) {
        // r.Float overwrites `level` before its result can be checked, so the earlier value has to
        // be saved to be restored.
        const float before = level;
        if (r.Float(key, level)) level = std::isfinite(level) ? BoundAudioLevel(level) : before;
    };
    read_level("masterSoftLimiterThreshold", s.masterSoftLimiterThreshold);
    read_level("masterSoftLimiterCeiling", s.masterSoftLimiterCeiling);
    r.Bool("masterLoCutEnabled", s.masterLoCutEnabled);
    r.Bool("masterHiCutEnabled", s.masterHiCutEnabled);
    // The two shelf gains fall back to a literal 0 dB, discarding the incoming value, while the
    // two cut frequencies below fall back to what the record already holds.
    s.masterLowShelfGainDb = ReadClampedFloatPreference(doc, "masterLowShelfGainDb", 0.0f, -24.0f, 24.0f);
    s.masterHighShelfGainDb = ReadClampedFloatPreference(doc, "masterHighShelfGainDb", 0.0f, -24.0f, 24.0f);
    s.masterLoCutFreq = ReadClampedFloatPreference(doc, "masterLoCutFreq", s.masterLoCutFreq, 20.0f, 1000.0f);
    s.masterHiCutFreq =
        ReadClampedFloatPreference(doc, "masterHiCutFreq", s.masterHiCutFreq, 1000.0f, 20000.0f);
    ReadLenientIntList(doc, "masterOutputChannels", s.masterOutputChannels, OnListError::kKeep);
    // At least two channels are needed, so [4] becomes {0, 1}; longer lists are kept whole. The
    // check also covers an incoming list that was too short when the key is absent. The
    // pflOutputChannels list follows the same rule with {2, 3}.
    if (s.masterOutputChannels.size() < 2) s.masterOutputChannels = {0, 1};
    ReadLenientIntList(doc, "pflOutputChannels", s.pflOutputChannels, OnListError::kKeep);
    if (s.pflOutputChannels.size() < 2) s.pflOutputChannels = {2, 3};
    read_level("masterReturnFx1", s.masterReturnFx1);
    read_level("masterReturnFx2", s.masterReturnFx2);
    read_level("masterReturnFx3", s.masterReturnFx3);
    read_level("masterReturnFx4", s.masterReturnFx4);
    r.Bool("pflMutesTrack", s.pflMutesTrack);
    if (r.Int("defaultTrackMonitorStyle", s.defaultTrackMonitorStyle)) {
        s.defaultTrackMonitorStyle = std::clamp(s.defaultTrackMonitorStyle, 0, 2);
    }
    // Assigned unconditionally: with none of the three arm keys in the file the result is 0, not
    // the incoming value.
    s.armBehavior = DecodeArmBehavior(r);
    r.Bool("startRecordingOnSceneLaunch", s.startRecordingOnSceneLaunch);
    r.Bool("startRecordingOnSceneLaunchIfArmed", s.startRecordingOnSceneLaunchIfArmed);
    r.Bool("startRecordingOnSceneLaunchOnlyIfNextCellEmpty",
           s.startRecordingOnSceneLaunchOnlyIfNextCellEmpty);
    // Takes its default from startRecordingOnSceneLaunch, so that key must have been read already.
    if (!r.Has("startRecordingOnSceneLaunchWhileRecording")) {
        s.startRecordingOnSceneLaunchWhileRecording = s.startRecordingOnSceneLaunch;
    }
    r.Bool("startRecordingOnSceneLaunchWhileRecording", s.startRecordingOnSceneLaunchWhileRecording);
    r.Bool("autoOverdubStartRecordingOnEnable", s.autoOverdubStartRecordingOnEnable);
    r.Bool("autoOverdubStopRecordingOnDisable", s.autoOverdubStopRecordingOnDisable);
    r.Bool("stopButtonPausesFirst", s.stopButtonPausesFirst);
    r.Bool("playLockRetriggerOnOwnSceneLaunch", s.playLockRetriggerOnOwnSceneLaunch);
    if (r.Int("qRandomLayerSavePolicy", s.qRandomLayerSavePolicy)) {
        s.qRandomLayerSavePolicy = std::clamp(s.qRandomLayerSavePolicy, 0, 2);
    }
    if (r.Int("qRandomLayerSaveFeedbackThresholdPercent", s.qRandomLayerSaveFeedbackThresholdPercent)) {
        s.qRandomLayerSaveFeedbackThresholdPercent =
            std::clamp(s.qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
    }
    r.String("layerFadeInDefaultMode", s.layerFadeInDefaultMode);
    r.String("layerFadeOutDefaultMode", s.layerFadeOutDefaultMode);
    r.Double("layerFadeInMs", s.layerFadeInMs);
    r.Double("layerFadeOutMs", s.layerFadeOutMs);
    r.Int("layerFadeInPercent", s.layerFadeInPercent);
    r.Int("layerFadeOutPercent", s.layerFadeOutPercent);
    r.Double("layerFadeMsMax", s.layerFadeMsMax);
    ReadRoutingList(r, "midiInputRouting", s.midiInputRouting);
    ReadRoutingList(r, "midiOutputRouting", s.midiOutputRouting);
    r.Int("defaultTrackMidiOutputMode", s.defaultTrackMidiOutputMode);
    if (r.Double("defaultEmptyMidiLayerBars", s.defaultEmptyMidiLayerBars)) {
        // Infinity would otherwise be clamped to 128, and a NaN would pass through std::clamp
        // unchanged.
        if (!std::isfinite(s.defaultEmptyMidiLayerBars)) s.defaultEmptyMidiLayerBars = 4.0;
        s.defaultEmptyMidiLayerBars = std::clamp(s.defaultEmptyMidiLayerBars, 1.0, 128.0);
    }
    if (r.Float("defaultGlobalMidiSwingRatio", s.defaultGlobalMidiSwingRatio)) {
        // A number such as 1e308 is no longer finite as a float; without this line it would be
        // clamped to 0.75 instead of giving 0.5.
        if (!std::isfinite(s.defaultGlobalMidiSwingRatio)) s.defaultGlobalMidiSwingRatio = 0.5f;
        s.defaultGlobalMidiSwingRatio = std::clamp(s.defaultGlobalMidiSwingRatio, 0.5f, 0.75f);
    }
    if (r.Int("defaultGlobalMidiSwingResolution", s.defaultGlobalMidiSwingResolution)) {
        s.defaultGlobalMidiSwingResolution = std::clamp(s.defaultGlobalMidiSwingResolution, 0, 2);
    }
    r.Bool("midiPressHoldAccelerationEnabled", s.midiPressHoldAccelerationEnabled);
    if (r.Int("midiPressHoldInitialDelayMs", s.midiPressHoldInitialDelayMs)) {
        s.midiPressHoldInitialDelayMs = ClampMidiPressHoldInitialDelayMs(s.midiPressHoldInitialDelayMs);
    }
    if (r.Int("midiPressHoldRepeatIntervalMs", s.midiPressHoldRepeatIntervalMs)) {
        s.midiPressHoldRepeatIntervalMs = ClampMidiPressHoldRepeatIntervalMs(s.midiPressHoldRepeatIntervalMs);
    }
    if (r.Int("midiPressHoldAccelerationStartMs", s.midiPressHoldAccelerationStartMs)) {
        s.midiPressHoldAccelerationStartMs =
            ClampMidiPressHoldAccelerationStartMs(s.midiPressHoldAccelerationStartMs);
    }
    if (r.Int("midiPressHoldFastestRepeatMs", s.midiPressHoldFastestRepeatMs)) {
        s.midiPressHoldFastestRepeatMs = ClampMidiPressHoldFastestRepeatMs(s.midiPressHoldFastestRepeatMs);
    }
    r.Int("bpmNoteMode", s.bpmNoteMode);
    r.Int("bpmNoteRoot", s.bpmNoteRoot);
    r.Int("bpmNoteChannel", s.bpmNoteChannel);
    r.Bool("defaultTrackLayersRandomPanning", s.defaultTrackLayersRandomPanning);
    r.Bool("allowMultipleAppInstances", s.allowMultipleAppInstances);
    if (r.Int("uiZoomPercent", s.uiZoomPercent)) s.uiZoomPercent = std::clamp(s.uiZoomPercent, 50, 200);
    // Everything but an exact "ES" becomes "EN", including a lower-case "es". When the key is
    // absent or not a string the incoming value is left alone.
    if (r.String("uiLanguage", s.uiLanguage) && s.uiLanguage != "ES") s.uiLanguage = "EN";
    r.String("uiTheme", s.uiTheme);
    if (r.String("chainDirection", s.chainDirection) && s.chainDirection != "RTL") s.chainDirection = "LTR";
    r.Bool("uiTrackTypeBgEnabled", s.uiTrackTypeBgEnabled);
    r.String("uiAudioTrackBgColor", s.uiAudioTrackBgColor);
    r.String("uiMidiTrackBgColor", s.uiMidiTrackBgColor);
    r.String("uiRmTrackBgColor", s.uiRmTrackBgColor);
    // These colour checks do not depend on the read result, so an empty string is replaced whether
    // it came from the file or from the incoming record.
    if (s.uiAudioTrackBgColor.empty()) s.uiAudioTrackBgColor = "#0F0F12";
    if (s.uiMidiTrackBgColor.empty()) s.uiMidiTrackBgColor = "#0F1724";
    if (s.uiRmTrackBgColor.empty()) s.uiRmTrackBgColor = "#132018";
    if (!IsKnownUiTheme(s.uiTheme)) s.uiTheme = "CLASSIC_DARK";
    if (r.Int("masterInspectorWidth", s.masterInspectorWidth)) {
        s.masterInspectorWidth = std::clamp(s.masterInspectorWidth, 140, 670);
    }
    r.Int("mainFramePosX", s.mainFramePosX);
    r.Int("mainFramePosY", s.mainFramePosY);
    r.Int("mainFrameWidth", s.mainFrameWidth);
    r.Int("mainFrameHeight", s.mainFrameHeight);
    // Clamped even when the keys are absent, so the size leaves here within bounds in every case.
    // The position is kept as read, negative values included.
    s.mainFrameWidth = std::clamp(s.mainFrameWidth, 800, 10000);
    s.mainFrameHeight = std::clamp(s.mainFrameHeight, 600, 10000);
    r.Bool("mainFrameMaximized", s.mainFrameMaximized);
    r.Bool("diagnosticLoggingEnabled", s.diagnosticLoggingEnabled);
    if (r.Int("diagnosticLogLevel", s.diagnosticLogLevel)) {
        s.diagnosticLogLevel = ClampDiagnosticLogLevel(s.diagnosticLogLevel);
    }
    if (r.Int("monMixCurve", s.monMixCurve)) s.monMixCurve = NormalizeMonMixCurve(s.monMixCurve);
    r.Bool("monitorAutoIndependentOfArm", s.monitorAutoIndependentOfArm);
    r.Bool("returnTracksRequireFxToPassAudio", s.returnTracksRequireFxToPassAudio);
    ReadLenientStringList(doc, "qModeColors", s.qModeColors, OnListError::kKeep);
    if (s.qModeColors.size() < 4) {
        // Growing the list pads it with empty strings, which the loop then fills by position:
        // ["#111111"] keeps its first colour and gets defaults for slots 1 to 3. An empty string
        // already in a short list is filled the same way.
        s.qModeColors.resize(4);
        for (size_t i = 0; i < 4; ++i) {
            if (s.qModeColors[i].empty()) s.qModeColors[i] = kDefaultQModeColors[i];
        }
    } else if (s.qModeColors.size() > 4) {
        s.qModeColors.resize(4);
    }
    r.IntList("quantize_modes", s.quantize_modes);
    // Anything but an array of exactly four elements leaves the field as it was, without a report.
    if (const json* modes = r.Find("reverseSyncModeByQMode");
        modes && modes->is_array() && modes->size() == 4) {
        for (size_t i = 0; i < 4; ++i) {
            const json& e = (*modes)[i];
            // Each slot is judged alone: [1, 5, "x", 0] sets slots 0, 1 and 3 to 1, 0 and 0 and
            // leaves slot 2 unchanged. The comparison is made in 64 bits, so a huge number cannot
            // be cut down to 1.
            if (e.is_number_integer()) s.reverseSyncModeByQMode[i] = e.get<int64_t>() == 1 ? 1 : 0;
        }
    }
    r.StringList("pluginDirectories", s.pluginDirectories);
    r.Bool("openPluginGuiOnLoad", s.openPluginGuiOnLoad);
    r.Bool("openProjectPluginGuisOnLoad", s.openProjectPluginGuisOnLoad);
    r.Bool("preferVst3OverVst2", s.preferVst3OverVst2);
    if (r.Int("importClipTempoOnEmpty", s.importClipTempoOnEmpty)) {
        s.importClipTempoOnEmpty = std::clamp(s.importClipTempoOnEmpty, 0, 2);
    }
}

// Assigns key by key into the given document, so keys not named here survive. `doc` must be an
// object or null: null turns into an object at the first assignment, while another type makes
// operator[] throw. A new setting needs a line both here and in ReadPreferenceKeys, with the same
// key text.
void WritePreferenceKeys(const SongSettings& s, json& doc) {
    // Widening float to double is exact, so the value read back is the same float, though the file
    // may show more digits: 0.1f is stored as about 0.10000000149.
    const auto f = [](float v) { return json(static_cast<double>(v)); };

    doc["metronomeOn"] = s.metronomeOn;
    doc["metronomeSoundId"] = NormalizePreferencesClickId(s.metronomeSoundId);
    doc["metronomeUserSampleName"] = s.metronomeUserSampleName;
    doc["metronomeRouteToPfl"] = s.metronomeRouteToPfl;
    doc["selectTrack"] = s.selectTrack;
    doc["totalTracks"] = s.totalTracks;
    doc["customAudioTrackCount"] = s.customAudioTrackCount;
    doc["customMidiTrackCount"] = s.customMidiTrackCount;
    doc["customRmTrackCount"] = s.customRmTrackCount;
    doc["customTrackTypes"] = s.customTrackTypes;
    doc["totalScenes"] = s.totalScenes;
    doc["initSongMode"] = s.initSongMode;
    doc["default_song_path"] = s.default_song_path;
    doc["templateBaseDir"] = s.templateBaseDir;
    doc["templateIncludeAudioClips"] = s.templateIncludeAudioClips;
    doc["templateIncludeMidiClips"] = s.templateIncludeMidiClips;
    doc["projectTemplates"] = s.projectTemplates;
    doc["sessionRecordLocation"] = s.sessionRecordLocation;
    doc["sessionRecordFixedDir"] = s.sessionRecordFixedDir;
    doc["videoCaptureDirectory"] = s.videoCaptureDirectory;
    doc["videoCaptureSize"] = s.videoCaptureSize;
    doc["videoCaptureFps"] = s.videoCaptureFps;
    doc["videoCaptureBitrateMbps"] = s.videoCaptureBitrateMbps;
    doc["videoCaptureAudio"] = s.videoCaptureAudio;
    doc["videoCaptureAudioKbps"] = s.videoCaptureAudioKbps;
    doc["liveIngestHostSuffix"] = s.liveIngestHostSuffix;
    // Any value other than 1 is written as 16-bit. Both names must match the ones
    // ReadPreferenceKeys compares, or the format would not be restored.
    doc["internalAudioSaveFormat"] = s.internalAudioSaveFormat == 1 ? "WAV_FLOAT_32" : "WAV_PCM_16";
    doc["importClipTempoOnEmpty"] = s.importClipTempoOnEmpty;
    doc["masterSoftLimiterEnabled"] = s.masterSoftLimiterEnabled;
    doc["masterSoftLimiterThreshold"] = f(s.masterSoftLimiterThreshold);
    doc["masterSoftLimiterCeiling"] = f(s.masterSoftLimiterCeiling);
    doc["masterLoCutEnabled"] = s.masterLoCutEnabled;
    doc["masterHiCutEnabled"] = s.masterHiCutEnabled;
    doc["masterLowShelfGainDb"] = f(s.masterLowShelfGainDb);
    doc["masterHighShelfGainDb"] = f(s.masterHighShelfGainDb);
    doc["masterLoCutFreq"] = f(s.masterLoCutFreq);
    doc["masterHiCutFreq"] = f(s.masterHiCutFreq);
    doc["masterOutputChannels"] = s.masterOutputChannels;
    doc["pflOutputChannels"] = s.pflOutputChannels;
    doc["masterReturnFx1"] = f(s.masterReturnFx1);
    doc["masterReturnFx2"] = f(s.masterReturnFx2);
    doc["masterReturnFx3"] = f(s.masterReturnFx3);
    doc["masterReturnFx4"] = f(s.masterReturnFx4);
    doc["pflMutesTrack"] = s.pflMutesTrack;
    // Clamped again on writing because the record may have been changed in memory since it was
    // read; the same holds for the other bounded values in this function.
    doc["defaultTrackMonitorStyle"] = std::clamp(s.defaultTrackMonitorStyle, 0, 2);
    doc["monMixCurve"] = NormalizeMonMixCurve(s.monMixCurve);
    doc["monitorAutoIndependentOfArm"] = s.monitorAutoIndependentOfArm;
    doc["returnTracksRequireFxToPassAudio"] = s.returnTracksRequireFxToPassAudio;
    doc["allowMultipleAppInstances"] = s.allowMultipleAppInstances;
    doc["uiZoomPercent"] = s.uiZoomPercent;
    doc["uiLanguage"] = s.uiLanguage == "ES" ? "ES" : "EN";
    doc["uiTheme"] = s.uiTheme;
    doc["chainDirection"] = s.chainDirection;
    doc["uiTrackTypeBgEnabled"] = s.uiTrackTypeBgEnabled;
    doc["uiAudioTrackBgColor"] = s.uiAudioTrackBgColor;
    doc["uiMidiTrackBgColor"] = s.uiMidiTrackBgColor;
    doc["uiRmTrackBgColor"] = s.uiRmTrackBgColor;
    doc["qModeColors"] = s.qModeColors;
    doc["layerFadeInDefaultMode"] = s.layerFadeInDefaultMode;
    doc["layerFadeOutDefaultMode"] = s.layerFadeOutDefaultMode;
    doc["layerFadeInMs"] = s.layerFadeInMs;
    doc["layerFadeOutMs"] = s.layerFadeOutMs;
    doc["layerFadeInPercent"] = s.layerFadeInPercent;
    doc["layerFadeOutPercent"] = s.layerFadeOutPercent;
    doc["layerFadeMsMax"] = s.layerFadeMsMax;
    doc["midiInputRouting"] = RoutingListToJson(s.midiInputRouting);
    doc["midiOutputRouting"] = RoutingListToJson(s.midiOutputRouting);
    doc["defaultTrackMidiOutputMode"] = s.defaultTrackMidiOutputMode;
    doc["defaultEmptyMidiLayerBars"] = s.defaultEmptyMidiLayerBars;
    doc["defaultGlobalMidiSwingRatio"] = f(std::clamp(s.defaultGlobalMidiSwingRatio, 0.5f, 0.75f));
    doc["defaultGlobalMidiSwingResolution"] = std::clamp(s.defaultGlobalMidiSwingResolution, 0, 2);
    doc["midiPressHoldAccelerationEnabled"] = s.midiPressHoldAccelerationEnabled;
    // The same helper functions run on reading, so changing a limit inside one of them affects
    // both directions together.
    doc["midiPressHoldInitialDelayMs"] = ClampMidiPressHoldInitialDelayMs(s.midiPressHoldInitialDelayMs);
    doc["midiPressHoldRepeatIntervalMs"] =
        ClampMidiPressHoldRepeatIntervalMs(s.midiPressHoldRepeatIntervalMs);
    doc["midiPressHoldAccelerationStartMs"] =
        ClampMidiPressHoldAccelerationStartMs(s.midiPressHoldAccelerationStartMs);
    doc["midiPressHoldFastestRepeatMs"] = ClampMidiPressHoldFastestRepeatMs(s.midiPressHoldFastestRepeatMs);
    doc["bpmNoteMode"] = s.bpmNoteMode;
    doc["bpmNoteRoot"] = s.bpmNoteRoot;
    doc["bpmNoteChannel"] = s.bpmNoteChannel;
    doc["defaultTrackLayersRandomPanning"] = s.defaultTrackLayersRandomPanning;
    // The three arm keys are written together: 1 gives "EXCLUSIVE", true, true; 2 gives
    // "FOLLOW_SELECTION", false, true; 0 gives "MANUAL", false, false. DecodeArmBehavior needs
    // only the text, and the booleans lead it to the same value when the text is missing.
    doc["armBehavior"] = ArmBehaviorName(s.armBehavior);
    doc["exclusiveArm"] = s.armBehavior == 1;
    doc["armOnTrackSelection"] = s.armBehavior != 0;
    doc["startRecordingOnSceneLaunch"] = s.startRecordingOnSceneLaunch;
    doc["startRecordingOnSceneLaunchIfArmed"] = s.startRecordingOnSceneLaunchIfArmed;
    doc["startRecordingOnSceneLaunchOnlyIfNextCellEmpty"] = s.startRecordingOnSceneLaunchOnlyIfNextCellEmpty;
    doc["startRecordingOnSceneLaunchWhileRecording"] = s.startRecordingOnSceneLaunchWhileRecording;
    doc["autoOverdubStartRecordingOnEnable"] = s.autoOverdubStartRecordingOnEnable;
    doc["autoOverdubStopRecordingOnDisable"] = s.autoOverdubStopRecordingOnDisable;
    doc["stopButtonPausesFirst"] = s.stopButtonPausesFirst;
    doc["playLockRetriggerOnOwnSceneLaunch"] = s.playLockRetriggerOnOwnSceneLaunch;
    doc["qRandomLayerSavePolicy"] = std::clamp(s.qRandomLayerSavePolicy, 0, 2);
    doc["qRandomLayerSaveFeedbackThresholdPercent"] =
        std::clamp(s.qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
    doc["openPluginGuiOnLoad"] = s.openPluginGuiOnLoad;
    doc["openProjectPluginGuisOnLoad"] = s.openProjectPluginGuisOnLoad;
    doc["preferVst3OverVst2"] = s.preferVst3OverVst2;
    doc["masterInspectorWidth"] = s.masterInspectorWidth;
    doc["mainFramePosX"] = s.mainFramePosX;
    doc["mainFramePosY"] = s.mainFramePosY;
    doc["mainFrameWidth"] = s.mainFrameWidth;
    doc["mainFrameHeight"] = s.mainFrameHeight;
    doc["mainFrameMaximized"] = s.mainFrameMaximized;
    doc["diagnosticLoggingEnabled"] = s.diagnosticLoggingEnabled;
    doc["diagnosticLogLevel"] = ClampDiagnosticLogLevel(s.diagnosticLogLevel);
    doc["quantize_modes"] = s.quantize_modes;
    // ReadPreferenceKeys ignores this key unless the array has four elements, so a change of
    // length has to be made on both sides.
    doc["reverseSyncModeByQMode"] = s.reverseSyncModeByQMode;
    doc["pluginDirectories"] = s.pluginDirectories;
}
