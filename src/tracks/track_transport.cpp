// Track transport: fire, record, overdub, stop and undo in the track's current cell, either at once or
// by queueing timed actions on the Song for the next bar boundary (quantize modes 1 and 2). Core
// thread; the Song's queue mutex is held only while actions are appended or withdrawn.
#include <algorithm>
#include <exception>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "tracks/audio_clip.h"
#include "tracks/bar_line.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/take_bar_line.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track.h"
#include "tracks/track_session.h"
#include "tracks/track_state.h"
#include "tracks/ui_event_builders.h"

namespace {

// Looks at the layers and not at the track's recording flag; fire checks both.
bool CellHasRecording(const Scene* cell) {
    if (cell == nullptr) return false;
    for (const Layer* layer : cell->layers) {
        if (layer != nullptr && layer->recording) return true;
    }
    return false;
}

// Used for the log line in fire. A layer counts once however many conditions it meets, and a free
// slot still counts while it is active or recording.
int CountActiveLayers(const Scene* cell) {
    if (cell == nullptr) return 0;
    int count = 0;
    for (const Layer* layer : cell->layers) {
        if (layer == nullptr) continue;
        if ((!layer->free && LayerHasMaterial(layer)) || layer->active || layer->recording) ++count;
    }
    return count;
}

// Builds the mask withdraw_timed_actions_ expects; a kind with value 3 gives 8, and masks are
// joined with |.
constexpr uint32_t Bit(TimedQueueActionKind kind) { return 1u << kind; }

void Queue(TrackSession* song, TimedQueueActionKind kind, int32_t track_id, int32_t scene_id) {
    // Checked before the action is made, so none is created without a queue to own it.
    if (song == nullptr) return;
    song->append_timed_action_(MakeTimedQueueAction(kind, track_id, scene_id));
}

void ResetMidiCursors(Scene* cell) {
    if (cell == nullptr) return;
    for (Layer* layer : cell->layers) {
        if (layer == nullptr || layer->midiClip == nullptr) continue;
        // Back to the first event with no block played yet, so the next playback starts from the
        // beginning of the clip.
        layer->midiEventCursor = 0;
        layer->midiLastBlockEnd = -1;
    }
}

}  // namespace

// Starting playback at once (quantize modes 0 and 3).
static void StartPlaybackNow(Track& track, Scene* cell) {
    // A missing cell only skips the layers; the track is still marked playing.
    if (cell != nullptr) {
        for (Layer* layer : cell->layers) {
            if (layer == nullptr || layer->free || !LayerHasMaterial(layer)) continue;
            // The position is reset before the layer is made active, and the track is marked
            // playing only after its layers are ready.
            layer->reset_playback();
            layer->active = 1;
        }
    }
    track.set_playing(true);
}

static void TriggerPlayback(Track& track, TrackSession* song, Scene* cell) {
    // Needs a cell, which fire has checked. The flag marks the start as pending until the queued
    // action is carried out or a second press on an unarmed track withdraws it.
    track.set_playback_triggered(true);
    Queue(song, StartPlaying, track.id, cell->id);
}

void Track::fire() {
    QV_LOG_AS(3, 1) << "Track::fire() START FIRE-----------------" << std::endl;
    // fire is the one-button control: by content type, arm state, transport and quantize mode it
    // records, ends a take, launches the cell or cancels a pending launch.
    if (content_type.load() == kTrackReturnFx) {
        QV_LOG_AS(3, 1) << "Track::fire() ignored (return track id=" << id << ")" << std::endl;
        return;
    }
    if (content_type.load() == kTrackRecordMonitor) {
        // For a record-monitor track the button toggles the capture. The argument to process_stop
        // does not matter here, since that path returns right after end_rm_take.
        if (rm_capturing || recording) {
            process_stop(false);
        } else {
            start_rm_take();
        }
        return;
    }
    TrackSession* s = song;
    Scene* cell = current_scene_slot();
    // These values are read once, before any branch acts. record and stop_recording below can
    // change the state, so later tests that need fresh values read the members again.
    const bool has_material = CellHasMaterial(cell);
    const bool has_recording = CellHasRecording(cell);
    const int32_t master_clip = s != nullptr ? s->master_clip_id : -1;
    const bool song_playing = s != nullptr && s->transport_running.load();
    QV_LOG_AS(3, 1) << "[FIRE-STATE] track=" << id << " scene=" << (cell != nullptr ? cell->id : -1)
                    << " armed=" << armed << " stopped=" << stopped << " trackPlaying=" << playing
                    << " trackRecording=" << recording << " trackTriggeredForPlaying=" << playback_triggered
                    << " trackTriggeredForRecording=" << recording_triggered
                    << " songPlaying=" << (s != nullptr ? int(song_playing) : -1)
                    << " layerPoolInScene=" << (cell != nullptr ? cell->layers.size() : 0)
                    << " activeLayersInScene=" << CountActiveLayers(cell)
                    << " sceneHasMaterial=" << has_material << " sceneHasRecording=" << has_recording
                    << " masterClipId=" << master_clip << std::endl;
    if (s == nullptr) {
        QV_LOG_AS(3, 1) << "[FIRE] song == nullptr; abort" << std::endl;
        return;
    }
    if (cell == nullptr) {
        QV_LOG_AS(3, 1) << "[FIRE] current scene unavailable; abort" << std::endl;
        return;
    }

    // The first take of the session fixes the master clip.
    if (id == 0 && cell->id == 0 && stopped && !song_playing && master_clip < 0 && !has_material &&
        !has_recording) {
        // An unarmed track 0 does nothing here. Both cases return, so the general rules below
        // never see this first press.
        if (armed != 0) {
            QV_LOG_AS(3, 1) << "Track::fire -> Condición MASTER CLIP detectada. Grabando." << std::endl;
            record();
        } else {
            QV_LOG_AS(3, 1) << "Track::fire -> MASTER CLIP: ignorado (track no armado para grabar)."
                            << std::endl;
        }
        return;
    }

    if (armed != 0) {
        // With the transport stopped there is no bar line to wait for, so takes start and end at
        // once in every quantize mode.
        if (!song_playing) {
            if (recording || has_recording) {
                if (cell->id == 0 && id == 0 && master_clip < 0) {
                    QV_LOG_AS(3, 1) << "Track::fire -> Deteniendo grabación del Master Clip." << std::endl;
                } else {
                    QV_LOG_AS(3, 1) << "Track::fire -> Song parada + track ARM con grabación activa. "
                                       "Deteniendo grabación."
                                    << std::endl;
                }
                stop_recording();
                // With overdub on, mode 0 opens the next take at once; mode 1 does so too and also
                // queues a start for the next bar; the other modes open none.
                if (continuous_overdub) {
                    if (quantize_mode == 0) {
                        record();
                    } else if (quantize_mode == 1) {
                        record();
                        Queue(s, StartRecording, id, cell->id);
                    }
                }
                // master_clip is the value from before the take ended. When it was -1,
                // stop_recording starts the metronome itself; when a tempo clip already existed,
                // the transport is asked to play here instead.
                if (master_clip >= 0 && !s->transport_running.load() && !recording && playing) {
                    UiCommand play;
                    play.emplace<0>(ui_cmd::TransportPlayPayload{1});
                    // A full command queue only leaves a log entry; the request is not repeated.
                    if (!TryPushUiCommand(play)) {
                        QV_LOG_AS(1, 1) << "[REC][TRANSPORT] Unable to queue PLAY after"
                                        << " stopped take trackId=" << id << std::endl;
                    }
                }
            } else if (!stopped && playing) {
                // Already playing: nothing to do.
            } else {
                QV_LOG_AS(3, 1) << "Track::fire -> Song parada + track ARM. Iniciando grabación inmediata."
                                << std::endl;
                record();
            }
        } else if (!has_material && (stopped || (!playing && !recording))) {
            // An empty cell on a running transport: modes 1 and 2 wait for the bar and show the
            // pending take, the others record at once.
            if (quantize_mode == 1 || quantize_mode == 2) {
                Queue(s, StartRecording, id, cell->id);
                set_recording_triggered(true);
            } else {
                record();
            }
        } else if (!stopped) {
            if (recording) {
                if (quantize_mode == 0) {
                    // Mode 0 closes the take and, with overdub, opens the next one in the same
                    // call.
                    stop_recording();
                    if (continuous_overdub) record();
                } else {
                    // Drops starts and stops already pending for this track in any scene (-1), so
                    // repeated presses do not pile up actions.
                    if (continuous_overdub)
                        s->withdraw_timed_actions_(id, Bit(StartRecording) | Bit(StopRecording), -1);
                    Queue(s, StopRecording, id, cell->id);
                    // This flag marks a pending stop as well as a pending start.
                    set_recording_triggered(true);
                    // Queued after the stop, so in mode 2 the old take ends before the new one
                    // begins.
                    if (continuous_overdub && quantize_mode == 2) Queue(s, StartRecording, id, cell->id);
                }
            } else if (playing) {
                // A new take over material that already plays: the track keeps playing while it
                // waits for the bar, or records at once in the other modes.
                if (quantize_mode == 1 || quantize_mode == 2) {
                    set_recording_triggered(true);
                    Queue(s, StartRecording, id, cell->id);
                } else {
                    record();
                }
            }
        } else if (quantize_mode == 1 || quantize_mode == 2) {
            // Track 0 launches like every other track.
            TriggerPlayback(*this, s, cell);
        } else {
            // An armed track that is stopped but has material launches it first; a further press
            // then records over it.
            StartPlaybackNow(*this, cell);
        }
        QV_LOG_AS(3, 1) << "END FIRE-----------------" << std::endl;
        return;
    }

    // An unarmed track never records from here, so an empty cell leaves nothing to do.
    if (!has_material) {
        QV_LOG_AS(3, 1) << "[FIRE] Track no armado y escena sin material -> ignorado (no hay nada que "
                           "reproducir)."
                        << std::endl;
    } else if (playback_triggered) {
        // A second press before the bar cancels the launch. Flag and queue must change together,
        // or the bar handler would still start the track.
        set_playback_triggered(false);
        s->withdraw_timed_actions_(id, Bit(StartPlaying), -1);
        QV_LOG_AS(3, 1) << "[FIRE] Track no armado: cancelado Start Playing pendiente." << std::endl;
    } else if (playing || recording) {
        // Pressing again while it sounds does not stop the track; that is left to stop.
        QV_LOG_AS(3, 1) << "[FIRE] Track no armado ya reproduciendo/grabando -> ignorado (STOP solo en RM o "
                           "botón Stop)."
                        << std::endl;
    } else {
        if (quantize_mode == 1 || quantize_mode == 2) {
            TriggerPlayback(*this, s, cell);
        } else {
            StartPlaybackNow(*this, cell);
        }
        QV_LOG_AS(3, 1) << "END FIRE (no armado)-----------------" << std::endl;
    }
}

void Track::record() {
    QV_LOG_AS(3, 1) << "Track::record() AAA -----------------" << std::endl;
    // Exceptions are logged and go no further, so a failed start does not unwind through the
    // caller, which may be the bar handler inside the block renderer.
    try {
        TrackSession* s = song;
        if (s == nullptr) {
            QV_LOG_AS(3, 1) << "[REC] Song nullptr; abort" << std::endl;
        } else if (Scene* cell = current_scene_slot(); cell == nullptr) {
            QV_LOG_AS(3, 1) << "[REC] Scene nullptr; abort" << std::endl;
        } else {
            // Fills in missing back pointers before the cell starts a layer; pointers already set
            // are kept.
            if (cell->song == nullptr) cell->song = s;
            if (cell->owner_track == nullptr) cell->owner_track = this;
            // A null layer means no take was started, so nothing is published.
            if (Layer* layer = cell->start_recording_new_layer(); layer != nullptr) {
                // Started by the bar handler: the take begins on the bar line, inside the block just
                // rendered. (A random-length take counts its frames from its own start.)
                if (const int32_t past = BarLineFramesPast(s); past > 0 && quantize_mode != 3)
                    CaptureBarLineLeadIn(*this, *layer, past);
                // The layer list and the track state are both sent, since the take changes both.
                // Inside a deferral scope each becomes a command for the core thread.
                PublishCellLayersOrDefer(s, id, cell->id);
                publish_state();
            } else {
                QV_LOG_AS(3, 1) << "[REC] Scene devolvió nullptr (no se armó la grabación)" << std::endl;
            }
        }
    } catch (const std::exception& e) {
        QV_LOG_AS(3, 1) << "[REC][EX] " << e.what() << std::endl;
    } catch (...) {
        QV_LOG_AS(3, 1) << "[REC][EX] Excepción no estándar en record()" << std::endl;
    }
    QV_LOG_AS(3, 1) << "Track::record() EEE -----------------" << std::endl;
}

void Track::stop() {
    QV_LOG_AS(3, 1) << "Track::stop" << std::endl;
    if (!playing && !recording) return;
    // Modes other than 1 and 2 stop at once and reset the playback positions.
    if (quantize_mode != 1 && quantize_mode != 2) {
        process_stop(true);
        return;
    }
    Scene* cell = current_scene_slot();
    if (cell == nullptr) {
        QV_LOG_AS(3, 1) << "[STOP] current scene unavailable; abort" << std::endl;
        return;
    }
    TrackSession* s = song;
    if (s == nullptr) {
        QV_LOG_AS(3, 1) << "[FIRE] song == nullptr; abort" << std::endl;
        return;
    }
    // The track keeps sounding until the bar handler carries this out; no pending flag is raised
    // for a stop.
    Queue(s, StopPlaying, id, cell->id);
}

void Track::stop_recording() {
    QV_LOG_AS(3, 1) << "Track::stop_recording" << std::endl;
    TrackSession* s = song;
    if (s == nullptr) {
        QV_LOG_AS(3, 1) << "[FIRE] song == nullptr; abort" << std::endl;
        return;
    }
    Scene* cell = current_scene_slot();
    if (cell == nullptr) {
        QV_LOG_AS(3, 1) << "[REC] current scene unavailable; abort stop_recording" << std::endl;
        return;
    }
    // Read before the loop, so each layer is judged by whether a tempo clip existed before this
    // call.
    const int32_t master_clip = s->master_clip_id;
    for (Layer* layer : cell->layers) {
        if (layer == nullptr || !layer->recording) continue;
        layer->stop_recording();  // settles the take against the session tempo (master clip) itself
        QV_LOG_AS(3, 1) << "Track::stop_recording layer: " << layer->Id << std::endl;
        // The first take of a stopped session starts everything: metronome, track and transport
        // message. The tempo is read after the layer has settled, so the published value reflects
        // the finished take.
        if (master_clip < 0 && !s->transport_running.load() && s->metro != nullptr) {
            QV_LOG_AS(3, 1) << "Starting metro...." << std::endl;
            s->metro->start();
            // Callers rely on this side effect: process_stop tests playing only after
            // stop_recording, and fire looks at it to decide on a play request.
            set_playing(true);
            TransportChanged changed;
            changed.playing = true;
            changed.transportEpoch = s->transportEpoch.load();
            PublishTransportChangedEvent(std::move(changed));
            PublishTempoEvent(s->get_bpm());
        }
        // Done once the take has ended, and only for the layers that were recording.
        if (layers_random_panning) layer->randomize_pan();
    }
}

void Track::process_stop(bool reset_playback) {
    // The capture has its own ending, so the steps below and reset_playback do not apply.
    if (is_record_monitor()) {
        end_rm_take();
        return;
    }
    // Only a track that was running moves to a new epoch.
    if (playing || recording) bump_state_epoch();
    // The take ends first because that may set playing, which the next line then clears.
    if (recording) stop_recording();
    if (playing) set_playing(false);
    // Must come before set_stopped, which empties the held-note table.
    if (content_type.load() == kTrackMidi) send_all_notes_off();
    set_stopped(true);
    // Rewound after the stop, so the next start plays the MIDI clip from its first event.
    if (content_type.load() == kTrackMidi) ResetMidiCursors(current_scene_slot());
    for (size_t i = 0; i < 4; ++i) meters[i] = 0.0f;
    if (reset_playback) reset_layers_playback(nullptr, nullptr);
    // Published last, so the record shows the final flags and cleared meters.
    publish_state();
}

void Track::toggle_overdub() {
    QV_LOG_AS(3, 1) << "Track::toggle_overdub()" << std::endl;
    // The flag flips even when the track is not recording; the next press of fire reads it. What
    // follows only adjusts a take in progress.
    continuous_overdub = !continuous_overdub;
    if (!recording) return;
    TrackSession* s = song;
    if (s == nullptr) {
        QV_LOG_AS(3, 1) << "[toggle_overdub] song == nullptr; abort" << std::endl;
        return;
    }
    Scene* cell = current_scene_slot();
    if (cell == nullptr) {
        QV_LOG_AS(3, 1) << "[toggle_overdub] current scene unavailable; abort" << std::endl;
        return;
    }
    if (!continuous_overdub && quantize_mode == 2) {
        // The chain flags are read as one set under the session lock. With an automatic chain
        // running, unpaused and on a valid step, no stop is queued here, as that would be a second
        // ending for the same take.
        std::lock_guard<std::recursive_mutex> lock(s->song_mutex);
        // The chain's boundary handling ends the take.
        if (s->sceneChainEnabled && s->sceneChainAutoEnabled && !s->sceneChainPaused &&
            s->sceneChainActiveStep >= 0 && s->transport_run_state.load() == 1)
            return;
    }
    if (continuous_overdub) {
        // Mode 1 needs a start waiting at the bar to go on overdubbing; one already pending is not
        // doubled.
        if (quantize_mode == 1 && !recording_triggered) Queue(s, StartRecording, id, cell->id);
    } else if (quantize_mode == 1) {
        // Switched off in mode 1, the waiting start is withdrawn, so no further take follows.
        s->withdraw_timed_actions_(id, Bit(StartRecording), -1);
    } else if (quantize_mode == 2) {
        // In mode 2 the running take is ended at the next bar instead.
        Queue(s, StopRecording, id, cell->id);
    }
}

void Track::clear_overdub(bool reset_playback) {
    // Unlike process_stop, the epoch always moves, even for a silent track.
    bump_state_epoch();
    // Same order as in process_stop: ending a first take may set playing.
    if (recording) stop_recording();
    if (playing) set_playing(false);
    request_all_notes_off();
    request_plugin_tail();
    // The flags are written directly because set_stopped would zero plugin_tail_request and ask
    // the plug-ins to stop.
    stopped = true;
    playing = false;
    recording = false;
    if (content_type.load() == kTrackMidi) ResetMidiCursors(current_scene_slot());
    if (reset_playback) reset_layers_playback(nullptr, nullptr);
    publish_state();
}

bool Track::undo_track() {
    if (song == nullptr) {
        QV_LOG_AS(3, 1) << "[FIRE] song == nullptr; abort" << std::endl;
        return false;
    }
    Scene* cell = current_scene_slot();
    if (cell == nullptr) return false;
    // Finds the last used layer in slot order. With slots A, free, B the count is 2 and B is
    // discarded; the next undo finds only A.
    int used = 0;
    Layer* last = nullptr;
    for (Layer* layer : cell->layers) {
        if (layer == nullptr || layer->free) continue;
        ++used;
        last = layer;
    }
    if (last == nullptr) return false;
    cell->discard_layer(last, true);
    // The count is from before the discard, so 1 means the cell is now empty and the track has
    // nothing left to play. With more layers it plays on.
    if (used == 1) clear_overdub(true);
    return true;
}

bool Track::redo_track() {
    Scene* cell = current_scene_slot();
    // Only layers discarded from the current cell can come back; an empty list returns false.
    if (cell == nullptr || cell->discarded.empty()) return false;
    return cell->restore_last_discarded_layer();
}

void Track::bar_trigger() {
    Scene* cell = current_scene_slot();
    if (cell == nullptr) {
        QV_LOG_AS(3, 1) << "[BAR_TRIGGER] current scene unavailable; abort" << std::endl;
        return;
    }
    // Only takes that follow the bar line grow by whole bars.
    if (quantize_mode != 1 && quantize_mode != 2) return;
    for (Layer* layer : cell->layers) {
        if (layer == nullptr || !layer->recording) continue;
        // Adds one bar to each layer being recorded: a take at 2.0 becomes 3.0 at this bar. The
        // change count is raised afterwards, so it covers the new length.
        const double old_bars = layer->PlaybackBars.load();
        layer->PlaybackBars.exchange(old_bars + 1.0);
        QV_LOG_AS(3, 1) << "LayerId: " << layer->Id << " playback_bars: " << old_bars << " -> "
                        << old_bars + 1.0 << std::endl;
        layer->bump_change_count();
    }
}

void Track::cancel_triggered_recording() {
    if (!recording_triggered) return;
    TrackSession* s = song;
    if (s == nullptr) {
        QV_LOG_AS(3, 1) << "[cancel_triggered_recording] Song nullptr; abort" << std::endl;
        return;
    }
    Scene* cell = current_scene_slot();
    if (cell == nullptr) {
        QV_LOG_AS(3, 1) << "[cancel_triggered_recording] Scene nullptr; abort" << std::endl;
        return;
    }
    // Limited to the current cell's scene, unlike the withdrawals in fire, which pass -1 for any
    // scene.
    s->withdraw_timed_actions_(id, Bit(StartRecording), cell->id);
    recording_triggered = false;
    // A playback start still waiting keeps the pending scene. This is the same clean-up as in
    // set_recording_triggered, followed by one publish.
    if (!playback_triggered) {
        pending_cell_scene = -1;
        recording_scene = -1;
    }
    publish_state();
}
