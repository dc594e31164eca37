// The page's layer structure requests: delete one layer or a batch of one cell, duplicate a layer,
// drag a layer or a whole cell onto another cell, spread an audio layer over the rows below. Each
// checks its request, queues one command for the core thread (which finds everything again by id)
// and answers at once. User-interface thread.
#include "requests/layers/layer_structure_requests.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "requests/request_frame.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Both limits are inclusive: lists of 2 and of 128 ids pass, while a list of one is refused.
constexpr size_t kMinBatch = 2;
constexpr size_t kMaxBatch = 128;

// Clearing after a failed read gives a field of the wrong type the same empty text as a missing
// one, so callers need no separate status.
std::string Text(const json& request, std::string_view name) {
    std::string value;
    if (!ReadStringField(request, name, "", value)) value.clear();
    return value;
}

// The cell target of the single-layer requests: trackId, sceneId, layerId as the page sent them.
struct Target {
    // The echo fields keep the page's own spelling for the reply; the layer member is meaningful
    // only after ResolveTarget returned true.
    json trackEcho;
    std::string sceneText, layerText;
    LayerTarget layer;
};

// The three echo fields are filled before the first check, so callers can build a reply with
// TargetReply even when this returns false.
bool ResolveTarget(const json& request, Target& t) {
    t.trackEcho = EchoField(request, "trackId");
    t.sceneText = Text(request, "sceneId");
    t.layerText = Text(request, "layerId");
    const RequestSongLookup* lookup = GetRequestSongLookup();
    // A track id sent as a number is refused here, whereas the two drag requests hand the field to
    // the parser whatever its type.
    const int32_t track_id = t.trackEcho.is_string() ? ParseTrackIdField(lookup, request, "trackId") : -1;
    const int32_t scene_index = ParseSceneIdString(t.sceneText);
    const int32_t layer_number = ParseLayerIdString(t.layerText);
    if (track_id < 0 || scene_index < 0 || layer_number < 0) return false;
    return ResolveLayerTarget(lookup, track_id, scene_index, layer_number, t.layer);
}

json TargetReply(const Target& t) {
    return json{{"trackId", t.trackEcho}, {"sceneId", t.sceneText}, {"layerId", t.layerText}};
}

// With no page to answer, the reply is dropped; the work done before it stands.
void Answer(WebView* view, const char* op, json reply) {
    if (view != nullptr) SendAckToWebView(view, op, std::move(reply));
}

// Takes the reply by value, so the batch handler can pass the same base object from several exits.
void Refuse(WebView* view, const char* op, json reply, const char* code) {
    reply["ok"] = false;
    reply["error"] = code;
    Answer(view, op, std::move(reply));
}

// Queues the command; the reply is the accepted form or the queue refusal with its statistics.
void QueueAndAnswer(WebView* view, const char* op, UiCommand& cmd, json reply) {
    // Leaves before "ok" and the accepted fields are written, so a queue refusal reaches the page
    // exactly as the push filled it in.
    if (!PushRequestCommand(cmd, reply)) return Answer(view, op, std::move(reply));
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["applied"] = false;
    reply["publishPending"] = true;
    Answer(view, op, std::move(reply));
}

}  // namespace

// The single form of the delete payload: it names the layer by slot index, with an empty id list
// and a session generation of 0. The batch handler fills the same payload the other way round.
void ExecuteLayerDeleteRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "layer:delete";
    Target t;
    if (!ResolveTarget(request, t)) return Refuse(view, kOp, TargetReply(t), "invalidLayerTarget");
    UiCommand cmd;
    cmd.emplace<188>(
        ui_cmd::LayerDeletePayload{t.layer.trackId, t.layer.sceneIndex, t.layer.layerIndex, {}, 0});
    QueueAndAnswer(view, kOp, cmd, TargetReply(t));
}

// The batch is all or nothing. Every id is resolved before the command is built, so one bad
// element among 128 refuses the request and deletes nothing.
void ExecuteLayerDeleteBatchRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "layer:deleteBatch";
    const std::string scene_text = Text(request, "sceneId");
    const json track_echo = EchoField(request, "trackId");
    const json base{{"trackId", track_echo}, {"sceneId", scene_text}};
    const auto ids = request.find("layerIds");
    // The size is tested before any lookup, which bounds the work of the loop and of its duplicate
    // search.
    if (ids == request.end() || !ids->is_array() || ids->size() < kMinBatch || ids->size() > kMaxBatch)
        return Refuse(view, kOp, base, "invalidLayerSelection");
    // Holding the shared pointer keeps the Song alive until its session generation is read for the
    // payload below.
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t track_id = track_echo.is_string() ? ParseTrackIdField(lookup, request, "trackId") : -1;
    const int32_t scene_index = ParseSceneIdString(scene_text);
    if (song == nullptr || track_id < 0 || scene_index < 0)
        return Refuse(view, kOp, base, "invalidLayerTarget");
    std::vector<int32_t> layers;
    for (const json& element : *ids) {
        if (!element.is_string()) return Refuse(view, kOp, base, "invalidLayerSelection");
        const int32_t number = ParseLayerIdString(element.get<std::string>());
        LayerTarget target;
        if (number < 0 || !ResolveLayerTarget(lookup, track_id, scene_index, number, target))
            return Refuse(view, kOp, base, "invalidLayerSelection");
        // The core thread names each layer by its own id: a slot position could reach another layer by
        // then. A slot without an id of its own cannot be named that way.
        if (target.layerId < 0 || std::find(layers.begin(), layers.end(), target.layerId) != layers.end())
            return Refuse(view, kOp, base, "invalidLayerSelection");
        // Collects the layer's own id and not the parsed number, so two texts that resolve to the
        // same layer are caught as a duplicate and refuse the batch.
        layers.push_back(target.layerId);
    }
    UiCommand cmd;
    // The slot index is -1 because the id list names the layers. The Song's session generation
    // travels along with those ids.
    cmd.emplace<188>(ui_cmd::LayerDeletePayload{track_id, scene_index, -1, std::move(layers),
                                                song->projectSessionGeneration});
    QueueAndAnswer(view, kOp, cmd, base);
}

void ExecuteLayerDuplicateRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "layer:duplicate";
    Target t;
    if (!ResolveTarget(request, t)) return Refuse(view, kOp, TargetReply(t), "invalidLayerTarget");
    UiCommand cmd;
    // The same scene index fills the second and the fourth field, so this request names no row but
    // the layer's own.
    cmd.emplace<181>(ui_cmd::LayerDuplicatePayload{t.layer.trackId, t.layer.sceneIndex, t.layer.layerIndex,
                                                   t.layer.sceneIndex});
    QueueAndAnswer(view, kOp, cmd, TargetReply(t));
}

// Reads a layer number sent as a JSON integer or as text with an optional "l" or "L" in front: 7,
// "7", "l7" and "L7" all give 7. Anything else gives -1, including 7.0, "+7", "l" and an empty
// text.
int32_t ParseLayerIdField(const json& request, std::string_view name) {
    const auto it = request.find(name);
    if (it == request.end()) return -1;
    // Tested before the signed case, which would also match unsigned values. A number above
    // INT32_MAX is refused and not clamped, since clamping would name a different layer.
    if (it->is_number_unsigned())
        return it->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                   ? -1
                   : static_cast<int32_t>(it->get<uint64_t>());
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return v < 0 || v > INT32_MAX ? -1 : static_cast<int32_t>(v);
    }
    if (!it->is_string()) return -1;
    std::string_view text = it->get_ref<const std::string&>();
    if (text.empty()) return -1;
    // A lone "l" keeps its letter and is then refused by the digit test.
    if ((text[0] == 'l' || text[0] == 'L') && text.size() >= 2) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    // Digits alone can still be too large for the type, so a missing result is turned into -1 as
    // well.
    const std::optional<int32_t> value = ParseDecimalInt32(text);
    return value && *value >= 0 ? *value : -1;
}

// Checks the form of the request, then that both tracks exist and hold the same kind of content.
// The source layer number is not looked up here; it goes into the command as parsed.
void ExecuteLayerDnDRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "layerDnD";
    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t src_track = ParseTrackIdField(lookup, request, "srcTrackId");
    const int32_t dst_track = ParseTrackIdField(lookup, request, "destTrackId");
    const std::string src_scene_text = Text(request, "srcSceneId");
    const std::string dst_scene_text = Text(request, "destSceneId");
    const int32_t src_scene = ParseSceneIdString(src_scene_text);
    const int32_t dst_scene = ParseSceneIdString(dst_scene_text);
    const int32_t src_layer = ParseLayerIdField(request, "srcLayerId");
    bool copy = false;
    // A "copy" of the wrong type counts as false, so the drag goes on as a move; cellDnD refuses
    // the same input.
    if (!ReadBoolField(request, "copy", false, copy)) copy = false;
    QV_LOG(3) << "[HOST] RX layerDnD srcTrack=" << src_track << " srcScene=" << src_scene
              << " srcLayerId=" << src_layer << " destTrack=" << dst_track << " destScene=" << dst_scene
              << " copy=" << (copy ? 1 : 0) << std::endl;
    // Built before the checks so that refusals echo the same fields as a success.
    json reply{{"srcTrackId", EchoField(request, "srcTrackId")},
               {"srcSceneId", src_scene_text},
               {"srcLayerId", EchoField(request, "srcLayerId")},
               {"destTrackId", EchoField(request, "destTrackId")},
               {"destSceneId", dst_scene_text},
               {"copy", copy}};
    // This test must stay ahead of the track lookup below, which indexes the constant request by
    // key. Doing that with an absent key is undefined, so the code relies on a missing track id
    // having been turned away here.
    if (src_track < 0 || dst_track < 0 || src_scene < 0 || dst_scene < 0 || src_layer < 0)
        return Refuse(view, kOp, std::move(reply), "invalidLayerDnDRequest");
    if (AudioServer::instance()->getSong() == nullptr || lookup == nullptr)
        return Refuse(view, kOp, std::move(reply), kErrSongNotAvailable);
    TrackTarget src, dst;
    // The resolver reads its id from a field called "trackId", so each end of the drag is wrapped
    // in a small object of that shape.
    if (!ResolveRequestTrackTarget(lookup, json{{"trackId", request["srcTrackId"]}}, src) ||
        !ResolveRequestTrackTarget(lookup, json{{"trackId", request["destTrackId"]}}, dst))
        return Refuse(view, kOp, std::move(reply), kErrTrackNotFound);
    if (src.kind != dst.kind) {
        QV_LOG(3) << "[HOST] layerDnD rejected: contentType mismatch src=" << src.kind << " dest=" << dst.kind
                  << std::endl;
        return Refuse(view, kOp, std::move(reply), "contentTypeMismatch");
    }
    UiCommand cmd;
    // Track ids come from the resolved targets, while scenes and layer are the numbers parsed from
    // the request.
    cmd.emplace<183>(ui_cmd::LayerDnDPayload{src.trackId, src_scene, src_layer, dst.trackId, dst_scene,
                                             static_cast<uint8_t>(copy ? 1 : 0)});
    if (!PushRequestCommand(cmd, reply)) return Answer(view, kOp, std::move(reply));
    // Success is reported with "ok" alone; the accepted, applied and publishPending fields of
    // QueueAndAnswer are not part of this reply.
    reply["ok"] = true;
    Answer(view, kOp, std::move(reply));
}

// Stricter about field types than layerDnD but with fewer lookups: it does not resolve the tracks
// or compare their kinds before queueing.
void ExecuteCellDnDRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "cellDnD";
    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t src_track = ParseTrackIdField(lookup, request, "srcTrackId");
    const int32_t dst_track = ParseTrackIdField(lookup, request, "destTrackId");
    std::string src_scene_text, dst_scene_text;
    bool copy = false;
    json reply{{"srcTrackId", EchoField(request, "srcTrackId")},
               {"destTrackId", EchoField(request, "destTrackId")}};
    // A wrong type in any of these three fields ends the request with a bare "ok": false, without
    // an error code or echoes.
    if (!ReadStringField(request, "srcSceneId", "", src_scene_text) ||
        !ReadStringField(request, "destSceneId", "", dst_scene_text) ||
        !ReadBoolField(request, "copy", false, copy)) {
        QV_LOG(1) << "[DIAG] WebRequestError request=cellDnD error=wrong field type" << std::endl;
        return Answer(view, kOp, json{{"ok", false}});
    }
    const int32_t src_scene = ParseSceneIdString(src_scene_text);
    const int32_t dst_scene = ParseSceneIdString(dst_scene_text);
    QV_LOG(3) << "[HOST] RX cellDnD srcTrack=" << src_track << " srcScene=" << src_scene
              << " destTrack=" << dst_track << " destScene=" << dst_scene << " copy=" << (copy ? 1 : 0)
              << std::endl;
    // Added only now because the texts are known to be valid strings from this point; the refusals
    // below echo them.
    reply["srcSceneId"] = src_scene_text;
    reply["destSceneId"] = dst_scene_text;
    reply["copy"] = copy;
    if (src_track < 0 || dst_track < 0 || src_scene < 0 || dst_scene < 0)
        return Refuse(view, kOp, std::move(reply), "invalidCellDnDRequest");
    if (AudioServer::instance()->getSong() == nullptr)
        return Refuse(view, kOp, std::move(reply), kErrSongNotAvailable);
    UiCommand cmd;
    cmd.emplace<184>(ui_cmd::CellDnDPayload{src_track, src_scene, dst_track, dst_scene,
                                            static_cast<uint8_t>(copy ? 1 : 0)});
    if (!PushRequestCommand(cmd, reply)) return Answer(view, kOp, std::move(reply));
    reply["ok"] = true;
    Answer(view, kOp, std::move(reply));
}

// Checks run from the cheapest to the costliest: mode and bars from the request itself, then the
// layer, then the track under the Song's lock. The first failure decides the error code, so a bad
// mode is reported even when the layer is wrong too.
void ExecuteLayerSpreadRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "layer:spread";
    Target t;
    // The echo fields are filled by hand so that mode and bars errors can carry them;
    // ResolveTarget reads them again later.
    t.trackEcho = EchoField(request, "trackId");
    t.sceneText = Text(request, "sceneId");
    t.layerText = Text(request, "layerId");
    const std::string mode = Text(request, "mode");
    json reply = TargetReply(t);
    reply["mode"] = mode;
    bool across = false;
    double bars = 0.0;
    if (mode == "acrossScenesBelow") {
        across = true;
    } else if (mode == "bars") {
        // The comparison turns away zero and negatives, and the finite test is what stops
        // infinity, which would pass as greater than zero.
        if (!ReadDoubleField(request, "bars", 0.0, bars) || !std::isfinite(bars) || !(bars > 0.0))
            return Refuse(view, kOp, std::move(reply), "invalidBarsPerSlice");
    } else {
        return Refuse(view, kOp, std::move(reply), "invalidSpreadMode");
    }
    if (!ResolveTarget(request, t)) return Refuse(view, kOp, std::move(reply), "invalidLayerTarget");
    // A clip of zero frames has nothing to slice, so it is refused like a layer without audio.
    if (!t.layer.hasAudioClip || t.layer.clipFrames == 0)
        return Refuse(view, kOp, std::move(reply), "spreadRequiresAudioLayer");
    // These defaults cover a missing Song or track: mode 0 passes the quantize test, then zero
    // rows makes the scene test refuse the request.
    int32_t quantize_mode = 0;
    size_t rows = 0;
    if (std::shared_ptr<Song> song = AudioServer::instance()->getSong()) {
        // The lock covers just the copying of two values and is released before the command is
        // queued.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        if (const Track* track = song->find_track(t.layer.trackId)) {
            quantize_mode = track->quantize_mode;
            rows = track->scenes.size();
        }
    }
    if (quantize_mode != 0 && quantize_mode != 2)
        return Refuse(view, kOp, std::move(reply), "spreadUnsupportedQMode");
    // Rows count from zero, so with 4 rows the scene indexes 0 to 3 pass and 4 is refused.
    if (static_cast<size_t>(t.layer.sceneIndex) >= rows)
        return Refuse(view, kOp, std::move(reply), kErrSceneNotFound);
    UiCommand cmd;
    // Carries either the flag or a length: across the rows below gives 1 and 0.0, while a "bars"
    // request of 2.5 gives 0 and 2.5.
    cmd.emplace<182>(ui_cmd::LayerSpreadPayload{t.layer.trackId, t.layer.sceneIndex, t.layer.layerIndex,
                                                static_cast<uint8_t>(across ? 1 : 0), across ? 0.0 : bars});
    // Echoed only in "bars" mode, where the number was read and checked.
    if (!across) reply["bars"] = bars;
    QueueAndAnswer(view, kOp, cmd, std::move(reply));
}

// Each handler runs inside the table's callback and gets the sender and message of that one
// request. The stored lambda copies the function pointer, so nothing in it refers back to this
// call.
void RegisterLayerStructureRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("layer:delete", ExecuteLayerDeleteRequest);
    bind("layer:deleteBatch", ExecuteLayerDeleteBatchRequest);
    bind("layer:duplicate", ExecuteLayerDuplicateRequest);
    bind("layer:spread", ExecuteLayerSpreadRequest);
    bind("layerDnD", ExecuteLayerDnDRequest);
    bind("cellDnD", ExecuteCellDnDRequest);
}
