// Transport, tempo and metronome commands of the core thread: play, pause, stop, full stop, toggle,
// MIDI panic, BPM-note base, rewind, tempo set/reset/tap/halve/double, original song speed, song-wide
// time stretch, global MIDI swing and the metronome level, route and mute. Core thread only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/core_commands.h"
#include "core/layer_edit_support.h"
#include "core/master_state_commands.h"
#include "core/session_history.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_state.h"

namespace {

// Runs numbered UI commands against the current Song and reports the outcome back to the UI
// through events. ExecuteTransportCommandCore picks the handler; play, pause, stop, full stop and
// rewind each have their own, and play reads transport_run_state to choose between a fresh start
// (0), a mere republish (1) and a resume (2). Explicit, tapped, halved, doubled and original-speed
// tempos all funnel into ApplyTempoChangeCore, which clamps, stores, schedules warp renders,
// records history and publishes in that order. The context's callbacks and history are optional
// and tested before use. Loops over the song's tracks hold song_mutex or work on a snapshot.
constexpr double kTempoThreshold = 0.001;
// Longest gap that still counts as part of one tap series. A gap of exactly 2.5 s is accepted, so
// the slowest tempo that steady tapping can give is 60 / 2.5 = 24 BPM.
constexpr double kMaxTapIntervalSeconds = 2.5;

// The steady clock never runs backwards and ignores wall-clock changes, so the difference of two
// readings is a true tap interval.
uint64_t SteadyNowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The tap series lives for the whole process, across project loads.
TapTempoState& ProcessTapTempo() {
    static TapTempoState state;
    return state;
}

void PublishAllTrackStates(Song* song) {
    if (GetUiEventRing() == nullptr) return;  // nothing could carry them: skip building the records
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (const Track* t : song->tracks)
        if (t != nullptr) PublishTrackStateEvent(MakeTrackState(*t, true));
}

// The callback runs before this returns, so callers may capture their locals by reference. Without
// a history the edit still happens and is just not recorded.
void RecordHistory(CoreCommandContext& ctx, const std::function<void(SessionHistory&)>& record) {
    if (ctx.history != nullptr) record(*ctx.history);
}

// A queued scene launch, or the active step of an automatic chain from stopped, is launched at once so
// that the start finds every track already on its row. True when the scene is then arranged.
bool LaunchPendingSceneNow(Song* song) {
    int32_t scene = -1;
    bool chain_auto = false;
    // A queued launch takes precedence over the chain. Only the return value matters here; the two
    // out-parameters are not used afterwards.
    if (song->get_pending_scene_launch(scene, chain_auto)) {
        FlushTimedQueueNow(song);
        return true;
    }
    // Needs a fully stopped transport (state 0) and an enabled, automatic, unpaused chain with an
    // active step. The active step only opens this path; the scene itself is read at the cursor.
    if (song->transport_run_state.load() == 0 && song->is_scene_chain_enabled() &&
        song->is_scene_chain_auto_enabled() && !song->is_scene_chain_paused() &&
        song->get_scene_chain_active_step() >= 0) {
        const int32_t cursor = song->get_scene_chain_cursor();
        const int32_t step_scene = song->get_scene_chain_step_scene(cursor);
        if (step_scene >= 0) {
            // The scene change then takes this step as the active one and moves the cursor past it.
            song->set_scene_chain_launch_step(cursor, step_scene);
            song->launch_scene(step_scene, true, true);
            FlushTimedQueueNow(song);
            return true;
        }
    }
    return false;
}

// Counterpart of the pause handler: restarts plugins and layers where they stood instead of
// launching scenes. The run state becomes 1 only at the end, after tracks, plugins and metronome
// have been set going.
void ResumePausedTracks(CoreCommandContext& ctx) {
    Song* song = ctx.song;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (Track* t : song->tracks) {
            if (t == nullptr) continue;
            // The result is discarded on purpose: the call is made for its effect on the track,
            // not to decide anything here.
            TakeResumeSourceSceneFlag(t);
            Scene* cell = t->current_scene_slot();
            // A track whose current cell is missing or has no material still has its plugins asked
            // to stop, but its layers are left alone.
            const bool active = cell != nullptr && CellHasMaterial(cell);
            for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
                if (t->plugin_slots[static_cast<size_t>(slot)] == nullptr) continue;
                if (active)
                    requestPluginStart(t->id, slot);
                else
                    requestPluginStop(t->id, slot);
            }
            if (!active) continue;
            for (Layer* layer : cell->layers) {
                if (!LayerHasMaterial(layer)) continue;
                layer->active = 1;
                // A layer keeps the position it was paused at; only a negative position is
                // rewound. A layer at 0.4 goes on from 0.4, one at -1 starts over.
                if (layer->position < 0.0f) layer->rewind();
            }
        }
    }
    if (song->metro != nullptr) {
        // Iterates a snapshot after song_mutex has been released, so this function does not hold
        // that lock while calling into plugins.
        for (Track* t : song->get_audio_track_snapshot()) {
            if (t == nullptr) continue;
            for (PluginFactory* factory : t->plugin_slots) {
                if (factory == nullptr) continue;
                // The local shared_ptr keeps the plugin alive for the length of the call, even if
                // the factory lets go of it meanwhile.
                if (std::shared_ptr<IPlugin> plugin = factory->getPlugin()) plugin->startTransport();
            }
        }
        song->metro->set_is_playing(true);
    }
    song->set_transport_run_state(1);
}

void PublishMetronomeState(Song* song) { PublishMetronomeStateEvent(MakeMetronomeStateEvent(*song)); }

void ResetMasterMeters(Song* song) {
    if (song->master != nullptr) song->master->reset_meters();
}

// Requires a metronome: song->metro is dereferenced unchecked, so each caller tests it first. The
// old state is read before the change because undo needs it. History index 0 stands for mute; the
// route command uses 1.
void HandleMetronomeMute(CoreCommandContext& ctx, bool muted, bool reset_meters) {
    Song* song = ctx.song;
    const bool old_muted = song->metro->is_muted;
    song->metro->set_is_muted(muted);
    RecordHistory(ctx, [&](SessionHistory& h) { h.record_metronome_toggle_edit(0, old_muted, muted); });
    if (reset_meters) ResetMasterMeters(song);
    PublishMetronomeState(song);
}

void HandleSongTimeStretch(CoreCommandContext& ctx, bool enabled) {
    Song* song = ctx.song;
    // An unchanged setting ends here, so repeating the command walks no layers, schedules no
    // renders and publishes nothing.
    if (song->global_time_stretch == enabled) return;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (Track* t : song->tracks) {
        if (t == nullptr) continue;
        const int type = t->content_type.load();
        if (type != kTrackAudio && type != kTrackRecordMonitor) continue;
        for (Scene* cell : t->scenes) {
            if (cell == nullptr) continue;
            for (Layer* layer : cell->layers) {
                if (layer == nullptr) continue;
                // Both values must be sampled before set_song_time_stretch, since the test below
                // compares the state before the switch with the state after it.
                const bool was_stretched = LayerIsStretched(layer);
                const bool had_render = layer->warp_publication() != nullptr;
                // The flag goes to each non-null layer of these tracks, even free or empty ones;
                // only the render further down is limited to layers with audio.
                layer->set_song_time_stretch(enabled);
                const bool audio = !layer->free && layer->clip != nullptr && layer->clip_frames() > 0;
                // A render is needed when none was published before or when the switch changed
                // whether the layer is stretched. A layer that already had a render and was
                // stretched both before and after is left as it is.
                if (audio && (!had_render || was_stretched != LayerIsStretched(layer)) &&
                    ctx.schedule_layer_warp_render)
                    ctx.schedule_layer_warp_render(layer);
            }
        }
    }
    song->global_time_stretch = enabled;
    UiEvent evt;
    evt.emplace<2>(GlobalTimeStretchChanged{enabled});
    PublishExistingUiEvent(std::move(evt));
}

void HandleGlobalMidiSwing(CoreCommandContext& ctx, float ratio, int32_t resolution) {
    Song* song = ctx.song;
    // A ratio that is not finite falls back to 0.5, the lower bound. A request of 0.9 with
    // resolution 5 becomes 0.75 with resolution 2.
    ratio = std::isfinite(ratio) ? std::clamp(ratio, 0.5f, 0.75f) : 0.5f;
    resolution = std::clamp(resolution, 0, 2);
    // Compared after clamping, so asking for 0.9 while 0.75 is stored counts as no change and does
    // not mark the song modified.
    if (std::fabs(ratio - song->get_global_midi_swing_ratio()) <= 1e-5f &&
        resolution == song->get_global_midi_swing_resolution())
        return;
    song->set_global_midi_swing_ratio(ratio);
    song->set_global_midi_swing_resolution(resolution);
    song->mark_modified();
    UiEvent evt;
    evt.emplace<3>(GlobalMidiSwingChanged{ratio, resolution});
    PublishExistingUiEvent(std::move(evt));
}

// ApplyTempoChangeCore calls this after storing the new BPM, so that whatever the scheduler reads
// from the song is already current. Without a scheduler callback it returns before taking the
// lock.
void ScheduleStretchedLayerRenders(CoreCommandContext& ctx) {
    if (!ctx.schedule_layer_warp_render) return;
    Song* song = ctx.song;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (Track* t : song->tracks) {
        if (t == nullptr) continue;
        for (Scene* cell : t->scenes) {
            if (cell == nullptr) continue;
            for (Layer* layer : cell->layers) {
                if (layer == nullptr || layer->free || layer->clip == nullptr || layer->clip_frames() == 0)
                    continue;
                // A layer on a track in quantize mode 3 is also scheduled while the song-wide
                // stretch is on, even if LayerIsStretched says no.
                if (LayerIsStretched(layer) || (t->quantize_mode == 3 && song->global_time_stretch))
                    ctx.schedule_layer_warp_render(layer);
            }
        }
    }
}

}  // namespace

// Keeps tempos within 1 to 999 BPM. NaN needs its own test because std::clamp would hand it back
// unchanged; infinity simply becomes 999.
double ClampTempo(double bpm) {
    if (std::isnan(bpm)) return 1.0;
    return std::clamp(bpm, 1.0, 999.0);
}

// Averages up to four recent tap intervals into a tempo. Returns nothing for the first tap or for
// one that breaks the series, so at least two taps are needed.
std::optional<double> TapTempoState::tap(uint64_t now_ns) {
    std::optional<double> result;
    if (last_tap_ns != 0) {
        // The subtraction is unsigned and would wrap to a huge value if the time had not advanced.
        // Such a tap gives 0.0 instead and is rejected below.
        const double interval = now_ns > last_tap_ns ? static_cast<double>(now_ns - last_tap_ns) * 1e-9 : 0.0;
        if (!std::isfinite(interval) || interval <= 0.0 || interval > kMaxTapIntervalSeconds) {
            // Only the intervals are dropped. The time of this tap is still stored at the end, so
            // it serves as the first tap of a new series.
            count = 0;
        } else {
            if (count < 4) {
                intervals[count++] = interval;
            } else {
                // Shifts the window left, dropping the oldest interval to make room at the end.
                // std::copy allows this overlap because the destination starts before the source.
                std::copy(intervals + 1, intervals + 4, intervals);
                intervals[3] = interval;
            }
            double sum = 0.0;
            for (int i = 0; i < count; ++i) sum += intervals[i];
            // count is at least 1 here. Intervals of 0.5 and 0.6 s average 0.55 s, which gives
            // about 109.09 BPM; a steady 0.05 s would give 1200 and is clamped to 999.
            const double average = sum / count;
            if (std::isfinite(average) && average > 0.0) result = ClampTempo(60.0 / average);
        }
    }
    last_tap_ns = now_ns;
    return result;
}

// Common path for tempo changes. Returns true only when the stored tempo really changed; otherwise
// nothing is remembered, rendered, recorded or published. The continuous flag is only passed on to
// the history.
bool ApplyTempoChangeCore(CoreCommandContext& ctx, double candidate, bool continuous) {
    Song* song = ctx.song;
    // A candidate that is not a number is no tempo at all (the difference test below fails for it).
    if (song == nullptr || std::isnan(candidate)) return false;
    // NaN has to be rejected before this line, because ClampTempo would turn it into a valid 1
    // BPM. Clamping before the comparison makes a request for 2000 at 999 BPM a no-op.
    candidate = ClampTempo(candidate);
    const double old_bpm = song->get_bpm();
    // Written as a negated "greater than" so that a NaN on either side also ends here.
    if (!(std::fabs(candidate - old_bpm) > kTempoThreshold)) return false;
    song->set_bpm(candidate);
    if (std::isfinite(candidate) && candidate > 0.0 && ctx.remember_tempo) ctx.remember_tempo(candidate);
    ScheduleStretchedLayerRenders(ctx);
    RecordHistory(ctx,
                  [&](SessionHistory& h) { h.record_session_tempo_edit(0, old_bpm, candidate, continuous); });
    PublishTempoEvent(candidate);
    return true;
}

void HandleTransportPlayCommandCore(CoreCommandContext& ctx, bool scene_already_arranged) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    const uint8_t state = song->transport_run_state.load();
    // Already playing: nothing is started again, but the snapshot is still sent so that the UI can
    // bring itself into line.
    if (state == 1) {
        PublishTransportSnapshotEvent(ctx, true);
        return;
    }
    const bool resume = state == 2;
    bool arranged = scene_already_arranged;
    // Only a fresh start may launch a pending scene. A resume must keep the rows that were paused,
    // and a caller that has already arranged the scene must not have it launched twice.
    if (!resume && !arranged) arranged = LaunchPendingSceneNow(song);
    // Runs before either start path, so the start edge is primed by the time tracks begin to play.
    if (ctx.prime_transport_start_edge) ctx.prime_transport_start_edge(song);
    if (resume)
        ResumePausedTracks(ctx);
    else
        song->start_playback(arranged);
    if (song->master != nullptr) requestAllMasterPluginsStart();
    MarkCurrentCellsDirty(ctx);
    PublishTransportSnapshotEvent(ctx, true);
    PublishAllTrackStates(song);
    // Requested last, once the tracks are started and their current cells are marked dirty.
    if (ctx.request_transport_start_prefill) ctx.request_transport_start_prefill();
}

// Stops the sound but does not reset the bar, beat, eighth and phase counters here, unlike a full
// stop.
void HandleTransportPauseCommandCore(CoreCommandContext& ctx) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    song->mark_tracks_to_resume_source_scene();
    if (song->metro != nullptr) song->metro->set_stopped();
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (Track* t : song->tracks) {
            if (t == nullptr) continue;
            for (int slot = 0; slot < kTrackPluginSlots; ++slot)
                if (t->plugin_slots[static_cast<size_t>(slot)] != nullptr) requestPluginStop(t->id, slot);
            // These are requests left for another reader to carry out. Release order makes the
            // writes before them visible to a thread that reads the flag with acquire.
            t->all_notes_off_request.store(1, std::memory_order_release);
            t->plugin_tail_request.store(1, std::memory_order_release);
        }
        // Drops the pending chain step and the timed queue, so a launch queued before the pause
        // does not remain waiting there for the resume.
        song->clear_pending_scene_chain_step();
        song->clear_timed_action_queue_();
    }
    // State 2 is what makes the next play command take the resume path instead of a fresh start.
    song->set_transport_run_state(2);
    song->signal_scene_state_changed();
    PublishTransportSnapshotEvent(ctx, false);
    PublishAllTrackStates(song);
}

void HandleTransportStopCommandCore(CoreCommandContext& ctx) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    const bool playing = song->transport_running.load();
    // With this preference set, a stop during playback only pauses; a stop that finds
    // transport_running clear goes on to the reset below. The pause is taken even while a deferred
    // stop is busy.
    if (playing && GetPreferencesSnapshot().stopButtonPausesFirst) {
        HandleTransportPauseCommandCore(ctx);
        return;
    }
    // A stop that arrives while an earlier one is still being worked off is dropped, so the two do
    // not overlap.
    if (ctx.deferred_stop_busy && ctx.deferred_stop_busy()) return;
    // The Song stops at once (counters, epoch, controller 123 on every channel, tracks, metronome);
    // the engine cycle then stops the layers one by one between blocks.
    song->stop_playback_and_reset();
    song->clear_pending_scene_chain_step();
    song->rewind_scene_chain(false);
    // The completion of the deferred stop publishes the transport; without an engine cycle it is now.
    if (ctx.begin_deferred_stop)
        ctx.begin_deferred_stop();
    else
        PublishTransportSnapshotEvent(ctx, false);
}

void HandleTransportFullStopCommandCore(CoreCommandContext& ctx) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    // The callback plays silence while the Song stops and the rings are reset; the flag comes back as
    // it was, so a full stop never starts an engine that was not running.
    AudioServer* server = ctx.audio_server;
    // Must be read before the flag is cleared on the next line, or the previous state would be
    // lost.
    const bool was_running = server != nullptr && server->isEngineReady();
    if (server != nullptr) server->markEngineNotReady();
    song->stop_playback();
    if (song->master != nullptr) requestAllMasterPluginsStop();
    if (song->metro != nullptr) song->metro->stop_and_rewind();
    song->bar.store(0);
    song->beat.store(0);
    song->eighth.store(0);
    song->phase.store(0.0);
    // The rings are reset only after song, master plugins and metronome have been stopped, and
    // while the engine is still marked not ready.
    if (ctx.reset_audio_rings) ctx.reset_audio_rings();
    // was_running can only be true when server is not null, so no second check is needed.
    if (was_running) server->markEngineReady();
    MarkCurrentCellsDirty(ctx);
    PublishTransportSnapshotEvent(ctx, false);
    PublishAllTrackStates(song);
}

// Does not write the run state itself: a rewind moves the transport without asking it to start or
// stop.
void HandleTransportRewindCommandCore(CoreCommandContext& ctx, double position) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    if (song->metro != nullptr && position <= 0.0) {
        AdvanceTransportEpoch(song);
        song->metro->rewind();
    }
    song->bar.store(0);
    song->beat.store(0);
    song->eighth.store(0);
    song->phase.store(0.0);
    MarkCurrentCellsDirty(ctx);
    PublishTransportSnapshotEvent(ctx, false);
}

// The result says whether the command belongs to this family, not whether it had an effect. A
// missing song, payload or metronome still returns true, so false is left for kinds handled
// elsewhere.
bool ExecuteTransportCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    int kind = cmd.kind();
    const bool family = (kind >= 0 && kind <= 7) || (kind >= 10 && kind <= 16) || (kind >= 18 && kind <= 23);
    if (!family) return false;
    Song* song = ctx.song;
    if (song == nullptr) return true;
    // The toggle becomes a pause or a play in the local kind only. cmd.kind() stays 4, which is
    // why the play case checks it before reading a payload.
    if (kind == 4) kind = song->transport_running.load() ? 3 : 0;
    switch (kind) {
        case 0: {
            // A toggle rewritten into a play carries no payload: not arranged.
            const auto* p = cmd.kind() == 0 ? cmd.get_if<0>() : nullptr;
            HandleTransportPlayCommandCore(ctx, p != nullptr && p->sceneAlreadyArranged != 0);
            break;
        }
        case 1:
            HandleTransportStopCommandCore(ctx);
            break;
        case 2:
            HandleTransportFullStopCommandCore(ctx);
            break;
        case 3:
            HandleTransportPauseCommandCore(ctx);
            break;
        case 5:
            song->send_all_notes_off_all_tracks();
            PublishMidiPanicAckEvent();
            break;
        case 6: {
            // Both values are taken around the sync so that undo can restore the old base. The
            // first history argument tells the tempo values apart: 0 is the song tempo, 1 this
            // base, 2 the original song speed.
            const double old_base = song->tempo_copy;
            song->sync_tempo_copy_from_metro();
            const double new_base = song->tempo_copy;
            RecordHistory(
                ctx, [&](SessionHistory& h) { h.record_session_tempo_edit(1, old_base, new_base, false); });
            PublishBpmNoteCaptureBaseEvent(new_base);
            break;
        }
        case 7:
            if (const auto* p = cmd.get_if<7>()) HandleTransportRewindCommandCore(ctx, p->position);
            break;
        case 10:
            if (const auto* p = cmd.get_if<10>()) ApplyTempoChangeCore(ctx, p->bpm, p->continuous != 0);
            break;
        case 11:
            if (const auto* p = cmd.get_if<11>()) HandleSongTimeStretch(ctx, p->enabled != 0);
            break;
        case 12:
            if (const auto* p = cmd.get_if<12>()) HandleGlobalMidiSwing(ctx, p->ratio, p->resolution);
            break;
        case 13:
            ApplyTempoChangeCore(ctx, song->original_song_speed, false);
            break;
        case 14:
            // The time is taken when the core thread handles the command, so any delay in the
            // queue becomes part of the interval.
            if (std::optional<double> bpm = ProcessTapTempo().tap(SteadyNowNs()))
                ApplyTempoChangeCore(ctx, *bpm, false);
            break;
        case 21:
            ApplyTempoChangeCore(ctx, song->get_bpm() * 0.5, false);
            break;
        case 22:
            // Halving and doubling are not exact inverses at the limits: 600 doubles to 1200 and
            // is clamped to 999, and halving that gives 499.5.
            ApplyTempoChangeCore(ctx, song->get_bpm() * 2.0, false);
            break;
        case 23:
            if (const auto* p = cmd.get_if<23>()) {
                const double old_speed = song->original_song_speed;
                // Refuses NaN, infinity, zero and negative speeds, and ignores differences up to
                // 1e-6. The value is stored unclamped and leaves the current tempo alone; command
                // 13 applies it later through the clamp, so 1200 would play at 999.
                if (std::isfinite(p->bpm) && p->bpm > 0.0 && std::fabs(p->bpm - old_speed) > 1e-6) {
                    song->original_song_speed = p->bpm;
                    RecordHistory(ctx, [&](SessionHistory& h) {
                        h.record_session_tempo_edit(2, old_speed, p->bpm, false);
                    });
                }
            }
            break;
        case 15: {
            const auto* p = cmd.get_if<15>();
            if (song->metro == nullptr || p == nullptr) break;
            const auto old_level = static_cast<float>(song->metro->volume);
            song->metro->set_volume(p->volume);
            // The level the metronome kept (it refuses a value that is not a number and floors at 0),
            // so undo and redo move between levels that really existed.
            const auto new_level = static_cast<float>(song->metro->volume);
            RecordHistory(ctx,
                          [&](SessionHistory& h) { h.record_metronome_level_edit(0, old_level, new_level); });
            // Tests the requested level rather than the stored one, so -0.2 resets the meters just
            // as 0 does.
            if (p->volume <= 0.0f) ResetMasterMeters(song);
            PublishMetronomeState(song);
            break;
        }
        case 16: {
            const auto* p = cmd.get_if<16>();
            if (song->metro == nullptr || p == nullptr) break;
            // Read before SetMetronomeRouteFlag changes it, so the history gets the real previous
            // route.
            const bool old_route = song->routeToPfl;
            SetMetronomeRouteFlag(song, p->toPfl != 0);
            RecordHistory(
                ctx, [&](SessionHistory& h) { h.record_metronome_toggle_edit(1, old_route, p->toPfl != 0); });
            ResetMasterMeters(song);
            PublishMetronomeState(song);
            break;
        }
        case 18:
            // Muting resets the master meters and unmuting does not, hence the same value for both
            // arguments. Commands 19 and 20 are the forms without a payload, for unmute and mute.
            if (const auto* p = cmd.get_if<18>(); p != nullptr && song->metro != nullptr)
                HandleMetronomeMute(ctx, p->muted != 0, p->muted != 0);
            break;
        case 19:
            if (song->metro != nullptr) HandleMetronomeMute(ctx, false, false);
            break;
        case 20:
            if (song->metro != nullptr) HandleMetronomeMute(ctx, true, true);
            break;
        default:
            break;  // 8 and 9 carry nothing the core thread executes
    }
    return true;
}
