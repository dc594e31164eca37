// Undo and redo of the layer edits: mute/solo snapshots (10), MIDI clip events (11), layer values
// (21), tempo and bars (22), flags and modes (23) and the range points (24). Each restores the old
// side through the layer's setters, re-derives what depends on it and builds the inverse. Core thread
// only, between blocks; the Song's recursive mutex is held while the layer changes.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "core/layer_edit_recompute.h"
#include "core/layer_edit_support.h"
#include "core/layer_param_commands.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Where a history entry points in the live session, as raw pointers looked up afresh for each
// apply. On failure Resolve hands back an empty one, never a half-filled one, so a null cell alone
// tells that something was not found.
struct Resolved {
    Track* track = nullptr;
    Scene* cell = nullptr;
    Layer* layer = nullptr;
};

// The stored track while the Song still lists it; by id only when none was stored.
Track* FindTrack(Song& song, Track* stored, int32_t id) {
    // A stored pointer is only compared with the listed tracks, never followed, so an entry may
    // outlive its track. With a stored pointer the id is not consulted: another track that carries
    // the same id is no match.
    for (Track* t : song.tracks) {
        if (t == nullptr) continue;
        if (stored != nullptr ? t == stored : t->id == id) return t;
    }
    return nullptr;
}

// Narrows down from track to cell to layer, and any miss gives an empty result. The caller holds
// the Song's mutex, since the track, scene and layer lists are walked here.
Resolved Resolve(Song& song, const SessionHistoryAction& a, bool need_layer) {
    Resolved r;
    r.track = FindTrack(song, a.track, a.trackId);
    // The negative check comes before the cast, because -1 as size_t would become a huge index.
    // With 8 scenes, indices 0 to 7 pass and 8 is refused.
    if (r.track == nullptr || a.sceneIndex < 0 || static_cast<size_t>(a.sceneIndex) >= r.track->scenes.size())
        return {};
    r.cell = r.track->scenes[static_cast<size_t>(a.sceneIndex)];
    if (r.cell == nullptr) return {};
    // A cell-wide entry stops here with its layer left null; Targets allows for that.
    if (!need_layer) return r;
    for (Layer* l : r.cell->layers) {
        // Both the object and its id must match, so an entry that holds a layer never lands on
        // another layer that merely has the same id.
        if (l != nullptr && l == a.layer.get() && l->Id == a.layerId) r.layer = l;
    }
    // The lookup by id is kept for entries that hold no layer object at all; an entry whose own
    // layer has left the cell must fail instead.
    if (r.layer == nullptr && a.layer.get() == nullptr) r.layer = r.cell->find_layer(a.layerId);
    if (r.layer == nullptr) return {};
    return r;
}

// Addresses the inverse to what was actually resolved, so an entry found by id alone yields an
// inverse that is matched by object from then on. The parameter selectors are copied so the
// inverse takes the same switch branch.
void Targets(const SessionHistoryAction& a, SessionHistoryAction& inv, const Resolved& r) {
    inv.kind = a.kind;
    inv.track = r.track;
    inv.trackId = r.track->id;
    inv.sceneIndex = a.sceneIndex;
    inv.layer = r.layer;
    inv.layerId = r.layer != nullptr ? r.layer->Id : a.layerId;
    inv.layerParam = a.layerParam;
    inv.layerTempoParam = a.layerTempoParam;
    inv.layerModeParam = a.layerModeParam;
}

// A context without a rate callback passes 0.0 on, which leaves the choice of rate to
// EngineSampleRateOrDefault.
double EngineRate(const CoreCommandContext& ctx) {
    return EngineSampleRateOrDefault(ctx.engine_sample_rate ? ctx.engine_sample_rate() : 0.0);
}

void WarpRender(const CoreCommandContext& ctx, Layer* layer) {
    if (ctx.schedule_layer_warp_render) ctx.schedule_layer_warp_render(layer);
}

// Reads the live value before overwriting it, then files it as the inverse's old side. With Volume
// at 0.8 and an entry holding 0.5, the layer gets 0.5 and the inverse holds old 0.8, new 0.5. An
// unknown selector returns before anything is written.
bool ApplyFloat(const SessionHistoryAction& a, SessionHistoryAction& inv, Layer* layer) {
    float found = 0.0f;
    switch (a.layerParam) {
        case kLayerHistoryVolume:
            found = layer->Volume;
            layer->Volume = a.oldFloat;
            break;
        case kLayerHistoryPan:
            found = layer->Pan;
            layer->set_pan(a.oldFloat);
            break;
        case kLayerHistoryGain:
            found = layer->Gain;
            layer->Gain = a.oldFloat;
            break;
        case kLayerHistoryFadeIn:
            found = static_cast<float>(layer->FadeIn);
            // Fades are whole numbers carried in a float field: 441.6 is stored as 442, and -3 is
            // held to 0.
            layer->FadeIn = std::max(0, static_cast<int32_t>(std::lround(a.oldFloat)));
            break;
        case kLayerHistoryFadeOut:
            found = static_cast<float>(layer->FadeOut);
            layer->FadeOut = std::max(0, static_cast<int32_t>(std::lround(a.oldFloat)));
            break;
        default:
            return false;
    }
    inv.oldFloat = found;
    inv.newFloat = a.oldFloat;
    return true;
}

// Works as ApplyFloat does, on doubles, but each branch also refreshes what is derived from the
// value. The order within a branch matters: the field first, then lengths and bars, then the
// resync and the render request that rely on them.
bool ApplyTempo(CoreCommandContext& ctx, const SessionHistoryAction& a, SessionHistoryAction& inv,
                const Resolved& r) {
    Layer* layer = r.layer;
    double found = 0.0;
    switch (a.layerTempoParam) {
        case kLayerHistoryOriginalBpm:
            found = layer->OriginalBpm;
            layer->OriginalBpm = a.oldDouble;
            layer->bump_change_count();
            WarpRender(ctx, layer);
            break;
        case kLayerHistoryPlaybackBpm:
        case kLayerHistoryOriginalBars:
            // Both values feed the same derived lengths, so only the write differs and the
            // recompute below is shared.
            if (a.layerTempoParam == kLayerHistoryPlaybackBpm) {
                found = layer->PlaybackBpm;
                layer->PlaybackBpm = a.oldDouble;
                layer->bump_change_count();
            } else {
                found = layer->OriginalBars;
                layer->set_original_bars(a.oldDouble);
            }
            if (IsMidiLayer(layer))
                RecomputeMidiLayerLength(layer, EngineRate(ctx), SongTempoOrDefault(ctx.song));
            RecomputeAudioLayerPlaybackBars(layer);
            ResyncMidiLayerAfterTempoEdit(ctx.song, r.track, layer);
            WarpRender(ctx, layer);
            break;
        case kLayerHistoryTune:
            found = layer->TuneSemitones;
            layer->set_tune_semitones(a.oldDouble);
            WarpRender(ctx, layer);
            break;
        case kLayerHistoryPlaybackBars:
            found = layer->PlaybackBars.load();
            // With an audio clip the bars are a derived value, so they are computed again from the
            // layer instead of being taken from the entry. Without one the stored number is put
            // back directly.
            if (layer->clip != nullptr) {
                RecomputeAudioLayerPlaybackBars(layer);
            } else {
                layer->PlaybackBars.exchange(a.oldDouble);
                layer->bump_change_count();
                ResyncMidiLayerAfterTempoEdit(ctx.song, r.track, layer);
            }
            break;
        default:
            return false;
    }
    inv.oldDouble = found;
    inv.newDouble = a.oldDouble;
    return true;
}

// Flags and multi-valued modes share one integer field. Flags are reduced to 0 or 1 in both
// directions, so an oldInt of 5 turns Reverse on as 1, while PlayMode takes the integer itself.
bool ApplyMode(CoreCommandContext& ctx, const SessionHistoryAction& a, SessionHistoryAction& inv,
               const Resolved& r) {
    Layer* layer = r.layer;
    const bool on = a.oldInt != 0;
    int32_t found = 0;
    switch (a.layerModeParam) {
        case kLayerHistoryReverse:
            found = layer->Reverse != 0 ? 1 : 0;
            layer->Reverse = on ? 1 : 0;
            layer->bump_change_count();
            break;
        case kLayerHistoryPlayMode:
            found = layer->PlayMode;
            layer->PlayMode = a.oldInt;
            layer->bump_change_count();
            break;
        case kLayerHistoryStartMode:
            found = layer->StartMode.load();
            layer->refresh_start_mode();
            break;
        case kLayerHistoryTimeStretch:
            found = layer->TimeStretchEnabled != 0 ? 1 : 0;
            layer->set_time_stretch_enabled(on);
            WarpRender(ctx, layer);
            break;
        case kLayerHistoryUseSelection:
            found = layer->UseSelection != 0 ? 1 : 0;
            layer->UseSelection = on ? 1 : 0;
            layer->bump_change_count();
            // The flag must be in place before the bars are recomputed, and the bars before the
            // layer is resynced.
            RecomputeAudioLayerPlaybackBars(layer);
            ResyncMidiLayerAfterRegionEdit(ctx.song, r.track, layer);
            if (layer->clip != nullptr) WarpRender(ctx, layer);
            break;
        case kLayerHistoryMidiTails:
            found = layer->AllowMidiNoteTailsAcrossLoop != 0 ? 1 : 0;
            layer->AllowMidiNoteTailsAcrossLoop = on ? 1 : 0;
            if (IsMidiLayer(layer)) RequestMidiLayerResync(layer);
            break;
        case kLayerHistoryTailOverlap:
            found = layer->MidiTailOverlapMode;
            // Clamped before the narrowing cast: 256 would otherwise wrap to 0 in a uint8_t,
            // whereas here it becomes 1, and -1 becomes 0.
            layer->MidiTailOverlapMode = static_cast<uint8_t>(std::clamp(a.oldInt, 0, 1));
            if (IsMidiLayer(layer)) RequestMidiLayerResync(layer);
            break;
        default:
            return false;
    }
    inv.oldInt = found;
    inv.newInt = a.oldInt;
    return true;
}

void ApplyRange(CoreCommandContext& ctx, const SessionHistoryAction& a, SessionHistoryAction& inv,
                Layer* layer) {
    // All five values are read before the first setter runs, so nothing a setter does to a
    // neighbouring value can slip into the inverse.
    inv.oldStart = layer->StartPoint;
    inv.oldEnd = layer->EndPoint;
    inv.oldPosition = layer->position;
    inv.oldPlayStart = layer->PlayStart;
    inv.oldDouble = layer->PlaybackBars.load();
    layer->set_start_point(a.oldStart);
    layer->set_end_point(a.oldEnd);
    layer->seek(a.oldPosition, 0.0f);
    layer->set_play_start(a.oldPlayStart);
    if (layer->clip != nullptr) {
        RecomputeAudioLayerPlaybackBars(layer);
        WarpRender(ctx, layer);
    } else if (std::isfinite(a.oldDouble) && a.oldDouble > 0.0) {
        layer->PlaybackBars.exchange(a.oldDouble);
        layer->bump_change_count();
    }
    inv.newStart = a.oldStart;
    inv.newEnd = a.oldEnd;
    inv.newPosition = a.oldPosition;
    inv.newPlayStart = a.oldPlayStart;
    inv.newDouble = a.oldDouble;
}

}  // namespace

// Resolves the target, changes it and builds the inverse under one hold of the lock, so the value
// noted is the one replaced. After a false return the inverse may already carry its targets and
// must be discarded.
bool ApplyLayerHistoryAction(CoreCommandContext& ctx, SessionHistoryAction& a, SessionHistoryAction& inv) {
    if (ctx.song == nullptr) return false;
    Song& song = *ctx.song;
    bool applied = false;
    Resolved r;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        // Mute and solo are captured for the whole cell, so only that kind does without a layer.
        r = Resolve(song, a, a.kind != LayerMuteSolo);
        // This also catches a missing track or layer, because Resolve empties the whole result.
        if (r.cell == nullptr) return false;
        switch (a.kind) {
            case LayerMuteSolo: {
                // Captured before the restore; afterwards the state that a redo needs would be
                // gone.
                std::vector<uint64_t> now = r.cell->capture_layer_mute_solo();
                r.cell->restore_layer_mute_solo(a.muteSoloRestore);
                Targets(a, inv, r);
                inv.muteSoloNow = a.muteSoloRestore;
                inv.muteSoloRestore = std::move(now);
                applied = true;
                break;
            }
            case MidiClipEdited: {
                Layer* layer = r.layer;
                // Refused before anything is touched when the layer has no MIDI clip or holds an
                // audio clip.
                if (layer->midiClip == nullptr || layer->clip != nullptr) return false;
                std::vector<MidiEvent> found;
                int32_t found_length = 0;
                layer->midiClip->get_notes(found, found_length);
                Targets(a, inv, r);
                // Has to be copied before the move below, which may leave the action's notes
                // empty. Treat the action as used up once this case has run.
                inv.newNotes = a.oldNotes;
                inv.newClipLength = a.oldClipLength;
                layer->midiClip->set_pending(std::move(a.oldNotes), a.oldClipLength);
                RequestMidiLayerResync(layer);
                layer->bump_change_count();
                inv.oldNotes = std::move(found);
                inv.oldClipLength = found_length;
                applied = true;
                break;
            }
            case LayerFloatParam:
                Targets(a, inv, r);
                applied = ApplyFloat(a, inv, r.layer);
                break;
            case LayerTempoParam:
                Targets(a, inv, r);
                applied = ApplyTempo(ctx, a, inv, r);
                break;
            case LayerModeParam:
                Targets(a, inv, r);
                applied = ApplyMode(ctx, a, inv, r);
                break;
            case LayerRange:
                Targets(a, inv, r);
                ApplyRange(ctx, a, inv, r.layer);
                applied = true;
                break;
            default:
                return false;
        }
    }
    if (!applied) return false;
    // The id comes from the resolved track, not the entry, since a match by pointer does not
    // compare ids. Both marks are skipped when nothing was applied.
    MarkSceneLayersDirty(ctx, r.track->id, a.sceneIndex);
    MarkTrackStateDirty(ctx, r.track->id);
    return true;
}

// A dry run of the lookup that changes nothing. It checks the target only, not the kind or the
// parameter selector, so an apply can still refuse an entry that passes here.
bool LayerHistoryEntryApplicable(Song& song, const SessionHistoryAction& a) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    return Resolve(song, a, true).layer != nullptr;
}
