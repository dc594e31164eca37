// Scene launch: queueing a whole row's launch (stops of takes that must end, one SceneChange, recording
// continuations and the FireTrack actions the start-recording-on-launch preferences ask for), and the
// scene change itself when the scheduler reaches it at the boundary. Core thread.
#include <chrono>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Turns a row launch into entries of timed_queue and applies the row change once it comes due.
// launch_scene calls play_scene, which throws away the old queue and refills it with stops, one
// SceneChange and recording restarts, then adds FireTrack actions chosen by the recording
// preferences. run_scene_change_ moves the tracks to the new row, restarts their layers and ends
// in publish_scene_changed_. The queue is shared under timed_queue_mutex, taken after song_mutex.
bool IsOrdinary(const Track* t) { return !t->play_lock && !t->is_record_monitor() && !t->is_return_track(); }

// The track's cell in the row exists with its stop button disabled: the launch leaves the track alone.
bool Untouched(const Track* t, int32_t scene) {
    // A row past the track's cells, or a null cell, does not count as untouched, so the launch
    // still acts on such a track and can stop it.
    if (scene < 0 || scene >= static_cast<int32_t>(t->scenes.size())) return false;
    const Scene* cell = t->scenes[static_cast<size_t>(scene)];
    return cell != nullptr && !cell->StopButtonEnabled.load();
}

// Drops the mark that a take belongs to a row. The trigger flag goes through its setter, and only
// when it is set, so an idle track causes no extra call.
void ForgetRecordingScene(Track* t) {
    t->recording_scene = -1;
    t->pending_cell_scene = -1;
    if (t->recording_triggered) t->set_recording_triggered(false);
}

// Returns a raw action that the queue then owns; play_scene releases queued ones with
// FreeTimedQueueAction.
TimedQueueAction* Make(TimedQueueActionKind kind, int32_t track, int32_t scene, bool chain_auto) {
    TimedQueueAction* a = MakeTimedQueueAction(kind, track, scene);
    a->sceneChainAuto = chain_auto;
    return a;
}

// The steady clock never jumps back, but its zero point is arbitrary, so the value is useful only
// against other readings of the same clock.
int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Returns false only for a negative row; the preferences decide just whether FireTrack actions are
// added. play_scene has to run first because it empties the queue and would discard them.
bool Song::launch_scene(int32_t scene, bool scene_chain_auto, bool apply_record_preferences) {
    if (scene < 0) return false;
    const int32_t previous = currentScene;
    play_scene(scene, scene_chain_auto);
    publish_scene_state_();

    // The runtime copy of the preferences: a chain launch runs inside the block renderer.
    const SceneLaunchRecordingPreferences prefs = GetSceneLaunchRecordingPreferences();
    if (!apply_record_preferences || !(prefs.startRecordingOnSceneLaunch || prefs.whileRecording))
        return true;
    const int64_t now = NowMicros();
    const bool if_armed = prefs.ifArmed;
    const bool only_empty = prefs.onlyIfNextCellEmpty;
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* t : tracks) {
        if (t == nullptr) continue;
        const bool rec = t->recording;
        if (rec && !prefs.whileRecording) continue;
        // An idle track needs the start-on-launch preference and, when ifArmed is on, must be
        // armed too.
        if (!rec && (!prefs.startRecordingOnSceneLaunch || (if_armed && !t->is_armed()))) continue;
        // In a chain launch, a recording_scene still equal to this row after play_scene means a
        // StartRecording is already queued, so a FireTrack would start the take twice.
        if (Untouched(t, scene) || (scene_chain_auto && t->recording_scene == scene)) continue;
        // play_scene has already decided whether these takes continue, stop or restart.
        if (scene_chain_auto && IsOrdinary(t) && t->quantize_mode == 2 && rec) continue;
        if (rec && (t->continuous_overdub || scene == previous)) continue;
        // Play-locked, monitor and return tracks that are idle get through only when both ifArmed
        // and onlyIfNextCellEmpty are on.
        if (!rec && !IsOrdinary(t) && !(if_armed && only_empty)) continue;
        // Relaunching the current row by hand, with both restrictions on, sends the track's fire
        // request through the UI command queue at once instead of adding a timed action.
        if (scene == previous && !scene_chain_auto && (rec || (if_armed && only_empty))) {
            UiCommand cmd;
            cmd.emplace<60>(ui_cmd::FireTrackNowPayload{t->id, 0, now});
            TryPushUiCommand(cmd);
            continue;
        }
        TimedQueueAction* a = Make(FireTrack, t->id, scene, scene_chain_auto);
        a->wasRecording = rec;
        // The two flags pass on which checks the preferences waive for an idle track. With ifArmed
        // off and onlyIfNextCellEmpty on, armNotRequired is true and emptyCellNotRequired is
        // false. A recording track gets false for both.
        a->armNotRequired = !rec && !if_armed;
        a->emptyCellNotRequired = !rec && !only_empty;
        append_timed_action_(a);
    }
    return true;
}

void Song::play_scene(int32_t scene, bool scene_chain_auto) {
    QV_LOG_AS(3, 1) << "Song::play_scene(int scene) A" << std::endl;
    bool wrap = false;
    bool record_loop = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song_mutex);
        const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
        // A wrap is the due step from the last chain position back to the first: with 4 steps,
        // active step 3 and pending step 0. A one-step chain wraps onto itself.
        wrap = scene_chain_auto && pendingChainDue && steps > 0 && sceneChainActiveStep == steps - 1 &&
               pendingChainStep == 0;
        record_loop = sceneChainRecordLoopEnabled;
        plannedChainScene = -1;
        plannedChainStep = -1;
        chainBarsRemaining = -1;
        chainBeatsRemaining = -1;
        plannedChainStopAtEnd = false;
    }
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
    // The queue holds raw pointers, so each action is freed before the clear. Whatever was pending
    // is dropped, which makes the newest launch win.
    for (TimedQueueAction* a : timed_queue) FreeTimedQueueAction(a);
    timed_queue.clear();
    QV_LOG_AS(3, 1) << "Song::play_scene(int scene) B (current_scene: " << currentScene << std::endl;

    for (Track* t : tracks) {
        if (t == nullptr || !t->recording || Untouched(t, scene)) continue;
        // A chain take runs on without a stop only if its track already sits on the launched row.
        // On a wrap it also needs the record loop and continuous overdub.
        const bool continues = scene_chain_auto && IsOrdinary(t) && t->quantize_mode == 2 &&
                               t->current_scene == scene && (!wrap || (record_loop && t->continuous_overdub));
        // The stop names the row being left and is queued ahead of SceneChange, so the take ends
        // before the track moves.
        if (!continues) timed_queue.push_back(Make(StopRecording, t->id, currentScene, scene_chain_auto));
    }
    // One action covers the whole row, so its track id is just 0.
    timed_queue.push_back(Make(SceneChange, 0, scene, scene_chain_auto));
    // Restarts are queued behind SceneChange, so recording resumes in the new row and not in the
    // old one.
    for (Track* t : tracks) {
        if (t == nullptr) continue;
        if (Untouched(t, scene)) {
            if (t->recording_scene == scene) ForgetRecordingScene(t);
            continue;
        }
        if (scene_chain_auto && t->recording_scene >= 0) {
            // A waiting take is kept only if it was meant for this row and its track is armed,
            // idle and ordinary; otherwise the mark is cleared so that a later launch cannot pick
            // it up.
            if (t->recording_scene == scene && t->is_armed() && !t->recording && IsOrdinary(t)) {
                timed_queue.push_back(Make(StartRecording, t->id, scene, true));
            } else {
                ForgetRecordingScene(t);
            }
        }
        if (scene_chain_auto && IsOrdinary(t) && t->quantize_mode == 2 && t->recording) {
            // Moving to another row splits a continuous overdub into the stop queued above and a
            // restart here. On a wrap the restart needs the record loop. On the same row nothing
            // is added.
            if (t->current_scene != scene && t->continuous_overdub && (!wrap || record_loop)) {
                TimedQueueAction* a = Make(StartRecording, t->id, scene, true);
                a->overdubRestart = true;
                timed_queue.push_back(a);
            }
        } else if (t->recording && t->continuous_overdub) {
            TimedQueueAction* a = Make(StartRecording, t->id, scene, scene_chain_auto);
            a->overdubRestart = true;
            timed_queue.push_back(a);
        }
    }
    QV_LOG_AS(3, 1) << "Song::play_scene(int scene) C" << std::endl;
}

void Song::run_scene_change_(int32_t scene, SceneChangeTiming& timing) {
    timing.seq = scene_change_seq.fetch_add(1) + 1;
    timing.scene = scene;
    QV_LOG_AS(3, 1) << " Scene Chang triggered" << std::endl;
    currentScene = scene;
    current_scene_mirror.store(scene);
    QV_LOG_AS(3, 1) << " Scene Chang triggered D" << std::endl;
    const bool retrigger = IsPlayLockRetriggerOnOwnSceneLaunch();
    bool midi_panic_sent = false;

    for (Track* t : get_audio_track_snapshot()) {
        if (t == nullptr) continue;
        ++timing.tracksVisited;
        bool launch = !t->is_record_monitor() && !t->is_return_track();
        if (launch && Untouched(t, scene)) {
            QV_LOG_AS(3, 1) << "[SCENE][CELL] action=continue-no-stop-button trackId=" << t->id
                            << " trackScene=" << t->current_scene << " launchedScene=" << scene << std::endl;
            launch = false;
        }
        // A play-locked track ignores launches of other rows. On its own row it restarts if the
        // retrigger preference is on or if it is idle.
        if (launch && t->play_lock) {
            const bool own = t->current_scene == scene;
            const bool active = t->playing || t->recording;
            if (!own || (!retrigger && active)) {
                ++timing.playLockedContinued;
                QV_LOG_AS(3, 1) << "[PLAYLOCK][SCENE] action=continue trackId=" << t->id
                                << " trackScene=" << t->current_scene << " launchedScene=" << scene
                                << " ownScene=" << own << " active=" << active
                                << " retriggerPreference=" << retrigger << std::endl;
                launch = false;
            } else {
                QV_LOG_AS(3, 1) << "[PLAYLOCK][SCENE] action=retrigger trackId=" << t->id
                                << " trackScene=" << t->current_scene << " launchedScene=" << scene
                                << " active=" << active << " retriggerPreference=" << retrigger << std::endl;
            }
        }
        if (launch) {
            ++timing.tracksChanged;
            const int32_t old = t->current_scene;
            // A take still running in the old row must be finished before current_scene changes
            // below.
            if (old != scene && t->recording) {
                QV_LOG_AS(1, 1) << "[REC][SCENE] finalize late source take trackId=" << t->id
                                << " scene=" << old << std::endl;
                t->stop_recording();
            }
            t->bump_state_epoch();
            // Fetched before current_scene changes, because the slot lookup follows it. Both cells
            // are reset, but a relaunch of the same row resets and counts its cell once.
            Scene* old_cell = t->current_scene_slot();
            t->current_scene = scene;
            Scene* cell = t->current_scene_slot();
            timing.layersReset += static_cast<uint32_t>(ClearTrackCellTriggersCounted(old_cell));
            if (cell != old_cell)
                timing.layersReset += static_cast<uint32_t>(ClearTrackCellTriggersCounted(cell));
            if (t->content_type.load() == kTrackMidi) {
                // The panic covers all channels, so one per scene change is enough however many
                // MIDI tracks are launched.
                if (!midi_panic_sent) {
                    QueueMidiPanicAllChannels(engine_, midi_server);
                    midi_panic_sent = true;
                }
                t->merge_note_tables();
            }
            if (cell == nullptr || cell->layers.empty()) {
                t->mark_stopped();
            } else {
                bool any_recording = false;
                uint32_t started = 0;
                for (Layer* layer : cell->layers) {
                    if (layer == nullptr || layer->free) continue;
                    // Noted before the material check, so a layer that is recording but still
                    // empty keeps its track in the recording state.
                    if (layer->recording) any_recording = true;
                    if (!LayerHasMaterial(layer)) continue;
                    layer->rewind();
                    layer->active = 1;
                    ++started;
                }
                timing.layersStarted += started;
                if (started > 0) {
                    if (any_recording && !t->recording) t->set_recording_state(true);
                    t->set_playing(true);
                } else if (any_recording) {
                    t->set_recording_state(true);
                    t->set_playing(false);
                } else {
                    t->mark_stopped();
                }
            }
        }
        // Sent for tracks that were left alone as well, not just for launched ones.
        UiCommand cmd;
        cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{t->id});
        TryPushUiCommand(cmd);
    }

    publish_scene_changed_(scene);
    QV_LOG_AS(3, 1) << " Scene Chang triggered E" << std::endl;
}

// A row became current: the chain cursor follows it, and the page learns the row and what is still
// pending in one scene-changed event followed by the scene state.
void Song::publish_scene_changed_(int32_t scene) {
    const int32_t cursor = sync_scene_chain_to_scene(scene);
    int32_t pending = -1;
    bool pending_auto = false;
    const bool found = get_pending_scene_launch(pending, pending_auto);
    SceneChanged changed;
    changed.sceneIndex = scene;
    changed.sceneChainCursor = cursor;
    changed.pendingSceneIndex = found ? pending : -1;
    changed.hasPendingSceneLaunch = found;
    // A pending launch of the row that just became current counts as a launch but not as a change:
    // with row 2 current and row 2 pending, only hasPendingSceneLaunch is true.
    changed.hasPendingSceneChange = found && pending != scene;
    changed.pendingSceneChainAuto = found && pending_auto;
    changed.sceneRuntimeSerial = scene_state_generation.fetch_add(1) + 1;
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<28>(changed);
    publish_scene_state_();
}
