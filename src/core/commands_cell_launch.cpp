// Cell launch commands of the core thread: fire track, fire cell, record cell, a cell's stop button,
// cancel a pending launch, stop track, clear track, clear cell and add an empty MIDI layer. The
// decisions of one track belong to Track::fire and Track::stop; this file routes the target scene,
// queues quantised launches, fires record/monitor link groups and makes the structural edits with
// their history. Core thread only.
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/core_commands.h"
#include "core/engine_pause_scope.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_state.h"
#include "tracks/ui_event_builders.h"

namespace {

// Turns launch, stop and clear commands into changes of a track's trigger flags, its cells and the
// song's timed queue. ExecuteCellLaunchCommandCore picks the handler by kind, and the handler
// looks up the track by id and ignores the command if it is gone. With quantise on and the
// transport running, a cell launch is queued and shown through pending_cell_scene and the trigger
// flags; otherwise the track is stopped, moved to the scene and fired at once. Older queued
// launches are withdrawn before new ones go in. Clears build the new cells first, swap them under
// an engine pause and the song lock, then record history and publish.
bool ValidScene(const Track* track, int32_t scene_index) {
    return track != nullptr && scene_index >= 0 && static_cast<size_t>(scene_index) < track->scenes.size();
}

// Null means either an index outside the track's scenes or an empty slot, so callers that need a
// cell have one test to make.
Scene* CellAt(Track* track, int32_t scene_index) {
    return ValidScene(track, scene_index) ? track->scenes[static_cast<size_t>(scene_index)] : nullptr;
}

// Layers marked free do not count, so a cell whose layers are all free is treated as empty by the
// record and stop button commands.
bool CellHasVisibleLayer(const Scene* cell) {
    if (cell == nullptr) return false;
    for (const Layer* layer : cell->layers)
        if (layer != nullptr && !layer->free) return true;
    return false;
}

// The metronome's playing mirror.
bool SongPlaying(const Song* song) { return song->transport_running.load(); }

// Modes 1 and 2 wait for a boundary; with another value the launch takes effect at once.
bool Quantized(const Track* track) { return track->quantize_mode == 1 || track->quantize_mode == 2; }

// Pending triggers count as busy too, so the answer depends on whether the caller asks before or
// after it clears those flags.
bool Busy(const Track* track) {
    return track->playing || track->recording || track->recording_triggered || track->playback_triggered;
}

// Time in microseconds from sending to now. The sender must stamp with the same steady clock, and
// 0 stands for no stamp. The subtraction is unsigned, so a stamp ahead of now is answered with 0:
// now 1000 and sent 1500 would otherwise wrap to a huge number.
uint64_t InternalDelayUs(uint64_t sent_at_us) {
    if (sent_at_us == 0) return 0;
    const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
    return now >= sent_at_us ? now - sent_at_us : 0;
}

// A quantised launch asks for the track's state again through the command ring (kind 57); a full ring
// drops the request.
void RefreshTrackState(Track* track) {
    UiCommand cmd;
    cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{track->id});
    TryPushUiCommand(cmd);
}

void PublishTrackNow(Track* track) { PublishTrackStateEvent(MakeTrackState(*track, true)); }

void PublishCellLayersNow(Song* song, int32_t track_id, int32_t scene_index) {
    PublishSceneLayersChangedEvent(makeSceneLayersChanged(song, track_id, scene_index));
}

// Every link-start record/monitor track other than `track`.
template <typename Fn>
void ForEachOtherLinkedTrack(Song* song, Track* track, Fn&& fn) {
    // Walks a snapshot of the track list, so the callback may fire or stop tracks without
    // disturbing the loop. The given track is left out, and callers handle it themselves.
    for (Track* t : song->get_audio_track_snapshot())
        if (t != nullptr && t != track && t->is_record_monitor() && t->rm_link_start) fn(t);
}

// The engine stays paused while cells are swapped, so no block render is inside the old cells.
struct EnginePause {
    // Without an audio server there is no engine to pause and the scope stays empty, so the same
    // handlers run with no audio open.
    explicit EnginePause(const CoreCommandContext& ctx) {
        if (ctx.audio_server != nullptr) scope.emplace(ctx.audio_server);
    }
    // The pause lasts as long as this object, so the block that declares it sets how long the
    // engine is held.
    std::optional<EnginePauseScope> scope;
};

}  // namespace

void HandleTrackFireCommandCore(CoreCommandContext& ctx, int32_t track_id, uint64_t req_id,
                                uint64_t sent_at_us) {
    QV_LOG_AS(3, 1) << "CORETHREAD TrackFire trackId=" << track_id << " reqId=" << req_id
                    << " internalDelayUs=" << InternalDelayUs(sent_at_us);
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    if (track == nullptr) return;
    // Asked before anything else, because a true result means the press was used to arm or disarm
    // a recording; firing as well would act on it twice.
    if (TryArmQuantizedRecordForNextSceneChainStepCore(ctx, track)) {
        MarkTrackStateDirty(ctx, track->id);
        return;
    }
    // An unlocked track follows the song's scene: with the song on 3 and the track on 1, the press
    // fires 3. A play-locked track keeps 1. If the song's scene has no row on this track, the
    // track also stays where it was.
    if (!track->play_lock && !track->is_record_monitor() && !track->is_return_track() &&
        ValidScene(track, song->currentScene)) {
        QV_LOG_AS(2, 2) << "[FIRE][ROUTE] trackId=" << track->id
                        << " playLock=0 songLiveScene=" << song->currentScene
                        << " trackSceneBefore=" << track->current_scene
                        << " resolvedTargetScene=" << song->currentScene;
        track->current_scene = song->currentScene;
    }
    if (track->is_record_monitor() && track->rm_link_start) {
        // The group's direction is settled before a track is touched, since firing or stopping
        // changes the recording flags being read. If one of three linked tracks records, all three
        // are stopped; if none does, all three are fired. Deciding track by track would let the
        // group split.
        bool any_recording = track->recording;
        ForEachOtherLinkedTrack(song, track,
                                [&](Track* t) { any_recording = any_recording || t->recording; });
        auto act = [&](Track* t) {
            if (any_recording)
                t->stop();
            else
                t->fire();
            MarkTrackStateDirty(ctx, t->id);
        };
        // The pressed track acts first and the others follow with the same decision; the loop
        // skips it, so it acts once.
        act(track);
        ForEachOtherLinkedTrack(song, track, act);
        return;
    }
    track->fire();
    MarkTrackStateDirty(ctx, track->id);
}

// Returns true when the press has been used up, either by arming a recording for the next chain
// step or by withdrawing one. On false nothing has been changed, and the caller goes on to fire
// the track normally.
bool TryArmQuantizedRecordForNextSceneChainStepCore(CoreCommandContext& ctx, Track* track) {
    Song* song = ctx.song;
    if (song == nullptr || track == nullptr || track->play_lock || track->is_record_monitor() ||
        track->is_return_track())
        return false;
    const bool playing = SongPlaying(song);
    // With the transport stopped, arming ahead needs a master clip; a negative id means none is
    // set.
    if (!playing && song->master_clip_id < 0) return false;
    if (!Quantized(track)) return false;
    // A second press while stopped takes the arming back. This has to be tested before the check
    // below, which refuses a track whose recording is already triggered.
    if (!playing && song->is_scene_chain_enabled() && track->recording_triggered &&
        track->recording_scene >= 0) {
        CancelQueuedTrackLaunches(song, track->id);
        track->set_recording_triggered(false);
        QV_LOG_AS(2, 2) << "[SCENE_CHAIN][REC] cancelled-prearmed trackId=" << track->id
                        << " qMode=" << track->quantize_mode;
        return true;
    }
    if (!track->is_armed() || track->recording || track->recording_triggered) return false;
    const bool has_material = CellHasMaterial(track->current_scene_slot());
    // While the song plays, a playing track qualifies whatever its cell holds, but a stopped one
    // only if its cell is empty; a stopped track with material is left to the normal fire, which
    // can play it. While the song is stopped, the cell's content does not matter.
    const bool eligible = playing ? (track->playing || (track->stopped && !has_material))
                                  : (track->stopped || (!track->playing && !track->recording));
    if (!eligible) return false;
    int32_t target = -1;
    // A running song gives the scene planned next. A stopped one has no plan to follow, so the
    // step under the chain's cursor is taken, and only if the chain is enabled.
    if (playing)
        target = song->get_planned_chain_scene();
    else if (song->is_scene_chain_enabled())
        target = song->get_scene_chain_step_scene(song->get_scene_chain_cursor());
    else
        return false;
    // Covers a negative target as well as a scene beyond this track's rows. It stands before the
    // cancel below, so a refused press leaves queued launches alone.
    if (!ValidScene(track, target)) return false;
    CancelQueuedTrackLaunches(song, track->id);
    // Both fields name the target while current_scene keeps its value: a track on scene 2 with
    // step 3 next goes on with 2 and shows 3 as pending. The trigger flag is raised last, once its
    // target is set.
    track->recording_scene = target;
    track->pending_cell_scene = target;
    track->set_recording_triggered(true);
    QV_LOG_AS(2, 2) << "[SCENE_CHAIN][REC] armed-next-step trackId=" << track->id
                    << " currentScene=" << track->current_scene << " targetScene=" << target
                    << " qMode=" << track->quantize_mode;
    return true;
}

// False means just that the track does not exist. Ignored presses return true as well, so the
// dispatcher still marks the track's state and the page gets the real one back.
bool HandleCellFireCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index) {
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    if (track == nullptr) return false;
    if (track->is_return_track() || track->is_record_monitor() || !ValidScene(track, scene_index))
        return true;
    // A press on the cell that records ends its take: the track's own fire closes it at the boundary
    // its quantise mode gives and lets the loop play on. Queueing a launch of the cell instead would
    // withdraw the take's pending stop and leave it recording past every bar.
    if (track->recording && track->is_armed() && scene_index == track->current_scene) {
        // Both the armed state and the matching scene are required; a press on another cell during
        // a take goes on to the launch paths below.
        track->fire();
        return true;
    }
    if (Quantized(track) && SongPlaying(song)) {
        // The newest press wins: a press on cell 2 and then on cell 5 before the boundary leaves
        // cell 5 alone in the queue. The recording trigger is dropped too, since this launch is
        // for playback.
        CancelQueuedTrackLaunches(song, track->id);
        track->set_recording_triggered(false);
        // Names the waiting cell; current_scene is not touched on this path, because the old cell
        // goes on until the queued action is carried out.
        track->pending_cell_scene = scene_index;
        track->set_playback_triggered(true);
        AppendTimedAction(song, StartPlaying, track->id, scene_index);
        RefreshTrackState(track);
        return true;
    }
    CancelQueuedTrackLaunches(song, track->id);
    track->set_recording_triggered(false);
    // The recording trigger is already cleared here but the playback trigger is not, so a track
    // merely waiting to play still goes through process_stop. Clearing both flags first would skip
    // that.
    if (Busy(track)) {
        track->set_playback_triggered(false);
        track->process_stop(false);
    } else {
        track->set_playback_triggered(false);
    }
    // The old cell is reset while it is still the current one, so this must come before
    // current_scene changes. The next line resets the target cell as well, unless both are the
    // same cell, so the launch starts from reset layers.
    ResetCellLayers(track->current_scene_slot());
    if (scene_index != track->current_scene) ResetCellLayers(CellAt(track, scene_index));
    // Set before fire(), which takes no scene argument and so works on the track's current cell.
    track->current_scene = scene_index;
    track->fire();
    return true;
}

// Has the same return rule as HandleCellFireCommandCore: true for a refused press, false for a
// missing track.
bool HandleCellRecordCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index) {
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    if (track == nullptr) return false;
    if (track->is_return_track() || track->is_record_monitor() || !ValidScene(track, scene_index) ||
        !track->is_armed())
        return true;
    Scene* cell = CellAt(track, scene_index);
    // Recording starts only in a cell that has its stop button on and no visible layer, so this
    // command does not record over material already there.
    if (cell == nullptr || !cell->StopButtonEnabled.load() || CellHasVisibleLayer(cell)) return true;
    const bool quantized = Quantized(track) && SongPlaying(song);
    // Read before the triggers are cleared below, so a track that was just waiting for a launch is
    // still stopped on the immediate path.
    const bool busy = Busy(track);
    CancelQueuedTrackLaunches(song, track->id);
    track->set_playback_triggered(false);
    track->set_recording_triggered(false);
    if (!quantized) {
        if (busy) track->process_stop(false);
        ResetCellLayers(track->current_scene_slot());
        if (scene_index != track->current_scene) ResetCellLayers(cell);
        // The launch happens now, so no cell is left pending; a leftover value would make a later
        // cancel command treat the track as having a queued launch.
        track->pending_cell_scene = -1;
        track->current_scene = scene_index;
        track->fire();
        return true;
    }
    {
        // One hold of the lock covers all the pushes, so another holder of this mutex sees the
        // whole group or none of it. The mutex is not recursive: nothing called in this block may
        // lock it again.
        std::lock_guard<std::mutex> queue_lock(song->timed_queue_mutex);
        // The order of the pushes is the order of the hand-over. With a take running in scene 1
        // and record pressed on scene 4, the queue receives StopRecording for 1, StartPlaying for
        // 4 and StartRecording for 4. The stop carries the old scene because that is where the
        // take belongs.
        if (track->recording)
            song->timed_queue.push_back(MakeTimedQueueAction(StopRecording, track->id, track->current_scene));
        song->timed_queue.push_back(MakeTimedQueueAction(StartPlaying, track->id, scene_index));
        song->timed_queue.push_back(MakeTimedQueueAction(StartRecording, track->id, scene_index));
    }
    track->pending_cell_scene = scene_index;
    track->recording_scene = scene_index;
    track->set_recording_triggered(true);
    RefreshTrackState(track);
    return true;
}

bool HandleCellSetStopButtonCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index,
                                        bool enabled) {
    Song* song = ctx.song;
    if (song == nullptr) return false;
    Track* track = song->find_track(track_id);
    if (track == nullptr || track->is_return_track() || track->is_record_monitor()) return true;
    Scene* cell = CellAt(track, scene_index);
    if (cell == nullptr) return true;
    UiEvent evt;
    // A cell with material keeps its button. The answer repeats true without touching the cell, so
    // a page that already drew the button as off corrects itself.
    if (!enabled && CellHasVisibleLayer(cell)) {
        evt.emplace<32>(CellStopButtonChanged{track_id, scene_index, true});
        PublishExistingUiEvent(std::move(evt));
        return true;
    }
    // exchange() returns the old value while storing the new one, so a repeated request is noticed
    // here and neither marks the song modified nor sends an event.
    if (cell->StopButtonEnabled.exchange(enabled) == enabled) return true;
    song->mark_modified();
    evt.emplace<32>(CellStopButtonChanged{track_id, scene_index, enabled});
    // A failed publish is logged and nothing is rolled back: the cell keeps its new setting.
    if (!PublishExistingUiEvent(std::move(evt))) {
        QV_LOG_AS(3, 1) << "[CORETHREAD] failed to publish CellStopButtonChanged trackId=" << track_id
                        << " sceneId=" << scene_index;
    }
    return true;
}

void HandleTrackCancelLaunchCommandCore(CoreCommandContext& ctx, int32_t track_id) {
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    if (track == nullptr) return;
    // Scene 0 is a real pending cell, so the test is for a negative number. Without a pending cell
    // there is at most a triggered recording to cancel; with one, its queued actions and both
    // flags have to go.
    if (track->pending_cell_scene < 0) {
        track->cancel_triggered_recording();
    } else {
        CancelQueuedTrackLaunches(song, track->id);
        track->set_playback_triggered(false);
        track->set_recording_triggered(false);
    }
    MarkTrackStateDirty(ctx, track->id);
}

void HandleTrackStopCommandCore(CoreCommandContext& ctx, int32_t track_id) {
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    if (track == nullptr) return;
    TakeResumeSourceSceneFlag(track);
    // Queued launches are withdrawn before the stop; one left in the queue could start the track
    // again at the next boundary.
    if (track->recording_triggered || track->playback_triggered) {
        CancelQueuedTrackLaunches(song, track->id);
        track->set_playback_triggered(false);
        track->set_recording_triggered(false);
    }
    // A stop on one linked track stops the whole group without asking who records, unlike the fire
    // command, which first picks a direction.
    if (track->is_record_monitor() && track->rm_link_start) {
        track->stop();
        MarkTrackStateDirty(ctx, track->id);
        ForEachOtherLinkedTrack(song, track, [&](Track* t) {
            t->stop();
            MarkTrackStateDirty(ctx, t->id);
        });
        return;
    }
    // Remembered before the stop, so the cell marked below is the one that was current when the
    // command came, even if stopping changes the track's scene.
    const int32_t scene = track->current_scene;
    track->stop();
    MarkTrackStateDirty(ctx, track->id);
    if (scene >= 0) MarkSceneLayersDirty(ctx, track->id, scene);
}

void HandleTrackClearCommandCore(CoreCommandContext& ctx, int32_t track_id) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    SessionHistoryAction action;
    Track* cleared = nullptr;
    {
        // Declared before the lock, so at the end of the block the lock is released first and the
        // engine resumes after it. The order matters if one is moved.
        EnginePause pause(ctx);
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Track* track = song->find_track(track_id);
        if (track != nullptr) {
            std::vector<Scene*> fresh;
            bool built = true;
            // All replacement cells are made before one is swapped in. The loop ends at the first
            // failure, and the track then keeps its old cells.
            for (size_t row = 0; row < track->scenes.size() && built; ++row) {
                Scene* cell = CreateCellForTrack(song, track, static_cast<int32_t>(row));
                built = cell != nullptr;
                if (built) fresh.push_back(cell);
            }
            if (built) {
                action.kind = TrackCleared;
                // The repair after the clear resets the clock when no material is left.
                NoteSessionClockBefore(*song, action);
                // The remaining fields are what the history needs to find the track again and to
                // restore its scene. Content type is stored as both old and new because a clear
                // does not change it.
                action.track = track;
                action.trackId = track->id;
                action.currentScene = track->current_scene;
                action.newContentType = action.oldContentType = track->content_type.load();
                for (size_t row = 0; row < track->scenes.size(); ++row) {
                    // The old cell passes to the action, which keeps it for undo, and the fresh
                    // one takes its row. After this the track no longer owns the old cell.
                    action.detachedScenes.emplace_back(track->scenes[row]);
                    track->scenes[row] = fresh[row];
                }
                cleared = track;
            } else {
                // Reached when a cell could not be made: if row 3 fails, the cells for rows 0, 1
                // and 2 are deleted here, since nobody else holds them.
                for (Scene* cell : fresh) delete cell;
            }
        }
    }
    if (cleared == nullptr) return;
    // Runs after the pause and the lock have ended, so the engine is held for the swap alone. The
    // action is moved because it owns the old cells.
    if (ctx.history != nullptr)
        ctx.history->record(std::move(action));
    else
        song->mark_modified();
    RepairSongAfterMaterialEdit(ctx, "track-clear");
    PublishTrackClearDoneEvent(track_id);
    // Clearing replaced every row, so every row's layer list is marked, not just the current
    // scene's.
    for (size_t row = 0; row < cleared->scenes.size(); ++row)
        MarkSceneLayersDirty(ctx, track_id, static_cast<int32_t>(row));
    MarkTrackStateDirty(ctx, track_id);
}

void HandleCellClearCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    SessionHistoryAction action;
    Track* cleared = nullptr;
    {
        EnginePause pause(ctx);
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Track* track = song->find_track(track_id);
        if (ValidScene(track, scene_index)) {
            Scene* fresh = CreateCellForTrack(song, track, scene_index);
            // A reference to the vector's element, so assigning to it below puts the fresh cell
            // into the track itself.
            Scene*& slot = track->scenes[static_cast<size_t>(scene_index)];
            // Both cells must exist: an empty slot has nothing to clear, and without a replacement
            // the old cell has to stay. The other branch may delete a null pointer, which does
            // nothing.
            if (slot != nullptr && fresh != nullptr) {
                action.kind = CellReplaced;
                NoteSessionClockBefore(*song, action);
                action.track = track;
                action.trackId = track->id;
                action.sceneIndex = scene_index;
                action.currentScene = track->current_scene;
                // The action takes the old cell before the slot is overwritten; in the other order
                // the pointer to it would be lost.
                action.sceneA.reset(slot);
                slot = fresh;
                cleared = track;
            } else {
                delete fresh;
            }
        }
    }
    if (cleared == nullptr) return;
    if (ctx.history != nullptr)
        ctx.history->record(std::move(action));
    else
        song->mark_modified();
    song->purge_unused_audio_clips();
    PublishCellLayersNow(song, track_id, scene_index);
    PublishTrackNow(cleared);
    MarkSceneLayersDirty(ctx, track_id, scene_index);
}

void HandleCellAddEmptyMidiLayerCommandCore(CoreCommandContext& ctx, int32_t track_id, int32_t scene_index,
                                            double bars) {
    Song* song = ctx.song;
    Track* track = song != nullptr ? song->find_track(track_id) : nullptr;
    Scene* cell = CellAt(track, scene_index);
    // An audio track is refused, since the new layer holds notes and no audio clip.
    if (cell == nullptr || track->content_type.load() != kTrackMidi) return;
    Layer* layer = cell->add_layer();
    if (layer == nullptr) return;
    layer->clip = nullptr;
    // The layer owns its MIDI clip through a plain pointer, so the one it came with is deleted
    // before a new one is assigned.
    delete layer->midiClip;
    layer->midiClip = new MidiClip();
    // The finite check must come first, because clamp passes NaN through. A request of 0.25 bars
    // becomes 1, 500 becomes 128, and NaN or infinity becomes 4.
    bars = std::isfinite(bars) ? std::clamp(bars, 1.0, 128.0) : 4.0;
    const double rate = EngineSampleRateOrDefault(ctx.engine_sample_rate ? ctx.engine_sample_rate() : 0.0);
    const double tempo = TempoOrDefault(song->get_bpm(), 120.0);
    // The length in frames is fixed from the rate and tempo of this moment; the fallbacks keep
    // both usable when no rate callback is set or the song's tempo can't be used.
    const int32_t length = FramesForBars(rate, tempo, bars);
    layer->midiClip->LengthSamples = length;
    layer->name = "Layer_" + std::to_string(layer->Id);
    layer->OriginalBars = bars;
    layer->PlaybackBars.store(bars);
    // The tempo is rounded to float precision and widened again, so 120.1 is stored as about
    // 120.0999985. Both fields get the same rounded value and compare equal.
    layer->OriginalBpm = static_cast<double>(static_cast<float>(tempo));
    layer->PlaybackBpm = static_cast<double>(static_cast<float>(tempo));
    layer->StartPoint = 0.0f;
    // The end point is the index of the last frame, not the length: 96000 frames end at 95999.
    // Lengths of 1 or less give 0, so it does not go negative.
    layer->EndPoint = length > 1 ? static_cast<float>(length - 1) : 0.0f;
    layer->active = 0;
    layer->reset_playback();
    layer->reset_midi_state();
    if (ctx.history != nullptr) {
        // A new edit makes the undone steps unreachable, so the redo stack is emptied before the
        // layer is recorded.
        ctx.history->clear_redo_stack();
        ctx.history->record_layer_added(track, scene_index, layer);
    }
    song->mark_modified();
    PublishCellLayersNow(song, track_id, scene_index);
    PublishTrackNow(track);
    MarkSceneLayersDirty(ctx, track_id, scene_index);
}

// The result says whether the kind belongs to this family, not whether the command had an effect;
// a known kind with no matching payload is still reported as handled.
bool ExecuteCellLaunchCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    switch (cmd.kind()) {
        case 60:
            if (const auto* p = cmd.get_if<60>())
                HandleTrackFireCommandCore(ctx, p->trackId, static_cast<uint64_t>(p->requestId),
                                           static_cast<uint64_t>(p->timeMicros));
            return true;
        case 61:
            if (const auto* p = cmd.get_if<61>()) {
                QV_LOG_AS(3, 1) << "CORETHREAD CellFire trackId=" << p->trackId
                                << " sceneId=" << p->sceneIndex << " reqId=" << p->requestId
                                << " internalDelayUs="
                                << InternalDelayUs(static_cast<uint64_t>(p->timeMicros));
                // The fire and record handlers for cells leave the marking to this switch, while
                // the track handlers mark the state themselves.
                if (HandleCellFireCommandCore(ctx, p->trackId, p->sceneIndex))
                    MarkTrackStateDirty(ctx, p->trackId);
            }
            return true;
        case 62:
            if (const auto* p = cmd.get_if<62>())
                if (HandleCellRecordCommandCore(ctx, p->trackId, p->sceneIndex))
                    MarkTrackStateDirty(ctx, p->trackId);
            return true;
        case 63:
            if (const auto* p = cmd.get_if<63>())
                HandleCellSetStopButtonCommandCore(ctx, p->trackId, p->sceneIndex, p->enabled != 0);
            return true;
        case 64:
            if (const auto* p = cmd.get_if<64>()) HandleTrackCancelLaunchCommandCore(ctx, p->trackId);
            return true;
        case 65:
            if (const auto* p = cmd.get_if<65>()) HandleTrackStopCommandCore(ctx, p->trackId);
            return true;
        case 126:
            if (const auto* p = cmd.get_if<126>()) HandleTrackClearCommandCore(ctx, p->trackId);
            return true;
        case 127:
            if (const auto* p = cmd.get_if<127>()) HandleCellClearCommandCore(ctx, p->trackId, p->sceneIndex);
            return true;
        case 128:
            if (const auto* p = cmd.get_if<128>())
                HandleCellAddEmptyMidiLayerCommandCore(ctx, p->trackId, p->sceneIndex, p->bars);
            return true;
        default:
            // Tells the caller that the command is not one of these and has not been touched.
            return false;
    }
}
