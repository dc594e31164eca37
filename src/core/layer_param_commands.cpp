// Layer parameter commands and MIDI clip commands of the core thread. Each finds its layer again from
// the command's address, applies the value through the layer's setters, re-derives what depends on
// it, records one history step and queues the cell's publication (and, for a request that carried an
// id, the acknowledgement that waits until the edit is heard). Core thread only, between blocks.
#include "core/layer_param_commands.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/midi_server.h"
#include "core/launch_command_branches.h"
#include "core/layer_edit_recompute.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Runs a UI command from the branch table to a changed layer: a thin branch builds the context, an
// Execute method picks out the payload, Resolve turns its ids into pointers, and a switch case
// applies the value. The case reads the old value before the setter, and a Record helper then
// hands old and new to the history. The context's hooks and history may be absent, so the helpers
// test them. The Execute methods return true once a command is theirs, even when its target is
// gone.
struct LayerAddress {
    Track* track = nullptr;
    Scene* cell = nullptr;
    Layer* layer = nullptr;
};

// With id_only the layer must match by id and a deleted one is still returned; otherwise a slot
// number is accepted too. On failure out may be partly filled, so its fields are for use only
// after a true result.
bool Resolve(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index, int32_t layer_id,
             LayerAddress& out, bool id_only = false) {
    if (ctx.song == nullptr) return false;
    out.track = ctx.song->find_track(track_id);
    if (out.track == nullptr) return false;
    out.cell = ctx.song->find_scene(track_id, scene_index);
    if (out.cell == nullptr) return false;
    out.layer = id_only ? out.cell->find_layer(layer_id) : FindCommandLayer(out.cell, layer_id);
    // A deleted layer keeps its slot and id for undo; an edit meant for it has no layer to reach.
    if (!id_only && out.layer != nullptr && out.layer->free != 0 && out.layer->Id >= 0) out.layer = nullptr;
    return out.layer != nullptr;
}

// The finite test is needed on its own because NaN <= 0 is false and would pass as a value.
bool Missing(double v) { return !std::isfinite(v) || v <= 0.0; }

// A no-op without the hook. It is called after the setters, so the render is scheduled with the
// new values in the layer.
void WarpRender(CoreCommandContext& ctx, Layer* layer) {
    if (ctx.schedule_layer_warp_render) ctx.schedule_layer_warp_render(layer);
}

// A request without an id expects no answer. The payload's own op and param names win over the
// defaults given here, so the page gets back the names it sent.
void Ack(CoreCommandContext& ctx, const ui_cmd::LayerParamPayload& p, const char* param, Layer* layer) {
    if (p.requestId.empty() || !ctx.queue_layer_ack) return;
    ctx.queue_layer_ack(p.requestId, p.op != nullptr ? p.op : "layer:setParam",
                        p.param != nullptr ? p.param : param, p.trackId, p.sceneId, p.layerId, layer);
}

double EngineRate(const CoreCommandContext& ctx) {
    return EngineSampleRateOrDefault(ctx.engine_sample_rate ? ctx.engine_sample_rate() : 0.0);
}

int32_t MidiClipLength(const Layer* layer) {
    if (layer->midiClip == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(layer->midiClip->mutex);
    // A pending edit's length wins, so points are limited by the notes that are about to play
    // rather than by those being replaced.
    return layer->midiClip->pending ? layer->midiClip->pending_length : layer->midiClip->LengthSamples;
}

// The last frame of the layer's material: the audio clip's, else the MIDI clip's; -1 without any.
double LastMaterialFrame(const Layer* layer) {
    if (layer->clip != nullptr) {
        const uint64_t n = layer->clip_frames();
        // The count is unsigned, so n - 1 would wrap for an empty clip. An audio clip without
        // frames gives -1 and does not fall through to the MIDI clip.
        return n >= 1 ? static_cast<double>(n - 1) : -1.0;
    }
    if (layer->midiClip != nullptr) {
        const int32_t m = MidiClipLength(layer);
        return m > 0 ? static_cast<double>(m - 1) : -1.0;
    }
    return -1.0;
}

// The end point as a position: an open end (negative) is the last frame of the material.
float EffectiveEndPoint(const Layer* layer) {
    if (layer->EndPoint >= 0.0f) return layer->EndPoint;
    const double last = LastMaterialFrame(layer);
    // With 48000 frames an open end reads as 47999. Without material the negative value is
    // returned as it is.
    return last >= 0.0 ? static_cast<float>(last) : layer->EndPoint;
}

// The values that one range edit can move together. A copy from before the edit is compared with
// the layer afterwards, so undo restores them in one step.
struct RangeState {
    float start = 0.0f, end = 0.0f, position = 0.0f, playStart = 0.0f;
    double bars = 0.0;
};

RangeState ReadRange(const Layer* layer) {
    return {layer->StartPoint, layer->EndPoint, layer->position, layer->PlayStart,
            layer->PlaybackBars.load()};
}

// Takes the new state from the layer itself, so it must run after every dependent value has been
// derived. An edit that changed nothing leaves no step; bars are compared with a tolerance because
// they are computed rather than stored as given.
void RecordRange(CoreCommandContext& ctx, const LayerAddress& a, const RangeState& before) {
    const RangeState after = ReadRange(a.layer);
    if (before.start == after.start && before.end == after.end && before.position == after.position &&
        before.playStart == after.playStart &&
        std::fabs(before.bars - after.bars) <= SessionHistory::kValueEpsilon)
        return;
    SessionHistoryAction action;
    action.kind = LayerRange;
    action.track = a.track;
    action.trackId = a.track->id;
    action.sceneIndex = a.cell->id;
    action.layer = a.layer;
    action.layerId = a.layer->Id;
    action.oldStart = before.start;
    action.newStart = after.start;
    action.oldEnd = before.end;
    action.newEnd = after.end;
    action.oldPosition = before.position;
    action.newPosition = after.position;
    action.oldPlayStart = before.playStart;
    action.newPlayStart = after.playStart;
    action.oldDouble = before.bars;
    action.newDouble = after.bars;
    if (ctx.history != nullptr) {
        ctx.history->record(std::move(action));
    } else if (ctx.song != nullptr) {
        // Without a history the edit still has to mark the song as changed.
        ctx.song->mark_modified();
    }
}

// The history gets the call even when both values are equal; the comparison here serves only the
// path without a history. The RecordTempo and RecordMode helpers work the same way for double and
// integer values.
void RecordFloat(CoreCommandContext& ctx, const LayerAddress& a, int32_t param, float old_value,
                 float new_value) {
    if (ctx.history != nullptr) {
        ctx.history->record_layer_float_edit(a.track, a.cell->id, a.layer, param, old_value, new_value);
    } else if (ctx.song != nullptr && old_value != new_value) {
        ctx.song->mark_modified();
    }
}

void RecordTempo(CoreCommandContext& ctx, const LayerAddress& a, int32_t param, double old_value,
                 double new_value) {
    if (ctx.history != nullptr) {
        ctx.history->record_layer_tempo_edit(a.track, a.cell->id, a.layer, param, old_value, new_value);
    } else if (ctx.song != nullptr && old_value != new_value) {
        ctx.song->mark_modified();
    }
}

void RecordMode(CoreCommandContext& ctx, const LayerAddress& a, int32_t param, int32_t old_value,
                int32_t new_value) {
    if (ctx.history != nullptr) {
        ctx.history->record_layer_mode_edit(a.track, a.cell->id, a.layer, param, old_value, new_value);
    } else if (ctx.song != nullptr && old_value != new_value) {
        ctx.song->mark_modified();
    }
}

// A region edit keeps an audio layer's play position inside the new region.
void KeepAudioPositionInRegion(Layer* layer) {
    if (layer->clip == nullptr || layer->UseSelection == 0 || layer->clip_frames() < 1) return;
    const LayerRegion region = layer->effective_region();
    // The end is exclusive: in a region from 1000 to 2000, position 1999 stays while 2000 goes
    // back to the start point. An invalid or empty region also sends the position to the start
    // point.
    if (!region.valid || region.end <= region.start || layer->position < region.start ||
        layer->position >= region.end)
        layer->seek(layer->StartPoint, 0.0f);
}

// Expects both points to be final. The position or MIDI phase is settled first, then the bars, and
// the render is scheduled last so that it finds them all up to date. For a MIDI layer the bars
// call returns without a change.
void AfterRangePoint(CoreCommandContext& ctx, const LayerAddress& a) {
    if (IsMidiLayer(a.layer)) {
        ResyncMidiLayerAfterRegionEdit(ctx.song, a.track, a.layer);
    } else {
        KeepAudioPositionInRegion(a.layer);
    }
    RecomputeAudioLayerPlaybackBars(a.layer);
    WarpRender(ctx, a.layer);
}

// Mute and solo go through the cell, which keeps the solo group; one history step holds both
// snapshots of the cell.
void ApplyMuteSolo(CoreCommandContext& ctx, const LayerAddress& a, bool solo, bool wanted) {
    const bool current = solo ? a.layer->Solo != 0 : a.layer->Mute != 0;
    // The cell's methods are not told the wanted state, so this test is what keeps a request for
    // the present state from reaching them.
    if (current == wanted) return;
    // Taken before the call because a solo can touch the other layers of the cell, and undo needs
    // the state of them all.
    std::vector<uint64_t> before = a.cell->capture_layer_mute_solo();
    if (solo) {
        a.cell->solo_layer(a.layer);
    } else {
        a.cell->mute_layer(a.layer);
    }
    SessionHistoryAction action;
    action.kind = LayerMuteSolo;
    action.track = a.track;
    action.trackId = a.track->id;
    action.sceneIndex = a.cell->id;
    action.muteSoloRestore = std::move(before);
    action.muteSoloNow = a.cell->capture_layer_mute_solo();
    if (ctx.history != nullptr) {
        ctx.history->record(std::move(action));
    } else if (ctx.song != nullptr) {
        ctx.song->mark_modified();
    }
    // The change is announced as track state; the caller turns off the publication of the cell's
    // layers for these two kinds.
    MarkTrackStateDirty(ctx, a.track->id);
}

// Limits the point to the material and pushes the opposite point along if they would cross. With a
// region of 200 to 600 in a 1000-frame clip, a start of 800 gives 800 to 800, and an end of 100
// gives 100 to 100. A negative or non-finite request becomes 0, so an open end cannot be set here.
void ApplyStartPoint(CoreCommandContext& ctx, const LayerAddress& a, double value, bool end_point) {
    Layer* layer = a.layer;
    double v = std::isfinite(value) ? std::max(0.0, value) : 0.0;
    const double last = LastMaterialFrame(layer);
    // Without material there is no upper limit, and the request is kept as long as it is not
    // negative.
    if (last >= 0.0) v = std::min(v, last);
    const auto point = static_cast<float>(v);
    if (!end_point) {
        layer->set_start_point(point);
        // Compared with the effective end, because a stored open end is negative and would look as
        // if it lay before any start point.
        if (layer->StartPoint > EffectiveEndPoint(layer)) layer->set_end_point(layer->StartPoint);
    } else {
        layer->set_end_point(point);
        if (layer->StartPoint > layer->EndPoint) layer->set_start_point(layer->EndPoint);
    }
    AfterRangePoint(ctx, a);
}

void ApplyPlayStart(CoreCommandContext& ctx, const LayerAddress& a, double value) {
    Layer* layer = a.layer;
    const float old = layer->PlayStart;
    double v = std::isfinite(value) ? std::max(0.0, value) : 0.0;
    const uint64_t n = layer->clip_frames();
    // The limit applies only when frames exist; n - 1 on an unsigned 0 would wrap.
    if (n >= 1) v = std::min(v, static_cast<double>(n - 1));
    layer->set_play_start(static_cast<float>(v));
    if (layer->clip != nullptr && layer->WarpEnabled != 0 && layer->UseSelection != 0) {
        const float end = EffectiveEndPoint(layer);
        auto outside = [&](float p) { return p < layer->StartPoint || p > end; };
        // A move inside the region needs no new render; one that starts or ends outside does. With
        // a region of 1000 to 5000, going from 1500 to 3000 schedules nothing, while going from
        // 1500 to 500 does.
        if (outside(old) || outside(layer->PlayStart)) WarpRender(ctx, layer);
    }
}

}  // namespace

// Accepts a layer id or a slot number, and gives null for a null cell.
Layer* FindCommandLayer(Scene* cell, int32_t layer_id) {
    return cell != nullptr ? cell->find_layer_or_slot(layer_id) : nullptr;
}

// Returns false only for a kind that belongs elsewhere. A missing payload or a vanished layer
// still returns true, since the command has been dealt with.
bool ExecuteLayerParamCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    const int kind = cmd.kind();
    // Must agree with the kinds that InstallLayerParamCommandBranches routes here: a kind routed
    // but not listed would be dropped without effect.
    const bool ours = (kind >= 189 && kind <= 197) || kind == 199 || (kind >= 203 && kind <= 217);
    if (!ours) return false;
    auto* p = static_cast<ui_cmd::LayerParamPayload*>(nullptr);
    // get_if takes the kind as a template argument, so the runtime kind needs one case per value.
    // The payloads share one type, which lets a single pointer serve them all.
    switch (kind) {
#define QV_LAYER_PAYLOAD(K)  \
    case K:                  \
        p = cmd.get_if<K>(); \
        break;
        QV_LAYER_PAYLOAD(189)
        QV_LAYER_PAYLOAD(190)
        QV_LAYER_PAYLOAD(191)
        QV_LAYER_PAYLOAD(192)
        QV_LAYER_PAYLOAD(193)
        QV_LAYER_PAYLOAD(194)
        QV_LAYER_PAYLOAD(195)
        QV_LAYER_PAYLOAD(196)
        QV_LAYER_PAYLOAD(197)
        QV_LAYER_PAYLOAD(199)
        QV_LAYER_PAYLOAD(203)
        QV_LAYER_PAYLOAD(204)
        QV_LAYER_PAYLOAD(205)
        QV_LAYER_PAYLOAD(206)
        QV_LAYER_PAYLOAD(207)
        QV_LAYER_PAYLOAD(208)
        QV_LAYER_PAYLOAD(209)
        QV_LAYER_PAYLOAD(210)
        QV_LAYER_PAYLOAD(211)
        QV_LAYER_PAYLOAD(212)
        QV_LAYER_PAYLOAD(213)
        QV_LAYER_PAYLOAD(214)
        QV_LAYER_PAYLOAD(215)
        QV_LAYER_PAYLOAD(216)
        QV_LAYER_PAYLOAD(217)
#undef QV_LAYER_PAYLOAD
        default:
            break;
    }
    if (p == nullptr) return true;
    LayerAddress a;
    if (!Resolve(ctx, p->trackId, p->sceneId, p->layerId, a)) {
        // The layer went away while the request waited: the page still gets its answer.
        if (!p->requestId.empty() && GetUiEventRing() != nullptr) {
            // Published directly instead of through the ack queue, because there is no layer whose
            // edit could be waited for. The default parameter names belong to the switch below, so
            // a missing name stays empty here.
            CoreRequestAck ack;
            ack.requestId = p->requestId;
            ack.op = p->op != nullptr ? p->op : "layer:setParam";
            ack.param = p->param != nullptr ? p->param : "";
            ack.trackId = p->trackId;
            ack.sceneIndex = p->sceneId;
            ack.layerId = p->layerId;
            ack.error = "layerTargetUnavailable";
            PublishCoreRequestAckEvent(std::move(ack));
        }
        return true;
    }
    Layer* layer = a.layer;
    const double value = p->value;
    const bool flag = value != 0.0;
    // The range is limited before the cast because converting a double outside int32 is undefined.
    // The fraction is dropped, so 1.9 becomes 1, and a non-finite value becomes 0.
    const int32_t mode =
        std::isfinite(value) ? static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0)) : 0;
    // Cleared by the cases whose change is not announced through the cell's layers: the waveform
    // view, mute and solo.
    bool publish = true;
    switch (kind) {
        case 189: {
            QV_LOG(3) << "[UI->Core] LayerSetVolume track=" << p->trackId << " scene=" << p->sceneId
                      << " layerIdx=" << p->layerId << " volume=" << value << std::endl;
            const float old = layer->Volume;
            layer->Volume = static_cast<float>(value);
            RecordFloat(ctx, a, kLayerHistoryVolume, old, layer->Volume);
            break;
        }
        case 190: {
            QV_LOG(3) << "[UI->Core] LayerSetPan track=" << p->trackId << " scene=" << p->sceneId
                      << " layerIdx=" << p->layerId << " pan01=" << value << std::endl;
            const float old = layer->Pan;
            layer->set_pan(static_cast<float>(value));
            // The pan is read back from the layer, so the history holds what the setter stored and
            // not the raw request.
            RecordFloat(ctx, a, kLayerHistoryPan, old, layer->Pan);
            break;
        }
        case 191: {
            QV_LOG(3) << "[UI->Core] LayerSetGain track=" << p->trackId << " scene=" << p->sceneId
                      << " layerIdx=" << p->layerId << " gain=" << value << std::endl;
            const float old = layer->Gain;
            layer->Gain = static_cast<float>(value);
            RecordFloat(ctx, a, kLayerHistoryGain, old, layer->Gain);
            break;
        }
        case 210:
        case 211: {
            // One case serves both fades: the reference picks the one to write and other is its
            // opposite. In a region of 10000 frames with an opposite fade of 3000, a request for
            // 9000 is stored as 7000.
            int32_t& fade = kind == 210 ? layer->FadeIn : layer->FadeOut;
            const int32_t other = kind == 210 ? layer->FadeOut : layer->FadeIn;
            const int32_t old = fade;
            fade = LimitLayerFade(layer, value, other);
            RecordFloat(ctx, a, kind == 210 ? kLayerHistoryFadeIn : kLayerHistoryFadeOut,
                        static_cast<float>(old), static_cast<float>(fade));
            break;
        }
        case 192: {
            const int32_t old = layer->TimeStretchEnabled;
            // The setter runs before the render is scheduled, and the acknowledgement comes last
            // so that it refers to the finished edit.
            layer->set_time_stretch_enabled(flag);
            WarpRender(ctx, layer);
            RecordMode(ctx, a, kLayerHistoryTimeStretch, old, layer->TimeStretchEnabled);
            Ack(ctx, *p, "timeStretchEnabled", layer);
            break;
        }
        case 193: {
            const double old = layer->TuneSemitones;
            layer->set_tune_semitones(value);
            WarpRender(ctx, layer);
            RecordTempo(ctx, a, kLayerHistoryTune, old, layer->TuneSemitones);
            break;
        }
        case 194: {
            const int32_t old = layer->UseSelection;
            // Stored first because the bars, the render and the MIDI phase below all depend on
            // whether the region is in use. The bars call acts on audio and the resync on MIDI, so
            // both can run without a test.
            layer->UseSelection = flag ? 1 : 0;
            layer->bump_change_count();
            RecomputeAudioLayerPlaybackBars(layer);
            WarpRender(ctx, layer);
            ResyncMidiLayerAfterRegionEdit(ctx.song, a.track, layer);
            RecordMode(ctx, a, kLayerHistoryUseSelection, old, layer->UseSelection);
            Ack(ctx, *p, "regionEnabled", layer);
            break;
        }
        case 195: {
            const int32_t old = layer->AllowMidiNoteTailsAcrossLoop;
            layer->AllowMidiNoteTailsAcrossLoop = flag ? 1 : 0;
            // The cursor has to find its place again under the new tail rule; an audio layer has
            // no MIDI cursor to move.
            if (IsMidiLayer(layer)) RequestMidiLayerResync(layer);
            RecordMode(ctx, a, kLayerHistoryMidiTails, old, layer->AllowMidiNoteTailsAcrossLoop);
            break;
        }
        case 196: {
            const int32_t old = layer->MidiTailOverlapMode;
            SetLayerMidiTailOverlapMode(layer, mode);
            if (IsMidiLayer(layer)) RequestMidiLayerResync(layer);
            RecordMode(ctx, a, kLayerHistoryTailOverlap, old, layer->MidiTailOverlapMode);
            break;
        }
        case 197: {
            const int32_t old = layer->PlayMode;
            layer->PlayMode = mode;
            layer->bump_change_count();
            WarpRender(ctx, layer);
            RecordMode(ctx, a, kLayerHistoryPlayMode, old, layer->PlayMode);
            Ack(ctx, *p, "playMode", layer);
            break;
        }
        case 199: {
            publish = false;
            double zoom = std::isfinite(value) ? std::clamp(value, 1.0, 128.0) : 1.0;
            // The centre ends within 0 to 1: a value of 3 becomes 1, and a non-finite one becomes
            // 0.5, the middle of the view.
            double centre = std::isfinite(p->value2) ? std::clamp(p->value2, 0.0, 16.0) : 0.5;
            centre = std::min(centre, 1.0);
            // The tolerance keeps a repeated view message from marking the session as worth
            // saving.
            if (std::fabs(zoom - layer->WaveformZoomX) > 1e-6 ||
                std::fabs(centre - layer->WaveformViewCenter) > 1e-6) {
                layer->set_waveform_zoom_x(zoom);
                layer->set_waveform_view_center(centre);
                // Worth saving, yet no edit of the music: the modification count stays.
                if (ctx.song != nullptr) ctx.song->view_dirty = true;
            }
            break;
        }
        case 203:
        case 204:
            // Both kinds share one path; 204 selects solo and 203 mute.
            publish = false;
            ApplyMuteSolo(ctx, a, kind == 204, flag);
            break;
        case 205: {
            const int32_t old = layer->Reverse;
            layer->Reverse = flag ? 1 : 0;
            layer->bump_change_count();
            RecordMode(ctx, a, kLayerHistoryReverse, old, layer->Reverse);
            Ack(ctx, *p, "reverse", layer);
            break;
        }
        case 206:
            SetLayerReverseSyncMode(layer, mode);
            // This edit makes no history step, so the song is marked as modified directly.
            if (ctx.song != nullptr) ctx.song->mark_modified();
            break;
        case 207: {
            const double old = layer->PlaybackBpm;
            // Must be stored before the length is derived, which reads it from the layer. For a
            // 2-bar MIDI layer at 44100 Hz, going from 120 to 60 BPM lengthens the clip from
            // 176400 to 352800 frames, and the phase is then set against that new length.
            layer->PlaybackBpm = value;
            layer->bump_change_count();
            WarpRender(ctx, layer);
            if (IsMidiLayer(layer))
                RecomputeMidiLayerLength(layer, EngineRate(ctx), SongTempoOrDefault(ctx.song));
            RecomputeAudioLayerPlaybackBars(layer);
            ResyncMidiLayerAfterTempoEdit(ctx.song, a.track, layer);
            RecordTempo(ctx, a, kLayerHistoryPlaybackBpm, old, layer->PlaybackBpm);
            Ack(ctx, *p, "playbackBpm", layer);
            break;
        }
        case 208: {
            // For audio the requested value is not used and no history step is made. The
            // acknowledgement is still sent, so the page does not wait in vain.
            if (layer->clip != nullptr) {
                // An audio layer's bars follow from its region (or its warp beat map).
                RecomputeAudioLayerPlaybackBars(layer);
            } else {
                // A missing value becomes the shortest length, a quarter bar, and so does a
                // request for 0.1. The exchange returns the old bars for the history while storing
                // the new ones.
                double v = Missing(value) ? 0.25 : value;
                v = std::clamp(v, 0.25, 1024.0);
                const double old = layer->PlaybackBars.exchange(v);
                layer->bump_change_count();
                ResyncMidiLayerAfterTempoEdit(ctx.song, a.track, layer);
                RecordTempo(ctx, a, kLayerHistoryPlaybackBars, old, v);
            }
            Ack(ctx, *p, "playbackBars", layer);
            break;
        }
        case 209: {
            // Audio holds at least one bar and MIDI at least a quarter: a request for 0.5 is
            // stored as 1 for audio and as 0.5 for MIDI.
            const double lower = layer->clip != nullptr ? 1.0 : 0.25;
            const double v = Missing(value) ? 1.0 : std::clamp(value, lower, 1024.0);
            const double old = layer->OriginalBars;
            // Both derivations below read OriginalBars, so it is set first: the MIDI clip takes
            // its length from it, and an audio layer its playback bars.
            layer->set_original_bars(v);
            if (IsMidiLayer(layer))
                RecomputeMidiLayerLength(layer, EngineRate(ctx), SongTempoOrDefault(ctx.song));
            RecomputeAudioLayerPlaybackBars(layer);
            ResyncMidiLayerAfterTempoEdit(ctx.song, a.track, layer);
            RecordTempo(ctx, a, kLayerHistoryOriginalBars, old, layer->OriginalBars);
            Ack(ctx, *p, "originalBars", layer);
            break;
        }
        case 212:
        case 213: {
            // Copied before the edit because moving one point can also move the other point, the
            // play position and the bars.
            const RangeState before = ReadRange(layer);
            ApplyStartPoint(ctx, a, value, kind == 213);
            RecordRange(ctx, a, before);
            Ack(ctx, *p, kind == 212 ? "startPoint" : "endPoint", layer);
            break;
        }
        case 214: {
            // Uses the same range step as the region points, so undo brings back the play start
            // together with the rest of the range.
            const RangeState before = ReadRange(layer);
            ApplyPlayStart(ctx, a, value);
            RecordRange(ctx, a, before);
            Ack(ctx, *p, "playStartPoint", layer);
            break;
        }
        case 215: {
            const int32_t old = layer->StartMode.load();
            const int32_t requested = std::clamp(mode, 0, 2);
            layer->refresh_start_mode();
            RecordMode(ctx, a, kLayerHistoryStartMode, old, requested);
            Ack(ctx, *p, "startMode", layer);
            break;
        }
        case 216:
        case 217: {
            const double old = layer->OriginalBpm;
            if (kind == 216) {
                layer->halve_original_bpm();
            } else {
                layer->double_original_bpm();
            }
            // OriginalBpm is the tempo that BuildWarpBeatMapForLayer works with, so a halved or
            // doubled value, such as 174 to 87, calls for a new render.
            WarpRender(ctx, layer);
            RecordTempo(ctx, a, kLayerHistoryOriginalBpm, old, layer->OriginalBpm);
            break;
        }
        default:
            break;
    }
    if (publish) MarkSceneLayersDirty(ctx, a.track->id, a.cell->id);
    return true;
}

// Adds a layer with the decoded notes and returns it, or null when the cell is missing, the track
// is not MIDI or no layer could be added. History, modification mark and publication are left to
// the caller. The track type is tested before add_layer, so a refused import leaves the cell as it
// was.
Layer* AddImportedMidiLayerFromDecodedDataCore(Song* song, int32_t track_id, int32_t scene_index,
                                              const std::string& path, std::vector<MidiEvent> events,
                                              uint32_t length_samples, double length_beats, double bpm) {
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    Scene* cell = track != nullptr && scene_index >= 0 && static_cast<size_t>(scene_index) < track->scenes.size()
                      ? track->scenes[static_cast<size_t>(scene_index)]
                      : nullptr;
    if (cell == nullptr) return nullptr;
    if (track->content_type.load() != kTrackMidi) {
        QV_LOG_AS(3, 1) << "[DragDrop] MIDI import rejected: target track is not MIDI. trackId=" << track_id
                        << std::endl;
        return nullptr;
    }
    Layer* layer = cell->add_layer();
    if (layer == nullptr) {
        QV_LOG_AS(3, 1) << "[DragDrop] ERROR creando layer MIDI para: " << path << std::endl;
        return nullptr;
    }
    // The layer from add_layer may already hold a MIDI clip, which is then reused.
    if (layer->midiClip == nullptr) layer->midiClip = new MidiClip();
    layer->clip = nullptr;
    // Counted before the move below, which leaves the vector without dependable content for the
    // log line.
    const size_t count = events.size();
    // Lengths are stored as signed 32-bit values, so a larger unsigned length is capped rather
    // than turning negative.
    const auto length = static_cast<int32_t>(std::min<uint32_t>(length_samples, INT32_MAX));
    layer->midiClip->set_notes(std::move(events), length);
    // The file's tempo is preferred, then the song's, then 120.
    const double tempo = std::isfinite(bpm) && bpm > 0.0 ? bpm : TempoOrDefault(song->get_bpm(), 120.0);
    // Four quarter notes make a bar, so 16 beats give 4 bars. Half a beat gives 0.125 and is
    // raised to the minimum of 0.25.
    double bars = length_beats * 0.25;
    if (!std::isfinite(bars) || bars <= 0.0) bars = 1.0;
    bars = std::clamp(bars, 0.25, 1024.0);
    layer->OriginalBpm = tempo;
    layer->OriginalBars = bars;
    layer->PlaybackBpm = tempo;
    layer->bump_change_count();
    const double playback_bars = layer->PlaybackBars.load();
    // A valid value already in the layer is kept; only a missing one takes the imported length.
    if (!std::isfinite(playback_bars) || playback_bars <= 0.0) layer->PlaybackBars.store(bars);
    layer->StartPoint = 0.0f;
    // The end point is the last frame itself, so 88200 frames give 88199. Lengths of 0 and 1 both
    // give 0.
    layer->EndPoint = length >= 2 ? static_cast<float>(length - 1) : 0.0f;
    layer->reset_playback();
    layer->reset_midi_state();
    layer->free = 0;
    layer->Mute = 0;
    layer->active = 0;
    layer->recording = false;
    QV_LOG_AS(3, 1) << "[DragDrop] MIDI import OK track=" << track_id << " scene=" << scene_index
                    << " events=" << count << " lengthSamples=" << length << " path=" << path << std::endl;
    return layer;
}

// Handles three kinds: 180 imports decoded notes as a new layer, 202 replaces the notes of a
// layer, and 224 plays a single note on a track. It returns false for others and true for these,
// even when the target cannot be found.
bool ExecuteMidiClipCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    if (auto* p = cmd.get_if<180>()) {
        std::vector<MidiEvent> events;
        events.reserve(p->events.size());
        for (const ui_cmd::MidiClipImportEvent& e : p->events)
            events.push_back(MidiEvent{e.status, e.data1, e.data2, e.sampleOffset});
        Layer* layer = AddImportedMidiLayerFromDecodedDataCore(ctx.song, p->trackId, p->sceneIndex, p->filePath,
                                                               std::move(events), p->lengthSamples,
                                                               p->lengthQuarters, p->tempoBpm);
        Track* track = ctx.song != nullptr ? ctx.song->find_track(p->trackId) : nullptr;
        // A layer can exist only if the song did, so ctx.song is used below without another test.
        if (track == nullptr || layer == nullptr) return true;
        if (ctx.history != nullptr) {
            ctx.history->clear_redo_stack();
            ctx.history->record_layer_added(track, p->sceneIndex, layer);
        }
        ctx.song->mark_modified();
        MarkSceneLayersDirty(ctx, p->trackId, p->sceneIndex);
        MarkTrackStateDirty(ctx, p->trackId);
        return true;
    }
    if (auto* p = cmd.get_if<202>()) {
        LayerAddress a;
        // Matches by id alone, so a slot number cannot send a note list to a different layer.
        if (!Resolve(ctx, p->trackId, p->sceneIndex, p->layerId, a, true)) return true;
        Layer* layer = a.layer;
        if (layer->clip != nullptr) {
            // Notes never replace audio: the clip would be lost without a way back.
            QV_LOG(2) << "[MIDI] setNotes refused: layer " << layer->Id << " of track " << p->trackId
                      << " holds audio" << std::endl;
            return true;
        }
        const bool was_midi = layer->midiClip != nullptr;
        std::vector<MidiEvent> old_events;
        int32_t old_length = 0;
        // Must be read before set_pending, since undo needs the notes and length from before the
        // edit.
        if (was_midi) layer->midiClip->get_notes(old_events, old_length);
        if (layer->midiClip == nullptr) {
            layer->midiClip = new MidiClip();
            layer->midiClip->events.reserve(2048);
        }
        std::vector<MidiEvent> new_copy;
        // Copied before the move below empties the payload. The copy is needed only for the
        // history step, which is made when the layer already had a MIDI clip.
        if (was_midi) new_copy = p->events;
        const auto length = static_cast<int32_t>(std::min<uint32_t>(p->lengthSamples, INT32_MAX));
        layer->midiClip->set_pending(std::move(p->events), length);
        // With the song stopped the MIDI state can be reset at once. While it runs, the cursor is
        // sought again in the track's next block, so playback goes on from its present position.
        if (p->songStopped != 0) {
            layer->reset_midi_state();
        } else {
            RequestMidiLayerResync(layer);
        }
        layer->bump_change_count();
        if (ctx.history != nullptr) ctx.history->clear_redo_stack();
        if (ctx.song != nullptr) ctx.song->mark_modified();
        // A layer that had no MIDI clip before gets no step, because there is no earlier note list
        // to go back to.
        if (was_midi && ctx.history != nullptr) {
            SessionHistoryAction action;
            action.kind = MidiClipEdited;
            action.track = a.track;
            action.trackId = a.track->id;
            action.sceneIndex = a.cell->id;
            action.layer = layer;
            action.layerId = layer->Id;
            action.newNotes = std::move(new_copy);
            action.newClipLength = length;
            action.oldNotes = std::move(old_events);
            action.oldClipLength = old_length;
            ctx.history->push(ctx.history->undoStack, std::move(action));
        }
        MarkSceneLayersDirty(ctx, a.track->id, a.cell->id);
        // Comes last, once the new notes are in place: if the edit emptied the clip, the master
        // may need a successor or the transport a reset.
        RepairSongAfterMaterialEdit(ctx, "layer-midi-events");
        return true;
    }
    if (auto* p = cmd.get_if<224>()) {
        if (ctx.song == nullptr) return true;
        Track* track = ctx.song->find_track(p->trackId);
        if (track == nullptr) return true;
        // The masks keep the MIDI ranges of 16 channels and 128 pitches, so the values are valid
        // for the status byte and the note table below.
        const auto channel = static_cast<uint8_t>(p->channel & 0x0F);
        const auto pitch = static_cast<uint8_t>(p->pitch & 0x7F);
        const bool on = p->noteOn != 0;
        // A note-on is held at 1 or more because MIDI reads a note-on with velocity 0 as a
        // note-off.
        const auto velocity = static_cast<uint8_t>(on ? std::clamp(p->velocity, 1, 127) : 0);
        int instruments = 0;
        for (PluginFactory* holder : track->plugin_slots) {
            if (holder == nullptr || holder->isBypassed() || !holder->hasPlugin()) continue;
            // The shared pointer keeps the plug-in alive while the note is sent, even if the
            // holder lets go of it.
            std::shared_ptr<IPlugin> plugin = holder->getPlugin();
            if (!plugin || !plugin->isLoaded() || !plugin->isInstrument()) continue;
            const PluginType type = plugin->getType();
            if (type != PluginType::VST2 && type != PluginType::VST3) continue;
            // The note goes to every matching instrument on the track, not just the first.
            plugin->sendMidiNote(channel, pitch, on, static_cast<float>(velocity), 0);
            ++instruments;
        }
        if (instruments > 0) {
            // The note is counted once however many instruments took it. The status byte joins
            // type and channel: channel 2 gives 0x92 for on and 0x82 for off.
            track->count_input_note(static_cast<uint8_t>((on ? 0x90 : 0x80) | channel), pitch, velocity);
            return true;
        }
        // Without an instrument the note goes where the track's MIDI goes: its MIDI output, unless the
        // track sends its MIDI to plug-ins only.
        MidiServer* server = ctx.song->midi_server;
        if (server == nullptr || track->midi_output_mode == 1) return true;
        // One counter per channel and pitch, at channel * 128 + pitch: channel 2 with pitch 60 is
        // entry 316. It stops at 255 and at 0 instead of wrapping, and the message is sent
        // whatever the count is.
        uint8_t& sounding = track->midi_output_notes[static_cast<size_t>(channel) * 128 + pitch];
        if (on) {
            if (sounding < 255) ++sounding;
        } else if (sounding > 0) {
            --sounding;
        }
        server->queueOutputMessage(static_cast<uint8_t>((on ? 0x90 : 0x80) | channel), pitch, velocity, 1);
        return true;
    }
    return false;
}

namespace {

void LayerParamBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteLayerParamCommandCore(CoreCommandContextOf(core), cmd);
}
void MidiClipBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteMidiClipCommandCore(CoreCommandContextOf(core), cmd);
}

}  // namespace

// Routes the layer parameter kinds and the three MIDI clip kinds to the branches above.
void InstallLayerParamCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    for (int kind = 189; kind <= 217; ++kind) {
        // Kind 202 belongs to the MIDI clip branch set below, and the other three keep whatever
        // the table holds.
        if (kind == 198 || kind == 200 || kind == 201 || kind == 202) continue;
        // Only a filled entry is replaced, so the table must have its earlier branches before this
        // runs; an empty kind stays empty. The three MIDI clip entries are set without that
        // condition.
        if (table[kind].load() != nullptr) table[kind].store(&LayerParamBranch);
    }
    table[180].store(&MidiClipBranch);
    table[202].store(&MidiClipBranch);
    table[224].store(&MidiClipBranch);
}
