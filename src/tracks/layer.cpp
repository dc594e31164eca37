// Layer model: construction, the setters with their clamps, regions, warp markers, the published
// snapshots and the MIDI clip operations. Core thread (or any thread while the engine is paused),
// except the snapshot reads, which any thread may make.
#include "tracks/layer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/preferences_snapshot.h"
#include "foundation/text_helpers.h"
#include "tracks/audio_clip.h"
#include "tracks/metro.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"
#include "warp/warp_marker_rules.h"

namespace {

// False for NaN too, because a failed isfinite ends the test before the comparison. The rate
// checks below rely on that to fall back to 44100.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// The preference's maximum is itself held to 0.1 to 1000 ms before it limits the fade. With ms 10,
// a maximum of 100 and a rate of 44100, the result is 10 / 1000 * 44100 = 441 frames. Non-finite
// inputs are replaced first, since std::clamp would let a NaN through to the integer cast.
int32_t LayerFadeFrames(double ms, double max_ms, double rate) {
    if (!std::isfinite(ms)) ms = 0.0;
    if (!std::isfinite(max_ms)) max_ms = 100.0;
    if (!PositiveFinite(rate)) rate = 44100.0;
    const double limit = std::clamp(max_ms, 0.1, 1000.0);
    const double frames = std::round(std::min(std::max(ms, 0.0), limit) / 1000.0 * rate);
    // The cap counts frames, not time: a 1000 ms fade at 96000 Hz comes to 96000 frames and is cut
    // to 44100.
    return static_cast<int32_t>(std::clamp(frames, 0.0, 44100.0));
}

LayerTrackInfo CurrentLayerTrackInfo(const Track& owner) {
    LayerTrackInfo info;
    info.reverse_sync_mode = owner.reverse_sync_mode;
    info.feedback = owner.feedback;
    info.song_time_stretch = owner.song != nullptr && owner.song->global_time_stretch;
    // A track without a Song yields 0.0, which PositiveFinite rejects, so the layer is built for
    // 44100 like one whose device reports an unusable rate.
    const double rate = owner.song != nullptr ? owner.song->engine().audio_server()->getSampleRate() : 0.0;
    info.device_rate = PositiveFinite(rate) ? rate : 44100.0;
    const LayerFadeDefaultsMs fades = GetLayerFadeDefaultsMs();
    info.fade_in_ms = fades.fadeInMs;
    info.fade_out_ms = fades.fadeOutMs;
    info.fade_ms_max = fades.fadeMsMax;
    return info;
}

Layer::Layer(Track* owner, Scene* cell) : track(owner), scene(cell) {
    // Must come before CurrentLayerTrackInfo, which dereferences the owner.
    if (owner == nullptr) throw std::runtime_error("Invalid track or song pointer in Layer constructor");
    construct_(CurrentLayerTrackInfo(*owner));
}

Layer::Layer(Track* owner, Scene* cell, const LayerTrackInfo& info) : track(owner), scene(cell) {
    if (owner == nullptr) throw std::runtime_error("Invalid track or song pointer in Layer constructor");
    construct_(info);
}

// Common body of both constructors. The publication is created first because set_song_time_stretch
// at the end marks it stale.
void Layer::construct_(const LayerTrackInfo& info) {
    warpPublication = std::make_shared<LayerWarpRenderPublication>();
    Gain = 1.0f;
    Volume = 0.7f;
    seek(0.0f, 0.0f);
    set_pan(0.5f);
    panGainLeft = panGainRight = 1.0f;
    PlayMode = 1;
    bump_change_count();
    OriginalBpm = 120.0;
    bump_change_count();
    active = 0;
    Reverse = 0;
    bump_change_count();
    // Only the value 1 turns the mode on; whatever else the track holds is stored as 0.
    ReverseSyncMode.store(info.reverse_sync_mode == 1 ? 1 : 0);
    FeedbackCounter = 0.0f;
    feedbackGain = info.feedback;
    FadeIn = LayerFadeFrames(info.fade_in_ms, info.fade_ms_max, info.device_rate);
    FadeOut = LayerFadeFrames(info.fade_out_ms, info.fade_ms_max, info.device_rate);
    loopCycle = -1;
    OriginalBars = 0.0;
    bump_change_count();
    sliceLength = 0;
    name = "Layer_JJJ" + std::to_string(Id);
    StartPoint = 0.0f;
    // A negative end stands for the last frame of the clip, whatever its length, so a new layer
    // plays its whole clip once one is assigned.
    EndPoint = -1.0f;
    if (info.song_time_stretch) set_song_time_stretch(true);
}

// warp_publication() hands out shared pointers, so the publication can outlive the layer. It is
// detached before this reference is dropped. The audio clip belongs to the pool and is left alone;
// the MIDI clip is owned and deleted here.
Layer::~Layer() {
    if (warpPublication) warpPublication->detach();
    warpPublication.reset();
    delete midiClip;
    midiClip = nullptr;
}

uint64_t Layer::clip_frames() const {
    if (clip == nullptr) return 0;
    // Samples of all channels are counted together: 88200 samples in 2 channels are 44100 frames.
    // A channel count below 1 is taken as 1, which avoids a division by zero.
    return clip->samples.size() / static_cast<uint64_t>(std::max(1, clip->channels));
}

// The side panned towards stays at full gain and the other falls linearly to 0, so the centre
// leaves both at 1. For x = 0.75 the right gain is 1 and the left is 2 * (1 - 0.75) = 0.5.
void Layer::set_pan(float x) {
    if (std::isnan(x)) return;  // neither the pan nor its gains move
    x = std::clamp(x, 0.0f, 1.0f);
    Pan = x;
    if (x > 0.5f) {
        panGainRight = 1.0f;
        panGainLeft = 2.0f * (1.0f - x);
    } else if (x < 0.5f) {
        panGainLeft = 1.0f;
        panGainRight = 2.0f * x;
    } else {
        panGainLeft = panGainRight = 1.0f;
    }
}

void Layer::randomize_pan() { set_pan(0.05f + 0.9f * RandomUnitFloat()); }

// Limited only from below here. A start beyond the clip is stored as it is and pulled back to the
// last frame whenever effective_region reads it.
void Layer::set_start_point(float x) {
    if (!std::isfinite(x)) x = 0.0f;
    StartPoint = std::max(0.0f, x);
    bump_change_count();
}

void Layer::set_end_point(float x) {
    if (!std::isfinite(x)) x = -1.0f;
    const uint64_t frames = clip_frames();
    // EndPoint names the last frame played, not the one after it, so for a clip of 1000 frames an
    // x of 1000 becomes 999. Without a clip there is nothing to check against, and the value waits
    // for the clamp in effective_region.
    if (frames > 0 && x >= static_cast<float>(frames)) x = static_cast<float>(frames - 1);
    EndPoint = x;
    bump_change_count();
}

void Layer::set_play_start(float x) {
    if (!std::isfinite(x)) x = 0.0f;
    x = std::max(0.0f, x);
    const uint64_t frames = clip_frames();
    if (frames > 0) x = std::min(x, static_cast<float>(frames - 1));
    PlayStart = x;
    bump_change_count();
}

// Sets StartMode to 2 when PlayStart lies outside the playable region and to 0 when it lies inside
// or there is no region. The setters of the region and the play start do not call this, so
// StartMode follows their changes only once it runs.
void Layer::refresh_start_mode() {
    const LayerRegion r = effective_region();
    uint8_t mode = 0;
    if (r.valid) {
        const float p = std::clamp(PlayStart, 0.0f, r.frames - 1.0f);
        // r.end is exclusive, hence the step back by one: in a region from 100 to 200, a play
        // start of 199 is inside and 200 is outside.
        mode = (p < r.start || p > std::max(r.end - 1.0f, r.start)) ? 2 : 0;
    }
    // The counter moves only on a real change, so repeated calls do not make published snapshots
    // look outdated to take_playback_change.
    if (StartMode.exchange(mode) != mode) bump_change_count();
}

void Layer::set_original_bars(double v) {
    OriginalBars = std::isfinite(v) ? v : 0.0;
    bump_change_count();
}

// Returns the value replaced, not the one stored. A non-finite v stores 1.
double Layer::set_playback_bars(double v) {
    const double old = PlaybackBars.exchange(std::isfinite(v) ? v : 1.0);
    bump_change_count();
    return old;
}

float Layer::double_original_bpm() {
    OriginalBpm *= 2.0;
    bump_change_count();
    return static_cast<float>(OriginalBpm);
}

float Layer::halve_original_bpm() {
    OriginalBpm *= 0.5;
    bump_change_count();
    return static_cast<float>(OriginalBpm);
}

// A cycle beyond the playback length turns into -1: with 4 playback bars, n = 4 is kept and n = 5
// gives -1.
void Layer::set_loop_cycle(int n) { loopCycle = PlaybackBars.load() < n ? -1 : n; }

double Layer::set_tune_semitones(double x) {
    if (!std::isfinite(x)) x = 0.0;
    // Limited to two octaves either way and rounded to hundredths of a semitone, so 7.126 becomes
    // 7.13. Because of the rounding, tiny movements of a control often give the same value and
    // leave the warp render current.
    x = std::round(std::clamp(x, -24.0, 24.0) * 100.0) / 100.0;
    if (std::fabs(x - TuneSemitones) > 1e-12) {
        TuneSemitones = x;
        if (warpPublication) warpPublication->mark_stale();
    }
    return x;
}

// The layer stretches when its own flag or the Song's is set. The render goes stale only when that
// combined state flips: switching the layer's flag while the Song's is on changes nothing for it.
void Layer::set_time_stretch_enabled(bool on) {
    const bool before_combined = TimeStretchEnabled || songTimeStretch;
    const bool changed = (TimeStretchEnabled != 0) != on;
    TimeStretchEnabled = on ? 1 : 0;
    bump_change_count();
    if (changed && before_combined != (TimeStretchEnabled || songTimeStretch) && warpPublication) {
        warpPublication->mark_stale();
    }
    if (TimeStretchEnabled || songTimeStretch) {
        // Runs even when the flag already had this value, so switching on again restarts the
        // stretcher at the current position. The first time it primes instead, which allocates, so
        // this setter does not belong inside a block.
        if (stretcher.primed) {
            reset_stretcher(position);
        } else {
            prime_stretcher(position);
        }
    } else {
        stretcher.clear_output();
    }
}

void Layer::set_song_time_stretch(bool on) {
    if ((songTimeStretch != 0) == on) return;
    const bool before_combined = TimeStretchEnabled || songTimeStretch;
    songTimeStretch = on ? 1 : 0;
    const bool combined = TimeStretchEnabled || songTimeStretch;
    // With warp on, a Song flag that leaves the combined state alone needs no further work. With
    // warp off the code goes on, so the change is counted and the render marked stale even if the
    // layer's own flag was already set.
    if (combined == before_combined && WarpEnabled) return;
    bump_change_count();
    if (warpPublication) warpPublication->mark_stale();
    if (!combined) stretcher.clear_output();
}

bool Layer::set_warp_markers(bool enabled, std::vector<WarpMarker> markers) {
    // A rejected list leaves both the flag and the markers as they were.
    if (!quillvar::warp::SortedWarpMarkersFitSource(markers, clip_frames())) return false;
    // Different sizes already count as a change and keep the loop from running, so WarpMarkers[i]
    // is indexed only when both lists are equally long. The comparison has to finish before the
    // new list is moved in.
    bool changed = (enabled != (WarpEnabled != 0)) || markers.size() != WarpMarkers.size();
    for (std::size_t i = 0; !changed && i < markers.size(); ++i) {
        changed = markers[i].SourceFrame != WarpMarkers[i].SourceFrame ||
                  !(markers[i].TargetBeat == WarpMarkers[i].TargetBeat);
    }
    WarpEnabled = enabled ? 1 : 0;
    WarpMarkers = std::move(markers);
    if (changed && warpPublication) warpPublication->mark_stale();
    return true;
}

void Layer::clear_warp() {
    const bool had = WarpEnabled || !WarpMarkers.empty();
    WarpEnabled = 0;
    WarpMarkers.clear();
    if (had && warpPublication) warpPublication->mark_stale();
}

void Layer::set_waveform_zoom_x(double x) {
    // Finiteness is tested first because std::clamp returns a NaN unchanged.
    WaveformZoomX = std::clamp(std::isfinite(x) ? x : 1.0, 1.0, 128.0);
}

void Layer::set_waveform_view_center(double x) {
    WaveformViewCenter = std::clamp(std::isfinite(x) ? x : 0.5, 0.0, 16.0);
}

// The hard form: the layer also lets go of the render it was reading. mark_content_changed raises
// the same version but keeps acquiredRender and only marks the publication stale.
void Layer::invalidate_warp_render() {
    ++contentVersion;
    acquiredRender = nullptr;
    if (warpPublication) warpPublication->invalidate();
}

void Layer::mark_content_changed() {
    ++contentVersion;
    if (warpPublication) warpPublication->mark_stale();
}

uint64_t Layer::next_warp_generation() { return warpPublication ? warpPublication->next_generation() : 0; }

void Layer::release_material() {
    invalidate_warp_render();
    clip = nullptr;
    delete midiClip;
    midiClip = nullptr;
}

// Takes an inclusive end and returns an exclusive one. With 1000 frames, (100, 199) gives {100,
// 200} and (0, -1) gives {0, 1000}. An end before the start is raised to it, so (500, 200) gives
// {500, 501}, one frame long.
std::pair<double, double> Layer::clamp_region(double start, double end, unsigned frames) {
    if (frames == 0) return {0.0, 0.0};
    const double last = static_cast<double>(frames) - 1.0;
    const double s = std::clamp(std::isfinite(start) ? start : 0.0, 0.0, last);
    const double e_in = (!std::isfinite(end) || end < 0.0) ? last : end;
    const double e = std::min(std::clamp(e_in, s, last) + 1.0, static_cast<double>(frames));
    return {s, e};
}

// Applies the rules of clamp_region to the layer's own points, in float. Without UseSelection the
// region is the whole clip; without clip frames the result is not valid.
LayerRegion Layer::effective_region() const {
    const uint64_t frames = clip_frames();
    if (frames == 0) return {};
    LayerRegion r;
    r.valid = true;
    r.frames = static_cast<float>(frames);
    r.start = 0.0f;
    r.end = r.frames;
    if (UseSelection) {
        const float last = r.frames - 1.0f;
        const float s = std::clamp(std::isfinite(StartPoint) ? StartPoint : 0.0f, 0.0f, last);
        const float e_in = (!std::isfinite(EndPoint) || EndPoint < 0.0f) ? last : EndPoint;
        const float e = std::min(std::clamp(e_in, s, last) + 1.0f, r.frames);
        // From 16777216 on, a float can no longer hold every whole frame, and s + 1 may round back
        // to s. The region then stays the whole clip rather than becoming empty.
        if (s < e) {
            r.start = s;
            r.end = e;
        }
    }
    return r;
}

// The validity flags are worked out here from the copied record, not taken from the writer. When
// the record was read but fails the checks, out still receives its values with valid false; only a
// failed read resets out to defaults.
bool Layer::read_playback_snapshot(LayerPlaybackSnapshot& out) const {
    LayerPlaybackSnapshot s;
    if (!playbackSnapshot.read(s)) {
        out = LayerPlaybackSnapshot{};
        return false;
    }
    auto finite = [](double v) { return std::isfinite(v); };
    // Judged apart from valid: a snapshot without a usable render position can still be valid for
    // the plain play position.
    s.renderBeatsUsable = s.renderPositionValid && finite(s.renderPosition) && s.renderPosition >= 0.0 &&
                          s.renderPosition <= 1.0 && finite(s.renderBeats) && s.renderBeats > 0.0;
    if (!s.renderPositionValid) s.renderToken = 0;
    s.valid = finite(s.position) && s.position >= 0.0 && finite(s.loopBeats) && s.loopBeats > 0.0 &&
              s.regionStart >= 0.0 && s.regionStart <= s.regionEnd && s.regionEnd <= 1.0 && s.epoch != 0 &&
              finite(s.songBeat) && s.songBeat >= 0.0;
    out = s;
    return s.valid;
}

bool Layer::read_view_snapshot(LayerViewSnapshot& out) const {
    LayerViewSnapshot s;
    if (!viewSnapshot.read(s)) {
        out = LayerViewSnapshot{};
        return false;
    }
    auto finite = [](double v) { return std::isfinite(v); };
    // Stricter than the playback snapshot: position is a fraction here and must not exceed 1. An
    // epoch of 0 never counts as valid.
    s.valid = finite(s.position) && finite(s.regionStart) && finite(s.regionEnd) && finite(s.loopBeats) &&
              finite(s.songBeat) && s.position >= 0.0 && s.position <= 1.0 && s.regionStart >= 0.0 &&
              s.regionStart <= 1.0 && s.regionStart <= s.regionEnd && s.regionEnd <= 1.0 &&
              s.loopBeats > 0.0 && s.songBeat >= 0.0 && s.epoch != 0;
    out = s;
    return s.valid;
}

void Layer::publish_view_snapshot(double position_fraction, double loop_beats, double region_start,
                                  double region_end, double song_beat, uint64_t epoch, uint64_t change_count,
                                  bool loops) {
    // Written as a negated comparison so that a NaN length is refused as well. Refused values
    // leave the previously published snapshot in place.
    if (!(loop_beats > 0.0) || epoch == 0) return;
    for (double v : {position_fraction, loop_beats, region_start, region_end, song_beat}) {
        if (!std::isfinite(v)) return;
    }
    LayerViewSnapshot s;
    s.position = std::clamp(position_fraction, 0.0, 1.0);
    s.loopBeats = loop_beats;
    s.regionStart = std::clamp(region_start, 0.0, 1.0);
    // The clamped start is the lower bound, which keeps the two in order: a start of 0.6 with an
    // end of 0.4 publishes 0.6 for both.
    s.regionEnd = std::clamp(region_end, s.regionStart, 1.0);
    // Not clamped: a negative beat is published, and read_view_snapshot then reports the snapshot
    // as not valid.
    s.songBeat = song_beat;
    s.epoch = epoch;
    s.changeCount = change_count;
    s.loops = loops ? 1 : 0;
    viewSnapshot.write(s);
}

// Returns true once for each new combination of epoch, kind and render token, then false until one
// of them differs. It remembers the last one in plain fields, so unlike the snapshot reads it is
// not for several threads at once.
bool Layer::take_playback_change(uint64_t epoch) {
    LayerPlaybackSnapshot s;
    if (!read_playback_snapshot(s)) return false;
    // A snapshot published before the latest counted edit or under another epoch is passed over
    // without being remembered, so the change is still reported once a matching snapshot appears.
    if (s.epoch != epoch || s.changeCount != change_count()) return false;
    // 0 means no usable render beats, 1 a render with a lead-in position, 2 a render without one.
    // Kind 0 carries token 0, so a leftover token cannot look like a change.
    const int kind = !s.renderBeatsUsable ? 0 : (s.leadInPosition >= 0.0 ? 1 : 2);
    const uint64_t token = s.renderBeatsUsable ? s.renderToken : 0;
    if (epoch == lastChangeEpoch && kind == lastChangeKind && token == lastChangeToken) return false;
    lastChangeEpoch = epoch;
    lastChangeKind = kind;
    lastChangeToken = token;
    return true;
}

void Layer::normalize_midi_clip() {
    if (midiClip == nullptr || midiClip->events.empty()) return;
    NormalizeMidiEvents(midiClip->events, midiClip->LengthSamples);
}

// Forgets the previous block's timing and the recorded notes without sending anything for notes
// still sounding. midiRestart and midiLastSwingRatio keep their values.
void Layer::reset_midi_state() {
    midiEventCursor = 0;
    midiLastBlockEnd = -1;
    midiLastBlockFrame = 0;
    midiLastBlockFrames = 0;
    midiLastBlockStart = -1.0;
    midiLastBlockEndPosition = -1.0;
    midiLastBlockRate = -1.0;
    midiLastBlockLoop = -1;
    midiGridCarry = 0.0;
    // The two fills write the whole tables, so the system has to back their pages from here on.
    // Calling this for idle pool slots would give up the memory saved by leaving them untouched.
    midiNoteTable.fill(0);
    midiTailSlots.fill(MidiTailSlot{});
}

void Layer::restart_midi(uint16_t value) {
    position = 0.0f;
    reset_midi_state();
    midiRestart = value;
}

LayerBlockContext MakeLayerBlockContext(const Track* t) {
    LayerBlockContext ctx;
    if (t == nullptr) {
        ctx.has_track = false;
        return ctx;
    }
    ctx.quantize_mode = t->quantize_mode;
    ctx.record_monitor_track = t->is_record_monitor();
    ctx.track_recording = t->recording;
    ctx.track_feedback = t->feedback;
    const TrackSession* song = t->song;
    // The track's own audio configuration takes precedence over the Song's server.
    const IAudioConfig* config = t->audio_config != nullptr ? t->audio_config
                                 : song != nullptr          ? song->engine().audio_server()
                                                            : nullptr;
    // A track with neither a device nor a Song keeps the context's default rate and block.
    if (config != nullptr) {
        ctx.device_rate = config->getSampleRate();
        ctx.frames_per_buffer = config->getFramesPerBuffer();
    }
    if (song != nullptr) {
        ctx.has_song = true;
        ctx.transport_epoch = song->transportEpoch.load();
        // The value above is the epoch at the start of the block and this pointer the live one, so
        // that a later comparison can notice a stop in between. The pointer leads into the Song,
        // so the context must not outlive it.
        ctx.live_transport_epoch = &song->transportEpoch;
        if (const Metro* metro = song->metro) {
            ctx.has_metronome = true;
            ctx.bar_fraction = metro->get_phase();
            ctx.bar_counter = metro->get_bar();
            ctx.song_bpm = metro->get_bpm();
            const double speed = metro->speed_ratio;
            // Converts the metronome's bar to device frames at its current speed: 88200 samples at
            // a speed ratio of 2 last 44100 frames. A ratio of 0 or less leaves bar_frames at 0,
            // meaning unknown, instead of dividing by it.
            if (speed > 0.0) ctx.bar_frames = static_cast<double>(metro->get_samples_per_bar()) / speed;
        }
    }
    return ctx;
}

// Builds a fresh context on every call. A caller with many layers of one track should build it
// once and use the other overload, which also gives them all the same bar position.
void Layer::prepare_block(uint64_t serial, bool playing) {
    prepare_block(serial, playing, MakeLayerBlockContext(track));
}
