// Scene launch and scene-chain commands of the core thread: fire, stop and record a scene row, set
// the chain's ids and state, pause, rewind and fire the chain or one of its steps. Launching, chain
// planning and the bar-boundary advance belong to the Song; this file picks the Song operations, their
// flags and order, and records the chain edits in the history. Core thread only.
#include <mutex>

#include "core/core_commands.h"
#include "core/session_history.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_state.h"

namespace {

// Tells only that the row exists. The slot itself may still hold null, so HandleRecordScene tests
// the cell pointer as well.
bool ValidScene(const Track* track, int32_t scene_index) {
    return track != nullptr && scene_index >= 0 && static_cast<size_t>(scene_index) < track->scenes.size();
}

// Launches the chain step under the cursor; false when the step names no scene.
bool LaunchChainCursorStep(Song* song) {
    const int32_t cursor = song->get_scene_chain_cursor();
    const int32_t scene = song->get_scene_chain_step_scene(cursor);
    // Leaves before any chain flag is touched, so a step without a scene neither enables the chain
    // nor lifts its pause.
    if (scene < 0) return false;
    song->set_scene_chain_enabled(true);
    song->set_scene_chain_auto_enabled(true);
    song->set_scene_chain_paused(false);
    song->set_scene_chain_launch_step(cursor, scene);
    song->launch_scene(scene, true, true);
    return true;
}

// Serves kinds 162 and 163 while the run state is not 1. A step without a scene returns before the
// play command, so the transport stays as it was.
void HandleChainFireWhileNotPlaying(CoreCommandContext& ctx) {
    Song* song = ctx.song;
    if (!LaunchChainCursorStep(song)) return;
    FlushTimedQueueNow(song);
    // From stopped the transport starts with every track already on the step's row; from paused it resumes.
    HandleTransportPlayCommandCore(ctx, true);
}

// Either cancels a launch that is still waiting or stops the tracks on a row. With currentScene 2
// and scene 4 pending, stopping 4 only drops the launch and row 2 plays on; stopping 2 skips the
// first branch and stops the tracks on row 2.
void HandleStopScene(CoreCommandContext& ctx, int32_t scene_index) {
    Song* song = ctx.song;
    int32_t pending = -1;
    bool chain_auto = false;
    if (song->get_pending_scene_launch(pending, chain_auto) && pending == scene_index &&
        scene_index != song->currentScene) {
        {
            std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
            song->clear_pending_scene_chain_step();
            // The whole timed queue goes, not just this scene's entries. The loop below therefore
            // resets the triggers of each waiting track, which would otherwise wait for an action
            // that is no longer queued.
            song->clear_timed_action_queue_();
            for (Track* t : song->tracks) {
                if (t == nullptr || (!t->playback_triggered && !t->recording_triggered)) continue;
                t->set_playback_triggered(false);
                t->set_recording_triggered(false);
            }
        }
        song->signal_scene_state_changed();
        return;
    }
    // Tracks are collected under the mutex and their states published after it is released.
    std::vector<Track*> stopped;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (Track* t : song->tracks) {
            // The track's own row is checked first, so a track whose current_scene is out of range
            // is not stopped, even when the command carries the same bad index.
            if (t == nullptr || !ValidScene(t, t->current_scene) || t->current_scene != scene_index) continue;
            t->stop();
            stopped.push_back(t);
        }
    }
    for (Track* t : stopped) PublishTrackStateEvent(MakeTrackState(*t, true));
}

// Launches the row first if it is another one, then takes one of three paths for the armed tracks:
// end recordings, queue a start that goes with the launch, or fire at once on the current row.
void HandleRecordScene(CoreCommandContext& ctx, int32_t scene_index) {
    Song* song = ctx.song;
    bool launched = false;
    if (scene_index >= 0 && scene_index != song->currentScene) {
        song->set_scene_chain_enabled(false);
        song->launch_scene(scene_index, false, false);
        launched = true;
    }
    std::vector<Track*> candidates;
    bool recording = false;
    for (Track* t : song->get_audio_track_snapshot()) {
        if (t == nullptr || !t->is_armed()) continue;
        const Scene* cell =
            ValidScene(t, scene_index) ? t->scenes[static_cast<size_t>(scene_index)] : nullptr;
        // Only an existing cell with its stop button off rules an armed track out. A track without
        // that row, or with an empty slot there, remains a candidate.
        if (ValidScene(t, scene_index) && cell != nullptr && !cell->StopButtonEnabled.load()) continue;
        candidates.push_back(t);
        // One recording or waiting candidate turns the command into a stop for the group: with
        // three armed tracks and one recording, that one ends and the other two do not start.
        recording = recording || t->recording || t->recording_triggered;
    }
    if (recording) {
        for (Track* t : candidates) {
            // The two tests are separate because a waiting track has only a queued action to
            // withdraw, while a recording one must be fired to end.
            if (t->recording_triggered) {
                CancelQueuedTrackRecordActions(song, t->id);
                t->set_recording_triggered(false);
            }
            if (t->recording) {
                t->fire();  // ends its recording
                MarkTrackStateDirty(ctx, t->id);
            }
        }
        return;
    }
    if (launched) {
        for (Track* t : candidates) {
            // Record actions queued earlier for the track are withdrawn before the new one is
            // appended. The trigger flag marks the track as waiting, which the branch above reads
            // to cancel it.
            CancelQueuedTrackRecordActions(song, t->id);
            t->set_recording_triggered(true);
            AppendTimedAction(song, StartRecording, t->id, scene_index);
        }
        return;
    }
    for (Track* t : candidates) {
        // A play-locked track keeps its own row and is fired there.
        if (!t->play_lock && ValidScene(t, scene_index)) t->current_scene = scene_index;
        t->fire();
        MarkTrackStateDirty(ctx, t->id);
    }
}

void HandleSetChainIds(CoreCommandContext& ctx, const std::vector<std::string>& ids) {
    Song* song = ctx.song;
    std::vector<std::string> old_ids = song->get_scene_chain_ids();
    // A shorter chain pulls the cursor in; undo puts it back where it was.
    const int32_t old_cursor = song->get_scene_chain_cursor();
    song->set_scene_chain_ids(ids);
    // The ids are read back, so the comparison and the history entry hold what the Song stored
    // rather than what was asked for.
    std::vector<std::string> new_ids = song->get_scene_chain_ids();
    if (old_ids == new_ids) return;
    SessionHistoryAction a;
    a.kind = SceneChainIds;
    a.newChainIds = std::move(new_ids);
    a.oldChainIds = std::move(old_ids);
    a.chainCursorBefore = old_cursor;
    if (ctx.history != nullptr)
        ctx.history->record(std::move(a));
    else
        song->mark_modified();
}

// Two of these are compared to see whether a command changed anything. ReadChainState fills the
// fields by position, so the order here must match its list; swapped bools would still compile.
struct ChainState {
    bool enabled, auto_on, loop, record_loop;
    std::string mode;
    int32_t cursor;
    bool operator==(const ChainState&) const = default;
};

ChainState ReadChainState(Song* song) {
    return {song->is_scene_chain_enabled(),      song->is_scene_chain_auto_enabled(),
            song->is_scene_chain_loop_enabled(), song->is_scene_chain_record_loop_enabled(),
            song->get_scene_chain_auto_mode(),   song->get_scene_chain_cursor()};
}

void HandleSetChainState(CoreCommandContext& ctx, const ui_cmd::SceneChainStatePayload& p) {
    Song* song = ctx.song;
    const ChainState before = ReadChainState(song);
    song->set_scene_chain_state(p.sceneChainEnabled != 0, p.sceneChainAutoEnabled != 0,
                                p.sceneChainLoopEnabled != 0, p.sceneChainRecordLoopEnabled != 0,
                                p.sceneChainAutoMode, p.sceneChainCursor);
    // Read back for the same reason as the ids: a value the Song adjusts is recorded as it ended
    // up, and a command without effect leaves no entry.
    const ChainState after = ReadChainState(song);
    if (before == after) return;
    SessionHistoryAction a;
    a.kind = SceneChainState;
    a.oldChainEnabled = before.enabled;
    a.newChainEnabled = after.enabled;
    a.oldChainAuto = before.auto_on;
    a.newChainAuto = after.auto_on;
    a.oldChainLoop = before.loop;
    a.newChainLoop = after.loop;
    a.oldChainRecordLoop = before.record_loop;
    a.newChainRecordLoop = after.record_loop;
    a.oldText = before.mode;
    a.newText = after.mode;
    a.oldInt = before.cursor;
    a.newInt = after.cursor;
    if (ctx.history != nullptr)
        ctx.history->record(std::move(a));
    else
        song->mark_modified();
}

}  // namespace

// The result says whether the kind belongs here, not whether it worked: a null Song or a missing
// payload still returns true.
bool ExecuteSceneLaunchCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    const int kind = cmd.kind();
    if (kind < 155 || kind > 163) return false;
    Song* song = ctx.song;
    if (song == nullptr) return true;
    if ((kind == 162 || kind == 163) && song->transport_run_state.load() != 1) {
        // The cursor moves before the launch reads it, and it stays moved even when that step
        // names no scene.
        if (kind == 163)
            if (const auto* p = cmd.get_if<163>()) song->set_scene_chain_cursor(p->stepIndex);
        HandleChainFireWhileNotPlaying(ctx);
        return true;
    }
    switch (kind) {
        case 155:
            if (const auto* p = cmd.get_if<155>()) {
                if (p->disableSceneChain != 0) song->set_scene_chain_enabled(false);
                song->launch_scene(p->sceneIndex, p->fromSceneChain != 0, p->applyStartRecordingPrefs != 0);
            }
            break;
        case 156:
            if (const auto* p = cmd.get_if<156>()) HandleStopScene(ctx, p->sceneIndex);
            break;
        case 157:
            if (const auto* p = cmd.get_if<157>()) HandleRecordScene(ctx, p->sceneIndex);
            break;
        case 158:
            if (const auto* p = cmd.get_if<158>()) HandleSetChainIds(ctx, p->sceneChainIds);
            break;
        case 159:
            if (const auto* p = cmd.get_if<159>()) HandleSetChainState(ctx, *p);
            break;
        case 160:
            if (const auto* p = cmd.get_if<160>()) song->set_scene_chain_paused(p->paused != 0);
            break;
        case 161:
            // In run state 2 the transport stop command takes over; in other states only the chain
            // is rewound.
            if (song->transport_run_state.load() == 2)
                HandleTransportStopCommandCore(ctx);
            else
                song->rewind_scene_chain(true);
            break;
        case 162:
            // The run state is 1 here, since other states returned above. The queue is not
            // flushed, so the launch keeps the timing the Song gave it.
            LaunchChainCursorStep(song);
            break;
        case 163:
            if (const auto* p = cmd.get_if<163>()) {
                song->set_scene_chain_cursor(p->stepIndex);
                LaunchChainCursorStep(song);
            }
            break;
        default:
            break;
    }
    return true;
}
