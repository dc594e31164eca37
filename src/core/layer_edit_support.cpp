// Layer edit support: capped length arithmetic, MIDI layer length, transport snapshot, current-cell
// publication and the material repair. Core thread only.
#include "core/layer_edit_support.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/core_shared_routines.h"
#include "foundation/logging.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {
// Turns rates, tempos and bars into frame counts that fit 32 bits, and brings a layer or the whole
// song back in step after an edit. The two recompute methods read the layer's own fields, so a
// caller stores its new value first. One works on a MIDI clip without audio, the other on audio
// frames, and each returns early for the other kind. The song-wide methods hold the song mutex
// while they walk the tracks, and report through published events or dirty marks.
bool Missing_(double v) { return !std::isfinite(v) || v <= 0.0; }
}  // namespace

double EngineSampleRateOrDefault(double rate) { return Missing_(rate) ? 44100.0 : rate; }

double TempoOrDefault(double bpm, double fallback) { return Missing_(bpm) ? fallback : bpm; }

double SongTempoOrDefault(const Song* song) {
    if (song == nullptr || song->metro == nullptr) return 120.0;
    return TempoOrDefault(static_cast<double>(song->metro->get_bpm()), 120.0);
}

// One beat lasts rate * 60 / bpm frames: 44100 Hz at 120 BPM gives 22050, so 4 beats give 88200
// frames.
int64_t FramesForBeats(double rate, double bpm, double beats) {
    rate = EngineSampleRateOrDefault(rate);
    bpm = TempoOrDefault(bpm, 120.0);
    if (Missing_(beats)) return 1;
    const double frames = std::round(rate * 60.0 / bpm * beats);
    // Compare in floating point before converting: a value beyond the cap (or beyond int64) never
    // reaches the integer conversion.
    if (!(frames < static_cast<double>(kMaxLayerLengthFrames))) return kMaxLayerLengthFrames;
    return std::max<int64_t>(1, static_cast<int64_t>(frames));
}

// The narrowing cast fits because FramesForBeats returns at most the 32-bit maximum.
int32_t FramesForBars(double rate, double bpm, double bars) {
    return static_cast<int32_t>(FramesForBeats(rate, bpm, bars * 4.0));
}

double LayerRegionBeats(const Layer* layer, double bars) {
    if (Missing_(bars)) bars = 1.0;
    double share = 1.0;
    if (layer != nullptr && layer->UseSelection != 0) {
        const LayerRegion region = layer->effective_region();
        // With 4 bars and a region over a quarter of the clip, share is 0.25 and the result is 4
        // beats. A clip without frames leaves the share at 1, which also avoids the division by
        // zero.
        if (region.frames > 0.0f) share = std::clamp((region.end - region.start) / region.frames, 0.0f, 1.0f);
    }
    return std::max(1e-6, bars * 4.0 * share);
}

// The tempo is the layer's PlaybackBpm, else its OriginalBpm, else the song's. For 2 bars at 120
// BPM and 48000 Hz the length is 192000 frames; an event at offset 200000 raises it to 200001.
void RecomputeMidiLayerLength(Layer* layer, double engine_rate, double song_tempo) {
    if (layer == nullptr || layer->midiClip == nullptr || layer->clip != nullptr) return;
    MidiClip* clip = layer->midiClip;
    const double bars = Missing_(layer->OriginalBars) ? 1.0 : layer->OriginalBars;
    const double bpm = !Missing_(layer->PlaybackBpm)   ? layer->PlaybackBpm
                       : !Missing_(layer->OriginalBpm) ? layer->OriginalBpm
                                                       : TempoOrDefault(song_tempo, 120.0);
    int64_t length = FramesForBeats(engine_rate, bpm, bars * 4.0);
    int32_t old_length = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(clip->mutex);
        // While an edit is pending, its events are the ones measured, since they are due to
        // replace the current list.
        const auto& events = clip->pending ? clip->pending_events : clip->events;
        for (const MidiEvent& e : events)
            length = std::max<int64_t>(length, static_cast<int64_t>(e.sampleOffset) + 1);
        length = std::min(length, kMaxLayerLengthFrames);
        old_length = clip->LengthSamples;
        // An unchanged length leaves region, position and MIDI state alone, so a repeated edit
        // does not disturb a playing layer.
        if (old_length == length) return;
        clip->LengthSamples = static_cast<int32_t>(length);
    }
    const auto len = static_cast<float>(length);
    // Judged against the old length: a region that covered the whole old clip follows the new one,
    // while a narrower region is only clamped. With an old length of 88200 and an end of 88199, a
    // new length of 44100 puts the end at 44099.
    const bool whole = layer->StartPoint <= 0.0f && layer->EndPoint >= static_cast<float>(old_length - 1);
    if (layer->UseSelection == 0 || whole) {
        layer->StartPoint = 0.0f;
        layer->EndPoint = length > 1 ? len - 1.0f : 0.0f;
    } else {
        layer->StartPoint = std::clamp(layer->StartPoint, 0.0f, len - 1.0f);
        layer->EndPoint = std::clamp(layer->EndPoint, layer->StartPoint, len - 1.0f);
    }
    if (layer->position > len - 1.0f) layer->seek_frame(static_cast<int>(length - 1), false);
    layer->reset_midi_state();
}

// Each transport field is loaded on its own, so the event is not one atomic picture. Record
// monitor tracks do not count as recording. Without the engine callbacks the output position is 0
// and the rate 44100; 96000 samples at 48000 Hz give 2 seconds.
bool PublishTransportSnapshotEvent(const CoreCommandContext& ctx, bool playing) {
    Song* song = ctx.song;
    if (song == nullptr) return false;
    TransportChanged e;
    e.playing = playing;
    e.paused = song->transport_run_state.load(std::memory_order_acquire) == 2;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (const Track* t : song->tracks)
            if (t != nullptr && !t->is_record_monitor() && t->recording) e.recording = true;
    }
    e.bar = song->bar.load();
    e.beat = song->beat.load();
    e.eighth = song->eighth.load();
    e.phase = song->phase.load();
    e.bpm = SongTempoOrDefault(song);
    e.transportEpoch = song->transportEpoch.load();
    const uint64_t samples = ctx.engine_sample_count ? ctx.engine_sample_count() : 0;
    const double rate = EngineSampleRateOrDefault(ctx.engine_sample_rate ? ctx.engine_sample_rate() : 0.0);
    e.outputFrame = static_cast<int64_t>(samples);
    e.outputSeconds = static_cast<double>(samples) / rate;
    return PublishTransportChangedEvent(std::move(e));
}

void MarkCurrentCellsDirty(const CoreCommandContext& ctx) {
    if (ctx.song == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(ctx.song->song_mutex);
    for (const Track* t : ctx.song->tracks) {
        // A track whose current scene is negative or past its last cell has nothing to publish.
        if (t == nullptr || t->current_scene < 0 || static_cast<size_t>(t->current_scene) >= t->scenes.size())
            continue;
        if (t->scenes[static_cast<size_t>(t->current_scene)] != nullptr)
            MarkSceneLayersDirty(ctx, t->id, t->current_scene);
    }
}

namespace {
bool MidiClipHasMaterial_(const MidiClip* clip) {
    if (clip == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(clip->mutex);
    // Once an edit is pending only its content counts, so a clip whose pending edit has no notes
    // and no length is empty even if its present events remain.
    if (clip->pending) return clip->pending_length > 0 || !clip->pending_events.empty();
    return clip->LengthSamples > 0 || !clip->events.empty();
}
}  // namespace

// Has three outcomes: the master clip still exists and nothing changes, it is gone and the first
// remaining candidate takes over, or no material is left and the transport is reset. Candidates
// are taken in track, cell and layer order.
void RepairSongAfterMaterialEdit(const CoreCommandContext& ctx, const std::string& reason) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    const std::string why = reason.empty() ? "unknown" : reason;
    bool any_recording = false, any_playing = false, master_found = false;
    int32_t first_candidate = -1;
    bool have_candidate = false;
    const int32_t master = song->master_clip_id;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (const Track* t : song->tracks) {
            if (t == nullptr) continue;
            if (!t->is_record_monitor()) {
                any_recording = any_recording || t->recording || t->recording_triggered;
                any_playing = any_playing || t->playing || t->playback_triggered;
            }
            for (const Scene* cell : t->scenes) {
                if (cell == nullptr) continue;
                for (const Layer* layer : cell->layers) {
                    if (layer == nullptr || layer->free) continue;
                    int32_t candidate = -1;
                    if (layer->clip != nullptr && layer->clip_frames() > 0) {
                        // An audio clip without an id cannot be named as master, so it is passed
                        // over.
                        if (layer->clip->id < 0) continue;
                        candidate = layer->clip->id;
                    } else if (MidiClipHasMaterial_(layer->midiClip)) {
                        candidate = std::max(layer->Id, 0);
                    } else {
                        continue;
                    }
                    if (!have_candidate) {
                        first_candidate = candidate;
                        have_candidate = true;
                    }
                    if (candidate == master) master_found = true;
                }
            }
        }
    }
    if (have_candidate) {
        if (master_found) return;
        song->master_clip_id = first_candidate;
        PublishUiEvent50(first_candidate);
        QV_LOG_AS(2, 1) << "[DIAG] MaterialEditMasterClipRepair reason=" << why << " old=" << master
                        << " new=" << first_candidate;
        return;
    }
    // Read before the reset below, because it decides whether playback must be stopped.
    const bool running =
        song->transport_running.load() || song->transport_run_state.load() == 1 || any_playing;
    if (master != -1) {
        song->master_clip_id = -1;
        PublishUiEvent50(-1);
    } else if (!running) {
        return;
    }
    // A recording is about to bring new material, so the transport keeps running even though the
    // master was cleared above.
    if (any_recording) return;
    if (running) song->stop_playback_and_reset();
    song->set_transport_run_state(0);
    song->bar.store(0);
    song->beat.store(0);
    song->eighth.store(0);
    song->phase.store(0.0);
    // The tempo falls back to 120 only when this call cleared a master clip; otherwise the tempo
    // in use stays.
    if (master != -1) {
        song->set_bpm(120.0);
        PublishTempoEvent(120.0);
    }
    PublishTransportSnapshotEvent(ctx, false);
    QV_LOG_AS(2, 1) << "[DIAG] MaterialEditEmptySongTransportRepair reason=" << why;
}

bool BuildWarpBeatMapForLayer(const Layer* layer, const std::vector<quillvar::warp::WarpMarker>& markers,
                              quillvar::warp::WarpBeatMap& map) {
    if (layer == nullptr || layer->clip == nullptr) return false;
    // The clip's own rate is used, not the engine's, because the map is addressed in source
    // frames.
    const double rate = layer->clip->sample_rate;
    const double bpm = TempoOrDefault(layer->OriginalBpm, 120.0);
    if (Missing_(rate)) return false;
    return map.BuildWarpBeatMap(markers, static_cast<int64_t>(layer->clip_frames()), rate, bpm, bpm);
}

// Without warp the bars scale with the region's share of the clip: 8 bars over 400000 frames with
// a region of 100000 frames give 2 bars. At least one frame is counted, so an empty region does
// not give 0 bars.
double RecomputeAudioLayerPlaybackBars(Layer* layer) {
    if (layer == nullptr) return 0.0;
    const uint64_t n = layer->clip != nullptr ? layer->clip_frames() : 0;
    if (n == 0) return layer->PlaybackBars.load();
    double s = 0.0, e = static_cast<double>(n);
    if (layer->UseSelection != 0) {
        const auto region = Layer::clamp_region(layer->StartPoint, layer->EndPoint,
                                                static_cast<unsigned>(std::min<uint64_t>(n, UINT32_MAX)));
        s = region.first;
        e = region.second;
    }
    const double original = Missing_(layer->OriginalBars) ? 1.0 : layer->OriginalBars;
    double bars = original * std::clamp(e - s, 1.0, static_cast<double>(n)) / static_cast<double>(n);
    if (layer->WarpEnabled != 0) {
        quillvar::warp::WarpBeatMap map;
        if (BuildWarpBeatMapForLayer(layer, layer->WarpMarkers, map)) {
            // The map answers in beats, and a quarter of that is the number of 4/4 bars. A span
            // that is not finite and positive leaves the unwarped value in place.
            const double warped = (map.beat_at_source_frame(e) - map.beat_at_source_frame(s)) * 0.25;
            if (std::isfinite(warped) && warped > 0.0) bars = warped;
        }
    }
    if (Missing_(bars)) bars = layer->OriginalBars;
    bars = std::clamp(std::isfinite(bars) ? bars : 1e-6, 1e-6, 1024.0);
    layer->PlaybackBars.exchange(bars);
    layer->bump_change_count();
    return bars;
}
