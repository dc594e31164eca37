// The track mixer, flag, routing, arm, selection and record/monitor commands of the core thread, and
// the track-level layer undo and redo. Each finds its track, sets the value through the Track's
// setter, records the change in the session history when it changed and queues the track's state
// publication. Core thread only, inside the command batch.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/audio_server.h"
#include "core/core_commands.h"
#include "core/core_shared_routines.h"
#include "core/engine_pause_scope.h"
#include "core/launch_command_branches.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "core/track_mixer_commands.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/prepared_track.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/ui_event_builders.h"

namespace {

// History sub-kinds of the toggle (27) and level (26) actions.
enum ToggleParam : int32_t {
    kToggleMute = 0,
    kToggleSolo = 1,
    kSetReverse = 2,
    // Takes its values from a coding of its own, 2 or 3 for the new state, which SetReverse
    // builds.
    kReverseLayers = 3,
    kSetArm = 4,
    kSetPlayLock = 5,
    kSetQuantizeMode = 6,
    kSetAutoSpread = 7,
    kSetRandomPanning = 8,
    kSetContinuousOverdub = 9,
    kTogglePfl = 10,
    kSetMonitorMode = 11,
    kSetMonitorAuto = 12,
    kSetMidiOutputMode = 13,
    kSetFxPre = 14,
    kSetRmStartWithMaster = 15,
    kSetRmStartWithTransport = 16,
    kSetRmLinkStart = 17,
    // The old and new values are the limit in seconds, read back from the track after the setter.
    kSetRmMaxRecordSeconds = 18,
};
// Values are floats. Fades are whole frame counts cast to float, and the EQ value is the band's
// gain mapped from -18..+18 dB to 0..1.
enum FloatParam : int32_t {
    kVolume = 0,
    kPan = 1,
    kGain = 2,
    kFeedback = 3,
    kMonitorLevel = 4,
    kFadeIn = 5,
    kFadeOut = 6,
    kEq = 7,
    kFxSend = 8,
};

// Does nothing without a history. Callers pass old and new even when they are equal, as no
// comparison is made here. The index names a send for kSetFxPre and is -1 for settings the track
// has once; a gesture shared by several calls ties their entries together.
void RecordToggle(CoreCommandContext& ctx, Track* track, int32_t param, int32_t old_value, int32_t new_value,
                  int32_t index = -1, uint64_t gesture = 0) {
    if (ctx.history != nullptr)
        ctx.history->record_track_toggle_edit(track, param, old_value, new_value, index, gesture);
}

// The index is the EQ band or the effect send, and -1 for values the track has once. As in
// RecordToggle, equal old and new values are passed on without a check here.
void RecordFloat(CoreCommandContext& ctx, Track* track, int32_t param, float old_value, float new_value,
                 int32_t index, bool continuous) {
    if (ctx.history != nullptr)
        ctx.history->record_track_float_edit(track, param, old_value, new_value, index, continuous);
}

// A structured action: redo cleared, pushed, the Song marked modified.
void RecordAction(CoreCommandContext& ctx, SessionHistoryAction&& action) {
    if (ctx.history != nullptr) {
        ctx.history->record(std::move(action));
    } else if (ctx.song != nullptr) {
        ctx.song->mark_modified();
    }
}

// Fills only what every track action needs: the kind, the track and its id. The caller adds the
// old and new values before passing it to RecordAction.
SessionHistoryAction TrackAction(int32_t kind, Track* track) {
    SessionHistoryAction a;
    a.kind = kind;
    a.track = track;
    a.trackId = track->id;
    return a;
}

// Whether the track's effect plug-ins keep processing while its input is monitored with the transport
// stopped is decided by the plug-in host, which is not built yet: nothing to re-evaluate until then.
void RefreshTrackPluginProcessing(Track*, bool) {}

// Gives null both for an absent Song and for an id it does not know, so callers need one check for
// the two cases. A non-null result also proves that ctx.song is set, which the code after it
// relies on.
Track* FindTrack(CoreCommandContext& ctx, int32_t track_id) {
    return ctx.song != nullptr ? ctx.song->find_track(track_id) : nullptr;
}

// The prepared track goes to the Song's parked tracks, freed later off this thread, so the core thread
// never frees a track's pools itself.
void ReleaseQuantizeGrowth(CoreCommandContext& ctx, std::shared_ptr<ui_cmd::PreparedTrack>& growth) {
    // An empty growth, or one of another type, makes the cast yield null and is just reset.
    // takeTrack first moves the track out of the holder, so the reset below does not free its
    // pools here.
    auto* holder = dynamic_cast<PreparedTrackHolder*>(growth.get());
    if (holder != nullptr && ctx.song != nullptr) {
        if (Track* t = holder->takeTrack()) ctx.song->add_prepared_track(t);
    }
    growth.reset();
}

}  // namespace

// True while a take is running, a recording or playback start is triggered, or a cell change is
// pending (pending_cell_scene is -1 or lower when there is none). Both the immediate and the
// deferred path ask this, so they agree on when the track is idle.
bool TrackBlocksQuantizeModeChange(const Track& track) {
    return track.recording || track.recording_triggered || track.playback_triggered ||
           track.pending_cell_scene >= 0;
}

// Returns true when the requested mode is in force at the end, also when it was so already, and
// false when it was deferred, refused or had no track. On each path the growth is either handed
// back or moved to the waiting list, so the caller's pointer is empty afterwards.
bool ApplyTrackQuantizeModeChange(CoreCommandContext& ctx, int32_t track_id, int32_t requested_mode,
                                  std::shared_ptr<ui_cmd::PreparedTrack>& growth, bool allow_deferral) {
    Track* track = FindTrack(ctx, track_id);
    if (track == nullptr || track->is_return_track()) {
        ReleaseQuantizeGrowth(ctx, growth);
        return false;
    }
    const int old_mode = track->quantize_mode;
    // Out-of-range requests are pulled to the nearest mode: 7 becomes 3 and -1 becomes 0.
    // Everything below, the comparison with the prepared track's mode included, uses the clamped
    // value.
    const int mode = std::clamp(requested_mode, 0, 3);
    // Nothing to change, so nothing is recorded. The state is still published, which brings a
    // display that already showed another mode back in line.
    if (mode == old_mode) {
        ReleaseQuantizeGrowth(ctx, growth);
        MarkTrackStateDirty(ctx, track->id);
        return true;
    }
    if (TrackBlocksQuantizeModeChange(*track)) {
        // Changing pools under a running take would lose it: the change waits until the track is idle.
        if (allow_deferral && ctx.deferred_quantize_modes != nullptr) {
            // The list holds at most one entry per track. A later request overwrites the earlier
            // one in place: with mode 1 waiting, a request for 3 leaves a single entry for 3 at
            // the same position.
            std::vector<DeferredQuantizeModeChanges::Change>& waiting = ctx.deferred_quantize_modes->waiting;
            auto it = std::find_if(
                waiting.begin(), waiting.end(),
                [&](const DeferredQuantizeModeChanges::Change& c) { return c.trackId == track->id; });
            if (it != waiting.end()) {
                // The growth prepared for the earlier request must be handed back before the
                // assignment below overwrites it; otherwise that assignment could free its pools
                // on this thread.
                ReleaseQuantizeGrowth(ctx, it->growth);
                it->mode = mode;
                it->growth = std::move(growth);
            } else {
                waiting.push_back({track->id, mode, std::move(growth)});
            }
            growth.reset();
            QV_LOG(2) << "[DIAG] TrackQModeDeferred trackId=" << track->id << " from=" << old_mode
                      << " to=" << mode << std::endl;
            return false;
        }
        QV_LOG(2) << "[DIAG] TrackQModeBusy trackId=" << track->id << " from=" << old_mode << " to=" << mode
                  << std::endl;
        // Reached when the caller forbids deferral or there is no waiting list. The request is
        // dropped and the unchanged mode published.
        ReleaseQuantizeGrowth(ctx, growth);
        MarkTrackStateDirty(ctx, track->id);
        return false;
    }
    // Pools only grow here. When the present capacity already covers the new mode, the whole block
    // below is skipped, the larger pool stays and any prepared growth goes back unused.
    const uint64_t needed = LayerSlotCapacityForQuantizeMode(mode);
    const uint64_t current = track->layer_slot_capacity;
    // Shared way out for a growth that cannot be used: logs the reason, hands the growth back and
    // republishes the state. A scene of -1 means the reason concerns the whole track, not one
    // cell. The mode is set after the last use of this, so a rejected request leaves it as it was.
    auto reject = [&](const char* reason, int scene) {
        if (scene < 0)
            QV_LOG(1) << "[DIAG] TrackQModeCommitRejected reason=" << reason << " trackId=" << track->id
                      << " from=" << old_mode << " to=" << mode << " currentPool=" << current
                      << " desiredPool=" << needed << std::endl;
        else
            QV_LOG(1) << "[DIAG] TrackQModeCommitRejected reason=" << reason << " trackId=" << track->id
                      << " scene=" << scene << std::endl;
        ReleaseQuantizeGrowth(ctx, growth);
        MarkTrackStateDirty(ctx, track->id);
        return false;
    };
    if (current < needed) {
        auto* holder = dynamic_cast<PreparedTrackHolder*>(growth.get());
        const Track* prepared = holder != nullptr ? holder->peek() : nullptr;
        // The growth was built before this command ran, so it may no longer fit: it must be for
        // this very mode, and the number of scenes must still match because the cells are paired
        // by index below.
        if (prepared == nullptr || prepared->quantize_mode != mode ||
            prepared->scenes.size() != track->scenes.size())
            return reject("missing_or_stale_growth", -1);
        // All prepared cells are checked before the first swap, so a missing or too small one is
        // found while the track is still untouched.
        for (size_t i = 0; i < prepared->scenes.size(); ++i) {
            if (prepared->scenes[i] == nullptr || prepared->scenes[i]->slot_count() < needed)
                return reject("scene_shape", static_cast<int>(i));
        }
        const auto started = std::chrono::steady_clock::now();
        {
            // Cells change their layer pools here, so the Song's lock is held for the entire loop
            // and until the new capacity is written. The time logged below includes the wait for
            // this lock.
            std::lock_guard<std::recursive_mutex> lock(ctx.song->song_mutex);
            for (size_t i = 0; i < track->scenes.size(); ++i) {
                Scene* cell = track->scenes[i];
                // A cell that is already large enough keeps its pool and its prepared partner
                // stays unused.
                if (cell == nullptr || cell->slot_count() >= needed) continue;
                if (!cell->swap_layers(prepared->scenes[i], needed))
                    return reject("adopt_failed", static_cast<int>(i));
            }
            // Written after the loop, so the track claims the larger capacity only once every
            // existing cell has at least that many slots.
            track->layer_slot_capacity = needed;
        }
        QV_LOG(1) << "[DIAG] TrackQModePoolGrowthCommitted trackId=" << track->id << " fromPool=" << current
                  << " toPool=" << needed << " commitUs="
                  << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                           started)
                         .count()
                  << std::endl;
    }
    // After the swaps, so whatever they left in the prepared track is parked with the Song too,
    // instead of being freed on this thread.
    ReleaseQuantizeGrowth(ctx, growth);
    track->set_quantize_mode(mode);
    // The callback is optional. Layers in use are scheduled again after set_quantize_mode, so
    // their warp rendering is requested with the new mode in force; free slots and missing cells
    // are skipped.
    if (ctx.schedule_layer_warp_render) {
        for (Scene* cell : track->scenes) {
            if (cell == nullptr) continue;
            for (Layer* layer : cell->layers)
                if (layer != nullptr && !layer->free) ctx.schedule_layer_warp_render(layer);
        }
    }
    RecordToggle(ctx, track, kSetQuantizeMode, old_mode, mode);
    // Needed besides RecordToggle, which does nothing when there is no history.
    ctx.song->mark_modified();
    MarkTrackStateDirty(ctx, track->id);
    QV_LOG(2) << "[DIAG] TrackQModeApplied trackId=" << track->id << " from=" << old_mode << " to=" << mode
              << std::endl;
    return true;
}

// Applies at most one waiting change per call and returns true if it took one off the list, even
// when that change was then rejected. A caller that wants the list worked through has to call
// again until it returns false.
bool ApplyNextDeferredQuantizeModeChange(CoreCommandContext& ctx) {
    if (ctx.deferred_quantize_modes == nullptr) return false;
    std::vector<DeferredQuantizeModeChanges::Change>& waiting = ctx.deferred_quantize_modes->waiting;
    // The oldest entry whose track is idle goes first. A busy track is passed over and keeps its
    // place, so it does not hold up the tracks behind it.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const Track* track = ctx.song != nullptr ? ctx.song->find_track(it->trackId) : nullptr;
        if (ctx.song != nullptr && track != nullptr && TrackBlocksQuantizeModeChange(*track)) continue;
        // Moved out before the erase, which destroys the entry and invalidates the iterator; the
        // loop cannot go on after it and returns instead.
        DeferredQuantizeModeChanges::Change change = std::move(*it);
        waiting.erase(it);
        // A track or Song that is gone only hands the growth back.
        ApplyTrackQuantizeModeChange(ctx, change.trackId, change.mode, change.growth, false);
        return true;
    }
    return false;
}

// Discards the waiting changes without applying them. The prepared tracks are parked with
// ctx.song, so it has to be called while that Song is still there to take them.
void DropDeferredQuantizeModeChanges(CoreCommandContext& ctx) {
    if (ctx.deferred_quantize_modes == nullptr) return;
    for (DeferredQuantizeModeChanges::Change& change : ctx.deferred_quantize_modes->waiting)
        ReleaseQuantizeGrowth(ctx, change.growth);
    ctx.deferred_quantize_modes->waiting.clear();
}

namespace {

void MarkAllTracksDirty(CoreCommandContext& ctx) {
    // The lock is recursive, and has to be: SelectTrack calls this while it already holds it.
    std::lock_guard<std::recursive_mutex> lock(ctx.song->song_mutex);
    for (Track* t : ctx.song->tracks)
        if (t != nullptr) MarkTrackStateDirty(ctx, t->id);
}

// Queues the layers of each scene index of the track, including indexes whose cell is null.
void MarkAllCellsDirty(CoreCommandContext& ctx, const Track* track) {
    for (size_t i = 0; i < track->scenes.size(); ++i)
        MarkSceneLayersDirty(ctx, track->id, static_cast<int32_t>(i));
}

// Kinds 81, 83, 84.
void SetReverse(CoreCommandContext& ctx, Track* track, bool value, bool set_layers) {
    // Read before either branch, since both may change the flag. With set_layers each layer is set
    // to the given direction; without it SetTrackReverse does the work and the layers are
    // inverted, not set.
    const bool old = track->reverse;
    if (set_layers) {
        track->set_reverse(value);
        for (Scene* cell : track->scenes) {
            if (cell == nullptr) continue;
            for (Layer* layer : cell->layers) {
                // Layers already facing the right way are left alone, so their change count does
                // not move and only real changes show as such.
                if (layer == nullptr || (layer->Reverse != 0) == value) continue;
                layer->Reverse = value ? 1 : 0;
                layer->bump_change_count();
            }
        }
        RecordToggle(ctx, track, kSetReverse, old, value);
    } else {
        SetTrackReverse(track, value);
        // Inverting every layer changes the session even when the track's own flag stays.
        RecordToggle(ctx, track, kReverseLayers, old ? 1 : 0, value ? 3 : 2);
    }
    MarkAllCellsDirty(ctx, track);
}

void SetPlayLock(CoreCommandContext& ctx, Track* track, bool value) {
    const bool old = track->play_lock;
    track->set_play_lock(value);
    // A track that loses its play lock moves to the scene the Song is on. The empty check is
    // required: with no scenes the upper bound would be -1, and std::clamp is undefined when the
    // upper bound lies below the lower.
    if (!value && !track->scenes.empty()) {
        const int32_t last = static_cast<int32_t>(track->scenes.size()) - 1;
        // Limited to the track's own scenes. With the Song on scene 7 and four scenes here, the
        // track goes to 3.
        track->current_scene = std::clamp(ctx.song->current_scene_mirror.load(), 0, last);
    }
    RecordToggle(ctx, track, kSetPlayLock, old, value);
}

void SetContinuousOverdub(CoreCommandContext& ctx, Track* track, bool value, uint64_t gesture = 0) {
    const bool old = track->continuous_overdub;
    // The Track offers a toggle only, so it is called just when the state differs; calling it for
    // an equal value would turn the setting round. The recorded new value is read back afterwards.
    if (old != value) track->toggle_overdub();
    RecordToggle(ctx, track, kSetContinuousOverdub, old, track->continuous_overdub, -1, gesture);
}

// Handles the kinds that share TrackParamPayload. Each case saves the old value, calls the setter
// and records the value read back from the track, so the history holds what the track really took
// and not what was asked for.
void SetLevel(CoreCommandContext& ctx, Track* track, int kind, const ui_cmd::TrackParamPayload& p) {
    const bool continuous = p.continuous != 0;
    switch (kind) {
        case 88: {
            const float old = track->volume;
            track->set_volume(p.value);
            RecordFloat(ctx, track, kVolume, old, track->volume, -1, continuous);
            break;
        }
        case 90: {
            const float old = track->gain;
            track->set_gain(p.value);
            RecordFloat(ctx, track, kGain, old, track->gain, -1, continuous);
            break;
        }
        case 91: {
            const float old = track->pan;
            track->set_pan(p.value);
            RecordFloat(ctx, track, kPan, old, track->pan, -1, continuous);
            break;
        }
        case 112: {
            const float old = track->feedback;
            track->set_feedback(p.value);
            // Recorded as a single step whatever the payload's continuous flag says; the same goes
            // for the monitor level and the EQ bands.
            RecordFloat(ctx, track, kFeedback, old, track->feedback, -1, false);
            break;
        }
        case 89: {
            // Return tracks have no monitor level to set, so the request leaves them unchanged.
            if (track->is_return_track()) break;
            const float old = track->mon;
            track->set_mon(p.value);
            RecordFloat(ctx, track, kMonitorLevel, old, track->mon, -1, false);
            RefreshTrackPluginProcessing(track, track->is_armed());
            break;
        }
        case 115: {
            // The three bands are 0 to 2. The check must come before the read below, which indexes
            // eq_gain_db directly.
            if (p.index < 0 || p.index > 2) break;
            // Maps the stored gain in dB back to the 0..1 scale: -18 dB gives 0, 0 dB gives 0.5
            // and +18 dB gives 1. Old and new are both converted this way, so the history holds
            // the two on one scale.
            const float old = (track->eq_gain_db[static_cast<size_t>(p.index)] + 18.0f) / 36.0f;
            track->set_eq_band(p.index, p.value);
            const float now = (track->eq_gain_db[static_cast<size_t>(p.index)] + 18.0f) / 36.0f;
            RecordFloat(ctx, track, kEq, old, now, p.index, false);
            break;
        }
        case 116: {
            // Four sends, 0 to 3. Anything else is ignored before it reaches the track.
            if (p.index < 0 || p.index > 3) break;
            const float old = track->get_fx_send(p.index);
            track->set_fx_send(p.index, p.value);
            RecordFloat(ctx, track, kFxSend, old, track->get_fx_send(p.index), p.index, continuous);
            break;
        }
        default:
            break;
    }
}

void SetFade(CoreCommandContext& ctx, Track* track, bool fade_in, int32_t frames) {
    // Whole frames. They become floats only for the history, which has no integer form of this
    // action; a float holds whole numbers up to 16777216 exactly.
    const int old = fade_in ? track->fade_in : track->fade_out;
    if (fade_in) {
        track->set_fade_in(frames);
    } else {
        track->set_fade_out(frames);
    }
    // The new value is read back after the setter, so a length the track limited is recorded as
    // limited.
    RecordFloat(ctx, track, fade_in ? kFadeIn : kFadeOut, static_cast<float>(old),
                static_cast<float>(fade_in ? track->fade_in : track->fade_out), -1, false);
}

void SetMonitorStyle(CoreCommandContext& ctx, Track* track, int32_t style, int32_t auto_behavior) {
    if (track->is_return_track()) return;
    const int old_style = track->monitor_style;
    // Styles are 0 to 2, and an unknown one falls back to 0 instead of being refused: 5 gives 0.
    // The auto behaviour below is treated differently, as a value outside -1..1 leaves it as it
    // was.
    const int new_style = style >= 0 && style <= 2 ? style : 0;
    track->set_monitor_style(new_style);
    // Style and auto behaviour are recorded by separate calls, so one command can hand the history
    // two entries.
    RecordToggle(ctx, track, kSetMonitorMode, old_style, new_style);
    if (auto_behavior >= -1 && auto_behavior <= 1) {
        const int old_auto = track->monitor_auto_behavior;
        track->set_monitor_auto_behavior(auto_behavior);
        RecordToggle(ctx, track, kSetMonitorAuto, old_auto, track->monitor_auto_behavior);
    }
    RefreshTrackPluginProcessing(track, track->is_armed());
}

void Rename(CoreCommandContext& ctx, Track* track, const std::string& name) {
    const std::string old = track->get_name();
    // Stops before the setter, so an equal name causes no history entry and no publication.
    if (old == name) return;
    track->set_name(name);
    SessionHistoryAction a = TrackAction(TrackRenamed, track);
    a.newText = name;
    a.oldText = old;
    RecordAction(ctx, std::move(a));
    // Queued here because the dispatcher returns straight after a rename and does not reach its
    // common publication.
    MarkTrackStateDirty(ctx, track->id);
}

void SetMidiInput(CoreCommandContext& ctx, Track* track, const std::string& device, int32_t device_id) {
    std::string old_name;
    int old_channel = -1;
    {
        // Held just long enough to copy name and id as a matching pair, and released before the
        // setter runs: a std::mutex must not be locked twice by the same thread.
        std::lock_guard<std::mutex> lock(track->midi_input_mutex);
        old_name = track->midi_input_device_name;
        old_channel = track->midi_input_device_id;
    }
    track->set_midi_input_device(device, device_id);
    // The setter has run even for an equal device; only the history entry is left out.
    if (old_name == device && old_channel == device_id) return;
    SessionHistoryAction a = TrackAction(TrackMidiInputDevice, track);
    a.newText = device;
    a.oldText = old_name;
    a.newInt = device_id;
    a.oldInt = old_channel;
    RecordAction(ctx, std::move(a));
}

// The source doubles as a selector: a track id of 0 or more is another track, -2 is the special
// source for record/monitor tracks, and any other negative value switches the internal input off.
void SetInternalInput(CoreCommandContext& ctx, Track* track, int32_t source, int32_t tap) {
    if (track->is_return_track()) return;
    const int old_mode = track->internal_input_mode;
    const int old_source = track->internal_input_source_track_id;
    const int old_tap = track->internal_input_tap_point;
    // Examples: source 5 gives mode 1, -2 gives mode 2 and -1 gives mode 0.
    const int mode = source >= 0 ? 1 : source == -2 ? 2 : 0;
    // The off state. A request that fails the checks below is not ignored but ends here, so it
    // turns an existing internal input off.
    int new_mode = 0, new_source = -1, new_tap = 0;
    if (mode == 1) {
        // The source has to exist, must not be a return track and must not be the track itself.
        const Track* from = ctx.song->find_track(source);
        if (from != nullptr && !from->is_return_track() && from != track) {
            new_mode = 1;
            new_source = source;
            new_tap = tap;
        }
    } else if (mode == 2 && track->content_type.load() == kTrackRecordMonitor) {
        // Source and tap are fixed for this mode; the tap from the payload is not used.
        new_mode = 2;
        new_source = -2;
        new_tap = 1;
    }
    track->set_internal_input_enabled(new_mode);
    track->set_internal_input_source_track_id(new_source);
    track->set_internal_input_tap_point(new_tap);
    // Compares what was really set, not what was requested. A refused source on a track whose
    // internal input was already off therefore records nothing.
    if (old_mode == new_mode && old_source == new_source && old_tap == new_tap) return;
    SessionHistoryAction a = TrackAction(TrackInternalInputRouting, track);
    a.newInputMode = new_mode;
    a.oldInputMode = old_mode;
    a.newInputSource = new_source;
    a.oldInputSource = old_source;
    a.newInputTap = new_tap;
    a.oldInputTap = old_tap;
    RecordAction(ctx, std::move(a));
}

std::vector<int32_t> ToInt32(const std::vector<int>& list) { return {list.begin(), list.end()}; }

// Return tracks and MIDI tracks are left alone. The getter fills input and output lists together,
// but only the inputs are compared and recorded.
void SetInputChannels(CoreCommandContext& ctx, Track* track, const std::vector<int32_t>& channels) {
    if (track->is_return_track() || track->content_type.load() == kTrackMidi) return;
    std::vector<int> in_before, out_before, in_after, out_after;
    track->get_audio_io_channels(in_before, out_before);
    track->set_inChs(std::vector<int>(channels.begin(), channels.end()));
    // Read back because the track decides which channels it ends up with, and the history must
    // restore exactly those.
    track->get_audio_io_channels(in_after, out_after);
    if (in_before == in_after) return;
    SessionHistoryAction a = TrackAction(TrackInputRouting, track);
    a.newInputChannels = ToInt32(in_after);
    a.oldInputChannels = ToInt32(in_before);
    RecordAction(ctx, std::move(a));
}

void SetOutputChannels(CoreCommandContext& ctx, Track* track, const std::vector<int32_t>& channels) {
    std::vector<int> in_before, out_before, in_after, out_after;
    track->get_audio_io_channels(in_before, out_before);
    const std::string target_before = track->get_output_target();
    // A leading pair of -1 selects the master bus and a pair of -2 the PFL bus; any other list is
    // taken as real output channels. The size test comes first, so a list of one channel or none
    // is never read past its end.
    if (channels.size() >= 2 && channels[0] == -1 && channels[1] == -1) {
        track->set_output_bus("master");
    } else if (channels.size() >= 2 && channels[0] == -2 && channels[1] == -2) {
        track->set_output_bus("pfl");
    } else {
        track->set_outChs(std::vector<int>(channels.begin(), channels.end()));
    }
    track->get_audio_io_channels(in_after, out_after);
    const std::string target_after = track->get_output_target();
    // The route counts as changed if either the channel list or the target differs, and both are
    // recorded so that undo can restore the two together.
    if (out_before == out_after && target_before == target_after) return;
    SessionHistoryAction a = TrackAction(TrackOutputRouting, track);
    a.newOutputChannels = ToInt32(out_after);
    a.oldOutputChannels = ToInt32(out_before);
    a.newOutputTarget = target_after;
    a.oldOutputTarget = target_before;
    RecordAction(ctx, std::move(a));
}

// Arms or disarms by hand. Besides the history entry, NoteManualArmChange is told, so that the
// arm-follows-selection behaviour does not later undo the user's choice.
void SetArm(CoreCommandContext& ctx, TrackArmFollowState& follow, Track* track, bool value) {
    if (track->is_return_track()) return;
    const bool old = track->is_armed();
    track->set_armed(value);
    RecordToggle(ctx, track, kSetArm, old, track->is_armed());
    RefreshTrackPluginProcessing(track, value);
    NoteManualArmChange(follow, track, GetPreferencesSnapshot().armBehavior);
    // The dispatcher returns right after this call, so the publication is queued here.
    MarkTrackStateDirty(ctx, track->id);
}

// Kind 66.
void SetRecordMonitor(CoreCommandContext& ctx, Track* track, bool value) {
    // Switching record/monitor can also change the content type, arming, quantize mode and current
    // scene, so all five are captured on both sides of the setter. The order of the tuple must
    // match the two std::tie lists below, or values land in the wrong fields.
    auto snapshot = [track] {
        return std::tuple(track->record_monitor, static_cast<int32_t>(track->content_type.load()),
                          track->is_armed(), track->quantize_mode, track->current_scene);
    };
    const auto before = snapshot();
    track->set_is_record_monitor(value);
    const auto after = snapshot();
    // Any one of the five fields differing is enough for an entry, even if the record/monitor flag
    // itself stayed.
    if (before == after) return;
    SessionHistoryAction a = TrackAction(TrackRecordMonitor, track);
    std::tie(a.oldRecordMonitor, a.oldContentType, a.oldArmed, a.oldQuantizeMode, a.oldCurrentScene) = before;
    std::tie(a.newRecordMonitor, a.newContentType, a.newArmed, a.newQuantizeMode, a.newCurrentScene) = after;
    RecordAction(ctx, std::move(a));
}

// Kinds 67-70: only a record/monitor track takes its options.
void SetRmOption(CoreCommandContext& ctx, Track* track, int kind, int32_t value) {
    if (!track->is_record_monitor()) return;
    switch (kind) {
        case 67: {
            const bool old = track->rm_start_with_master;
            track->set_rm_start_with_master(value != 0);
            RecordToggle(ctx, track, kSetRmStartWithMaster, old, value != 0);
            break;
        }
        case 68: {
            const bool old = track->rm_start_with_transport;
            track->set_rm_start_with_transport(value != 0);
            RecordToggle(ctx, track, kSetRmStartWithTransport, old, value != 0);
            break;
        }
        case 69: {
            const bool old = track->rm_link_start;
            track->set_rm_link_start(value != 0);
            RecordToggle(ctx, track, kSetRmLinkStart, old, value != 0);
            break;
        }
        case 70: {
            const int old = track->rm_max_record_seconds;
            track->set_rm_max_record_seconds(value);
            // The limit is read back, unlike the three flags above, since it is a number the track
            // may adjust.
            RecordToggle(ctx, track, kSetRmMaxRecordSeconds, old, track->rm_max_record_seconds);
            break;
        }
        default:
            break;
    }
}

// The layers of the track's cells that are in use.
int CountLayersInUse(const Track& track) {
    int used = 0;
    for (const Scene* cell : track.scenes) {
        if (cell == nullptr) continue;
        for (const Layer* layer : cell->layers) used += layer != nullptr && layer->free == 0 ? 1 : 0;
    }
    return used;
}

// Copies the track's last recorded layer into the same slot of each of its other cells. One undo step
// puts the cells back as they were; a spread that adds nothing records nothing.
void SpreadLastLayer(CoreCommandContext& ctx, Track* track) {
    // Works in a fixed order under the Song's lock: find the layer, note the clock, keep the
    // original cells for the history, spread from the copy, then either record or put the
    // originals back.
    Song* song = ctx.song;
    const int32_t row = track->last_recorded_scene;
    const int32_t index = track->last_recorded_layer;
    // Negative values mean that the track has no last recorded layer.
    if (row < 0 || index < 0) return;
    SessionHistoryAction action;
    bool grew = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Layer* layer = song->find_layer(track->id, row, index);
        if (layer == nullptr) {
            // When the lookup by id finds nothing, the index is tried directly as a slot of the
            // cell, with its bounds checked.
            Scene* cell = song->find_scene(track->id, row);
            if (cell != nullptr && static_cast<size_t>(index) < cell->layers.size())
                layer = cell->layers[index];
        }
        if (!LayerHasMaterial(layer)) return;
        // Uses the same kind as clearing a track, because undo has the same job: put a whole set
        // of kept cells back.
        action.kind = TrackCleared;
        // Must run before anything changes, as it notes the clock state that undo returns to.
        NoteSessionClockBefore(*song, action);
        action.track = track;
        action.trackId = track->id;
        action.currentScene = track->current_scene;
        action.oldContentType = action.newContentType = track->content_type.load();
        // The spread changes copies; the originals go to the history, as older steps name their layers.
        if (!KeepTrackCellsForHistory(*song, *track, action.detachedScenes)) return;
        const Scene* original = action.detachedScenes[static_cast<size_t>(row)].get();
        const Scene* cell = track->scenes[static_cast<size_t>(row)];
        // The track now holds copies of its cells, so the pointer found above belongs to an
        // original that the history keeps. It is exchanged for its counterpart in the copied cell;
        // spreading from the original would touch material that must stay as it was.
        layer = original != nullptr && cell != nullptr ? CopyOfKeptLayer(*original, layer, *cell) : nullptr;
        // Taken after the cells were exchanged and before the spread, so the difference comes from
        // the spread alone.
        const int before = CountLayersInUse(*track);
        if (layer != nullptr) track->autospread_layer(layer);
        grew = layer != nullptr && CountLayersInUse(*track) > before;
        if (!grew) {
            // Nothing spread: the originals go back, since older steps hold their layers.
            for (size_t r = action.detachedScenes.size(); r-- > 0;)
                PutKeptCellBack(*track, static_cast<int32_t>(r), std::move(action.detachedScenes[r]));
            // Drops the emptied entries that the moves left behind; the action is not recorded in
            // this case.
            action.detachedScenes.clear();
        }
    }
    // Recorded after the lock is released, and only for a spread that used at least one new slot.
    if (grew) {
        if (ctx.history != nullptr)
            ctx.history->record(std::move(action));
        else
            song->mark_modified();
    }
    // Sent for every cell even when nothing spread, since the cells were exchanged and put back in
    // between. The early returns above come before any exchange and send nothing.
    for (size_t cell = 0; cell < track->scenes.size(); ++cell)
        PublishSceneLayersChangedEvent(makeSceneLayersChanged(song, track->id, static_cast<int32_t>(cell)));
}

// Reads mask and dropped-frame count before and after clearing. If there was nothing to clear,
// both stay equal and no undo step is made.
void ClearRmCaptureIssue(CoreCommandContext& ctx, Track* track) {
    const int old_status = track->rm_capture_issue_mask.load();
    const int old_dropped = track->rm_capture_dropped_frames.load();
    track->clear_rm_capture_status();
    const int new_status = track->rm_capture_issue_mask.load();
    const int new_dropped = track->rm_capture_dropped_frames.load();
    if (old_status == new_status && old_dropped == new_dropped) return;
    SessionHistoryAction a = TrackAction(RmCaptureIssueCleared, track);
    a.oldRmStatus = old_status;
    a.newRmStatus = new_status;
    a.oldRmDropped = old_dropped;
    a.newRmDropped = new_dropped;
    RecordAction(ctx, std::move(a));
}

// Last means the highest slot that is in use, going by position in the cell and not by any time
// stamp. Null when the cell is missing or has no layer in use.
Layer* LastVisibleLayer(Scene* cell) {
    if (cell == nullptr) return nullptr;
    Layer* last = nullptr;
    for (Layer* layer : cell->layers)
        if (layer != nullptr && !layer->free) last = layer;
    return last;
}

// Kind 118: the newest layer of the track's current cell leaves it, held for the session's undo.
void TrackUndo(CoreCommandContext& ctx, Track* track) {
    Song* song = ctx.song;
    // Scene number and cell are taken before the undo, so the history entry and the events below
    // name the cell that was current when the command arrived.
    const int32_t scene = track->current_scene;
    Scene* cell = track->current_scene_slot();
    bool undone = false;
    {
        // The engine is paused while the layer leaves the cell and the history takes hold of it.
        // The scope ends before the repair, so the pause stays short.
        EnginePauseScope pause(ctx.audio_server);
        // Looked up beforehand: once undo_track has freed the layer, LastVisibleLayer would find
        // the one below it. The values read next are likewise those from before the change.
        Layer* candidate = LastVisibleLayer(cell);
        const uint8_t state = candidate != nullptr ? candidate->active : 0;
        const double tempo = song->get_bpm();
        const double original_speed = song->original_song_speed;
        const int32_t master = song->master_clip_id;
        undone = track->undo_track();
        // The entry is written only if the layer picked above is the one that really became free;
        // otherwise the history would name the wrong layer.
        if (undone && candidate != nullptr && candidate->free) {
            // Marks the layer as held for the history entry; TrackRedo sets it back to 0 when the
            // layer returns.
            candidate->held = 1;
            if (ctx.history != nullptr) {
                ctx.history->clear_redo_stack();
                SessionHistoryAction a = TrackAction(LayerRemoved, track);
                a.sceneIndex = scene;
                a.layer = candidate;
                a.layerId = candidate->Id;
                a.layerState = state;
                a.prevTempo = tempo;
                a.prevOriginalSongSpeed = original_speed;
                // The repair below may hand the master clip to other material; undo gives it back.
                a.clockTempoBefore = tempo;
                a.masterClipBefore = master;
                // Pushed directly, not through RecordAction, so the redo stack is cleared by hand
                // above and the Song is marked modified further down.
                ctx.history->push(ctx.history->undoStack, std::move(a));
            }
        }
    }
    if (undone) {
        // Runs after the history entry is complete, because the repair can change the tempo and
        // master clip that the entry has to remember.
        RepairSongAfterMaterialEdit(ctx, "track-undo");
        song->mark_modified();
    }
    // Sent whether or not a layer was undone, so whoever waits for the answer gets one.
    PublishTrackUndoDoneEvent(track->id);
    MarkTrackStateDirty(ctx, track->id);
    if (cell != nullptr) MarkSceneLayersDirty(ctx, track->id, scene);
}

// Kind 119: the newest layer the track's undo took out comes back.
void TrackRedo(CoreCommandContext& ctx, Track* track) {
    Song* song = ctx.song;
    const int32_t scene = track->current_scene;
    Scene* cell = track->current_scene_slot();
    // The discarded list is used like a stack: its last entry is the one that comes back. Taken
    // before redo_track, which removes it from there.
    Layer* candidate = cell != nullptr && !cell->discarded.empty() ? cell->discarded.back() : nullptr;
    // NAN stands for "nothing stored" and fails the isfinite tests below.
    double stored_tempo = NAN, stored_speed = NAN;
    // With no master clip the Song has no material setting its clock, so the tempo from before the
    // removal is looked up. It counts only if the newest history entry is the removal of this very
    // layer from this track and scene. This must be read now, as the redo below adds a new entry
    // on top.
    if (song->master_clip_id < 0 && ctx.history != nullptr && !ctx.history->undoStack.empty()) {
        const SessionHistoryAction& top = ctx.history->undoStack.back();
        if (top.kind == LayerRemoved && top.track == track && top.layer.get() == candidate &&
            top.sceneIndex == scene) {
            stored_tempo = top.prevTempo;
            stored_speed = top.prevOriginalSongSpeed;
        }
    }
    bool redone = false;
    {
        EnginePauseScope pause(ctx.audio_server);
        redone = track->redo_track();
        if (redone && candidate != nullptr && !candidate->free) {
            candidate->held = 0;
            if (ctx.history != nullptr) {
                // Bringing a layer back is a new edit for the session history: its redo entries
                // are dropped and the layer is recorded as added, so the session's own undo can
                // take it out again.
                ctx.history->clear_redo_stack();
                ctx.history->record_layer_added(track, scene, candidate);
            }
        }
    }
    if (redone) {
        // The master clip is tested again because the redo itself may have set one, and then the
        // stored clock no longer applies.
        if (song->master_clip_id < 0 && std::isfinite(stored_tempo) && stored_tempo > 0.0 &&
            std::isfinite(stored_speed) && stored_speed > 0.0) {
            song->original_song_speed = stored_speed;
            // The tempo is set and announced only for a real difference. If the layer was removed
            // at 120 and the Song now runs at 90, it goes back to 120; at 120.0005 it is left
            // alone. The original speed above is restored in either case.
            if (std::fabs(stored_tempo - song->get_bpm()) > 0.001) {
                song->set_bpm(stored_tempo);
                if (ctx.remember_tempo) ctx.remember_tempo(stored_tempo);
                PublishTempoEvent(stored_tempo);
            }
        }
        // After the clock is restored, so the repair starts from the tempo the returning layer
        // belongs to.
        RepairSongAfterMaterialEdit(ctx, "track-redo");
        song->mark_modified();
    }
    PublishTrackRedoDoneEvent(track->id);
    MarkTrackStateDirty(ctx, track->id);
    if (cell != nullptr) MarkSceneLayersDirty(ctx, track->id, scene);
}

// Kinds 72 and 73, under the Song's lock throughout.
void SelectTrack(CoreCommandContext& ctx, TrackArmFollowState& follow, const UiCommand& cmd) {
    // Kind 72 selects by id and may pick a return track; kind 73 steps to a neighbour and skips
    // return tracks.
    Song* song = ctx.song;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    Track* target = nullptr;
    if (const auto* p = cmd.get_if<72>()) {
        target = song->find_track(p->trackId);
    } else if (const auto* q = cmd.get_if<73>()) {
        const std::vector<Track*>& list = song->tracks;
        auto usable = [](const Track* t) { return t != nullptr && !t->is_return_track(); };
        // The Song's selected track is looked for in the list first. If it is null or no longer
        // listed, the first track whose own selected flag is set serves as the starting point.
        auto pos = std::find(list.begin(), list.end(), song->selected_track);
        if (song->selected_track == nullptr || pos == list.end())
            pos = std::find_if(list.begin(), list.end(),
                               [](const Track* t) { return t != nullptr && t->selected; });
        // No starting point at all: the first track that is not a return track is taken, in
        // whichever direction the step goes.
        if (pos == list.end()) {
            auto first = std::find_if(list.begin(), list.end(), usable);
            if (first != list.end()) target = *first;
        } else if (q->next != 0) {
            // Stepping does not wrap round. On the last usable track the search ends with no
            // target, and the selection stays as it is.
            auto it = std::find_if(pos + 1, list.end(), usable);
            if (it != list.end()) target = *it;
        } else {
            // Decrements before looking, so the search starts one before the current track and
            // still covers the first one. From the first track the loop does not run.
            for (auto it = pos; it != list.begin();) {
                --it;
                if (usable(*it)) {
                    target = *it;
                    break;
                }
            }
        }
    }
    if (target == nullptr) return;
    // Sets the flag on every track, not just on the old and new one, so exactly one stays selected
    // even if the flags had drifted apart from the Song's pointer.
    for (Track* t : song->tracks)
        if (t != nullptr) t->set_selected(t == target);
    song->set_selected_track(target);
    // Runs after the selection is complete; it may arm or disarm other tracks as well, which is
    // why all tracks are queued afterwards.
    ApplyArmBehaviorForSelection(ctx, follow, target, GetPreferencesSnapshot().armBehavior);
    MarkAllTracksDirty(ctx);
}

// Every payload of this family but kinds 72 and 73 starts with the track id.
template <int... Ks>
int32_t TrackIdOf(UiCommand& cmd, std::integer_sequence<int, Ks...>) {
    // Stays -1 when the command's payload has no track id. Only the pointer of the kind the
    // command holds is non-null, so at most one of the calls sets it.
    int32_t id = -1;
    auto one = [&cmd, &id](auto* p) {
        // Payload types without a trackId member drop out at compile time, which lets the caller
        // pass all kinds from 0 to 119 without a list.
        if constexpr (requires { p->trackId; }) {
            if (p != nullptr) id = p->trackId;
        }
    };
    (one(cmd.get_if<Ks>()), ...);
    return id;
}

// The flag of the absolute toggle kinds.
template <int... Ks>
bool FlagOf(UiCommand& cmd, std::integer_sequence<int, Ks...>) {
    // Stays false if the command's kind is not in the given list, so every kind read through this
    // must be listed by the caller.
    bool value = false;
    auto one = [&value](const auto* p) {
        if (p != nullptr) value = p->value != 0;
    };
    (one(cmd.get_if<Ks>()), ...);
    return value;
}

// Returns the payload of whichever listed kind the command holds, or null if it holds none of
// them. All kinds in the list must carry TrackParamPayload.
template <int... Ks>
const ui_cmd::TrackParamPayload* TrackParamOf(UiCommand& cmd, std::integer_sequence<int, Ks...>) {
    const ui_cmd::TrackParamPayload* found = nullptr;
    ((found = found ? found : cmd.get_if<Ks>()), ...);
    return found;
}

}  // namespace

void ApplyTrackPfl(Track* track, bool on) {
    if (track == nullptr) return;
    // Shared by the command below and any other caller that needs PFL together with its muting
    // side effect; it records nothing itself.
    track->set_pfl(on);
    const TrackSession* song = track->song;
    if (on) {
        // PFL mutes the track only if the Song is set so and the track was not muted yet.
        // pfl_muted_track remembers that the mute came from here, so a track the user had muted
        // stays muted when PFL ends. Switching on twice changes nothing more.
        if (song != nullptr && song->pflMutesTrack && !track->muted) {
            track->set_muted(true);
            track->pfl_muted_track = true;
        }
    } else if (track->pfl_muted_track) {
        track->set_muted(false);
        track->pfl_muted_track = false;
    }
}

void NoteManualArmChange(TrackArmFollowState& follow, const Track* track, int arm_behavior) {
    // Matters only for behaviour 2 and for the selected track that is being followed; other tracks
    // have no arm state waiting to be restored.
    if (arm_behavior != 2 || track == nullptr || !track->selected || follow.followTrackId != track->id)
        return;
    // A change by hand wins: ApplyArmBehaviorForSelection restores a track's earlier arm state
    // only while it is in armedBySelection and not in changedByHand.
    follow.changedByHand.insert(track->id);
    follow.armedBySelection.erase(track->id);
}

// Behaviour 0 leaves arming alone, 1 arms the selected track and disarms the others, and any other
// value arms the selected track and gives the previous one its earlier state back. None of this is
// recorded in the history.
void ApplyArmBehaviorForSelection(CoreCommandContext& ctx, TrackArmFollowState& follow, Track* selected,
                                  int arm_behavior) {
    Song* song = ctx.song;
    if (song == nullptr || selected == nullptr) return;
    if (arm_behavior == 0 || arm_behavior == 1) {
        // Leaving the follow behaviour forgets the followed track without restoring its arm state;
        // otherwise an old state could be applied after a later switch back.
        if (follow.followTrackId >= 0) follow.forget(follow.followTrackId);
        if (arm_behavior == 0) return;
        // A selected return track is not armed, but the loop below still disarms the other tracks.
        if (!selected->is_return_track() && !selected->is_armed()) {
            selected->set_armed(true);
            RefreshTrackPluginProcessing(selected, true);
        }
        for (Track* t : song->tracks) {
            if (t == nullptr || t == selected || t->is_return_track() || !t->is_armed()) continue;
            t->set_armed(false);
            RefreshTrackPluginProcessing(t, false);
        }
        return;
    }
    // Example: track 4 was unarmed, got selected and was armed for it. Selecting track 6 sets 4
    // back to unarmed, unless its arming was changed by hand in the meantime, and then drops what
    // was noted about 4.
    if (follow.followTrackId >= 0 && follow.followTrackId != selected->id) {
        const int32_t old_id = follow.followTrackId;
        Track* old = song->find_track(old_id);
        auto before = follow.armedBefore.find(old_id);
        if (old != nullptr && follow.armedBySelection.count(old_id) != 0 &&
            follow.changedByHand.count(old_id) == 0 && before != follow.armedBefore.end()) {
            old->set_armed(before->second);
            RefreshTrackPluginProcessing(old, before->second);
        }
        follow.forget(old_id);
    }
    // Return tracks cannot be armed, so nothing new is followed; the previously followed track has
    // already been put back above.
    if (selected->is_return_track()) return;
    const bool was_armed = selected->is_armed();
    if (!was_armed) {
        selected->set_armed(true);
        RefreshTrackPluginProcessing(selected, true);
    }
    // Selecting the followed track again must keep the state noted first. By then the track is
    // armed by the selection itself, and noting that would leave it armed for good.
    if (!(follow.followTrackId == selected->id && follow.armedBefore.count(selected->id) != 0))
        follow.armedBefore[selected->id] = was_armed;
    follow.armedBySelection.insert(selected->id);
    // A new selection starts afresh, so an earlier change by hand no longer prevents the restore.
    follow.changedByHand.erase(selected->id);
    follow.followTrackId = selected->id;
}

// Returns false only for kinds outside this family, so that the caller can tell them apart. True
// means the command was dealt with, also when there was no Song, no such track or nothing to
// change. Cases that leave the switch with break share the publication at the end; those that
// return have queued their own or need none.
bool ExecuteTrackMixerCommandCore(CoreCommandContext& ctx, TrackArmFollowState& follow, UiCommand& cmd) {
    const int kind = cmd.kind();
    if (kind < 66 || kind > 119 || kind == 103 || kind == 108) return false;
    if (ctx.song == nullptr) return true;
    if (kind == 72 || kind == 73) {
        SelectTrack(ctx, follow, cmd);
        return true;
    }
    Track* track = FindTrack(ctx, TrackIdOf(cmd, std::make_integer_sequence<int, 120>{}));
    if (track == nullptr) return true;
    const bool on_return = track->is_return_track();
    // Lists the kinds whose payload carries the flag itself. A kind missing here would silently
    // read as false.
    auto flag = [&cmd] {
        return FlagOf(cmd,
                      std::integer_sequence<int, 66, 67, 68, 69, 74, 75, 78, 81, 92, 96, 99, 102, 107>{});
    };
    switch (kind) {
        case 66:
            SetRecordMonitor(ctx, track, flag());
            break;
        case 67:
        case 68:
        case 69:
            SetRmOption(ctx, track, kind, flag() ? 1 : 0);
            break;
        case 70:
            // The get_if results are used without a null test from here on, because the case label
            // already fixes the kind.
            SetRmOption(ctx, track, kind, cmd.get_if<70>()->seconds);
            break;
        case 71:
            ClearRmCaptureIssue(ctx, track);
            break;
        case 95:
            SpreadLastLayer(ctx, track);
            break;
        case 74:
            SetArm(ctx, follow, track, flag());
            return true;
        case 75:
        case 76:
        case 77: {
            // The pattern of the three-kind groups: the first takes its value from the payload,
            // the second switches on and the third off. Here 76 mutes and 77 unmutes.
            const bool value = kind == 75 ? flag() : kind == 76;
            const bool old = track->muted;
            track->set_muted(value);
            RecordToggle(ctx, track, kToggleMute, old, value);
            break;
        }
        case 78:
        case 79:
        case 80: {
            const bool value = kind == 78 ? flag() : kind == 79;
            const bool old = track->solo;
            track->set_is_solo(value);
            RecordToggle(ctx, track, kToggleSolo, old, track->solo);
            // A solo change queues the state of all tracks, not just this one.
            MarkAllTracksDirty(ctx);
            break;
        }
        case 81:
            SetReverse(ctx, track, flag(), cmd.get_if<81>()->setLayers != 0);
            break;
        case 83:
        case 84:
            // 83 sets the track and all its layers to reverse, 84 sets them to forward.
            SetReverse(ctx, track, kind == 83, true);
            break;
        case 82:
            // Has no history entry, so the Song is marked modified directly.
            track->set_reverse_sync_mode(cmd.get_if<82>()->mode);
            ctx.song->mark_modified();
            break;
        case 85:
            // An equal name is not even republished.
            Rename(ctx, track, cmd.get_if<85>()->name);
            return true;
        case 86:
            SetMidiInput(ctx, track, cmd.get_if<86>()->device, cmd.get_if<86>()->deviceId);
            break;
        case 87: {
            const int old = track->midi_output_mode;
            track->set_midi_output_mode(cmd.get_if<87>()->value);
            RecordToggle(ctx, track, kSetMidiOutputMode, old, track->midi_output_mode);
            break;
        }
        case 88:
        case 89:
        case 90:
        case 91:
        case 112:
        case 115:
        case 116:
            if (const ui_cmd::TrackParamPayload* p =
                    TrackParamOf(cmd, std::integer_sequence<int, 88, 89, 90, 91, 112, 115, 116>{}))
                SetLevel(ctx, track, kind, *p);
            break;
        case 92:
        case 93:
        case 94:
            if (!on_return) {
                const bool value = kind == 92 ? flag() : kind == 93;
                const bool old = track->autospread;
                track->set_autospread(value);
                RecordToggle(ctx, track, kSetAutoSpread, old, track->autospread);
            }
            break;
        case 96:
        case 97:
        case 98:
            if (!on_return) {
                const bool value = kind == 96 ? flag() : kind == 97;
                const bool old = track->layers_random_panning;
                track->set_layers_random_panning(value);
                RecordToggle(ctx, track, kSetRandomPanning, old, value);
            }
            break;
        case 99:
        case 100:
        case 101:
            if (!on_return) SetPlayLock(ctx, track, kind == 99 ? flag() : kind == 100);
            break;
        case 102:
        case 104:
        case 105:
            if (!on_return) SetContinuousOverdub(ctx, track, kind == 102 ? flag() : kind == 104);
            break;
        case 106: {
            if (on_return) return true;
            const auto* p = cmd.get_if<106>();
            SetInternalInput(ctx, track, p->sourceTrackId, p->tapPoint);
            break;
        }
        case 107: {
            // Only the PFL flag goes into the history. The mute that ApplyTrackPfl may add or lift
            // is not part of the entry.
            const bool old = track->pfl;
            ApplyTrackPfl(track, flag());
            RecordToggle(ctx, track, kTogglePfl, old, track->pfl);
            break;
        }
        case 109:
            SetInputChannels(ctx, track, cmd.get_if<109>()->channels);
            break;
        case 110:
            SetOutputChannels(ctx, track, cmd.get_if<110>()->channels);
            break;
        case 111:
            SetMonitorStyle(ctx, track, cmd.get_if<111>()->style, cmd.get_if<111>()->autoBehavior);
            break;
        case 113:
        case 114:
            SetFade(ctx, track, kind == 113,
                    kind == 113 ? cmd.get_if<113>()->value : cmd.get_if<114>()->value);
            break;
        case 117: {
            const auto* p = cmd.get_if<117>();
            // The range is checked before the track is asked, and the send number is recorded as
            // the index so undo reaches the right send.
            if (p->send >= 0 && p->send <= 3) {
                const bool old = track->is_fx_pre(p->send);
                track->set_fx_pre(p->send, p->pre != 0);
                RecordToggle(ctx, track, kSetFxPre, old, p->pre != 0, p->send);
            }
            break;
        }
        case 118:
            TrackUndo(ctx, track);
            return true;
        case 119:
            TrackRedo(ctx, track);
            return true;
        default:
            return true;
    }
    MarkTrackStateDirty(ctx, track->id);
    return true;
}

// Unknown ids, return tracks and record/monitor tracks are skipped, and the rest of the list still
// goes through.
void ApplyTracksContinuousOverdub(CoreCommandContext& ctx, const std::vector<int32_t>& track_ids,
                                  bool enabled) {
    if (ctx.song == nullptr) return;
    // Every track's entry carries the same gesture, so one undo step puts them all back.
    const uint64_t gesture = NextInternalGestureId();
    for (const int32_t id : track_ids) {
        Track* track = FindTrack(ctx, id);
        if (track == nullptr || track->is_return_track() || track->is_record_monitor()) continue;
        SetContinuousOverdub(ctx, track, enabled, gesture);
        MarkTrackStateDirty(ctx, track->id);
    }
}

namespace {
// The boolean result is not needed here, since the table installs this branch only for kinds the
// core function accepts.
void TrackMixerBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteTrackMixerCommandCore(CoreCommandContextOf(core), CoreArmFollowState(core), cmd);
}

void TracksContinuousOverdubBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<103>();
    if (p == nullptr) return;
    ApplyTracksContinuousOverdub(CoreCommandContextOf(core), p->trackIds, p->enabled != 0);
}

void TrackQuantizeModeBranch(CoreThread& core, UiCommand& cmd) {
    auto* p = cmd.get_if<108>();
    if (p == nullptr) return;
    // The growth is passed by reference out of the command, so the call empties the payload's
    // pointer. Whether the change may wait comes from the default of the last parameter.
    ApplyTrackQuantizeModeChange(CoreCommandContextOf(core), p->trackId, p->mode, p->preparedGrowth);
}
}  // namespace

// Replaces only entries that already have a branch; an empty slot stays empty. The table must
// therefore be filled before this is called, or none of the branches is installed.
void InstallTrackMixerCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    for (int kind = 66; kind <= 119; ++kind) {
        // 103 (several tracks' overdub) and 108 (quantise mode) have branches of their own.
        if (kind == 103 || kind == 108) continue;
        if (table[kind].load() != nullptr) table[kind].store(&TrackMixerBranch);
    }
    if (table[103].load() != nullptr) table[103].store(&TracksContinuousOverdubBranch);
    if (table[108].load() != nullptr) table[108].store(&TrackQuantizeModeBranch);
}
