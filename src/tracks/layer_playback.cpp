// Layer block preparation (the values that stay constant during a block, the stretch decision and the
// acquired warp render), the playback snapshot, and position control (seek, rewind, loop cycles).
// Runs on the core thread: prepare_block inside a block (no locks, no allocation), the position
// operations from commands between blocks or inside the block routine.
#include <algorithm>
#include <cmath>

#include "tracks/audio_clip.h"
#include "tracks/layer.h"

namespace {

// False for NaN, infinities, zero and negatives, so a value that passes can serve as a divisor or
// a tempo.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// Uses floor rather than truncation, so a negative input still lands in the bar: -0.25 gives 0.75.
double Frac(double x) { return x - std::floor(x); }

}  // namespace

// Clears the flags and segment indices but leaves the stored beat and lead-in frame as they are.
// With warp_beat_set false, publish_playback_snapshot works the beat out again from the new
// position instead of continuing from the old one.
void Layer::drop_warp_read_state_() {
    memory.warp_beat_set = false;
    memory.main_in_use = false;
    memory.lead_in_in_use = false;
    memory.main_segment = 0;
    memory.lead_in_segment = 0;
}

// The pointer reaches into acquiredRender, which prepare_block replaces each block, so it must not
// be kept beyond the block. The output rate is checked here because the snapshot divides by it.
const LayerWarpRenderResult* Layer::usable_main_section_() const {
    if (acquiredRender == nullptr) return nullptr;
    const LayerWarpRenderResult& s = acquiredRender->main_section();
    if (!s.usable() || !PositiveFinite(acquiredRender->output_sample_rate)) return nullptr;
    return &s;
}

// Each edge may differ by up to 1.5 frames: a render made for 1000 to 5000 still matches a region
// of 1001 to 5001, but not one starting at 1002.
bool Layer::section_matches_region_(const LayerWarpRenderResult& s) const {
    return std::fabs(s.segment_map.source_range_start - block.region_start) <= 1.5 &&
           std::fabs(s.segment_map.source_range_end - block.region_end) <= 1.5;
}

// Takes the region and loop flag from the block state, so prepare_block must have set them first.
// The samples pointer refers directly to the clip's buffer and lasts no longer than that buffer
// does. Without a clip the default source is returned.
StretchSource Layer::stretch_source_() const {
    StretchSource src;
    if (clip == nullptr) return src;
    src.samples = clip->samples.data();
    src.sample_count = clip->samples.size();
    src.channels = std::max(1, clip->channels);
    src.region_start = block.region_start;
    src.region_end = block.region_end;
    src.wrap = block.loop || StartMode.load(std::memory_order_relaxed) == 1;
    return src;
}

// The order matters: the acquired render influences the region, the region and tempo give the read
// increment, the increment decides loop end and stretch, and the plain-read test and the snapshot
// depend on all of them.
void Layer::prepare_block(uint64_t serial, bool playing, const LayerBlockContext& ctx) {
    BlockState& b = block;
    b.serial = serial;
    plain_chunk.clear();
    plain_chunk.block_frames_left = ctx.frames_per_buffer;
    acquiredRender = nullptr;
    if (warpPublication) {
        const LayerWarpRender* r = warpPublication->acquire_published();
        // A render counts only if it was made from the current clip and the current content
        // version; otherwise the block goes on as if there were none.
        if (r != nullptr && r->clip_key == clip && r->content_version == contentVersion) acquiredRender = r;
    }
    // The segment index belongs to one render's map, so it restarts at 0 whenever the generation
    // changes. Token 0 stands for no render.
    if (acquiredRender == nullptr || acquiredRender->generation != memory.main_token) {
        memory.main_segment = 0;
        memory.main_token = acquiredRender ? acquiredRender->generation : 0;
    }
    // Taken early and compared again before publishing, so that a position change during this
    // preparation suppresses the snapshot.
    b.change_count = change_count();

    b.has_track = ctx.has_track;
    b.has_song_and_metronome = ctx.has_track && ctx.has_song && ctx.has_metronome;
    b.record_monitor_track = ctx.record_monitor_track;
    b.track_recording = ctx.track_recording;
    b.track_feedback = ctx.track_feedback;
    b.frames_per_buffer = ctx.frames_per_buffer;
    b.epoch = ctx.has_song ? ctx.transport_epoch : 0;
    // Counts four beats to the bar, and counter values 0 and 1 both mean the first bar. Counter 3
    // with fraction 0.25 gives 4 * 0.25 + 4 * 2 = 9. Without a metronome the beat is -1.
    b.song_beat = ctx.has_metronome ? 4.0 * std::clamp(ctx.bar_fraction, 0.0, 1.0) +
                                          4.0 * (ctx.bar_counter >= 2 ? ctx.bar_counter - 1 : 0)
                                    : -1.0;

    LayerRegion region = effective_region();
    double region_start = region.start, region_end = region.end;

    // While a newer render is being made, keep playing the region of the render held.
    const bool warp_read_live = memory.warp_beat_set || memory.lead_in_in_use ||
                                (acquiredRender && memory.lead_in_token == acquiredRender->generation);
    // A non-null acquiredRender implies a non-null warpPublication, which is why the last
    // condition can dereference it. The held region applies only while the render is actually
    // being read and a different generation has been requested.
    if (region.valid && acquiredRender && WarpEnabled && UseSelection && active && !Reverse &&
        !ctx.track_recording && !ctx.record_monitor_track && warp_read_live &&
        acquiredRender->generation != warpPublication->requested_generation()) {
        const LayerWarpRenderResult& main = acquiredRender->main_section();
        const double rs = main.segment_map.source_range_start, re = main.segment_map.source_range_end;
        // The held region must still fit in the clip's present length. A combined edge difference
        // of 1.5 frames or less keeps the requested region.
        if (main.usable() && std::isfinite(rs) && std::isfinite(re) && rs >= 0.0 && rs < re &&
            re <= region.frames && std::fabs(re - region_end) + std::fabs(rs - region_start) > 1.5) {
            region_start = rs;
            region_end = re;
        }
    }

    // Tempo and mode.
    b.bar_locked = false;
    b.bar_count = 1.0;
    if (b.has_song_and_metronome) {
        b.bar_fraction = ctx.bar_fraction;
        b.song_bpm = PositiveFinite(ctx.song_bpm) ? ctx.song_bpm : 120.0;
        b.quantize_mode = ctx.quantize_mode;
        // Modes 1 and 2 lock to the bar only while recording is set; otherwise they use the loop
        // end adjustment further down.
        b.bar_locked = (b.quantize_mode == 1 || b.quantize_mode == 2) && recording;
        if (b.quantize_mode == 2 && b.bar_locked && region.valid) {
            double bars = std::round(OriginalBars);
            // The negated comparison also catches NaN, so an unusable OriginalBars falls back to
            // PlaybackBars and then to one bar.
            if (!(bars >= 1.0)) bars = std::round(PlaybackBars.load());
            if (!(bars >= 1.0)) bars = 1.0;
            bars = std::clamp(bars, 1.0, 1024.0);
            const double frames_per_bar = static_cast<double>(region.frames) / bars;
            // Counts how many of the clip's bars the region covers. A 384000-frame clip of 4 bars
            // has 96000 frames per bar, so a 200000-frame region gives 2.08, rounded to 2. The
            // result stays between 1 and the clip's own bar count.
            b.bar_count =
                PositiveFinite(frames_per_bar)
                    ? std::clamp(std::round(std::max(region_end - region_start, 1.0) / frames_per_bar), 1.0,
                                 bars)
                    : 1.0;
        }
        if (b.bar_locked) {
            b.cycle_count = b.quantize_mode == 2 ? std::max(b.bar_count, 1.0) : 1.0;
            const int rounded = std::max(1, static_cast<int>(std::lround(b.cycle_count)));
            // Brings the cycle into range before anything indexes with it: the -1 left by a rewind
            // becomes 0, and cycle 5 of a 4-bar loop becomes 1.
            if (loopCycle < 0) loopCycle = 0;
            if (loopCycle >= rounded) loopCycle %= rounded;
        } else {
            const double bars = PlaybackBars.load();
            b.cycle_count = std::isfinite(bars) && bars >= 1.0 ? bars : 1.0;
        }
    } else {
        b.bar_fraction = 0.0;
        b.song_bpm = 120.0;
        b.quantize_mode = 0;
        b.cycle_count = 1.0;
    }

    if (b.has_song_and_metronome) {
        // A missing original tempo takes the song's and a missing playback tempo takes the
        // original's, so with neither set the tempo ratio is 1.
        b.original_bpm = PositiveFinite(OriginalBpm) ? OriginalBpm : b.song_bpm;
        b.playback_bpm = PositiveFinite(PlaybackBpm) ? PlaybackBpm : b.original_bpm;
        b.tempo_ratio = std::clamp(b.playback_bpm / b.original_bpm, 0.05, 16.0);
    } else {
        b.original_bpm = b.playback_bpm = 120.0;
        b.tempo_ratio = 1.0;
    }
    b.device_rate = PositiveFinite(ctx.device_rate) ? ctx.device_rate : 44100.0;
    b.clip_rate = clip != nullptr && PositiveFinite(clip->sample_rate) ? clip->sample_rate : b.device_rate;
    b.rate_ratio = b.clip_rate / b.device_rate;
    if (!PositiveFinite(b.rate_ratio)) b.rate_ratio = 1.0;

    double inc;
    if (ctx.record_monitor_track) {
        inc = b.rate_ratio;
    } else if (b.quantize_mode == 3) {
        // Mode 3 follows the song relative to the playback tempo, while the other modes multiply
        // song/original by playback/original. At equal sample rates with original 100, playback
        // 110 and song 120, mode 3 reads 120/110 = 1.09 clip frames per output frame and the
        // others 1.2 * 1.1 = 1.32. A monitored track ignores tempo altogether.
        inc = b.rate_ratio * b.song_bpm / b.playback_bpm;
    } else {
        inc = b.rate_ratio * (b.song_bpm / b.original_bpm) * b.tempo_ratio;
    }
    b.read_increment = PositiveFinite(inc) ? inc : b.rate_ratio;

    if (b.song_bpm != memory.tracker_bpm || b.device_rate != memory.tracker_rate)
        memory.tracker_settled = false;
    memory.tracker_bpm = b.song_bpm;
    b.bar_phase_start = b.bar_fraction;
    // Share of a four-beat bar that one output frame covers: at 120 bpm and 48000 Hz a bar is
    // 96000 frames, so the step is 1/96000.
    b.bar_step = (b.song_bpm / 60.0) / (b.device_rate * 4.0);
    b.frame_counter = 0;

    b.region_valid = region.valid && region_start < region_end;
    // An invalid region becomes 0 to 1 so that its length is never zero; region_valid tells
    // readers not to use it.
    b.region_start = b.region_valid ? region_start : 0.0;
    b.region_end = b.region_valid ? region_end : 1.0;
    b.clip_length = region.frames;
    b.loop = PlayMode != 0;
    b.loop_end = b.region_end;
    b.nearest_frame = false;
    // A loop of whole bars on the bar grid (a take cut on its bar lines holds its bars to within a
    // frame) starts again where the grid's bar line falls, carrying the fraction of a frame in the
    // position: restarted at its own whole-frame length it would drift off a bar that is no whole
    // number of frames, by as much each bar.
    if (b.loop && !b.bar_locked && b.region_valid && b.has_song_and_metronome &&
        (b.quantize_mode == 1 || b.quantize_mode == 2) && PositiveFinite(ctx.bar_frames)) {
        const double bar = ctx.bar_frames * b.read_increment;  // the clip frames one bar plays
        const double length = b.region_end - b.region_start;
        const double bars = std::round(length / bar);
        // The tolerance is one frame for the whole loop, not per bar. At 128 bpm and 44100 Hz a
        // bar is 82687.5 frames, so a take of 82688 frames is half a frame off and its loop end
        // moves to start + 82687.5.
        if (bars >= 1.0 && std::fabs(bars * bar - length) <= 1.0 + 1e-9) {
            b.loop_end = b.region_start + bars * bar;
            // True only at an increment of 1, where each output frame advances one clip frame and
            // the position's fraction stays the same until the loop restarts.
            b.nearest_frame = std::fabs(b.read_increment - 1.0) < 1e-9;
        }
    }
    b.channels = clip != nullptr ? std::max(1, clip->channels) : 1;
    b.samples = clip != nullptr ? clip->samples.data() : nullptr;

    // Stretch decision.
    bool stretch = false;
    b.stretch_inverse_ratio = 1.0;
    const bool in_lead_in = StartMode.load(std::memory_order_relaxed) == 2 && leadInActive;
    if (playing && !Reverse && (TimeStretchEnabled || songTimeStretch) && !b.bar_locked && !in_lead_in) {
        // Dividing by the rate ratio leaves the tempo change alone, so a clip whose sample rate
        // merely differs from the device's is not stretched.
        double factor = b.read_increment / b.rate_ratio;
        if (!PositiveFinite(b.read_increment) || !PositiveFinite(b.rate_ratio)) factor = 1.0;
        // The lower threshold for a running stretch is hysteresis: a factor of 1.0015 keeps
        // stretching that is already on but does not start it, so a tempo near the limit doesn't
        // toggle it from block to block.
        const double threshold = b.stretch_was_active ? 0.001 : 0.002;
        if (std::fabs(factor - 1.0) > threshold) {
            const double ratio = std::clamp(b.read_increment, 1.0 / 512.0, 64.0);
            stretch = true;
            b.stretch_inverse_ratio = 1.0 / ratio;
            // Must come before set_ratio, as it compares the new ratio with the one used so far.
            if (stretcher.primed && std::fabs(stretcher.ratio - ratio) > std::max(1e-6 * ratio, 1e-9)) {
                stretcher.reset_needed = 1;
            }
            stretcher.set_ratio(ratio);
        }
        // A stretcher that isn't primed can't supply this block, so the block is read unstretched
        // instead of waiting.
        if (stretch && !stretcher.primed) {
            stretch = false;
            // Restarts at the current position when stretching begins or when a seek, a playback
            // reset or a ratio change asked for it; otherwise the stretcher runs on across blocks.
            b.stretch_inverse_ratio = 1.0;
        } else if (stretch && (!b.stretch_was_active || stretcher.reset_needed)) {
            reset_stretcher(position);
        }
        if (stretch && b.frames_per_buffer >= 1)
            render_stretch_ahead(static_cast<uint32_t>(b.frames_per_buffer));
    }
    b.stretch_active = stretch;
    b.stretch_was_active = stretch;

    // Feedback decay advances by a constant exponent step per frame: one power per block, one
    // multiply per frame.
    if (b.track_feedback < 1.0f && FeedbackCounter != -1.0f) {
        // The exponent grows with clip length: 110250 frames give 0.00001 per frame, so a feedback
        // of 0.5 multiplies the gain by about 0.999993 each frame.
        const double step = static_cast<double>(b.clip_length) / 110250.0 * 0.00001;
        memory.feedback_step = std::pow(static_cast<double>(b.track_feedback), step);
        // Recomputed from the counter at each block, so rounding from the per-frame
        // multiplications doesn't build up. A counter of -1 leaves the gain as it was.
        feedbackGain = static_cast<float>(std::pow(static_cast<double>(b.track_feedback), FeedbackCounter));
    } else {
        memory.feedback_step = 1.0;
    }

    const bool wants_render =
        (WarpEnabled || TimeStretchEnabled || songTimeStretch || std::fabs(TuneSemitones) > 1e-12) &&
        b.has_track && !b.record_monitor_track;
    // Has to follow the stretch decision, since it reads stretch_active. A block straight after
    // reverse playback is excluded too, through previous_reverse.
    b.plain = clip != nullptr && b.region_valid && !b.bar_locked && !b.stretch_active && !wants_render &&
              !Reverse && !memory.previous_reverse && b.channels <= 2;
    if (b.plain) {
        const int64_t frames = static_cast<int64_t>(clip_frames());
        b.plain = frames > 0;
        if (frames > 0) {
            // The bounds always leave at least one frame: the lower stops at the last frame and
            // the upper is at least one frame beyond it. In a 100-frame clip, a region of 10.5 to
            // 20.2 reads frames 10 up to but not including 21.
            b.read_lower = std::clamp(b.region_start, 0.0, static_cast<double>(frames - 1));
            b.read_upper = std::clamp(b.region_end, b.read_lower + 1.0, static_cast<double>(frames));
            b.read_first = std::clamp<int64_t>(static_cast<int64_t>(std::floor(b.read_lower)), 0, frames - 1);
            b.read_end =
                std::clamp<int64_t>(static_cast<int64_t>(std::ceil(b.read_upper)), b.read_first + 1, frames);
        }
    }

    const int rsm = ReverseSyncMode.load(std::memory_order_relaxed);
    const bool return_pending = rsm == 1 && !Reverse && memory.previous_reverse && memory.return_pending;
    const bool epoch_unchanged =
        ctx.live_transport_epoch == nullptr || ctx.live_transport_epoch->load() == ctx.transport_epoch;
    // The beat and the position must describe the same moment. If the transport epoch or the
    // change count has moved on, or a return from reverse is pending, nothing is written and the
    // previous snapshot stands.
    if (!return_pending && change_count() == b.change_count && b.has_song_and_metronome && epoch_unchanged) {
        publish_playback_snapshot(b.change_count, b.epoch, b.song_beat);
    }
}

// Positions are published as fractions: the region edges and lead-in position of the clip length,
// the play position of the region or locked cycle. Without a clip or valid region only the beat,
// epoch and change count are filled in. Besides writing the snapshot, it may set the warp beat in
// memory.
void Layer::publish_playback_snapshot(uint64_t change_count_at_start, uint64_t epoch, double song_beat) {
    const BlockState& b = block;
    LayerPlaybackSnapshot s;
    s.songBeat = song_beat;
    s.epoch = epoch;
    s.changeCount = change_count_at_start;
    if (clip == nullptr || !b.region_valid) {
        playbackSnapshot.write(s);
        return;
    }
    const double length = std::max(b.clip_length, 1.0);
    s.regionStart = std::clamp(b.region_start / length, 0.0, 1.0);
    s.regionEnd = std::clamp(b.region_end / length, s.regionStart, 1.0);
    const int mode = StartMode.load(std::memory_order_relaxed);
    const bool stretch_flag = TimeStretchEnabled || songTimeStretch;
    const LayerWarpRenderResult* main = usable_main_section_();

    if (b.bar_locked) {
        const double c = b.cycle_count;
        if (PositiveFinite(c)) {
            const double phase = std::isfinite(b.bar_fraction) ? Frac(b.bar_fraction) : 0.0;
            int k = std::max(loopCycle, 0);
            const int m = b.quantize_mode == 2 ? std::max(1, static_cast<int>(std::lround(b.bar_count))) : 1;
            // The phase can pass the bar line before loopCycle advances. A previous phase of 0.98
            // and a present one of 0.01 count as the next bar, in this local copy only, so the
            // published position doesn't jump back a bar.
            if (memory.locked_previous_phase > 0.95 && phase < 0.05) k = (k + 1) % m;
            const int km = k % m;
            // With 4 cycles and phase 0.25, cycle 2 forward gives 2.25 / 4 = 0.5625. In reverse,
            // cycle 0 counts down from the end, about 3.75 / 4, and cycle 1 gives about 0.75 / 4.
            const double raw = Reverse ? (km < 1 ? c : km) - (phase + 1e-4) : km + phase;
            s.position = std::clamp(raw / c, 0.0, 1.0);
            s.loopBeats = std::max(4.0 * c, 1e-6);
            if (main && section_matches_region_(*main) && (b.quantize_mode == 1 || b.quantize_mode == 2) &&
                (WarpEnabled || stretch_flag) && (mode == 0 || (mode == 2 && !leadInActive)) && !Reverse &&
                !b.record_monitor_track) {
                const double w =
                    WarpLoopBeats(b.quantize_mode, b.region_end - b.region_start, b.clip_rate,
                                  acquiredRender->source_tempo, acquiredRender->target_tempo, b.bar_count);
                // A position beyond the beats the render holds leaves renderPositionValid unset.
                if (w * s.position < main->loop_beats()) {
                    s.renderPosition = s.position;
                    s.renderBeats = s.loopBeats;
                    s.renderPositionValid = 1;
                }
            }
        }
    } else {
        // In mode 3 the render must also have been made for the song's tempo to within 0.02 bpm.
        const bool main_usable = main && WarpEnabled && b.stretch_active &&
                                 (TuneSemitones != 0.0 || songTimeStretch) &&
                                 (mode == 0 || (mode == 2 && !leadInActive)) && !b.record_monitor_track &&
                                 section_matches_region_(*main) &&
                                 !(b.quantize_mode == 3 && WarpEnabled &&
                                   std::fabs(acquiredRender->song_tempo() - b.song_bpm) > 0.02);
        double p = position;
        if (main_usable) {
            p = position;
        } else if (b.stretch_active && stretcher.primed && std::isfinite(stretcher.output_position)) {
            // The stretcher's own output position takes precedence over the stored one while it is
            // producing the sound; if neither is valid, the layer's position remains.
            p = stretcher.output_position;
        } else if (memory.position_valid && std::isfinite(memory.position)) {
            p = memory.position;
        }
        const double span = std::max(b.region_end - b.region_start, 1.0);
        s.position = std::clamp((p - b.region_start) / span, 0.0, 1.0);
        double inc = b.read_increment;
        if (!PositiveFinite(inc)) inc = PositiveFinite(b.rate_ratio) ? b.rate_ratio : 1.0;
        // Duration of one pass in song beats: 96000 frames at increment 1 and 48000 Hz last 2
        // seconds, which is 4 beats at 120 bpm.
        s.loopBeats = std::max(span / (inc * b.device_rate) * b.song_bpm / 60.0, 1e-6);

        if (mode == 2 && leadInActive) {
            // Relative to the whole clip, since a lead-in starts outside the region.
            s.leadInPosition = std::clamp(p / length, 0.0, 1.0);
            const LayerWarpRenderResult* lead = acquiredRender ? &acquiredRender->lead_in_section() : nullptr;
            if (memory.lead_in_in_use && lead && lead->usable()) {
                s.renderPosition =
                    std::clamp(memory.lead_in_frame / static_cast<double>(lead->frame_count), 0.0, 1.0);
                const double tempo =
                    (b.quantize_mode == 3 || stretch_flag) ? b.song_bpm : acquiredRender->source_tempo;
                const double beats = tempo / acquiredRender->target_tempo * lead->loop_beats();
                s.renderBeats = beats;
                s.renderPositionValid = beats > 1e-9 ? 1 : 0;
            }
        } else if (main_usable) {
            const double loop_beats = main->loop_beats();
            const double target = acquiredRender->target_tempo;
            // Seeds the beat once after it was dropped: the source position is mapped to a render
            // frame, then to beats at the target tempo. Frame 48000 at 48000 Hz and 120 bpm is
            // beat 2. A looping layer wraps the beat into the loop, others clamp it to the ends.
            if (!memory.warp_beat_set && PositiveFinite(loop_beats)) {
                double frame;
                if (main->segment_map.source_to_target(p, frame)) {
                    double beats = frame / acquiredRender->output_sample_rate * target / 60.0;
                    beats = b.loop ? std::fmod(beats, loop_beats) : std::clamp(beats, 0.0, loop_beats);
                    if (beats < 0.0) beats += loop_beats;
                    memory.warp_beat = beats;
                    memory.warp_beat_set = true;
                }
            }
            if (memory.warp_beat_set && PositiveFinite(loop_beats)) {
                s.renderPosition = std::clamp(memory.warp_beat / loop_beats, 0.0, 1.0);
                double w = b.song_bpm;
                if (!(b.quantize_mode == 3 || stretch_flag)) {
                    w = acquiredRender->source_tempo;
                } else if (!PositiveFinite(w)) {
                    w = PositiveFinite(acquiredRender->song_tempo()) ? acquiredRender->song_tempo()
                                                                     : acquiredRender->source_tempo;
                }
                // Rescales the render's loop from its target tempo to the tempo heard: 4 beats
                // rendered at 120 and played at 90 count as 3.
                s.renderBeats = std::max(w * loop_beats / target, 1e-6);
                s.renderPositionValid = 1;
            }
        }
    }
    // Ties the render position to the generation it was measured in, so a reader can tell which
    // render it refers to.
    if (s.renderPositionValid && acquiredRender) s.renderToken = acquiredRender->generation;
    playbackSnapshot.write(s);
}

// A negative position passes through unclamped; others are held inside the block's region, not the
// effective one. Unlike seek, this leaves the change count and the warp read state alone.
void Layer::set_render_position(float x) {
    if (!std::isfinite(x)) x = 0.0f;
    if (x < 0.0f) {
        position = x;
        return;
    }
    if (block.region_valid && std::isfinite(block.region_start) && std::isfinite(block.region_end) &&
        block.region_start <= block.region_end) {
        position =
            std::clamp(x, static_cast<float>(block.region_start), static_cast<float>(block.region_end));
    } else {
        position = x;
    }
}

// The change count is bumped so that a snapshot being prepared around the jump is dropped. A
// negative target is kept, while any other is clamped to the effective region, or becomes 0 if
// that is invalid.
void Layer::seek(float base, float offset) {
    float x = base + offset;
    if (!std::isfinite(x)) x = 0.0f;
    bump_change_count();
    drop_warp_read_state_();
    plain_chunk.clear();
    memory.start_pending = true;
    if (x >= 0.0f && clip != nullptr) {
        const LayerRegion r = effective_region();
        x = r.valid ? std::clamp(x, r.start, r.end) : 0.0f;
    }
    position = x;
}

void Layer::seek_frame(int frame, bool clamp_to_clip) {
    if (clamp_to_clip) {
        const uint64_t frames = clip_frames();
        // A frame past the end goes to 0, not to the last frame: frame 500 of a 400-frame clip
        // becomes 0, which seek then raises to the region start.
        if (frame >= 0 && (clip == nullptr || frames == 0 || static_cast<uint64_t>(frame) >= frames))
            frame = 0;
        seek(static_cast<float>(frame), 0.0f);
    } else {
        // The unclamped path sets the position as given and neither bumps the change count nor
        // drops the warp read state.
        position = static_cast<float>(frame);
        plain_chunk.clear();
        memory.start_pending = true;
    }
    if (stretcher.primed) stretcher.reset_needed = 1;
}

// Clears the lead-in flags before choosing a position, so the early returns for an invalid region
// and for reverse leave no lead-in active.
void Layer::rewind_audio() {
    plain_chunk.clear();
    memory.previous_reverse = false;
    memory.return_pending = false;
    memory.saved_warp_set = false;
    memory.after_rewind = true;
    memory.start_pending = true;
    memory.position_valid = false;
    memory.crossfade = 0;
    drop_warp_read_state_();
    bump_change_count();
    leadInActive = 0;
    leadInBeforeRegion = 0;
    startPhase = 0.0f;
    startOffset = 0.0f;
    const LayerRegion r = effective_region();
    if (!r.valid) {
        position = 0.0f;
        return;
    }
    if (Reverse) {
        position = r.end;
        return;
    }
    // Must run before StartMode is read, because the start position depends on the refreshed
    // value.
    refresh_start_mode();
    if (StartMode.load() == 0) {
        // Starts at least one frame before the region end; the inner max keeps the clamp's bounds
        // in order for a region shorter than a frame.
        position = std::clamp(PlayStart, r.start, std::max(r.end - 1.0f, r.start));
    } else {
        const float p = std::clamp(PlayStart, 0.0f, r.frames - 1.0f);
        // Outside the region, playback begins with a lead-in. For a region of 1000 to 5000, a
        // PlayStart of 200 is a lead-in before the region, and one of 6000 is a lead-in that is
        // not.
        const bool outside = p < r.start || p > std::max(r.end - 1.0f, r.start);
        leadInActive = outside ? 1 : 0;
        leadInBeforeRegion = outside && p < r.start ? 1 : 0;
        position = p;
    }
}

// An audio clip takes precedence over a MIDI clip, and its path leaves loopCycle untouched, unlike
// reset_playback.
void Layer::rewind() {
    if (clip != nullptr) {
        rewind_audio();
    } else if (midiClip != nullptr) {
        position = 0.0f;
        reset_midi_state();
        midiRestart = 0;
        loopCycle = PlaybackBars.load() < 0.0 ? -1 : 0;
    }
}

void Layer::reset_playback() {
    plain_chunk.clear();
    if (midiClip != nullptr && clip == nullptr) {
        position = 0.0f;
        reset_midi_state();
        midiRestart = 0;
    } else if (clip != nullptr) {
        rewind_audio();
    } else {
        position = 0.0f;
    }
    // Starting from -1, the first advance_loop_cycle lands on cycle 0.
    loopCycle = PlaybackBars.load() < 0.0 ? -1 : 0;
    // A value of -1 can't pass for a phase near the end of a bar, so the first snapshot after a
    // reset doesn't count a bar line as crossed.
    memory.locked_previous_phase = -1.0;
    memory.last_bar_fraction = -1.0;
    memory.smoothed_bpm = -1.0;
    memory.layer_bar_phase = 0.0;
    memory.smoothed_bar_step = 0.0;
    memory.tracker_settled = false;
    if (stretcher.primed) stretcher.reset_needed = 1;
    memory.position_valid = false;
    reset_midi_state();
}

// Reads the mode and bar count that prepare_block stored. When locked, the cycle runs from 0 to
// the rounded bar count less one. Otherwise it wraps once it reaches PlaybackBars - 1, so 4 bars
// give 0 to 3 and 2.5 bars give 0, 1, 2.
int Layer::advance_loop_cycle() {
    if ((block.quantize_mode == 1 || block.quantize_mode == 2) && block.bar_locked) {
        const int m =
            block.quantize_mode == 2 ? std::max(1, static_cast<int>(std::lround(block.bar_count))) : 1;
        loopCycle = loopCycle < m - 1 ? loopCycle + 1 : 0;
    } else {
        loopCycle = loopCycle >= PlaybackBars.load() - 1.0 ? 0 : loopCycle + 1;
    }
    return loopCycle;
}

void Layer::prime_stretcher(double at) { stretcher.prime(at); }

void Layer::reset_stretcher(double at) { stretcher.reset(at); }

// Uses the block's region and rate ratio, so prepare_block calls it only after setting both.
// Without a clip, a primed stretcher or a valid region it does nothing.
void Layer::render_stretch_ahead(uint32_t frames_wanted) {
    if (clip == nullptr || !stretcher.primed || !block.region_valid) return;
    stretcher.render_ahead(stretch_source_(), frames_wanted, block.rate_ratio);
}
