// The layer range and warp commands (kinds 198, 200, 201): a layer's play region in one step, its warp
// flag and markers with the musical selection kept on its beats, and the warp-state report. Each edit
// records its history step and asks the warp worker for a new render. Core thread only.
#include "core/commands_layer_warp.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/command_index.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "foundation/logging.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/ui_event_builders.h"

using quillvar::warp::WarpBeatMap;
using quillvar::warp::WarpMarker;

namespace {

// Changes a layer's play region and its warp markers, and reports the resulting warp state. Both
// edits take a snapshot of the region, apply the change, recompute the playback bars and compare
// with the snapshot to build an undo step. A warp edit may also move the region, so that the
// selection stays on the same beats under the new markers; the markers and the region then share
// one undo step. Marker checks come before any write to the region, so a refused edit leaves it as
// it was. The requester gets an acknowledgement, and warp commands also publish the state the
// layer holds.
struct RegionValues {
    float start = 0.0f, end = 0.0f, position = 0.0f, playStart = 0.0f;
    double bars = 0.0;
};

RegionValues ReadRegion(const Layer& layer) {
    return {layer.StartPoint, layer.EndPoint, layer.position, layer.PlayStart, layer.PlaybackBars.load()};
}

// Frame values must match exactly, while bars, a computed double, may differ by the history's
// epsilon. The play position counts too, so an edit that only moved the playhead is still a
// change.
bool SameRegion(const RegionValues& a, const RegionValues& b) {
    return a.start == b.start && a.end == b.end && a.position == b.position && a.playStart == b.playStart &&
           std::fabs(a.bars - b.bars) <= SessionHistory::kValueEpsilon;
}

// The bar counts travel in the action's general oldDouble and newDouble fields; code that reads
// such a step must take them from there.
void FillRegionAction(SessionHistoryAction& a, const RegionValues& before, const RegionValues& after) {
    a.oldStart = before.start;
    a.newStart = after.start;
    a.oldEnd = before.end;
    a.newEnd = after.end;
    a.oldPosition = before.position;
    a.newPosition = after.position;
    a.oldPlayStart = before.playStart;
    a.newPlayStart = after.playStart;
    a.oldDouble = before.bars;
    a.newDouble = after.bars;
}

// Fills the address shared by range and warp steps. Track and layer must not be null. The ids are
// stored beside the pointers.
SessionHistoryAction LayerStep(int32_t kind, Track* track, int32_t sceneIndex, Layer* layer) {
    SessionHistoryAction a;
    a.kind = kind;
    a.track = track;
    a.trackId = track->id;
    a.sceneIndex = sceneIndex;
    a.layer = layer;
    a.layerId = layer->Id;
    return a;
}

// The song must not be null. The track is written to trackOut even when the cell or layer is not
// found, so callers must judge success by the returned layer.
Layer* FindCellLayer(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerId, Track** trackOut) {
    Track* track = song->find_track(trackId);
    if (trackOut != nullptr) *trackOut = track;
    if (track == nullptr || sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size())
        return nullptr;
    Scene* cell = track->scenes[static_cast<size_t>(sceneIndex)];
    return cell != nullptr ? cell->find_layer_or_slot(layerId) : nullptr;
}

// The event is built from the layer the command addressed (by id, or by slot for a layer without one);
// an address that finds no layer reports warp off and no markers for the requested ids.
void PublishWarpState(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerId) {
    // Stays -1 when the address finds no layer; otherwise it is the layer's index in its cell,
    // which the event builder takes instead of an id.
    int32_t position = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Scene* cell = song->find_scene(trackId, sceneIndex);
        if (Layer* layer = cell != nullptr ? cell->find_layer_or_slot(layerId) : nullptr) {
            const auto it = std::find(cell->layers.begin(), cell->layers.end(), layer);
            position = static_cast<int32_t>(it - cell->layers.begin());
        }
    }
    LayerWarpStateChanged state = makeLayerWarpStateChanged(song, trackId, sceneIndex, position);
    // A reported id equal to the slot index says nothing beyond the position, so the id from the
    // command replaces it. The page can then match the event to its request.
    if (position < 0 || state.layerId == position) state.layerId = layerId;
    PublishLayerWarpStateChangedEvent(std::move(state));
}

void RejectLayerWarpState(const ui_cmd::LayerSetWarpStatePayload& p, const char* error) {
    // A command without a request id has no one waiting for an answer.
    if (p.requestId.empty()) return;
    CoreRequestAck ack;
    ack.requestId = p.requestId;
    ack.op = "layer:setWarpState";
    ack.param = "warp";
    ack.trackId = p.trackId;
    ack.sceneIndex = p.sceneId;
    ack.layerId = p.layerId;
    ack.applied = false;
    ack.error = error;
    PublishCoreRequestAckEvent(std::move(ack));
}

// Rounds halves away from zero, so 2.5 becomes 3. NaN and infinity become 0, since llround has no
// defined result for them; callers clamp the value into the clip afterwards.
int64_t RoundFrame(double v) { return std::isfinite(v) ? std::llround(v) : 0; }

}  // namespace

// Brings the requested limits into the clip, applies them with the position in one command and
// acknowledges with a flag if they had to be changed. A missing or free layer ends the command
// without an answer.
void ExecuteLayerSetRangeCommandCore(CoreThread& core, const ui_cmd::LayerParamPayload& p) {
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    Song* song = ctx.song;
    if (song == nullptr) return;
    Track* track = nullptr;
    Layer* layer = FindCellLayer(song, p.trackId, p.sceneId, p.layerId, &track);
    if (layer == nullptr || layer->free) return;
    const RegionValues before = ReadRegion(*layer);
    const double n = layer->clip != nullptr ? static_cast<double>(layer->clip_frames()) : 0.0;
    // Values that are not finite and negative ones both become 0 before the clip's length is
    // considered.
    double start = std::isfinite(p.value) ? std::max<double>(p.value, 0.0) : 0.0;
    double end = std::isfinite(p.value2) ? std::max<double>(p.value2, 0.0) : 0.0;
    // Limits are inclusive frame indices: with 48000 frames, a start of 50000 becomes 47999.
    // Without a clip n is 0 and there is no upper limit.
    if (n > 0.0) {
        start = std::min(start, n - 1.0);
        end = std::min(end, n - 1.0);
    }
    // A reversed range collapses onto its start: 1000 to 500 becomes 1000 to 1000.
    end = std::max(end, start);
    double position = before.position;
    // An unusable position falls back to the start. With a selection in use the position is fitted
    // to the new region; without one the old position is kept as it is.
    if (!std::isfinite(position) || position < 0.0) {
        position = start;
    } else if (layer->UseSelection != 0) {
        position = n <= 0.0 ? start : KeepPositionInRegion(position, start, end, n, true);
    }
    layer->set_start_point(static_cast<float>(start));
    layer->set_end_point(static_cast<float>(end));
    layer->seek(static_cast<float>(position), 0.0f);
    // Follows the setters because it works from the new region, and precedes the second snapshot
    // so that the undo step holds the new bar count.
    RecomputeAudioLayerPlaybackBars(layer);
    core.scheduleLayerWarpRender_(layer);
    const RegionValues after = ReadRegion(*layer);
    // A request that changes nothing adds no undo step, yet the cell is still marked and the
    // request still answered below.
    if (ctx.history != nullptr && !SameRegion(before, after)) {
        SessionHistoryAction a = LayerStep(LayerRange, track, p.sceneId, layer);
        FillRegionAction(a, before, after);
        ctx.history->record(std::move(a));
    }
    MarkSceneLayersDirty(ctx, p.trackId, p.sceneId);
    // The answer says when the layer keeps another region than the one asked for (one beyond the clip,
    // or one that ends before it starts); the cell's layers published with it show the region kept.
    const bool corrected = after.start != p.value || after.end != p.value2;
    core.queueLayerRangeAck_(p.requestId, p.trackId, p.sceneId, p.layerId, layer, corrected);
}

// Works in two stages. Under the song lock it computes the moved region, offers the markers to the
// layer and applies the region if they were accepted; after the lock it records, schedules the
// render and answers. Markers that match what the layer holds lead to an answer but no undo step
// or render.
void ExecuteLayerSetWarpStateCommandCore(CoreThread& core, const ui_cmd::LayerSetWarpStatePayload& p) {
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    Song* song = ctx.song;
    if (song == nullptr) return;
    std::vector<WarpMarker> markers;
    markers.reserve(p.markers.size());
    for (const ui_cmd::WarpMarkerPayload& m : p.markers) {
        // A frame beyond the signed range can never lie inside a clip: it fails the layer's check.
        const int64_t frame =
            m.sourceFrame > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(m.sourceFrame);
        markers.push_back({frame, m.targetBeat});
    }

    Track* track = nullptr;
    Layer* layer = nullptr;
    bool changed = false, moved = false;
    RegionValues before, after;
    bool oldEnabled = false;
    std::vector<WarpMarker> oldMarkers;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        layer = FindCellLayer(song, p.trackId, p.sceneId, p.layerId, &track);
        if (layer == nullptr || layer->free || layer->clip == nullptr || track == nullptr) {
            // Null serves as the mark for a bad target, so the refusal is logged and sent after
            // the lock is released.
            layer = nullptr;
        } else {
            oldEnabled = layer->WarpEnabled != 0;
            oldMarkers = layer->WarpMarkers;
            before = ReadRegion(*layer);
            // Starts equal to the old region, so a value that the steps below do not recompute
            // stays unchanged.
            after = before;
            const bool newEnabled = p.enabled != 0;
            const uint64_t n = layer->clip_frames();
            const AudioClip* clip = layer->clip;
            // The selection can be carried over only when warp is on both before and after, a
            // selection is in use, and sample rate and tempo are usable. In other cases the region
            // keeps its frames and just the warp state changes.
            if (p.preserveMusicalSelection != 0 && oldEnabled && newEnabled && layer->UseSelection != 0 &&
                n >= 2 && std::isfinite(clip->sample_rate) && clip->sample_rate > 0.0 &&
                std::isfinite(layer->OriginalBpm) && layer->OriginalBpm > 0.0) {
                WarpBeatMap oldMap, newMap;
                // A sorted copy builds the beat map, while the layer is later given the markers in
                // the order they arrived.
                std::vector<WarpMarker> sorted = markers;
                quillvar::warp::SortWarpMarkers(sorted);
                // Both maps are needed to convert. If either cannot be built, moved stays false
                // and the region is left alone.
                if (BuildWarpBeatMapForLayer(layer, oldMarkers, oldMap) &&
                    BuildWarpBeatMapForLayer(layer, sorted, newMap)) {
                    const auto region =
                        Layer::clamp_region(layer->StartPoint, layer->EndPoint,
                                            static_cast<unsigned>(std::min<uint64_t>(n, UINT32_MAX)));
                    // The second value is treated as one past the last frame; that is why 1 is
                    // subtracted when it is stored as the inclusive end point.
                    const double s = region.first, e = region.second;
                    const auto nn = static_cast<int64_t>(n);
                    // Converts old frame to beat, then beat to new frame. If frame 24000 lay on
                    // beat 1 and the new markers put beat 1 at 26000, the start moves to 26000.
                    const int64_t newStart = std::clamp<int64_t>(
                        RoundFrame(newMap.source_frame_at_beat(oldMap.beat_at_source_frame(s))), 0, nn - 1);
                    // The lower bound newStart + 1 keeps at least one frame in the region. Since
                    // newStart is at most nn - 1, the bounds cannot cross: with 100 frames and a
                    // start of 99, the end is 100 and is stored as 99.
                    const int64_t newEnd = std::clamp<int64_t>(
                        RoundFrame(newMap.source_frame_at_beat(oldMap.beat_at_source_frame(e))), newStart + 1,
                        nn);
                    after.start = static_cast<float>(newStart);
                    after.end = static_cast<float>(newEnd - 1);
                    // A play start outside the old region was not tied to the selection and keeps
                    // its frame. One inside it follows its beat and is held within the new region.
                    if (s <= layer->PlayStart && layer->PlayStart < e) {
                        after.playStart = static_cast<float>(std::clamp<int64_t>(
                            RoundFrame(
                                newMap.source_frame_at_beat(oldMap.beat_at_source_frame(layer->PlayStart))),
                            newStart, newEnd - 1));
                    }
                    double position = before.position;
                    if (!std::isfinite(position) || position < 0.0) {
                        position = after.start;
                    } else {
                        position = KeepPositionInRegion(position, after.start, after.end,
                                                        static_cast<double>(n), true);
                    }
                    LayerPlaybackSnapshot snap;
                    // A forward-playing layer whose snapshot belongs to the current transport
                    // epoch keeps its position. The comparison below then finds no difference and
                    // no seek is made, so the playhead does not jump.
                    const bool running = layer->active != 0 && layer->Reverse == 0 &&
                                         layer->read_playback_snapshot(snap) && snap.valid &&
                                         snap.epoch == song->transportEpoch.load();
                    after.position = running ? before.position : static_cast<float>(position);
                    moved = after.start != before.start || after.end != before.end ||
                            after.playStart != before.playStart || after.position != before.position;
                }
            }
            // The layer judges the markers itself. Nothing has been written to the region yet, so
            // a refusal needs no rollback.
            if (!layer->set_warp_markers(newEnabled, markers)) {
                QV_LOG(3) << "[WARP] LayerSetWarpState rejected invalid marker state: track=" << p.trackId
                          << " scene=" << p.sceneId << " layer=" << p.layerId << std::endl;
                RejectLayerWarpState(p, "invalidWarpMarkers");
                // Sends back the state the layer still holds, so the page can drop the markers
                // that were refused. The lock is taken again inside this call, which works because
                // the mutex is recursive.
                PublishWarpState(song, p.trackId, p.sceneId, p.layerId);
                return;
            }
            // Compares with the markers the layer holds after the call, not with the payload.
            changed = oldEnabled != newEnabled || oldMarkers != layer->WarpMarkers;
            // A moved region is applied only together with a real warp change. Each setter runs
            // just for a value that differs, so an unchanged position causes no seek.
            if (changed && moved) {
                if (after.start != before.start) layer->set_start_point(after.start);
                if (after.end != before.end) layer->set_end_point(after.end);
                if (after.playStart != before.playStart) layer->set_play_start(after.playStart);
                if (after.position != before.position) layer->seek(after.position, 0.0f);
            }
        }
    }
    if (layer == nullptr) {
        QV_LOG(3) << "[WARP] LayerSetWarpState ignored: invalid/non-audio target track=" << p.trackId
                  << " scene=" << p.sceneId << " layer=" << p.layerId << std::endl;
        RejectLayerWarpState(p, "invalidLayerTarget");
        return;
    }
    if (changed) {
        // Done before the region is read again for the history, so that reading includes the new
        // bar count.
        RecomputeAudioLayerPlaybackBars(layer);
        if (ctx.history != nullptr) {
            SessionHistoryAction a = LayerStep(LayerWarp, track, p.sceneId, layer);
            a.oldWarpEnabled = oldEnabled;
            a.newWarpEnabled = layer->WarpEnabled != 0;
            // The last use of the old markers, so they are moved rather than copied; the new ones
            // are copied because the layer keeps them.
            a.oldWarpMarkers = std::move(oldMarkers);
            a.newWarpMarkers = layer->WarpMarkers;
            if (moved) {
                // Tells whoever replays the step that its region fields are filled. The region is
                // read again from the layer, so the step stores what the setters kept rather than
                // what was computed.
                a.warpIncludesRange = true;
                after = ReadRegion(*layer);
                FillRegionAction(a, before, after);
            }
            ctx.history->record(std::move(a));
        }
        if (moved) song->mark_modified();
        MarkSceneLayersDirty(ctx, p.trackId, p.sceneId);
        core.scheduleLayerWarpRender_(layer);
    }
    // Published even when nothing changed, so each accepted request ends with the current state
    // and an acknowledgement.
    PublishWarpState(song, p.trackId, p.sceneId, p.layerId);
    core.queueLayerPlaybackPhaseAck_(p.requestId, "layer:setWarpState", "warp", p.trackId, p.sceneId,
                                     p.layerId, layer);
}

namespace {

// A payload that does not match its kind is ignored without an answer.
void LayerWarpBranch(CoreThread& core, UiCommand& cmd) {
    switch (cmd.kind()) {
        case 198:
            if (const auto* p = cmd.get_if<198>()) ExecuteLayerSetRangeCommandCore(core, *p);
            break;
        case 200:
            if (const auto* p = cmd.get_if<200>()) ExecuteLayerSetWarpStateCommandCore(core, *p);
            break;
        case 201:
            if (const auto* p = cmd.get_if<201>()) {
                // A pure report: it publishes the warp state and edits nothing.
                if (Song* song = core.song()) PublishWarpState(song, p->trackId, p->sceneId, p->layerId);
            }
            break;
        default:
            break;
    }
}

}  // namespace

void InstallLayerWarpCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    for (int kind : {198, 200, 201}) {
        // Takes over entries that are already set and leaves null ones untouched, so it must run
        // after the table has been filled. The kinds listed must match the cases of
        // LayerWarpBranch.
        if (table[kind].load() != nullptr) table[kind].store(&LayerWarpBranch);
    }
}
