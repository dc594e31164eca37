// Song transport: starting playback from stop (every track back into its cell, metronome started),
// the two stops (tracks stopped, timed-action queue emptied, metronome rewound) and the marks for
// tracks that resume their own scene on the next start. Core thread.
#include <algorithm>
#include <utility>

#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"

void Song::start_playback(bool launched_now) {
    for (Track* t : get_audio_track_snapshot()) {
        if (t == nullptr) continue;
        const bool resume = std::exchange(t->resume_source_scene_on_play, false);
        if (t->is_record_monitor()) {
            if (t->rm_start_with_transport && !t->recording && !t->rm_capturing) t->fire();
            continue;
        }
        if (!launched_now && !t->play_lock && !resume && !t->scenes.empty())
            t->current_scene = std::clamp(currentScene < 0 ? 0 : currentScene, 0,
                                          static_cast<int32_t>(t->scenes.size()) - 1);
        Scene* cell = t->current_scene_slot();
        if (cell == nullptr) {
            t->set_playing(false);
            continue;
        }
        if (launched_now && t->recording) {
            t->set_playback_triggered(false);
            continue;
        }
        if (CellHasMaterial(cell)) {
            if (t->quantize_mode == 1 || t->quantize_mode == 2) {
                // The cell starts here, on the first bar line, so its queued launch is spent: left in
                // the queue it would rewind the loop with the first block after the next bar line and
                // throw it off the bar grid for good. A launch queued for another row still waits.
                t->set_playback_triggered(false);
                withdraw_timed_actions_(t->id, 1u << StartPlaying, t->current_scene);
            }
            t->reset_layers_playback(nullptr, nullptr);
            t->set_playing(true);
            for (Layer* layer : cell->layers) {
                if (!LayerHasMaterial(layer)) continue;
                layer->active = 1;
                if (layer->position < 0.0f) layer->rewind();
            }
        } else {
            t->set_playing(false);
        }
    }
    if (metro != nullptr) metro->start();
    set_transport_run_state(1);
}

void Song::mark_tracks_to_resume_source_scene() {
    if (transport_run_state.load() != 1 || currentScene < 0) return;
    for (Track* t : get_audio_track_snapshot()) {
        if (t == nullptr || t->play_lock || !t->playing || t->current_scene == currentScene) continue;
        if (currentScene >= static_cast<int32_t>(t->scenes.size())) continue;
        const Scene* cell = t->scenes[static_cast<size_t>(currentScene)];
        if (cell != nullptr && !cell->StopButtonEnabled.load()) t->resume_source_scene_on_play = true;
    }
}

namespace {
void ClearQueueAndPendingStep(Song& song) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    song.pendingChainStep = -1;
    song.pendingChainDue = false;
    song.clear_timed_action_queue_();
}

void ResetTransportBlock(Song& song) {
    song.set_transport_run_state(0);
    song.bar.store(0);
    song.beat.store(0);
    song.eighth.store(0);
    song.phase.store(0.0);
    song.transportEpoch.fetch_add(1);
}
}  // namespace

void Song::send_all_notes_off_all_tracks() {
    std::lock_guard<std::recursive_mutex> lock(song_mutex);
    for (Track* t : tracks) {
        if (t != nullptr) t->send_all_notes_off();
    }
}

void Song::stop_playback() {
    mark_tracks_to_resume_source_scene();
    ResetTransportBlock(*this);
    send_all_notes_off_all_tracks();
    for (Track* t : get_audio_track_snapshot()) {
        if (t != nullptr && !t->is_record_monitor()) t->process_stop(true);
    }
    ClearQueueAndPendingStep(*this);
    if (metro != nullptr) metro->stop_and_rewind();
    if (ISongMaster* calls = SongMasterCalls(engine_, master)) calls->reset_meters();
    publish_scene_state_();
}

void Song::stop_playback_and_reset() {
    mark_tracks_to_resume_source_scene();
    ResetTransportBlock(*this);
    if (ISongMidiServer* const midi_server = SongMidiServerCalls(engine_, this->midi_server)) {
        for (uint8_t channel = 0; channel < 16; ++channel)
            midi_server->queueOutputMessage(static_cast<uint8_t>(0xB0 | channel), 123, 0, 1);
    }
    for (Track* t : get_audio_track_snapshot()) {
        if (t != nullptr && !t->is_record_monitor()) t->clear_overdub(false);
    }
    if (metro != nullptr) metro->set_stopped();
    for (Track* t : get_audio_track_snapshot()) {
        if (t != nullptr && !t->is_record_monitor()) t->reset_layers_playback(nullptr, nullptr);
    }
    ClearQueueAndPendingStep(*this);
    if (metro != nullptr) metro->rewind();
    publish_scene_state_();
}

void Song::rewind_transport(bool publish) {
    if (metro != nullptr) metro->rewind();
    if (publish) publish_scene_state_();
}
