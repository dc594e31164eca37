// Layer range and warp requests. User-interface thread. They check the target and the values (the
// markers against the clip as the layer would) and queue one command each; the core thread applies
// the change and answers with the warp-state event and, for a request id, its acknowledgement.
#include "requests/clips/layer_warp_requests.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "requests/request_frame.h"
#include "warp/warp_marker_rules.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

constexpr const char* kErrInvalidLayerTarget = "invalidLayerTarget";
constexpr const char* kErrAudioClipNotAvailable = "audioClipNotAvailable";

// The target keys as read (echoed back verbatim) and the layer they resolve to.
struct LayerRequestTarget {
    json trackEcho;
    std::string sceneText;
    std::string layerText;
    LayerTarget target;
};

json Echo(const LayerRequestTarget& t, json reply) {
    reply["trackId"] = t.trackEcho;
    reply["sceneId"] = t.sceneText;
    reply["layerId"] = t.layerText;
    return reply;
}

void SendTargetError(WebView* view, const char* op, const LayerRequestTarget& t, const char* error) {
    if (view == nullptr) return;
    SendAckToWebView(view, op, Echo(t, json{{"ok", false}, {"error", error}}));
}

// Reads and resolves the target; false (the error reply sent) when it names no audio layer.
bool ResolveAudioLayer(WebView* view, const char* op, const json& request, LayerRequestTarget& t) {
    t.trackEcho = EchoField(request, "trackId");
    const bool texts = ReadStringField(request, "sceneId", "", t.sceneText) &&
                       ReadStringField(request, "layerId", "", t.layerText);
    const RequestSongLookup* song = GetRequestSongLookup();
    const int32_t trackId = ParseTrackIdField(song, request, "trackId");
    const int32_t sceneIndex = ParseSceneIdString(t.sceneText);
    const int32_t layerId = ParseLayerIdString(t.layerText);
    if (!texts || !ResolveLayerTarget(song, trackId, sceneIndex, layerId, t.target)) {
        SendTargetError(view, op, t, kErrInvalidLayerTarget);
        return false;
    }
    if (!t.target.hasAudioClip) {
        SendTargetError(view, op, t, kErrAudioClipNotAvailable);
        return false;
    }
    return true;
}

json Accepted(const LayerRequestTarget& t, bool withApplied) {
    json reply = Echo(t, json{{"ok", true}});
    reply["accepted"] = true;
    if (withApplied) reply["applied"] = false;
    reply["publishPending"] = true;
    return reply;
}

// Reads "markers": absent gives none; false with the error code for anything the core must not see.
const char* ReadMarkers(const json& request, std::vector<ui_cmd::WarpMarkerPayload>& out) {
    const auto it = request.find("markers");
    if (it == request.end()) return nullptr;
    if (!it->is_array()) return "invalidWarpMarkers";
    if (it->size() > 8192) return "tooManyWarpMarkers";
    out.reserve(it->size());
    for (const json& m : *it) {
        if (!m.is_object()) return "invalidWarpMarkers";
        const auto frame = m.find("sourceFrame");
        const auto beat = m.find("targetBeat");
        if (frame == m.end() || beat == m.end() ||
            !(frame->is_number_integer() || frame->is_number_unsigned()) || !beat->is_number())
            return "invalidWarpMarkers";
        const double b = beat->get<double>();
        if (!std::isfinite(b)) return "invalidWarpMarkers";
        const uint64_t f = frame->is_number_unsigned() ? frame->get<uint64_t>()
                                                       : static_cast<uint64_t>(frame->get<int64_t>());
        out.push_back({f, b});
    }
    return nullptr;
}

}  // namespace

void ExecuteLayerSetRangeRequest(WebView* view, const json& request) {
    static constexpr const char* kOp = "layer:setRange";
    LayerRequestTarget t;
    if (!ResolveAudioLayer(view, kOp, request, t)) return;
    double start = 0.0, end = 1.0;
    if (!ReadDoubleField(request, "start", 0.0, start) || !ReadDoubleField(request, "end", 1.0, end))
        return SendTargetError(view, kOp, t, kErrInvalidLayerTarget);
    const std::string requestId = GetCurrentHostBridgeRequestId();
    UiCommand cmd;
    ui_cmd::LayerParamPayload p;
    p.trackId = t.target.trackId;
    p.sceneId = t.target.sceneIndex;
    p.layerId = t.target.layerIndex;
    p.value = static_cast<float>(start);
    p.value2 = static_cast<float>(end);
    p.requestId = requestId;
    p.op = kOp;
    p.param = "range";
    cmd.emplace<198>(std::move(p));
    if (!TryPushUiCommand(cmd)) {
        if (view == nullptr) return;
        json reply = Echo(t, json{{"ok", false}, {"error", kErrQueueUnavailableOrFull}});
        AttachUiBusStats(reply);
        return SendAckToWebView(view, kOp, std::move(reply));
    }
    // With a request id the core's acknowledgement is the answer.
    if (requestId.empty() && view != nullptr) SendAckToWebView(view, kOp, Accepted(t, true));
}

void ExecuteLayerSetWarpStateRequest(WebView* view, const json& request) {
    static constexpr const char* kOp = "layer:setWarpState";
    LayerRequestTarget t;
    if (!ResolveAudioLayer(view, kOp, request, t)) return;
    bool enabled = false, preserve = false;
    if (!ReadBoolField(request, "enabled", false, enabled))
        return SendTargetError(view, kOp, t, "invalidWarpMarkers");
    ui_cmd::LayerSetWarpStatePayload p;
    if (const char* error = ReadMarkers(request, p.markers)) return SendTargetError(view, kOp, t, error);
    if (!ReadBoolField(request, "preserveMusicalSelection", false, preserve))
        return SendTargetError(view, kOp, t, "invalidWarpMarkers");
    // The layer's own test of the list, against its clip as it is now: a list the layer would refuse
    // is refused here, not answered as accepted before the core thread drops it.
    std::vector<quillvar::warp::WarpMarker> check;
    check.reserve(p.markers.size());
    for (const ui_cmd::WarpMarkerPayload& m : p.markers)
        check.push_back({static_cast<int64_t>(m.sourceFrame), m.targetBeat});
    if (!quillvar::warp::SortedWarpMarkersFitSource(check, static_cast<uint64_t>(t.target.clipFrames)))
        return SendTargetError(view, kOp, t, "invalidWarpMarkers");
    p.trackId = t.target.trackId;
    p.sceneId = t.target.sceneIndex;
    p.layerId = t.target.layerIndex;
    p.enabled = enabled ? 1 : 0;
    p.preserveMusicalSelection = preserve ? 1 : 0;
    p.requestId = GetCurrentHostBridgeRequestId();
    const bool deferred = !p.requestId.empty();
    UiCommand cmd;
    cmd.emplace<200>(std::move(p));
    if (!TryPushUiCommand(cmd)) return SendTargetError(view, kOp, t, kErrQueueUnavailableOrFull);
    // With a request id the core thread's acknowledgement is the answer: it comes once the layer has
    // kept or refused the list (the clip may have changed since the check above).
    if (!deferred && view != nullptr) SendAckToWebView(view, kOp, Accepted(t, true));
}

void ExecuteRequestLayerWarpStateRequest(WebView* view, const json& request) {
    static constexpr const char* kOp = "requestLayerWarpState";
    LayerRequestTarget t;
    if (!ResolveAudioLayer(view, kOp, request, t)) return;
    UiCommand cmd;
    ui_cmd::LayerParamPayload p;
    p.trackId = t.target.trackId;
    p.sceneId = t.target.sceneIndex;
    p.layerId = t.target.layerIndex;
    cmd.emplace<201>(std::move(p));
    if (!TryPushUiCommand(cmd)) return SendTargetError(view, kOp, t, kErrQueueUnavailableOrFull);
    if (view != nullptr) SendAckToWebView(view, kOp, Accepted(t, false));
}

void RegisterLayerWarpRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("layer:setRange", ExecuteLayerSetRangeRequest);
    bind("layer:setWarpState", ExecuteLayerSetWarpStateRequest);
    bind("requestLayerWarpState", ExecuteRequestLayerWarpStateRequest);
}
