// "layer:setParam" on the user-interface thread: target, value readers and clamps, the command kind
// of each parameter, and the replies. The handler never writes the layer; the core thread applies the
// command between blocks.
#include "requests/layers/layer_param_requests.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/logging.h"
#include "foundation/ui_command.h"
#include "requests/layers/layer_waveform_requests.h"
#include "requests/layers/midi_clip_requests.h"
#include "requests/request_frame.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

namespace {

using json = nlohmann::json;

// Used for the acks sent from here and also stored as the op of deferred commands, so both reply
// routes carry the same name.
constexpr const char* kOp = "layer:setParam";

// The value readers of the parameter table.
double NumberOf(const json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }
// Fractional numbers and text count as false: 1 gives true, but 1.0 and "true" do not.
bool BoolOf(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    return false;
}
// The unsigned test has to come first, because the JSON library also reports unsigned values as
// integers and a huge one read as int64_t would turn negative. Out-of-range integers saturate, so
// 5000000000 becomes 2147483647. Fractional numbers and other shapes give 0.
int32_t IntOf(const json& v) {
    if (v.is_number_unsigned())
        return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), static_cast<uint64_t>(INT32_MAX)));
    if (v.is_number_integer())
        return static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), INT32_MIN, INT32_MAX));
    return 0;
}

// One row ties a page name to a command kind. The kind is the alternative index inside UiCommand
// and also the case label in ConvertValue and EmplaceKind, so a new kind needs an entry in both
// switches. A deferred row must have an ackParam, since the handler copies it into the command.
struct ParamRule {
    const char* name;
    int kind;
    bool deferred;
    const char* ackParam;  // the core's name of the setting
};

// Two kinds have a second page name: "speed" shares 207 with "playbackBpm", and "bars" shares 208
// with "playbackBars". For "speed" the command carries "playbackBpm", while replies built in this
// handler echo "speed".
constexpr ParamRule kRules[] = {
    {"gain", 191, false, nullptr},
    {"volume", 189, false, nullptr},
    {"pan", 190, false, nullptr},
    {"fadeIn", 210, false, nullptr},
    {"fadeOut", 211, false, nullptr},
    {"reverse", 205, true, "reverse"},
    {"reverseSyncMode", 206, false, nullptr},
    {"mute", 203, false, nullptr},
    {"solo", 204, false, nullptr},
    {"timeStretchEnabled", 192, true, "timeStretchEnabled"},
    {"tuneSemitones", 193, false, nullptr},
    {"playbackBpm", 207, true, "playbackBpm"},
    {"speed", 207, true, "playbackBpm"},
    {"playbackBars", 208, true, "playbackBars"},
    {"bars", 208, true, "playbackBars"},
    {"originalBars", 209, true, "originalBars"},
    {"startPoint", 212, true, "startPoint"},
    {"endPoint", 213, true, "endPoint"},
    {"playStartPoint", 214, true, "playStartPoint"},
    {"startMode", 215, true, "startMode"},
    {"regionEnabled", 194, true, "regionEnabled"},
    {"allowMidiNoteTailsAcrossLoop", 195, false, nullptr},
    {"midiTailOverlapMode", 196, false, nullptr},
    {"playMode", 197, true, "playMode"},
    {"waveformViewState", 199, false, nullptr},
};

// The match is exact and case-sensitive. The result points into the constant table, so it stays
// valid after the call; null means the name is unknown.
const ParamRule* FindRule(const std::string& name) {
    for (const ParamRule& rule : kRules) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

// Binding the result to LayerParamPayload& makes the compiler reject a kind whose alternative
// carries some other payload.
template <int K>
ui_cmd::LayerParamPayload& Emplace(UiCommand& cmd) {
    return cmd.emplace<K>();
}

// emplace needs its index at compile time, so this switch turns the run-time kind into a fixed
// instantiation. The returned pointer refers to storage inside cmd and is good only while cmd
// lives and keeps this alternative.
ui_cmd::LayerParamPayload* EmplaceKind(UiCommand& cmd, int kind) {
    switch (kind) {
#define QV_KIND(K) \
    case K:        \
        return &Emplace<K>(cmd);
        QV_KIND(189)
        QV_KIND(190)
        QV_KIND(191)
        QV_KIND(192)
        QV_KIND(193)
        QV_KIND(194)
        QV_KIND(195)
        QV_KIND(196)
        QV_KIND(197)
        QV_KIND(199)
        QV_KIND(203)
        QV_KIND(204)
        QV_KIND(205)
        QV_KIND(206)
        QV_KIND(207)
        QV_KIND(208)
        QV_KIND(209)
        QV_KIND(210)
        QV_KIND(211)
        QV_KIND(212)
        QV_KIND(213)
        QV_KIND(214)
        QV_KIND(215)
#undef QV_KIND
        default:
            return nullptr;
    }
}

// The value of one parameter as its command carries it; false for the two refused shapes.
bool ConvertValue(const ParamRule& rule, const json& value, const LayerTarget& target, double& out,
                  double& out2) {
    // Cleared first because the view state, kind 199, is the one case that fills the second value.
    out2 = 0.0;
    switch (rule.kind) {
        case 191:
            // A missing or non-numeric value becomes 1.0 instead of being refused. The cast
            // through float drops the value to float precision before it is stored as a double.
            out = static_cast<float>(std::clamp(NumberOf(value, 1.0), 0.0, 18.0));
            return true;
        case 189:
            out = static_cast<float>(std::clamp(NumberOf(value, 1.0), 0.0, 2.0));
            return true;
        case 190:
            // Maps the page's -1..1 onto 0..1: -0.5 becomes 0.25, and a non-numeric value lands on
            // 0.5, the centre.
            out = static_cast<float>((std::clamp(NumberOf(value, 0.0), -1.0, 1.0) + 1.0) / 2.0);
            return true;
        case 210:
        case 211:
            // Gives a whole number from 0 to 44100. In the default rounding mode ties go to the
            // even neighbour, so 100.5 becomes 100.
            out = std::nearbyint(std::clamp(NumberOf(value, 0.0), 0.0, 44100.0));
            return true;
        case 206: {
            // The fallback of -1 makes a missing or non-numeric mode fail the next test, unlike
            // the other numeric settings, which fall back to a usable value.
            const double mode = NumberOf(value, -1.0);
            if (mode != 0.0 && mode != 1.0) return false;
            out = mode;
            return true;
        }
        case 205:
        case 203:
        case 204:
        case 192:
        case 194:
        case 195:
            out = BoolOf(value) ? 1.0 : 0.0;
            return true;
        case 193:
            // Keeps two decimals: 1.234 is scaled to 123.4, rounded to 123 and stored as 1.23.
            out = std::round(std::clamp(NumberOf(value, 0.0), -24.0, 24.0) * 100.0) / 100.0;
            return true;
        case 207:
            // Both names of this kind share the range, so a "speed" of 0.5 is raised to 1.0.
            out = std::clamp(NumberOf(value, 1.0), 1.0, 999.0);
            return true;
        case 208:
        case 209:
            // The lower bound depends on the layer: 0.5 is raised to 1.0 when it has an audio clip
            // and stays 0.5 otherwise.
            out = std::clamp(NumberOf(value, 1.0), target.hasAudioClip ? 1.0 : 0.25, 1024.0);
            return true;
        case 212:
        case 213:
        case 214:
            // No range is applied at this point; a negative number goes into the command as it
            // came.
            out = static_cast<float>(NumberOf(value, 0.0));
            return true;
        case 215:
        case 196:
            out = IntOf(value);
            return true;
        case 197:
            // Booleans are handled apart because IntOf would turn true into 0.
            out = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : IntOf(value);
            return true;
        case 199: {
            // The value must be an object, but its members are optional: a missing or non-numeric
            // zoomX counts as 1.0 and viewCenter as 0.5.
            if (!value.is_object()) return false;
            const auto zoom = value.find("zoomX");
            const auto centre = value.find("viewCenter");
            out =
                std::clamp(zoom != value.end() && zoom->is_number() ? zoom->get<double>() : 1.0, 1.0, 128.0);
            out2 = std::clamp(centre != value.end() && centre->is_number() ? centre->get<double>() : 0.5, 0.0,
                              16.0);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// Everything is checked and converted before a command is built, so a refused request leaves
// nothing in the queue. A null view silences the replies but does not stop the command.
void ExecuteLayerSetParamRequest(WebView* view, const json& request) {
    std::string scene_text, layer_text, param, track_text;
    const bool texts_ok = ReadStringField(request, "sceneId", "", scene_text) &&
                          ReadStringField(request, "layerId", "", layer_text) &&
                          ReadStringField(request, "param", "", param);
    const auto value_it = request.find("value");
    // A missing value becomes JSON null, which most readers turn into their fallback: a "pan"
    // request without a value centres the layer.
    const json value = value_it != request.end() ? *value_it : json();
    const std::string request_id = GetCurrentHostBridgeRequestId();
    const json track_echo = EchoField(request, "trackId");
    if (track_echo.is_string()) track_text = track_echo.get<std::string>();
    QV_LOG(3) << "[WV2] layer:setParam RX trackIdStr='" << track_text << "' sceneIdStr='" << scene_text
              << "' layerIdStr='" << layer_text << "' param='" << param
              << "' value=" << (value.is_number() ? value.get<double>() : 0.0) << std::endl;

    auto fail = [&](const char* code) {
        if (view == nullptr) return;
        SendAckToWebView(view, kOp,
                         json{{"ok", false},
                              {"error", code},
                              {"trackId", track_echo},
                              {"sceneId", scene_text},
                              {"layerId", layer_text},
                              {"param", param}});
    };
    // The track is named by text here; a number or any other shape names no layer.
    const bool track_is_text = track_echo.is_string();
    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t track_id = track_is_text ? ParseTrackIdField(lookup, request, "trackId") : -1;
    const int32_t scene_index = ParseSceneIdString(scene_text);
    const int32_t layer_number = ParseLayerIdString(layer_text);
    // The parsers report failure as a negative number, so one test covers a bad track, scene or
    // layer.
    if (!texts_ok || track_id < 0 || scene_index < 0 || layer_number < 0) return fail("invalidLayerTarget");
    LayerTarget target;
    if (!ResolveLayerTarget(lookup, track_id, scene_index, layer_number, target))
        return fail("invalidLayerTarget");
    QV_LOG(3) << "[WV2] layer:setParam track=" << target.trackId << " scene=" << target.sceneIndex
              << " layerId=" << target.layerIndex << " layerRawId=" << target.layerId << " param=" << param
              << " value=" << (value.is_string() ? value.get<std::string>() : value.dump()) << std::endl;

    const ParamRule* rule = FindRule(param);
    if (rule == nullptr) {
        WriteDebuggerOutput("[WV2] layer:setParam param desconocido: " + SanitizeForLogLine(param) + "\n");
        return fail("unknownParam");
    }
    double converted = 0.0, converted2 = 0.0;
    if (!ConvertValue(*rule, value, target, converted, converted2)) return fail("invalidLayerParam");

    UiCommand cmd;
    ui_cmd::LayerParamPayload* p = EmplaceKind(cmd, rule->kind);
    if (p == nullptr) return fail("unknownParam");
    p->trackId = target.trackId;
    p->sceneId = target.sceneIndex;
    // The payload's layerId takes the slot index; the layer's own id, target.layerId, is used just
    // for the log line above.
    p->layerId = target.layerIndex;
    p->value = converted;
    p->value2 = converted2;
    if (rule->deferred) {
        p->requestId = request_id;
        p->op = kOp;
        p->param = rule->ackParam;
    }
    json reply{{"trackId", track_echo}, {"sceneId", scene_text}, {"layerId", layer_text}, {"param", param}};
    // On failure the reply goes out as the push left it, without the accepted fields set further
    // down.
    if (!PushRequestCommand(cmd, reply)) {
        if (view != nullptr) SendAckToWebView(view, kOp, std::move(reply));
        return;
    }
    // A confirmed setting queued with an id is answered by the core once the layer plays the edit.
    if (rule->deferred && !request_id.empty()) return;
    if (view == nullptr) return;
    // Reached by immediate settings and by deferred ones that came without an id. "applied" is
    // false because the command has merely been queued.
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["applied"] = false;
    reply["publishPending"] = true;
    SendAckToWebView(view, kOp, std::move(reply));
}

// The stored lambdas hold a copy of the function pointer and not the reference to the table, which
// is needed only while binding.
void RegisterLayerRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("layer:setParam", ExecuteLayerSetParamRequest);
    bind("requestLayerWaveform", ExecuteRequestLayerWaveformRequest);
    bind("midiClip:get", ExecuteMidiClipGetRequest);
    bind("midiClip:setNotes", ExecuteMidiClipSetNotesRequest);
    bind("midiPreviewNote", ExecuteMidiPreviewNoteRequest);
}
