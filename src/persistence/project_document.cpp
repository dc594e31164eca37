// Parsing, typed reads and structural validation of project documents. Pure functions, any thread
// (the loader calls them on the UI thread).
#include "persistence/project_document.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "foundation/regular_file.h"
#include "midimap/midi_map_edit.h"
#include "song/midi_mapping.h"

using nlohmann::json;

namespace {

// A key holding JSON null is found, so it counts as present: the typed reads refuse it, while a
// missing key or a parent that is not an object gives nullptr. The pointer points into the
// document and lasts only while that is neither changed nor destroyed.
const json* Find(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// ValidateProjectJsonSemantics turns this exception into its error code, for example
// "semanticException:key 'Volume' must be a number". Being noreturn lets ReadProjectInt end on a
// call to it without a return value.
[[noreturn]] void Refuse(const char* key, const char* what) {
    throw ProjectKeyError(std::string("key '") + key + "' " + what);
}

// The result is always false, so a check can store its code and leave in one return statement; a
// caller that wants no code passes nullptr.
bool Fail(std::string* errorOut, const std::string& code) {
    if (errorOut != nullptr) *errorOut = code;
    return false;
}

// A project document is a few levels deep; a deeper one is refused while it is read, so nothing later
// (copying, writing back) recurses without bound over a hostile file.
constexpr int kMaxDocumentDepth = 64;

// The base methods are not virtual. json::sax_parse is a template on the handler type, so these
// hiding versions run only because ParseStream passes a pointer to this class and not to the base.
class DepthLimitedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    // The true makes the base throw on a syntax error rather than just return false; ParseStream
    // relies on catching that exception.
    explicit DepthLimitedDomParser(json& root) : json_sax_dom_parser(root, true) {}
    bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
    bool end_object() { return leave() && json_sax_dom_parser::end_object(); }
    bool end_array() { return leave() && json_sax_dom_parser::end_array(); }

private:
    bool enter() {
        // Counted before the base builds the container: the 64th open level is accepted and the
        // 65th throws. std::length_error is not a json::parse_error, so ParseStream reports it as
        // "readError".
        if (++depth_ > kMaxDocumentDepth) throw std::length_error("document nested too deeply");
        return true;
    }
    // Closing a container gives its level back, so the limit is on nesting and not on the number
    // of containers: [[],[]] peaks at 2.
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

// On success `error` is left as it was; on failure the caller's document becomes null, whatever it
// held before.
bool ParseStream(std::istream& in, json& document, std::string& error) {
    try {
        // Built in a local value, so the caller's document never holds a half-read tree.
        json parsed;
        DepthLimitedDomParser sax(parsed);
        // One value is read from the stream (not strict) and whatever follows it is left unread.
        json::sax_parse(in, &sax, json::input_format_t::json, false, false);
        document = std::move(parsed);
        return true;
    } catch (const json::parse_error&) {
        // This handler has to come before the general one, because json::parse_error derives from
        // std::exception and would otherwise be reported as "readError". Empty text ends up here
        // too.
        error = "parseError";
    } catch (const std::exception&) {
        error = "readError";
    }
    document = json();
    return false;
}

// An optional array whose elements must all satisfy `accept`.
template <typename Accept>
bool CheckArray(const json& object, const char* key, const char* arrayCode, const char* entryCode,
                std::string* errorOut, Accept accept) {
    // An absent key and an empty array both pass; a present null fails with arrayCode. The first
    // element that `accept` turns down ends the walk with entryCode.
    const json* value = Find(object, key);
    if (value == nullptr) return true;
    if (!value->is_array()) return Fail(errorOut, arrayCode);
    for (const json& element : *value) {
        if (!accept(element)) return Fail(errorOut, entryCode);
    }
    return true;
}

bool IsString(const json& value) { return value.is_string(); }
bool IsObject(const json& value) { return value.is_object(); }
bool IsNumber(const json& value) { return value.is_number(); }

// Called for the exceptions the reads throw, so the values and fallbacks are dropped. The slot
// must already be known to be an object, since a read on anything else just yields its fallback
// and would let it through.
void ReadSlot(const json& slot) {
    (void)ReadProjectInt(slot, "Id", -1);
    (void)ReadProjectString(slot, "Path", "");
    (void)ReadProjectBool(slot, "Bypassed", false);
    (void)ReadProjectString(slot, "SnapshotPath", "");
}

// Two ways to fail: a wrong structure returns false with a code, while a scalar of the wrong kind
// throws from its typed read and is caught in ValidateProjectJsonSemantics.
bool ValidateLayer(const json& layer, std::string* errorOut) {
    if (!layer.is_object()) return Fail(errorOut, "invalidLayerEntry");
    for (const char* key : {"Id", "ClipId", "FadeIn", "FadeOut", "StartMode"}) (void)ReadProjectInt(layer, key, 0);
    // Where a key has two spellings both are checked, so a bad value under either one refuses the
    // document even if the other is good.
    for (const char* key : {"Volume", "Pan", "OriginalBpm", "PlaybackBpm", "playbackBpm", "OriginalBars",
                            "originalBars", "PlaybackBars", "playbackBars", "StartPoint", "EndPoint",
                            "TuneSemitones", "tuneSemitones", "PlayStart"})
        (void)ReadProjectNumber(layer, key, 0.0);
    for (const char* key : {"Reverse", "TimeStretchEnabled", "timeStretchEnabled", "UseSelection", "useSelection",
                            "Mute", "mute", "Solo", "solo"})
        (void)ReadProjectBool(layer, key, false);
    // The clip is optional, and so is its event list, but a null in place of either is refused.
    const json* midi = Find(layer, "Midi");
    if (midi == nullptr) return true;
    if (!midi->is_object()) return Fail(errorOut, "invalidLayerMidi");
    (void)ReadProjectInt(*midi, "LengthSamples", 0);
    const json* events = Find(*midi, "Events");
    if (events == nullptr) return true;
    if (!events->is_array()) return Fail(errorOut, "invalidLayerMidiEvents");
    for (const json& event : *events) {
        if (!event.is_object()) return Fail(errorOut, "invalidLayerMidiEventEntry");
        for (const char* key : {"status", "data1", "data2", "sampleOffset"}) (void)ReadProjectInt(event, key, 0);
    }
    return true;
}

// totalScenes must already be checked by the caller, because it is the upper bound for the scene
// ids below.
bool ValidateTrack(const json& track, int32_t totalScenes, std::string* errorOut) {
    if (!track.is_object()) return Fail(errorOut, "invalidAudioTrackEntry");
    for (const char* key : {"Id", "QuantizeMode", "FadeIn", "FadeOut", "CurrentSceneIndex"})
        (void)ReadProjectInt(track, key, 0);
    (void)ReadProjectString(track, "Name", "");
    for (const char* key : {"Volume", "Gain", "Pan", "Feedback"}) (void)ReadProjectNumber(track, key, 0.0);
    for (const char* key : {"Reverse", "PlayLock", "Muted", "Solo", "Armed"}) (void)ReadProjectBool(track, key, false);
    // Array elements are held to a stricter rule than single integer keys: IsProjectInteger turns
    // down true and 2.5, which ReadProjectInt would take as 1 and 2. A value of 2.0 passes both.
    if (!CheckArray(track, "RmTakeClipIds", "invalidRmTakeClipIds", "invalidRmTakeClipIdEntry", errorOut,
                    IsProjectInteger))
        return false;
    static constexpr std::pair<const char*, const char*> kArrays[] = {
        {"Eq", "invalidTrackEq"}, {"eq", "invalidTrackEqLegacy"}, {"Fx", "invalidTrackFx"}, {"fx", "invalidTrackFxLegacy"}};
    // Only the container is checked here, not its elements; each spelling has its own code, so the
    // error tells which key was wrong.
    for (const auto& [key, code] : kArrays) {
        const json* value = Find(track, key);
        if (value != nullptr && !value->is_array()) return Fail(errorOut, code);
    }
    if (!CheckArray(track, "AudioInputChannels", "invalidAudioInputChannels", "invalidAudioInputChannelEntry",
                    errorOut, IsProjectInteger))
        return false;
    // This key may also be a string, which passes without a look at its content; that is why
    // CheckArray does not fit here.
    if (const json* out = Find(track, "AudioOutputChannels"); out != nullptr && !out->is_string()) {
        if (!out->is_array()) return Fail(errorOut, "invalidAudioOutputChannels");
        for (const json& channel : *out) {
            if (!IsProjectInteger(channel)) return Fail(errorOut, "invalidAudioOutputChannelEntry");
        }
    }
    if (!CheckArray(track, "VSTPlugins", "invalidTrackVstPlugins", "invalidTrackVstPluginEntry", errorOut, IsObject))
        return false;
    // CheckArray has just shown that this is an array of objects if it is present, which ReadSlot
    // needs.
    if (const json* slots = Find(track, "VSTPlugins")) {
        for (const json& slot : *slots) ReadSlot(slot);
    }
    const json* scenes = Find(track, "Scenes");
    if (scenes == nullptr) return true;
    if (!scenes->is_array()) return Fail(errorOut, "invalidTrackScenes");
    for (const json& scene : *scenes) {
        if (!scene.is_object()) return Fail(errorOut, "invalidSceneEntry");
        // The fallback of -1 makes a scene without an "Id" fail the range test. With totalScenes 8
        // the accepted ids are 0 to 7.
        const int32_t id = ReadProjectInt(scene, "Id", -1);
        if (id < 0 || id >= totalScenes) return Fail(errorOut, "invalidSceneId");
        const json* stop = Find(scene, "StopButtonEnabled");
        if (stop != nullptr && !stop->is_boolean()) return Fail(errorOut, "invalidSceneStopButtonEnabled");
        const json* layers = Find(scene, "Layers");
        // A null "Layers" is taken as no layers, unlike the null of other optional arrays. It must
        // be `continue`, so that the remaining scenes are still checked.
        if (layers == nullptr || layers->is_null()) continue;
        if (!layers->is_array()) return Fail(errorOut, "invalidSceneLayers");
        // Tested before the walk, so an oversized list costs no per-layer work; 1024 layers pass
        // and 1025 do not.
        if (layers->size() > kMaxProjectLayersPerScene) return Fail(errorOut, "invalidSceneLayers");
        for (const json& layer : *layers) {
            if (!ValidateLayer(layer, errorOut)) return false;
        }
    }
    return true;
}

// A document without "Master" passes. As in a track, the plug-in array is checked for object
// elements before its slots are read.
bool ValidateMaster(const json& document, std::string* errorOut) {
    const json* master = Find(document, "Master");
    if (master == nullptr) return true;
    if (!master->is_object()) return Fail(errorOut, "invalidMaster");
    (void)ReadProjectNumber(*master, "Volume", 1.0);
    if (!CheckArray(*master, "AudioOutputChannels", "invalidMasterAudioOutputChannels",
                    "invalidMasterAudioOutputChannelEntry", errorOut, IsProjectInteger))
        return false;
    (void)ReadProjectBool(*master, "SoftLimiterEnabled", false);
    (void)ReadProjectNumber(*master, "SoftLimiterThreshold", 0.0);
    (void)ReadProjectNumber(*master, "SoftLimiterCeiling", 0.0);
    if (!CheckArray(*master, "ReturnLevels", "invalidMasterReturnLevels", "invalidMasterReturnLevelEntry", errorOut,
                    IsNumber))
        return false;
    if (!CheckArray(*master, "VSTPlugins", "invalidMasterVstPlugins", "invalidMasterVstPluginEntry", errorOut,
                    IsObject))
        return false;
    if (const json* slots = Find(*master, "VSTPlugins")) {
        for (const json& slot : *slots) ReadSlot(slot);
    }
    return true;
}

// The map's structure, then how its entries interact: the loader makes every entry live, so a map
// with two actions on one owner or colliding inputs is refused here rather than played.
bool ValidateMidiMap(const json& map, size_t trackElements, std::string* errorOut) {
    // Entries are counted from 1 in the error texts.
    size_t position = 0;
    // `owned` keeps the mappings alive while `accepted` lists them as the raw pointers that the
    // shared mapping checks take. Each mapping is its own allocation, so growth of either vector
    // leaves those pointers valid.
    std::vector<std::unique_ptr<MidiMapping>> owned;
    std::vector<const MidiMapping*> accepted;
    for (const json& entry : map) {
        const std::string i = std::to_string(++position);
        if (!entry.is_object()) return Fail(errorOut, "invalidMidiMapEntry:" + i);
        const int32_t parent = ReadProjectInt(entry, "ParentTrack", -1);
        const int32_t pending = ReadProjectInt(entry, "PendingVisibleTrack", 0);
        const std::string name = ReadProjectString(entry, "Name", "");
        // Without a pending track the parent must be -1 or higher. With one, the parent has to
        // encode it as -2 - pending: pending 3 goes with parent -5 and nothing else. An absent
        // name reads as empty and is refused.
        const bool bad = (parent < -1 && pending == 0) || name.empty() || pending < 0 || pending > 4096 ||
                         (pending > 0 && static_cast<int64_t>(parent) != -2 - static_cast<int64_t>(pending));
        if (bad) return Fail(errorOut, "invalidMidiMapEntry:" + i + (parent < -1 ? ":ParentTrack" : ":Name"));
        // With 8 track elements the accepted indexes are 0 to 11. The sign test must come before
        // the cast, since -1 as size_t would be a huge number and fail.
        if (pending == 0 && parent >= 0 && static_cast<size_t>(parent) >= trackElements + 4)
            return Fail(errorOut, "invalidMidiMapEntry:" + i + ":ParentTrackOutOfRange");
        const std::string kind = ReadProjectString(entry, "MessageKind", "");
        const int32_t note = ReadProjectInt(entry, "Note", -1);
        // For pitch bend the note must be 0 or 1. A missing "Note" reads as -1 and is refused as
        // well.
        if (kind == "pitchbend" && note != 0 && note != 1)
            return Fail(errorOut, "invalidMidiMapEntry:" + i + ":PitchBendDirection");

        // The entry is rebuilt as a MidiMapping so that the conflict checks below can compare it
        // with the entries accepted so far.
        auto candidate = std::make_unique<MidiMapping>();
        // An absent or unusable channel gives -1 and does not refuse the entry.
        const int32_t channel = ReadMidiMapChannel(entry);
        candidate->parentTrack = pending < 1 ? parent : -pending - 2;
        candidate->pendingVisibleTrack = pending;
        candidate->controlName = name;
        candidate->ctrlType = ReadProjectString(entry, "CtrlType", "");
        candidate->set_gesture(ReadProjectString(entry, "Gesture", ""));
        candidate->msgType = ReadProjectString(entry, "MsgType", "");
        // Negative values wrap on the way to unsigned: a missing note, -1, is stored as
        // 18446744073709551615. The channel below behaves the same way.
        candidate->note = static_cast<uint64_t>(static_cast<int64_t>(note));
        candidate->channel = static_cast<uint64_t>(static_cast<int64_t>(channel));
        candidate->status = MidiMessageKindToStatus(kind, channel);
        const int32_t press = ReadProjectInt(entry, "CcPressValue", 127);
        const int32_t release = ReadProjectInt(entry, "CcReleaseValue", 0);
        // The pair is taken as a whole or not at all. Press 64 with release 64, or either value
        // outside 0 to 127, leaves the mapping's own initial values in place and does not refuse
        // the entry; absent keys give 127 and 0.
        if (press >= 0 && press <= 127 && release >= 0 && release <= 127 && press != release) {
            candidate->ccPressValue = static_cast<uint8_t>(press);
            candidate->ccReleaseValue = static_cast<uint8_t>(release);
        }
        // Same owner and same control name means a second mapping for one action. Pending tracks
        // stay apart because their parents differ: -5 for pending 3, -6 for pending 4.
        for (const MidiMapping* other : accepted) {
            if (other->parentTrack == candidate->parentTrack && other->controlName == name)
                return Fail(errorOut, "MidiMap entry " + i + " duplicates action '" + name +
                                          "' on track index " + std::to_string(candidate->parentTrack));
        }
        // Must run before the candidate joins `accepted`, or it would be compared with itself.
        if (const MidiMapping* other = FindMidiMappingWithSameInput(accepted, candidate.get()))
            return Fail(errorOut, "MidiMap entry " + i + " ('" + name +
                                      "') reuses a Legacy MIDI input already assigned to '" +
                                      other->controlName + "'");
        // From here on the list includes the candidate, so MidiButtonRuleText sees the map as it
        // would be with this entry added.
        accepted.push_back(candidate.get());
        // The mask drops the channel bits, so 0x93 is treated as 0x90. Only note-off, note-on and
        // control change go through the button rules; a pitch bend, 0xE0, skips them.
        const uint64_t type = candidate->status & 0xF0;
        if (type == 0x80 || type == 0x90 || type == 0xB0) {
            const std::string text = MidiButtonRuleText(accepted, *candidate);
            if (!text.empty()) return Fail(errorOut, "MidiMap entry " + i + " ('" + name + "'): " + text);
        }
        // The move hands over ownership only; the mapping stays at the same address, so the
        // pointer already in `accepted` remains good.
        owned.push_back(std::move(candidate));
    }
    return true;
}

}  // namespace

bool IsProjectInteger(const json& value) {
    if (value.is_number_integer()) {
        // Unsigned values need their own test: 18446744073709551615 read as int64_t would turn
        // into -1 and pass the signed range check.
        if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()};
        const int64_t v = value.get<int64_t>();
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    }
    if (!value.is_number_float()) return false;
    const double v = value.get<double>();
    // 2.0 passes and 2.5 does not. Both int32 limits are exact in a double, so the comparisons do
    // not round.
    return std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<int32_t>::min() &&
           v <= std::numeric_limits<int32_t>::max();
}

int32_t ReadProjectInt(const json& object, const char* key, int32_t fallback) {
    const json* value = Find(object, key);
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer()) {
        // Once this passes, the int64_t read and the narrowing below cannot change the value.
        if (!IsProjectInteger(*value)) Refuse(key, "is out of range");
        return static_cast<int32_t>(value->get<int64_t>());
    }
    if (value->is_number_float()) {
        // Truncating before the range test lets 2147483647.9 through as 2147483647. NaN is caught
        // by isfinite alone, as it fails neither comparison.
        const double v = std::trunc(value->get<double>());
        // The truncated value must fit before it is converted; a cast of anything else is undefined.
        if (!std::isfinite(v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            Refuse(key, "is out of range");
        return static_cast<int32_t>(v);
    }
    // Reached for null, strings, arrays and objects.
    Refuse(key, "must be an integer");
}

// Integers are accepted and converted to double; no range is checked here.
double ReadProjectNumber(const json& object, const char* key, double fallback) {
    const json* value = Find(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number()) Refuse(key, "must be a number");
    return value->get<double>();
}

bool ReadProjectBool(const json& object, const char* key, bool fallback) {
    const json* value = Find(object, key);
    if (value == nullptr) return fallback;
    // Stricter than ReadProjectInt, which takes booleans as numbers: 0 and 1 are refused here.
    if (!value->is_boolean()) Refuse(key, "must be a boolean");
    return value->get<bool>();
}

std::string ReadProjectString(const json& object, const char* key, const std::string& fallback) {
    const json* value = Find(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_string()) Refuse(key, "must be a string");
    return value->get<std::string>();
}

// When the file cannot be read, `document` is left untouched; a parse failure, by contrast, resets
// it to null.
bool ParseProjectFile(const std::string& path, json& document, std::string& error) {
    std::string text;
    if (!ReadRegularFile(path, text)) {
        error = "openFailed";
        return false;
    }
    return ParseProjectText(text, document, error);
}

bool ParseProjectText(const std::string& text, json& document, std::string& error) {
    std::istringstream in(text);
    return ParseStream(in, document, error);
}

bool ValidateIntegerArrayField(const json& document, const char* key, const char* arrayCode, const char* entryCode,
                               std::string* errorOut) {
    // IsProjectInteger goes first, so ReadProjectInt cannot throw and booleans are already out.
    // The value is wrapped in a one-key object because the typed read works on a key: 2.0 becomes
    // 2 and passes, -2 fails.
    return CheckArray(document, key, arrayCode, entryCode, errorOut,
                      [](const json& v) { return IsProjectInteger(v) && ReadProjectInt(json{{"v", v}}, "v", 0) >= -1; });
}

int32_t ReadMidiMapChannel(const json& entry) {
    const json* value = Find(entry, "Channel");
    // Unlike the typed reads this never throws: a string, 3.0 or 16 all give -1. The range check
    // also keeps huge unsigned values from wrapping in the int64_t read.
    if (value == nullptr || !value->is_number_integer() || !IsProjectInteger(*value)) return -1;
    const int64_t channel = value->get<int64_t>();
    return channel >= 0 && channel <= 15 ? static_cast<int32_t>(channel) : -1;
}

bool IsBareProjectFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Both separators and the colon are refused on every platform, so a document is judged the
    // same wherever it is opened.
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    // A JSON string can carry an embedded NUL, at which a C-style file call would stop: "a.wav",
    // NUL, "x" would open "a.wav".
    return name.find('\0') == std::string::npos;
}

// Checks run in a fixed order and stop at the first problem; on success errorOut is not written.
// Every throw from the typed reads is turned into a false result here, so the nested validators
// must be called inside this try.
bool ValidateProjectJsonSemantics(const json& document, std::string* errorOut) {
    try {
        if (!document.is_object()) throw ProjectKeyError("the document root must be an object");
        // A missing count reads as -1 and falls to the range tests below.
        const int32_t totalTracks = ReadProjectInt(document, "TotalTracks", -1);
        const int32_t totalScenes = ReadProjectInt(document, "TotalScenes", -1);
        // Counts above what a session holds are refused like negative ones.
        if (totalTracks < 0 || totalTracks > 64) return Fail(errorOut, "invalidTotalTracks");
        // Zero tracks are allowed, but at least one scene is required.
        if (totalScenes < 1 || totalScenes > 128) return Fail(errorOut, "invalidTotalScenes");
        if (!CheckArray(document, "SceneNames", "invalidSceneNames", "invalidSceneNameEntry", errorOut, IsString))
            return false;
        if (!CheckArray(document, "sceneChainIds", "invalidSceneChainIds", "invalidSceneChainIdEntry", errorOut,
                        IsString))
            return false;
        if (!ValidateIntegerArrayField(document, "sceneChainCycleBarsReference", "invalidSceneChainCycleBarsReference",
                                       "invalidSceneChainCycleBarsReferenceEntry", errorOut))
            return false;
        if (!ValidateIntegerArrayField(document, "sceneChainCycleBeatsReference",
                                       "invalidSceneChainCycleBeatsReference",
                                       "invalidSceneChainCycleBeatsReferenceEntry", errorOut))
            return false;
        if (!CheckArray(document, "AudioClips", "invalidAudioClips", "invalidAudioClipEntry", errorOut, IsObject))
            return false;
        if (const json* clips = Find(document, "AudioClips")) {
            for (const json& clip : *clips) {
                (void)ReadProjectInt(clip, "Id", -1);
                (void)ReadProjectString(clip, "Filename", "");
                (void)ReadProjectString(clip, "Name", "");
                (void)ReadProjectBool(clip, "KeepInPool", false);
            }
        }
        const json* tracks = Find(document, "AudioTracks");
        // Unlike the other arrays, this one is required; an empty array is enough.
        if (tracks == nullptr || !tracks->is_array()) return Fail(errorOut, "missingAudioTracks");
        if (tracks->size() > static_cast<size_t>(kMaxProjectTrackElements)) return Fail(errorOut, "invalidTotalTracks");
        for (const json& track : *tracks) {
            if (!ValidateTrack(track, totalScenes, errorOut)) return false;
        }
        if (!ValidateMaster(document, errorOut)) return false;
        // Comes last because the parent indexes of its entries are bounded by the number of track
        // elements. A document without a map is complete at this point.
        const json* map = Find(document, "MidiMap");
        if (map == nullptr) return true;
        if (!map->is_array()) return Fail(errorOut, "invalidMidiMap");
        return ValidateMidiMap(*map, tracks->size(), errorOut);
    } catch (const std::exception& e) {
        return Fail(errorOut, std::string("semanticException:") + e.what());
    }
}
