// The quantised scheduler: the Song's timed-action queue, the bar handler (inside the block renderer),
// the beat handler and the immediate run (core loop), and the batch processing that carries out each
// action through the track transport. Core thread. The queue mutex is held only to append, withdraw
// or swap; actions run with it released so that they may queue further actions.
#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/bar_line.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_state.h"

namespace {

// Actions wait in timed_queue until an entry point moves them into a batch vector and hands that
// to process_timed_queue_actions_, which rechecks each request against the track's present state,
// acts and frees the action. The bar and beat entry points first advance the scene chain's
// countdown; a due step takes a same-scene shortcut or goes through launch_scene, whose own queued
// actions are collected in the same call. bar_batch_ is shared by the entry points, so they must
// not overlap. An action appended during a batch goes to the queue, not into the running batch.
uint32_t ElapsedUs(std::chrono::steady_clock::time_point since) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since)
            .count();
    // Capped before the cast: a span beyond 4294967295 us, about 71 minutes, reports that maximum
    // instead of wrapping round to a small number.
    return us > 0 ? static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)) : 0u;
}

void PushRepublishTrack(int32_t track_id) {
    UiCommand cmd;
    cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{track_id});
    TryPushUiCommand(cmd);
}

void PushCellRepublish(int32_t track_id, int32_t scene) {
    UiCommand cmd;
    cmd.emplace<185>(ui_cmd::FireTrackRecordingStartedPayload{track_id, scene});
    TryPushUiCommand(cmd);
}

bool ValidScene(const Track* track, int32_t scene) {
    return scene >= 0 && scene < static_cast<int32_t>(track->scenes.size());
}

// Starts every layer with material in the track's current cell; returns how many started.
int32_t StartCurrentCell(Track& track) {
    Scene* cell = track.current_scene_slot();
    bool any_recording = false;
    int32_t started = 0;
    if (cell != nullptr) {
        for (Layer* layer : cell->layers) {
            if (layer == nullptr || layer->free) continue;
            // Noted before the material test, so a layer whose take has nothing to play yet still
            // keeps the track recording below.
            if (layer->recording) any_recording = true;
            if (!LayerHasMaterial(layer)) continue;
            layer->rewind();
            layer->set_loop_cycle(0);
            layer->active = 1;
            ++started;
        }
    }
    // Something started: the track plays, and records too if a layer was recording. Nothing
    // started but a layer records: it records without playing. Neither, which includes a missing
    // cell: it is marked stopped.
    if (started > 0) {
        if (any_recording && !track.recording) track.set_recording_state(true);
        track.set_playing(true);
    } else if (any_recording) {
        track.set_recording_state(true);
        track.set_playing(false);
    } else {
        track.mark_stopped();
    }
    return started;
}

// Moves the queue's actions behind `batch` and empties the queue. Both vectors keep their storage, so
// once they have grown to what a session queues, taking a batch allocates nothing (a swap would hand
// the queue whatever storage the batch had). Caller holds the queue mutex.
void TakeQueuedActions(std::vector<TimedQueueAction*>& queue, std::vector<TimedQueueAction*>& batch) {
    batch.insert(batch.end(), queue.begin(), queue.end());
    queue.clear();
}

// Gives a batch vector room for a full pool and as many again, so that ordinary bars never grow it.
void ReserveBatch(std::vector<TimedQueueAction*>& batch) {
    const size_t room = static_cast<size_t>(kTimedQueueActionPoolSize) * 2;
    if (batch.capacity() < room) batch.reserve(room);
}

}  // namespace

// The queue owns the action from here; it is freed after its batch has run it or when it is
// withdrawn. The mutex is not recursive, so the caller must not hold it.
void Song::append_timed_action_(TimedQueueAction* action) {
    if (action == nullptr) return;
    std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
    timed_queue.push_back(action);
}

// Reaches only actions still in the queue, not those already moved to a batch. kind_mask has one
// bit per kind, so 1u << StartRecording together with 1u << StopRecording withdraws both; a
// negative scene_id matches every scene.
void Song::withdraw_timed_actions_(int32_t track_id, uint32_t kind_mask, int32_t scene_id) {
    std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
    // The tail must still hold the matching pointers so that they can be freed, which remove_if
    // would not promise, and the rest must keep their order: [A1, B, A2] with A matching becomes
    // [B, A1, A2], and keep points at A1. Null entries stay.
    auto keep = std::stable_partition(timed_queue.begin(), timed_queue.end(), [&](TimedQueueAction* a) {
        const bool match = a != nullptr && a->trackId == track_id && (kind_mask & (1u << a->kind)) != 0 &&
                           (scene_id < 0 || a->sceneId == scene_id);
        return !match;
    });
    for (auto it = keep; it != timed_queue.end(); ++it) FreeTimedQueueAction(*it);
    timed_queue.erase(keep, timed_queue.end());
}

namespace {

// The chain countdown of one handler: returns the due step's flags. `bars` chooses the countdown.
struct DueStep {
    bool stop_at_end = false;
    bool due = false;
    int32_t scene = -1;
    int32_t step = -1;
};

// Ticks one of the two countdowns and uses up the planned step when it reaches zero. From 4, three
// calls leave 3, 2 and 1 and report nothing; the fourth reaches 0 and reports the step. A
// countdown at 0 or below is idle.
DueStep AdvanceChainCountdown(Song& song, bool bars) {
    DueStep result;
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    int32_t& remaining = bars ? song.chainBarsRemaining : song.chainBeatsRemaining;
    // A missing planned scene cancels the planned stop as well, so a stop at the chain's end fires
    // only while plannedChainScene is non-negative.
    if (song.plannedChainScene < 0) {
        song.plannedChainStep = -1;
        remaining = -1;
        song.plannedChainStopAtEnd = false;
        return result;
    }
    if (remaining <= 0) return result;
    if (--remaining > 0) return result;
    const int32_t steps = static_cast<int32_t>(song.sceneChainIds.size());
    if (song.plannedChainStopAtEnd) {
        result.stop_at_end = true;
    } else {
        result.scene = song.plannedChainScene;
        result.step = song.plannedChainStep;
        result.due = true;
        // If the chain was shortened after planning, the scene is still reported as due to the
        // caller, but the pending fields stay as they were.
        if (song.plannedChainStep >= 0 && song.plannedChainStep < steps) {
            song.pendingChainStep = song.plannedChainStep;
            song.pendingChainScene = song.plannedChainScene;
            song.pendingChainDue = true;
        }
    }
    // The plan is used up whichever countdown fired. Both are cleared, so the other handler has no
    // leftover count to run down against a later plan.
    song.plannedChainScene = -1;
    song.plannedChainStep = -1;
    song.chainBarsRemaining = -1;
    song.chainBeatsRemaining = -1;
    song.plannedChainStopAtEnd = false;
    return result;
}

}  // namespace

void Song::on_bar_boundary() {
    const TrackStatePublicationDeferral deferral;  // inside the block renderer
    ReserveBatch(bar_batch_);
    bar_batch_.clear();
    {
        std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
        TakeQueuedActions(timed_queue, bar_batch_);
    }
    const DueStep due = AdvanceChainCountdown(*this, true);
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    // The bar's own actions run before the stop, so a start queued for this same bar does not come
    // after it.
    if (due.stop_at_end) {
        process_timed_queue_actions_(bar_batch_);
        stop_tracks_waiting_for_stop();
    } else if (due.due && due.scene >= 0) {
        // A queued scene change could move the song off the current scene while the batch runs.
        // The same-scene shortcut is then passed over and the step is launched in full.
        const bool has_scene_change =
            std::any_of(bar_batch_.begin(), bar_batch_.end(),
                        [](TimedQueueAction* a) { return a != nullptr && a->kind == SceneChange; });
        if (due.scene == currentScene && due.step >= 0 && due.step < steps && !has_scene_change) {
            process_timed_queue_actions_(bar_batch_);
            process_scene_chain_same_scene_boundary_(due.scene, due.step);
        } else {
            // The launch frees whatever was queued; the batch already taken out still runs first.
            launch_scene(due.scene, true, true);
            {
                std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
                // Appends behind the batch: with [a, b] taken earlier and [c] queued by the
                // launch, the order is a, b, c, so the launch's actions have the last word.
                TakeQueuedActions(timed_queue, bar_batch_);
            }
            process_timed_queue_actions_(bar_batch_);
        }
    } else if (!bar_batch_.empty()) {
        process_timed_queue_actions_(bar_batch_);
    }
    bar_batch_.clear();
}

// Beat counterpart of the bar handler. When no step is due, at the chain's end and on a same-scene
// step it does not take the queue, so waiting actions stay there for the bar.
void Song::process_queued_actions_now() {
    const TrackStatePublicationDeferral deferral;
    const DueStep due = AdvanceChainCountdown(*this, false);
    if (due.stop_at_end) {
        stop_tracks_waiting_for_stop();
        return;
    }
    if (!due.due || due.scene < 0) return;
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    if (due.scene == currentScene && due.step >= 0 && due.step < steps) {
        process_scene_chain_same_scene_boundary_(due.scene, due.step);
        return;
    }
    // The bar-quantised actions wait for the next bar; only what the launch queues runs now.
    ReserveBatch(set_aside_batch_);
    ReserveBatch(bar_batch_);
    set_aside_batch_.clear();
    {
        std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
        TakeQueuedActions(timed_queue, set_aside_batch_);
    }
    launch_scene(due.scene, true, true);
    // The beat handler never runs inside the bar handler, so the bar's batch vector is free here.
    bar_batch_.clear();
    {
        std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
        TakeQueuedActions(timed_queue, bar_batch_);
        // The launch would have freed these actions had they stayed queued. With [a, b] set aside
        // and [c] launched, c runs now and [a, b] wait again. They return before the batch runs,
        // so whatever it appends lands behind them.
        timed_queue.insert(timed_queue.end(), set_aside_batch_.begin(), set_aside_batch_.end());
    }
    set_aside_batch_.clear();
    process_timed_queue_actions_(bar_batch_);
    bar_batch_.clear();
}

// Runs the waiting actions at once, without ticking the chain countdowns. Actions appended during
// the run stay queued for a later call or boundary.
void Song::queue_timed_action() {
    // Called by the core loop only, never while a bar or beat batch runs: the bar's batch vector is free.
    ReserveBatch(bar_batch_);
    bar_batch_.clear();
    {
        std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
        TakeQueuedActions(timed_queue, bar_batch_);
    }
    if (!bar_batch_.empty()) process_timed_queue_actions_(bar_batch_);
    bar_batch_.clear();
}

// Runs the actions in order, each against the state the earlier ones left. Requests are checked
// again here because a track, its scene or its arming may have changed since they were queued. On
// return the batch is empty and its actions are freed.
void Song::process_timed_queue_actions_(std::vector<TimedQueueAction*>& batch) {
    const auto batch_start = std::chrono::steady_clock::now();
    std::array<SceneChangeTiming, 16> timings;
    uint32_t timing_count = 0;
    uint32_t scene_changes = 0;
    bool scene_change_seen = false;

    // The batch may grow while it runs (a chain launch appends); index, not iterators.
    for (size_t i = 0; i < batch.size(); ++i) {
        TimedQueueAction* action = batch[i];
        if (action == nullptr) continue;
        Track* track =
            action->trackId >= 0 && action->kind != SceneChange ? find_track(action->trackId) : nullptr;
        switch (action->kind) {
            case StartPlaying: {
                QV_LOG_AS(3, 1) << " Start playing triggered" << std::endl;
                if (track == nullptr) {
                    QV_LOG_AS(3, 1) << "[on_full_bar] Start Playing ignored: trackId=" << action->trackId
                                    << " not found" << std::endl;
                    break;
                }
                const int32_t cur = track->current_scene;
                // An invalid scene falls back to the current one, making this a restart in place.
                // In an 8-row track on scene 2, an action for 5 switches; one for -1 gives target
                // 2 and no switch.
                const int32_t target = ValidScene(track, action->sceneId) ? action->sceneId : cur;
                const bool switched = cur >= 0 && target != cur;
                if (!switched) {
                    track->reset_layers_playback(nullptr, nullptr);
                } else {
                    if (track->content_type.load() == kTrackMidi) track->merge_note_tables();
                    ClearTrackCellTriggers(track->current_scene_slot());
                    if (ValidScene(track, target))
                        ClearTrackCellTriggers(track->scenes[static_cast<size_t>(target)]);
                    track->current_scene = target;
                }
                // StartCurrentCell has the last word: it marks the track stopped again when the
                // cell has nothing to play or record.
                track->set_playing(true);
                StartCurrentCell(*track);
                if (switched) {
                    if (ValidScene(track, cur)) PushCellRepublish(track->id, cur);
                    PushCellRepublish(track->id, target);
                }
                track->set_playback_triggered(false);
                break;
            }
            case StopPlaying:
                QV_LOG_AS(3, 1) << " Stop playing triggered" << std::endl;
                if (track == nullptr) {
                    QV_LOG_AS(3, 1) << "[on_full_bar] Stop Playing ignored: trackId=" << action->trackId
                                    << " not found" << std::endl;
                    break;
                }
                track->process_stop(true);
                break;
            case StartRecording: {
                QV_LOG_AS(3, 1) << " Start recording triggered" << std::endl;
                if (track == nullptr) {
                    QV_LOG_AS(3, 1) << "[on_full_bar] Start Recording ignored: trackId=" << action->trackId
                                    << " not found" << std::endl;
                    break;
                }
                // A restart queued for continuous overdub is void once overdub has been switched
                // off; without this test the track would begin another take.
                if (action->overdubRestart && !track->continuous_overdub) {
                    QV_LOG_AS(1, 1) << "[REC][SCENE] cancelled OD restart trackId=" << track->id
                                    << " scene=" << action->sceneId << std::endl;
                    break;
                }
                if (action->globalOverdub) {
                    // Disarming the track or moving it to another scene after the request cancels
                    // it here. The cell's null test must stay ahead of the read of its stop
                    // button.
                    const bool valid =
                        ValidScene(track, action->sceneId) &&
                        track->scenes[static_cast<size_t>(action->sceneId)] != nullptr &&
                        track->scenes[static_cast<size_t>(action->sceneId)]->StopButtonEnabled.load() &&
                        track->current_scene == action->sceneId && track->continuous_overdub &&
                        track->is_armed() && !track->recording && !track->play_lock &&
                        !track->is_record_monitor() && !track->is_return_track();
                    if (!valid) break;
                }
                // A start for scene 1 behind a scene change that left the track on 3 gives 1 != 3
                // and is dropped; otherwise the code below would pull the track back to 1. A
                // play-locked track is exempt because it records into its own current scene.
                if (scene_change_seen && !track->play_lock && action->sceneId != track->current_scene) {
                    track->set_recording_triggered(false);
                    QV_LOG_AS(1, 1) << "[REC][SCENE] dropped stale StartRecording trackId=" << track->id
                                    << " queuedScene=" << action->sceneId
                                    << " activeScene=" << track->current_scene << std::endl;
                    break;
                }
                int32_t target = track->play_lock ? track->current_scene : action->sceneId;
                if (!ValidScene(track, target)) target = track->current_scene;
                if (!track->play_lock && ValidScene(track, target)) track->current_scene = target;
                switch (track->quantize_mode) {
                    case 0:
                        QV_LOG_AS(3, 1) << " Start recording triggered CASE quantize mode 0" << std::endl;
                        track->record();
                        break;
                    case 1:
                        QV_LOG_AS(3, 1) << " Start recording triggered CASE quantize mode 1" << std::endl;
                        // A one-bar take: the stop (and, in overdub, the next start) wait for the next
                        // boundary.
                        append_timed_action_(MakeTimedQueueAction(StopRecording, track->id, target));
                        // Overdub renews itself: the next boundary runs the stop, then this start,
                        // which queues the following pair. The stop must be queued first, or the
                        // start would run while the old take is still open.
                        if (track->continuous_overdub)
                            append_timed_action_(MakeTimedQueueAction(StartRecording, track->id, target));
                        track->set_recording_triggered(false);
                        track->record();
                        break;
                    case 2:
                    case 3:
                        QV_LOG_AS(3, 1) << " Start recording triggered CASE quantize mode "
                                        << track->quantize_mode << std::endl;
                        track->set_recording_triggered(false);
                        track->record();
                        break;
                    default:
                        break;
                }
                break;
            }
            case StopRecording:
                QV_LOG_AS(3, 1) << " Stop recording triggered" << std::endl;
                if (track == nullptr) {
                    QV_LOG_AS(3, 1) << "[on_full_bar] Stop Recording ignored: trackId=" << action->trackId
                                    << " not found" << std::endl;
                    break;
                }
                track->set_recording_triggered(false);
                // A take that already ended (a one-bar take pressed as well, or one ended by its own
                // length) has nothing to stop: stopping it again would restart the loop's output or
                // start a stopped track.
                if (!track->recording) break;
                if (track->continuous_overdub) {
                    track->stop_recording();
                } else {
                    track->process_stop(false);
                    track->set_playing(true);
                    PushRepublishTrack(track->id);
                }
                break;
            case FireTrack: {
                QV_LOG_AS(3, 1) << " Fire track triggered" << std::endl;
                if (track == nullptr) {
                    QV_LOG_AS(3, 1) << "[on_full_bar] Fire Track ignored: trackId=" << action->trackId
                                    << " not found" << std::endl;
                    break;
                }
                if (track->play_lock || track->is_record_monitor() || track->is_return_track()) {
                    track->fire();
                    break;
                }
                const bool scene_ok =
                    ValidScene(track, action->sceneId) && action->sceneId == track->current_scene;
                const bool arm_ok = track->is_armed() || action->wasRecording || action->armNotRequired;
                Scene* cell = scene_ok ? track->scenes[static_cast<size_t>(action->sceneId)] : nullptr;
                // With wasRecording set the cell must be empty, whatever emptyCellNotRequired
                // says. A filled cell passes only with wasRecording false and emptyCellNotRequired
                // true.
                const bool cell_ok =
                    cell != nullptr && cell->StopButtonEnabled.load() &&
                    (!CellHasMaterial(cell) || (!action->wasRecording && action->emptyCellNotRequired));
                // Follows the cell rule: a playing track passes under the same two flags,
                // otherwise it must be stopped. A playing track with wasRecording set therefore
                // records nothing.
                const bool state_ok = track->stopped || (!action->wasRecording &&
                                                         action->emptyCellNotRequired && track->playing);
                if (scene_ok && arm_ok && cell_ok && state_ok && !track->recording) {
                    track->set_recording_triggered(false);
                    track->record();
                }
                break;
            }
            case SceneChange: {
                // The first 16 scene changes of a batch get a timing record; later ones run the
                // same way but write into scratch. With 18 changes, 16 records go out, each with
                // batchSceneChanges = 18.
                SceneChangeTiming* timing =
                    timing_count < timings.size() ? &timings[timing_count++] : nullptr;
                const auto scene_start = std::chrono::steady_clock::now();
                ++scene_changes;
                SceneChangeTiming scratch;
                run_scene_change_(action->sceneId, timing != nullptr ? *timing : scratch);
                if (timing != nullptr) timing->sceneUs = ElapsedUs(scene_start);
                scene_change_seen = true;
                break;
            }
            default:
                break;
        }
        // The refusals above break out to this point too, so an action is freed whether or not it
        // did anything. The slot is nulled rather than erased, which keeps the indexes and the
        // final batch size intact.
        FreeTimedQueueAction(action);
        batch[i] = nullptr;
    }

    const uint32_t batch_us = ElapsedUs(batch_start);
    // Filled in after the loop, since the total time and the number of scene changes are not known
    // earlier.
    for (uint32_t i = 0; i < timing_count; ++i) {
        SceneChangeTiming& t = timings[i];
        t.batchActions = static_cast<uint32_t>(std::min<size_t>(batch.size(), UINT32_MAX));
        t.batchSceneChanges = scene_changes;
        t.batchUs = batch_us;
        timed_action_trace_ring.try_push(t);
    }
    batch.clear();
}
