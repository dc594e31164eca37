// The request frame's readers, reference parsers and lookups. User-interface thread; the session
// is read only through RequestSongLookup, which copies under the Song's mutex.
#include "requests/request_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "web_bridge/replies.h"

namespace {

using json = nlohmann::json;

// The pointer leads into `request`, so it is good only while the request lives unchanged. A field
// sent as JSON null still gives a non-null pointer: the scalar readers below then refuse it as a
// wrong type, and only an absent field takes the default. A request that is not an object counts
// as having no fields.
const json* FindField(const json& request, std::string_view name) {
    if (!request.is_object()) return nullptr;
    auto it = request.find(name);
    return it == request.end() ? nullptr : &*it;
}

// Leaves `out` untouched when it returns false. The range is checked on the wide type before
// narrowing, so with a 32-bit Int the number 4294967297 is refused instead of turning into 1.
template <typename Int>
bool JsonToInt(const json& v, Int& out) {
    constexpr auto kMin = std::numeric_limits<Int>::min();
    constexpr auto kMax = std::numeric_limits<Int>::max();
    // Has to come before the is_number_integer test, which is true for unsigned numbers too: read
    // as int64_t, a value above 2^63 - 1 would turn negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(kMax)) return false;
        out = static_cast<Int>(u);
        return true;
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i < static_cast<int64_t>(kMin) || i > static_cast<int64_t>(kMax)) return false;
        out = static_cast<Int>(i);
        return true;
    }
    if (v.is_number_float()) {
        // Cutting the fraction first lets 2147483647.9 through as 2147483647 for a 32-bit Int,
        // while 2147483648.0 is refused. The range test in turn has to precede the cast, which is
        // undefined for a value the integer type cannot hold.
        double d = std::trunc(v.get<double>());
        // The upper bound as a double is exact for 32 bits and rounds up to 2^63 for 64 bits,
        // which is out of range, so both compare safely.
        if (!std::isfinite(d) || d < static_cast<double>(kMin) || d >= -static_cast<double>(kMin))
            return false;
        out = static_cast<Int>(d);
        return true;
    }
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool ReadInt32Field(const json& request, std::string_view name, int32_t default_value, int32_t& out) {
    const json* v = FindField(request, name);
    if (v == nullptr) {
        out = default_value;
        return true;
    }
    return JsonToInt(*v, out);
}

bool ReadInt64Field(const json& request, std::string_view name, int64_t default_value, int64_t& out) {
    const json* v = FindField(request, name);
    if (v == nullptr) {
        out = default_value;
        return true;
    }
    return JsonToInt(*v, out);
}

bool ReadDoubleField(const json& request, std::string_view name, double default_value, double& out) {
    const json* v = FindField(request, name);
    if (v == nullptr) {
        out = default_value;
        return true;
    }
    // is_number() is false for booleans, so without this branch true and false would fail here
    // although the integer readers take them.
    if (v->is_boolean()) {
        out = v->get<bool>() ? 1.0 : 0.0;
        return true;
    }
    if (!v->is_number()) return false;
    double d = v->get<double>();
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
}

bool ReadBoolField(const json& request, std::string_view name, bool default_value, bool& out) {
    const json* v = FindField(request, name);
    if (v == nullptr) {
        out = default_value;
        return true;
    }
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

bool ReadStringField(const json& request, std::string_view name, std::string default_value,
                     std::string& out) {
    const json* v = FindField(request, name);
    if (v == nullptr) {
        out = std::move(default_value);
        return true;
    }
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

json EchoField(const json& request, std::string_view name) {
    const json* v = FindField(request, name);
    return v == nullptr ? json("") : *v;
}

std::optional<int32_t> ParseDecimalInt32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // The sign is not applied yet, so the limit is one above the largest int32_t to let the
        // digits of -2147483648 pass. Leaving here also keeps a long run of digits from
        // overflowing the 64-bit sum.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    if (negative) value = -value;
    // Catches the one magnitude the loop lets through for both signs: "2147483648" is refused,
    // "-2147483648" is accepted.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

int32_t ParseTrackIdField(const RequestSongLookup* song, const json& request, std::string_view name) {
    const json* v = FindField(request, name);
    if (v == nullptr) return -1;
    // Stricter than ReadInt32Field: a float or a boolean is no track reference, so 3.0 and true
    // both give -1.
    if (v->is_number_integer()) {
        int32_t id = -1;
        if (!JsonToInt(*v, id)) return -1;
        return id < 0 ? -1 : id;
    }
    if (!v->is_string()) return -1;
    const std::string& text = v->get_ref<const std::string&>();
    if (text.empty()) return -1;
    if (text == "master" || text == "MASTER") return kMasterTrackRef;
    // "t3" is the third track in session order (position 3, index 2) whatever its id, while "3" is
    // the track with id 3. A lone "t" falls through to the number parse and fails there for lack
    // of digits.
    if (text.size() >= 2 && (text[0] == 't' || text[0] == 'T')) {
        auto position = ParseDecimalInt32(std::string_view(text).substr(1));
        if (!position || *position < 1 || song == nullptr) return -1;
        return song->track_id_at(*position - 1).value_or(-1);
    }
    auto id = ParseDecimalInt32(text);
    if (!id || *id < 0) return -1;
    return *id;
}

int32_t ParseSceneIdString(std::string_view text) {
    // The shortest valid form has three characters: "sc1" gives 0. "sc0" is refused below, since
    // positions start at 1.
    if (text.size() < 3) return -1;
    if ((text[0] != 's' && text[0] != 'S') || (text[1] != 'c' && text[1] != 'C')) return -1;
    auto n = ParseDecimalInt32(text.substr(2));
    if (!n || *n < 1) return -1;
    return *n - 1;
}

int32_t ParseLayerIdString(std::string_view text) {
    if (text.empty()) return -1;
    // Tested before the one-letter form, which would also match "Layer_2", parse "ayer_2" and find
    // no digits. The two forms treat negatives differently: "Layer_-3" gives 0, "l-3" gives -1.
    if (text.starts_with("Layer_") || text.starts_with("layer_")) {
        auto n = ParseDecimalInt32(text.substr(6));
        if (!n) return -1;
        return std::max(*n, 0);
    }
    if (text.size() > 1 && (text[0] == 'l' || text[0] == 'L')) {
        auto n = ParseDecimalInt32(text.substr(1));
        if (!n || *n < 0) return -1;
        return *n;
    }
    auto n = ParseDecimalInt32(text);
    if (!n || *n < 0) return -1;
    return *n;
}

int32_t ResolveRequestTrackId(const RequestSongLookup* song, const json& request) {
    if (song == nullptr) return -1;
    const json* track_id = FindField(request, "trackId");
    // A "trackId" that is present but wrong ends in -1 and never falls back to "trackIndex", so a
    // stale reference cannot hit whichever track sits at that index.
    if (track_id != nullptr && !track_id->is_null()) {
        int32_t id = ParseTrackIdField(song, request, "trackId");
        if (id < 0) return -1;
        // Parsing a numeric id does not show that such a track exists; this lookup does.
        auto track = song->find_track(id);
        return track ? track->trackId : -1;
    }
    int32_t index = -1;
    if (!ReadInt32Field(request, "trackIndex", -1, index) || index < 0) return -1;
    return song->track_id_at(index).value_or(-1);
}

// `out` is written only on success.
bool ResolveRequestTrackTarget(const RequestSongLookup* song, const json& request, TrackTarget& out) {
    int32_t id = ResolveRequestTrackId(song, request);
    if (id < 0) return false;
    // The track may have been removed between the two lookups.
    auto track = song->find_track(id);
    if (!track) return false;
    out = *track;
    return true;
}

namespace {

enum class LayerSearch {
    kFound,
    kNoSong,
    kInvalidIds,
    kNoTrack,
    kNoSceneRow,
    kSceneEmpty,
    kOutOfRange,
    kEmptySlot
};

// `row` is a copy and `slot` an index into it, so the result stays consistent even if the session
// changes after the search. `slot` and `layer_index` mean something only when the outcome is
// kFound.
struct LayerSearchResult {
    LayerSearch outcome = LayerSearch::kNoSong;
    SceneRowCopy row;
    std::size_t slot = 0;
    int32_t layer_index = -1;
};

// Looks for a layer whose own id matches, then falls back to the slot position, but only for a
// layer without an id. With slots holding ids 7 and -1, asking for 7 finds slot 0, asking for 1
// finds slot 1 by position, and asking for 0 fails because slot 0 belongs to id 7.
LayerSearchResult FindLayerSlot(const RequestSongLookup* song, int32_t track_id, int32_t scene_index,
                                int32_t layer_id) {
    LayerSearchResult r;
    if (song == nullptr) return r;
    if (track_id < 0 || scene_index < 0 || layer_id < 0) {
        r.outcome = LayerSearch::kInvalidIds;
        return r;
    }
    r.row = song->scene_row(track_id, scene_index);
    switch (r.row.status) {
        case SceneRowCopy::Status::kNoTrack:
            r.outcome = LayerSearch::kNoTrack;
            return r;
        case SceneRowCopy::Status::kNoSceneRow:
            r.outcome = LayerSearch::kNoSceneRow;
            return r;
        case SceneRowCopy::Status::kSceneEmpty:
            r.outcome = LayerSearch::kSceneEmpty;
            return r;
        case SceneRowCopy::Status::kFound:
            break;
    }
    const auto& slots = r.row.slots;
    // The id search covers the whole row before any position is tried, so a matching id wins over
    // a slot that happens to sit at that number.
    auto by_id = std::find_if(slots.begin(), slots.end(), [layer_id](const LayerSlotCopy& s) {
        return s.present && s.layerId == layer_id;
    });
    if (by_id != slots.end()) {
        r.slot = static_cast<std::size_t>(by_id - slots.begin());
    } else if (static_cast<std::size_t>(layer_id) >= slots.size()) {
        r.outcome = LayerSearch::kOutOfRange;
        return r;
    } else if (!slots[static_cast<std::size_t>(layer_id)].present) {
        r.outcome = LayerSearch::kEmptySlot;
        return r;
    } else if (slots[static_cast<std::size_t>(layer_id)].layerId >= 0) {
        // The slot's layer has an id of its own, not the one asked for: the request names a layer that
        // is gone, never this one.
        r.outcome = LayerSearch::kOutOfRange;
        return r;
    } else {
        r.slot = static_cast<std::size_t>(layer_id);
    }
    const LayerSlotCopy& s = slots[r.slot];
    // Reports the stored id where there is one, else the position. In the example above, slot 0
    // gives 7 and slot 1 gives 1.
    r.layer_index = s.layerId >= 0 ? s.layerId : static_cast<int32_t>(r.slot);
    r.outcome = LayerSearch::kFound;
    return r;
}

}  // namespace

bool ResolveLayerTarget(const RequestSongLookup* song, int32_t track_id, int32_t scene_index,
                        int32_t layer_id, LayerTarget& out) {
    // Resetting first means a failed search leaves the defaults in `out`, not values from an
    // earlier call.
    out = LayerTarget{};
    LayerSearchResult r = FindLayerSlot(song, track_id, scene_index, layer_id);
    if (r.outcome != LayerSearch::kFound) return false;
    const LayerSlotCopy& s = r.row.slots[r.slot];
    out.trackId = track_id;
    out.sceneIndex = scene_index;
    out.layerIndex = r.layer_index;
    out.layerId = s.layerId;
    // A layer without an audio clip still resolves: the call returns true, and the clip fields
    // keep their defaults.
    if (s.hasAudioClip) {
        out.hasAudioClip = true;
        out.audioClipId = s.audioClipId;
        out.clipFrames = std::max<int64_t>(s.clipFrames, 0);
        out.clipChannels = s.clipChannels;
        out.clipSampleRate = s.clipSampleRate;
        out.clipPath = s.clipPath;
        out.clipText2 = s.clipName;
        out.clipValue1 = s.clipOriginalChannels;
        out.clipValue2 = s.clipOriginalSampleRate;
        out.clipPresent = 1.0f;
    }
    return true;
}

bool ResolveMidiClipLayer(const RequestSongLookup* song, int32_t track_id, int32_t scene_index,
                          int32_t layer_id, MidiLayerTarget& out, std::string& reason) {
    // As in ResolveLayerTarget, `out` starts from defaults. `reason` is emptied too, so it holds
    // text only after a failure.
    out = MidiLayerTarget{};
    reason.clear();
    LayerSearchResult r = FindLayerSlot(song, track_id, scene_index, layer_id);
    switch (r.outcome) {
        case LayerSearch::kNoSong:
            reason = "song nullptr";
            return false;
        case LayerSearch::kInvalidIds:
            reason = "invalid ids";
            return false;
        case LayerSearch::kNoTrack:
            reason = "track not found";
            return false;
        case LayerSearch::kNoSceneRow:
            reason = "scene out of range";
            return false;
        case LayerSearch::kSceneEmpty:
            reason = "scene nullptr";
            return false;
        case LayerSearch::kOutOfRange:
            reason = "layer out of range";
            return false;
        case LayerSearch::kEmptySlot:
            reason = "layer nullptr";
            return false;
        case LayerSearch::kFound:
            break;
    }
    if (r.layer_index < 0) {
        reason = "layer unresolved";
        return false;
    }
    const LayerSlotCopy& s = r.row.slots[r.slot];
    out.trackId = track_id;
    out.sceneIndex = scene_index;
    out.layerIndex = r.layer_index;
    out.free = s.free;
    // The quantize mode belongs to the scene row, not to the layer slot, so all layers of the row
    // report the same one.
    out.quantizeMode = r.row.quantizeMode;
    out.playbackBars = s.playbackBars;
    out.originalBars = s.originalBars;
    out.playbackBpm = s.playbackBpm;
    out.originalBpm = s.originalBpm;
    // Success does not imply a MIDI clip: callers have to look at hasMidiClip, because without one
    // the length is 0 and the notes are empty.
    if (s.hasMidiClip) {
        out.hasMidiClip = true;
        out.lengthSamples = s.midiLengthSamples;
        out.notes = s.midiEvents;
    }
    return true;
}

std::string CollectSelectedTrackInfo(const RequestSongLookup* song) {
    if (song == nullptr) return {};
    // The position counts from 0, so 2 becomes "t3", the same form ParseTrackIdField reads back.
    auto position = song->selected_track_position();
    return position ? "t" + std::to_string(*position + 1) : std::string();
}

json JsonObjectFromPairs(std::initializer_list<std::pair<std::string, json>> pairs) {
    // Starting from an explicit object makes an empty list give {} and not null.
    json object = json::object();
    for (const auto& [name, value] : pairs) object[name] = value;
    return object;
}

void ReadJsonIntArrayField(const json& request, std::string_view name, bool& present,
                           std::vector<int32_t>& list) {
    const json* v = FindField(request, name);
    if (v == nullptr) return;
    present = true;
    list.clear();
    if (!v->is_array()) return;
    for (const json& element : *v) {
        // Skips floats and booleans, which JsonToInt would otherwise convert. For example [5, 2,
        // 5, -1, 3.0, "x"] ends up as [2, 5].
        if (!element.is_number_integer()) continue;
        int32_t value = -1;
        if (JsonToInt(element, value) && value >= 0) list.push_back(value);
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// On success the reply is left as it was; setting "ok" to true is up to the caller.
bool PushRequestCommand(UiCommand& cmd, json& reply) {
    if (TryPushUiCommand(cmd)) return true;
    // Indexing by name throws on JSON values such as strings or arrays, so anything that is not an
    // object is replaced before the error is written.
    if (!reply.is_object()) reply = json::object();
    reply["ok"] = false;
    reply["error"] = kErrQueueUnavailableOrFull;
    AttachUiBusStats(reply);
    return false;
}
