// Layer playback rendering: one output frame at a time from the lead-in or main section of a published
// warp render, the layer's own time-stretcher, or the clip read directly; then loop and one-shot
// ends, start modes, reverse and reverse sync, fades, feedback decay, mute and cross-fades.
// Runs on the core thread inside a block: no locks, no allocation.
#include <algorithm>
#include <cmath>

#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/take_bar_line.h"

namespace {

// Rejects NaN, infinities, zero and negatives in one test, so that a tempo or rate which passes it
// can be divided by.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }
// Uses floor rather than truncation, so a negative phase also lands within the bar: -0.25 gives
// 0.75.
double Frac(double x) { return x - std::floor(x); }

// fmod keeps the sign of x, so a negative remainder is lifted by one length: -1 in a length of 4
// gives 3. A length that is zero, negative or NaN gives 0 instead of a NaN from fmod.
double WrapInto(double x, double length) {
    if (!(length > 0.0)) return 0.0;
    double m = std::fmod(x, length);
    if (m < 0.0) m += length;
    return m;
}

// Starting value of memory.crossfade, which the gain stage of render_next_frame_ counts down to 0.
// While it is above 0 the plain path is not taken, because that path does not mix in the previous
// output.
constexpr int kCrossfadeFrames = 96;

}  // namespace

// Stops the layer and puts its timing memory back to "unset". The -1 values are markers:
// tick_tempo_tracker_ reloads tempo and phase from the block when it sees them, and the bar-locked
// branch adopts its current phase, so the next pass does not mistake a stale phase for a bar
// start.
void Layer::end_pass_() {
    active = 0;
    rewind_audio();
    loopCycle = PlaybackBars.load() < 0.0 ? -1 : 0;
    memory.locked_previous_phase = -1.0;
    memory.last_bar_fraction = -1.0;
    memory.smoothed_bpm = -1.0;
    memory.layer_bar_phase = 0.0;
    memory.smoothed_bar_step = 0.0;
    memory.tracker_settled = false;
    // Makes the next frame take its place from the float position instead of the double kept from
    // the pass that has ended.
    memory.position_valid = false;
}

// Moves base forward by offset inside start..end. Without wrap the result stays at end once
// reached; with wrap it goes round: base 95, offset 10 in 20..100 gives 105, which is 5 past the
// seam and returns 25. A non-finite input, a negative offset or an empty range returns start.
double AdvanceWrappedPosition(double base, double offset, double start, double end, bool wrap) {
    if (!std::isfinite(base) || !std::isfinite(offset) || offset < 0.0 || start >= end) return start;
    const double a = base + offset;
    if (!wrap) return std::clamp(a, start, end);
    // A position already in range is returned as it is, without the subtraction and addition below
    // that could round it a little on every frame.
    if (start <= a && a < end) return a;
    return start + WrapInto(a - start, end - start);
}

// Reads a render at a fractional frame by linear interpolation. Both outputs are zeroed first, so
// a false return leaves silence; a mono section is copied to both sides. x may lie outside 0..n by
// no more than 1e-9, which absorbs rounding in the caller's conversion from beats.
bool ReadRenderFrameInterpolated(const LayerWarpRenderResult& section, double x, bool wrap, float& left,
                                 float& right) {
    left = right = 0.0f;
    const int ch = section.channel_count;
    if ((ch != 1 && ch != 2) || section.frame_count == 0 || section.audio.empty() || !std::isfinite(x))
        return false;
    // The smaller of the frames really stored and the declared count, so that the indices below
    // stay inside the vector even if the two disagree.
    const uint64_t n =
        std::min<uint64_t>(section.audio.size() / static_cast<uint64_t>(ch), section.frame_count);
    if (n == 0) return false;
    const double dn = static_cast<double>(n);
    if (x < -1e-9 || x > dn + 1e-9) return false;
    // Pulls x just below n so that its floor is a real frame. With n = 4, x = 4 becomes
    // 3.999999999: frame 3 blended almost fully into frame 0 when wrapping, or frame 3 held when
    // not.
    x = std::clamp(x, 0.0, std::max(dn - 1e-9, 0.0));
    const uint64_t i0 = std::min<uint64_t>(static_cast<uint64_t>(std::floor(x)), n - 1);
    uint64_t i1 = i0 + 1;
    if (i1 >= n) i1 = wrap ? 0 : n - 1;
    const float frac = static_cast<float>(x - static_cast<double>(i0));
    const float* s = section.audio.data();
    left = LerpFloat(s[i0 * ch], s[i1 * ch], frac);
    right = ch == 2 ? LerpFloat(s[i0 * ch + 1], s[i1 * ch + 1], frac) : left;
    return true;
}

// Length of the bar-locked loop in beats at the target tempo. Mode 1 is one bar of four beats
// times target/source; mode 2 counts the beats of the region: 96000 frames at 48000 Hz and 120 BPM
// are 4 beats, and a target of 60 makes that 2. Other modes and unusable tempos give 0, which the
// caller takes as "no warp beat".
double WarpLoopBeats(int quantize_mode, double region_frames, double clip_rate, double source_tempo,
                     double target_tempo, double bars) {
    const double r =
        PositiveFinite(source_tempo) && PositiveFinite(target_tempo) ? target_tempo / source_tempo : 0.0;
    if (quantize_mode == 1) return 4.0 * r;
    if (quantize_mode == 2) {
        const double beats = region_frames / clip_rate * source_tempo / 60.0 * r;
        // Region or rate values that yield no positive beat count fall back to the bar count,
        // taken as at least one bar. With an unusable tempo r is 0 and this is 0 as well.
        return PositiveFinite(beats) ? beats : std::max(bars, 1.0) * 4.0 * r;
    }
    return 0.0;
}

void Layer::tick_tempo_tracker_() {
    // Smoothed tempo and bar phase of the layer; loop cycles advance at bar starts.
    const BlockState& b = block;
    RenderMemory& m = memory;
    // A bar start shows as the fraction falling from above 0.95 to below 0.05. The phase is then
    // set to the block's own fraction, which removes whatever drift the smoothed step has built up
    // over the bar. The unset marker -1 cannot trigger this.
    if (b.bar_fraction < 0.05 && m.last_bar_fraction > 0.95) {
        advance_loop_cycle();
        m.layer_bar_phase = b.bar_fraction;
    }
    // Once both smoothers have settled for this block's tempo their updates change nothing; the
    // phase then only advances, which keeps the per-frame cost of the tracker to an addition.
    if (!m.tracker_settled) {
        // One-pole coefficients with time constants of 80 ms for the tempo and 20 ms for the step.
        // They depend on the device rate alone, so the exponentials are worked out again only when
        // it changes.
        if (m.tracker_rate != b.device_rate) {
            m.tracker_a1 = 1.0 - std::exp(-1.0 / (b.device_rate * 0.08));
            m.tracker_a2 = 1.0 - std::exp(-1.0 / (b.device_rate * 0.02));
            m.tracker_rate = b.device_rate;
        }
        // Seeds the smoothers with the block's values, so that they do not glide up from the -1
        // markers. The step is in bars of four beats per frame: 120 BPM at 48000 Hz gives 2 /
        // 192000, or one bar in 96000 frames.
        if (m.last_bar_fraction < 0.0 || m.smoothed_bpm < 0.0) {
            m.last_bar_fraction = b.bar_fraction;
            m.smoothed_bpm = b.song_bpm;
            m.layer_bar_phase = b.bar_fraction;
            m.smoothed_bar_step = b.song_bpm / 60.0 / (b.device_rate * 4.0);
        }
        const double bpm = m.smoothed_bpm + (b.song_bpm - m.smoothed_bpm) * m.tracker_a1;
        // The step follows the already smoothed tempo, so the two smoothers run in series, and
        // both must come to rest before the tracker counts as settled.
        const double step =
            m.smoothed_bar_step + (bpm / 60.0 / (b.device_rate * 4.0) - m.smoothed_bar_step) * m.tracker_a2;
        // The exact comparison is deliberate: once an update rounds away to nothing, repeating it
        // with the same input gives the same doubles. It has to come before the two assignments
        // below, which would make it true at once.
        m.tracker_settled = bpm == m.smoothed_bpm && step == m.smoothed_bar_step;
        m.smoothed_bpm = bpm;
        m.smoothed_bar_step = step;
    }
    m.last_bar_fraction = b.bar_fraction;
    m.layer_bar_phase += m.smoothed_bar_step;
    if (m.layer_bar_phase >= 1.0) m.layer_bar_phase -= 1.0;
}

// The common case: forward playback of the clip in start mode 0 without render, stretcher or bar
// lock. The frames are worked out a run at a time with the state in registers, each exactly as the
// general path below would, into `out_left` and `out_right`. A run stops at the end of the block (the
// next block's values apply after it); one that is not a straight run as a whole is cut to a chunk,
// so that a loop seam or a fade inside a long run costs the frame-by-frame path only around it.
// Returns the frames written (at least one, at most `wanted`).
int Layer::render_plain_run_(float* __restrict out_left, float* __restrict out_right, int wanted) {
    BlockState& b = block;
    RenderMemory& m = memory;
    PlainChunk& c = plain_chunk;
    int n = std::max(wanted, 1);
    // Keeps the run within the block, but still yields one frame when the count is used up, since
    // callers read at least the first.
    if (c.block_frames_left < n) n = c.block_frames_left > 0 ? c.block_frames_left : 1;

    const double rs = b.region_start, re = b.region_end, loop_end = b.loop_end;
    double cur = position;
    // A float loses its fraction at high frame numbers (near 10,000,000 it moves in whole frames),
    // so playback continues from the double copy while the two agree within 2 frames. A larger gap
    // means that position was set from elsewhere, and then position wins.
    if (m.position_valid && std::fabs(m.position - position) <= 2.0 && position >= rs - 1.0 &&
        position <= re + 1.0) {
        cur = m.position;
    }
    m.position_valid = true;
    // Reverse sync only needs to know that forward playback has moved on from a rewind.
    if (ReverseSyncMode.load(std::memory_order_relaxed) == 1) m.after_rewind = false;

    const double inc = b.read_increment;
    const float* s = b.samples;
    const int channels = b.channels;
    // A FeedbackCounter of exactly -1 switches the decay off, whatever the track's feedback is.
    const bool decay = b.track_feedback < 1.0f && FeedbackCounter != -1.0f;
    // Grows with the clip: one of 110250 frames adds 0.00001 per frame, one twice as long 0.00002.
    // The general path adds the same amount, so the counter agrees whichever path rendered a
    // frame.
    const float decay_step = static_cast<float>(b.clip_length / 110250.0 * 0.00001);
    const float mute = Mute ? 0.0f : 1.0f;
    const double fade_in_end = rs + FadeIn, fade_out_start = re - FadeOut;
    // Stays just under read_upper so that truncation gives a frame before the end. The max keeps
    // the limit from falling below read_lower, which std::clamp requires.
    const double upper_clamp = std::max(b.read_upper - 1e-6, b.read_lower);
    // Most runs lie inside the region, away from its ends and fades: a straight run.
    const bool straight_start = !m.start_pending && m.tracker_settled &&
                                !(b.bar_fraction < 0.05 && m.last_bar_fraction > 0.95) &&
                                cur + inc >= b.read_lower && (FadeIn <= 0 || cur + inc >= fade_in_end);
    // Tests where a run of this length would finish. Staying below read_end - 1 lets interpolated
    // reads use frame i0 + 1 without a bounds check, and staying below loop_end rules out a seam.
    // Only the finish needs testing because straight_start has already checked the first frame.
    auto straight_to = [&](int frames) {
        const double end = cur + frames * inc;
        return end < b.read_end - 1.0 && end < re && end < loop_end &&
               (FadeOut <= 0 || end <= fade_out_start);
    };
    if (straight_start && n > kPlainChunkFrames && !straight_to(n)) n = kPlainChunkFrames;
    // Taken off before the run is worked out, so that the prefetch below sees what the block still
    // needs after this run.
    c.block_frames_left -= n;
    const double last = cur + n * inc;
    if (straight_start && straight_to(n)) {
        // The straight path does not call the tracker, so it records the fraction itself; a stale
        // one would spoil the next bar-start test.
        m.last_bar_fraction = b.bar_fraction;
        if (c.block_frames_left > 0) {
            // The next run's samples in this block, so that they are in cache when it is worked out
            // (the track fetches a layer's first run of a block ahead).
            const int64_t next = static_cast<int64_t>(last + std::min(n, c.block_frames_left) * inc);
            // Frames per cache line without a division for the usual channel counts: thousands of
            // layers take this path every block.
            const int64_t line_frames = channels == 2 ? 8 : (channels == 1 ? 16 : 16 / channels);
            for (int64_t f = static_cast<int64_t>(last); f < next; f += line_frames) {
                __builtin_prefetch(s + std::min<int64_t>(f, b.read_end - 1) * channels);
            }
        }
        double phase = m.layer_bar_phase;
        float fb = feedbackGain;
        float counter = FeedbackCounter;
        // cur is the last frame played, not the next one. A whole cur with an increment of 1
        // therefore means that every read of the run falls on a whole frame too.
        const bool whole = cur == std::floor(cur);
        if (inc == 1.0 && !decay && (whole || b.nearest_frame)) {
            // At the recorded tempo and rate from a whole frame every read falls on a frame: the
            // interpolation weight is 0 and the run is a gain-scaled copy. A loop on a bar grid of
            // fractional frames copies from the nearest frame alike.
            const int64_t i0 = static_cast<int64_t>(whole ? cur : std::floor(cur + 0.5)) + 1;
            const float g = mute * fb;
            // The bar phase only moves on here (nothing renders from it): one step for the run
            // instead of a chain of additions a frame long, which held up every layer's copy.
            phase += n * m.smoothed_bar_step;
            // A run adds its phase in one go, so floor takes off as many bars as it has covered
            // rather than assuming one.
            if (phase >= 1.0) phase -= std::floor(phase);
            if (channels == 1) {
                for (int k = 0; k < n; ++k) out_left[k] = out_right[k] = s[i0 + k] * g;
            } else {
                for (int k = 0; k < n; ++k) {
                    out_left[k] = s[2 * (i0 + k)] * g;
                    out_right[k] = s[2 * (i0 + k) + 1] * g;
                }
            }
            // The copy began at the frame after cur, so this is again the last frame played: from
            // 100, a run of 32 plays 101 to 132 and leaves 132.
            cur += n;
        } else {
            for (int k = 0; k < n; ++k) {
                phase += m.smoothed_bar_step;
                if (phase >= 1.0) phase -= 1.0;
                const double pos = cur + inc;
                // At 10.25 the output is three quarters of frame 10 and one quarter of frame 11.
                // With nearest_frame it is frame 10 alone, and 10.5 rounds up to frame 11; the
                // weight is then 0.
                const int64_t i0 = static_cast<int64_t>(b.nearest_frame ? std::floor(pos + 0.5) : pos);
                const float frac = b.nearest_frame ? 0.0f : static_cast<float>(pos - static_cast<double>(i0));
                // The decay is applied before the gain is formed, so each frame already carries
                // its own step, as in the frame-by-frame loop and the general path.
                if (decay) {
                    counter += decay_step;
                    fb = static_cast<float>(fb * m.feedback_step);
                }
                const float g = mute * fb;
                if (channels == 1) {
                    out_left[k] = out_right[k] = LerpFloat(s[i0], s[i0 + 1], frac) * g;
                } else {
                    out_left[k] = LerpFloat(s[2 * i0], s[2 * i0 + 2], frac) * g;
                    out_right[k] = LerpFloat(s[2 * i0 + 1], s[2 * i0 + 3], frac) * g;
                }
                cur = pos;
            }
        }
        // The loops worked on local copies of phase, gain and counter; they are stored here,
        // before the next run or the general path reads them.
        m.layer_bar_phase = phase;
        feedbackGain = fb;
        FeedbackCounter = counter;
        // Keeps the last output, so that a cross-fade started later sets out from the level that
        // was last played.
        m.previous_left = out_left[n - 1];
        m.previous_right = out_right[n - 1];
        // position is held inside the region, while the double keeps the exact place. The next run
        // takes up the double again as long as the two lie within 2 frames of each other.
        position = static_cast<float>(std::clamp(cur, rs, re));
        m.position = cur;
        return n;
    }
    for (int k = 0; k < n; ++k) {
        // The settled part of tick_tempo_tracker_ written in place to save a call per frame. A bar
        // start or an unsettled tempo goes to the full function, which also moves the loop cycle
        // on.
        if (m.tracker_settled && !(b.bar_fraction < 0.05 && m.last_bar_fraction > 0.95)) {
            m.last_bar_fraction = b.bar_fraction;
            m.layer_bar_phase += m.smoothed_bar_step;
            if (m.layer_bar_phase >= 1.0) m.layer_bar_phase -= 1.0;
        } else {
            tick_tempo_tracker_();
        }
        // The first frame after a rewind or seek plays the start itself; every later one moves on.
        double pos = m.start_pending ? cur : cur + inc;
        m.start_pending = false;
        bool ended = false;
        if (pos >= loop_end) {
            if (b.loop) {
                // Carries the overshoot across the seam so that the loop keeps its length: with a
                // region from 0 and loop_end 1000, position 1000.4 becomes 0.4. The minimum length
                // of 1 avoids fmod by zero.
                pos = rs + std::fmod(pos - loop_end, std::max(loop_end - rs, 1.0));
            } else {
                ended = true;
            }
        }
        float l = 0.0f, r = 0.0f;
        // A one-shot pass has played its last frame: the end itself is silent. A loop whose bar line
        // lies a fraction of a frame past the region reads there between its last frame and its first.
        if (!ended && pos >= b.read_lower - 1e-6 && pos <= std::max(b.read_upper, loop_end) + 1e-6) {
            const double p = std::clamp(pos, b.read_lower, upper_clamp);
            int64_t i0 = static_cast<int64_t>(b.nearest_frame ? std::floor(p + 0.5) : p);
            // Rounding up can reach read_end, one past the last readable frame: a loop then plays
            // its first frame, a one-shot holds its last.
            if (b.nearest_frame && i0 >= b.read_end) i0 = b.loop ? b.read_first : b.read_end - 1;
            if (i0 >= b.read_first && i0 < b.read_end) {
                int64_t i1 = i0 + 1;
                // The right-hand neighbour of the last frame is the loop's first frame, which
                // joins the seam smoothly; a one-shot blends the last frame with itself.
                if (i1 >= b.read_end) i1 = b.loop ? b.read_first : b.read_end - 1;
                const float frac = b.nearest_frame ? 0.0f : static_cast<float>(p - static_cast<double>(i0));
                if (k == 0) {
                    // A track renders its layers frame by frame, one sample from every playing clip
                    // per frame: more streams than the hardware prefetcher follows.
                    __builtin_prefetch(s + std::min<int64_t>(i0 + 48, b.read_end - 1) * channels);
                }
                if (channels == 1) {
                    l = r = LerpFloat(s[i0], s[i1], frac);
                } else {
                    l = LerpFloat(s[2 * i0], s[2 * i1], frac);
                    r = LerpFloat(s[2 * i0 + 1], s[2 * i1 + 1], frac);
                }
            }
        }
        float gain = mute;
        // Linear ramp from the region start: with FadeIn 100 and the position 25 frames in, the
        // gain is 1 - 75 / 100 = 0.25. The test on FadeIn also prevents a division by zero.
        if (FadeIn > 0 && pos < fade_in_end) {
            gain *= static_cast<float>(std::clamp(1.0 - (fade_in_end - pos) / FadeIn, 0.0, 1.0));
        }
        // Multiplies into the same gain, so fades that overlap in a short region combine. With
        // FadeOut 200 and 50 frames left the factor is 0.25.
        if (FadeOut > 0 && pos > fade_out_start) {
            gain *= static_cast<float>(std::clamp((re - pos) / FadeOut, 0.0, 1.0));
        }
        if (decay) {
            FeedbackCounter += decay_step;
            feedbackGain = static_cast<float>(feedbackGain * m.feedback_step);
        }
        const float g = gain * feedbackGain;
        out_left[k] = l * g;
        out_right[k] = r * g;
        if (ended) {
            end_pass_();  // rewinds, which empties the chunk: the frames up to here still play
            // The run still counts as n frames, so everything after the end has to be silent: an
            // end at k = 10 in a run of 32 clears 11 to 31.
            for (int z = k + 1; z < n; ++z) out_left[z] = out_right[z] = 0.0f;
            m.previous_left = out_left[n - 1];
            m.previous_right = out_right[n - 1];
            // Returns before cur is stored below; storing it would overwrite the position that
            // end_pass_ has just rewound.
            return n;
        }
        cur = pos;
    }
    m.previous_left = out_left[n - 1];
    m.previous_right = out_right[n - 1];
    position = static_cast<float>(std::clamp(cur, rs, re));
    m.position = cur;
    return n;
}

// Fills the chunk with one run. The caller takes frame 0 and sets next to 1, so next and count
// bound the frames that are ready but not yet played.
void Layer::render_plain_chunk_() {
    PlainChunk& c = plain_chunk;
    const int n = render_plain_run_(c.left, c.right, kPlainChunkFrames);
    // A pass that ended inside the run rewound the layer, which emptied the chunk: its frames up to
    // the end still play.
    c.count = n;
    c.next = 0;
}

// Starts a layer as if it had begun `frames` frames ago, on the bar line. The offset is wrapped by
// the clip length: 1000 frames into a clip of 300 starts at 100. An audio clip is considered
// first, and a MIDI clip only when there are no audio frames; zero or negative offsets change
// nothing.
void StartLayerPastBarLine(Layer& layer, int32_t frames) {
    if (frames <= 0) return;
    if (const uint64_t length = layer.clip_frames(); length > 0) {
        layer.seek(static_cast<float>(static_cast<uint64_t>(frames) % length), 0.0f);
        // The start falls in the middle of the waveform. A cross-fade from a previous output of
        // zero turns it into a short fade-in and avoids a click.
        layer.memory.crossfade = kCrossfadeFrames;
        layer.memory.previous_left = layer.memory.previous_right = 0.0f;
    } else if (layer.midiClip != nullptr && layer.midiClip->LengthSamples > 0) {
        layer.position = static_cast<float>(frames % layer.midiClip->LengthSamples);
    }
}

// Produces one frame and returns the mean of both sides. Sources are tried in order: main render,
// lead-in render, stretcher, direct read. have_frame tells the later ones that a sample exists,
// and read_pos carries the clip position on to the fades and the stored position. A free, empty or
// inactive layer gives silence and changes no state.
float Layer::render_next_frame_(float& left, float& right) {
    PlainChunk& c = plain_chunk;
    left = right = 0.0f;
    if (free || clip == nullptr || !active) return 0.0f;
    // Checked on every call because the start mode is atomic and a cross-fade can begin between
    // frames; the plain run handles neither.
    if (block.plain && memory.crossfade == 0 && StartMode.load(std::memory_order_relaxed) == 0) {
        render_plain_chunk_();
        left = c.left[0];
        right = c.right[0];
        c.next = 1;
        return (left + right) * 0.5f;
    }
    // The general path also uses up a frame of the block, so a plain run that follows must not
    // count it again.
    c.block_frames_left = c.block_frames_left > 0 ? c.block_frames_left - 1 : 0;
    BlockState& b = block;
    RenderMemory& m = memory;

    const int mode = StartMode.load(std::memory_order_relaxed);
    const bool reversed = Reverse != 0;
    // Start mode 1 loops even when the block's loop flag is off.
    const bool loops = b.loop || mode == 1;
    const bool stretch_flag = TimeStretchEnabled || songTimeStretch;
    const double rs = b.region_start, re = b.region_end, rlen = re - rs;
    const double clip_len = b.clip_length;
    // Captured before any source runs, because leadInActive may be cleared during this very frame
    // while the position limits and the fade rule still need the state it began with.
    const bool lead_in_at_entry = mode == 2 && leadInActive;

    // Source choice.
    const bool want_render =
        (WarpEnabled || b.stretch_active || stretch_flag || std::fabs(TuneSemitones) > 1e-12) &&
        (mode == 0 || (mode == 2 && !leadInActive)) && b.has_track && !b.record_monitor_track;
    const bool free_render = want_render && !b.bar_locked;
    // A bar-locked render is read forwards only. In reverse the frame comes from the stretcher or
    // straight from the clip.
    const bool locked_render =
        want_render && b.bar_locked && (b.quantize_mode == 1 || b.quantize_mode == 2) && !reversed;
    const LayerWarpRenderResult* main = (free_render || locked_render) ? usable_main_section_() : nullptr;
    // A render is used only while it covers the current region. In mode 3 with warp it must also
    // have been made for the present song tempo: one made at 120.00 BPM is refused at 120.03,
    // beyond the 0.02 tolerance.
    const bool main_matches =
        main != nullptr && section_matches_region_(*main) &&
        !(b.quantize_mode == 3 && WarpEnabled && std::fabs(acquiredRender->song_tempo() - b.song_bpm) > 0.02);
    const LayerWarpRenderResult* lead = nullptr;
    if (!b.bar_locked && lead_in_at_entry && !reversed && WarpEnabled && acquiredRender != nullptr &&
        PositiveFinite(acquiredRender->output_sample_rate)) {
        const LayerWarpRenderResult& s = acquiredRender->lead_in_section();
        const double to = leadInBeforeRegion ? rs : clip_len;
        // The section must run from PlayStart to where the lead-in ends, the region start or the
        // clip end, within 1.5 frames. After either point is moved the older render no longer fits
        // and the clip is read instead.
        if (s.usable() && std::fabs(s.segment_map.source_range_start - PlayStart) <= 1.5 &&
            std::fabs(s.segment_map.source_range_end - to) <= 1.5) {
            lead = &s;
        }
    }

    // Position memory: the play position lives in double precision between frames; a seek takes
    // effect once it moves the float position by more than 2 frames.
    double cur = position;
    // Here the stretcher or a render sets the pace, so the double from direct reading would go
    // stale. Marking it invalid makes a later return to direct reading begin from position.
    if (b.stretch_active || main_matches || lead != nullptr) {
        m.position_valid = false;
    } else {
        // A lead-in plays outside the region, so its remembered position may lie anywhere in the
        // clip; otherwise the region with one frame of slack applies.
        const double lo = lead_in_at_entry ? 0.0 : rs - 1.0;
        const double hi = lead_in_at_entry ? clip_len : re + 1.0;
        if (m.position_valid && std::isfinite(m.position) && std::fabs(m.position - position) <= 2.0 &&
            position >= lo && position <= hi) {
            cur = m.position;
        } else {
            m.position = position;
            m.position_valid = true;
        }
    }

    double inc = b.read_increment;
    // An unusable increment falls back to the rate ratio, then to 1, so that the position still
    // moves and no NaN reaches the indices.
    if (!PositiveFinite(inc)) inc = PositiveFinite(b.rate_ratio) ? b.rate_ratio : 1.0;

    // Reverse sync: remember where forward playback would be, and resume there.
    const bool sync = ReverseSyncMode.load(std::memory_order_relaxed) == 1 && !b.bar_locked;
    if (sync) {
        if (reversed && !m.previous_reverse) {
            m.return_pending = true;
            m.shadow_position = cur;
            m.saved_warp_beat = m.warp_beat;
            m.saved_warp_set = m.warp_beat_set;
            // When reverse begins directly after a rewind, forward playback would have started
            // from the top, so the shadow starts at the region start and beat 0 rather than at
            // cur.
            if (m.after_rewind) {
                m.shadow_position = rs;
                m.saved_warp_beat = 0.0;
                m.saved_warp_set = true;
            }
        } else if (!reversed && m.previous_reverse && m.return_pending) {
            cur = m.shadow_position;
            m.position = cur;
            if (m.saved_warp_set) {
                m.warp_beat = m.saved_warp_beat;
                m.warp_beat_set = true;
            }
            // Returning to the shadow position is a jump in the clip; the cross-fade hides it.
            m.crossfade = kCrossfadeFrames;
            m.return_pending = false;
        }
        m.previous_reverse = reversed;
        // Cleared after the test above, so that only the first frame following a rewind counts as
        // one.
        m.after_rewind = false;
    }

    bool ended = false;
    bool have_frame = false;
    bool lead_from_render = false;
    bool main_read = false;
    float l = 0.0f, r = 0.0f;
    double read_pos = cur;
    double fade_pos = cur;
    double beat_step = 0.0;
    double w_loop = 0.0;

    if (b.bar_locked) {
        // Computed from the frame count rather than by adding steps, so no rounding error builds
        // up over a block: start 0.9, step 0.001 and frame 150 give 1.05, which is phase 0.05.
        const double phase = Frac(b.bar_phase_start + static_cast<double>(b.frame_counter) * b.bar_step);
        ++b.frame_counter;
        if (m.locked_previous_phase < 0.0) m.locked_previous_phase = phase;
        if (phase < 0.05 && m.locked_previous_phase > 0.95) {
            // Number of bars in a pass: one in mode 1, otherwise the rounded bar or cycle count,
            // and at least one. A one-shot of 4 ends at the bar start reached with loopCycle at 3.
            int cycles_m = b.quantize_mode == 1   ? 1
                           : b.quantize_mode == 2 ? static_cast<int>(std::lround(b.bar_count))
                                                  : static_cast<int>(std::lround(b.cycle_count));
            cycles_m = std::max(cycles_m, 1);
            if (!b.loop && loopCycle >= cycles_m - 1) {
                ended = true;
            } else {
                advance_loop_cycle();
            }
        }
        m.locked_previous_phase = phase;
        m.layer_bar_phase = phase;
        if (!ended) {
            const double cycles = b.cycle_count;
            double fraction;
            if (reversed) {
                if (loopCycle < 1)
                    loopCycle = PlaybackBars.load() < std::floor(cycles) ? -1 : static_cast<int>(cycles);
                // The fraction falls as the phase rises: cycle 4 of 4 at phase 0.25 gives about
                // 0.9375. The 1e-4 keeps the very start of the top cycle below 1, inside the
                // region.
                fraction = std::clamp((loopCycle - (phase + 1e-4)) / cycles, 0.0, 1.0);
            } else {
                fraction = std::clamp((loopCycle + phase) / cycles, 0.0, 1.0);
            }
            fade_pos = rs + rlen * fraction;
            // Forward reading is scaled by the tempo ratio and can pass the region end, which the
            // direct read allows for in modes 1 and 2. The fades use the unscaled fade_pos and so
            // stay tied to the bars.
            read_pos = rs + rlen * (reversed ? fraction : std::max(fraction * b.tempo_ratio, 0.0));
            if (locked_render) {
                // A matching render is read with the tempos it was made with, since its frames are
                // laid out for them; unusable ones fall back to the block's.
                double s_tempo = main_matches ? acquiredRender->source_tempo : b.original_bpm;
                double t_tempo = main_matches ? acquiredRender->target_tempo : b.playback_bpm;
                if (!PositiveFinite(s_tempo)) s_tempo = b.original_bpm;
                if (!PositiveFinite(t_tempo)) t_tempo = b.playback_bpm;
                const double loop_beats =
                    WarpLoopBeats(b.quantize_mode, rlen, b.clip_rate, s_tempo, t_tempo, b.bar_count);
                if (PositiveFinite(loop_beats)) {
                    m.warp_beat = loop_beats * fraction;
                    m.warp_beat_set = true;
                    // Beyond the render's own length no frame is taken from it, and have_frame
                    // stays false for the stretcher or the direct read.
                    if (main_matches && m.warp_beat < main->loop_beats()) {
                        const double rate = acquiredRender->output_sample_rate;
                        // Beats to render frames: beat 2 at 120 BPM and 48000 Hz is frame 48000.
                        // The upper limit stays just below frame_count.
                        const double rf = std::clamp(m.warp_beat * 60.0 / t_tempo * rate, 0.0,
                                                     static_cast<double>(main->frame_count) - 1e-9);
                        double src;
                        if (main->segment_map.target_to_source(rf, src, m.main_segment)) read_pos = src;
                        have_frame = ReadRenderFrameInterpolated(*main, rf, false, l, r);
                    }
                } else {
                    m.warp_beat_set = false;
                }
            }
        }
    } else {
        tick_tempo_tracker_();

        if (free_render) {
            const double s0 = main_matches ? acquiredRender->source_tempo : b.original_bpm;
            double t0 = main_matches ? acquiredRender->target_tempo : b.playback_bpm;
            if (!main_matches && b.quantize_mode == 3 && (WarpEnabled || stretch_flag)) {
                t0 = s0 * b.song_bpm / b.playback_bpm;
            }
            // Region length in beats at the source tempo: 96000 frames at 48000 Hz and 120 BPM are
            // 4 beats.
            w_loop = std::max(rlen, 0.0) / b.clip_rate * s0 / 60.0;
            // The beat is derived from the clip position only when it has been invalidated; after
            // that it advances by itself. A matching render supplies the beat through its segment
            // map, because warped time does not run evenly through the clip.
            if (!m.warp_beat_set) {
                double beats = std::max(cur - rs, 0.0) / b.clip_rate * s0 / 60.0;
                double rf;
                if (main_matches && main->segment_map.source_to_target(cur, rf)) {
                    beats = rf / acquiredRender->output_sample_rate * t0 / 60.0;
                }
                beats = loops ? WrapInto(beats, w_loop) : std::clamp(beats, 0.0, std::max(w_loop, 0.0));
                m.warp_beat = beats;
                m.warp_beat_set = true;
            }
            // Turns beats per minute into beats per output frame: 120 BPM at 48000 Hz is 120 /
            // 2880000. The cases below differ only in the tempo they put on top.
            const double per_frame = 60.0 * b.device_rate;
            if (stretch_flag) {
                beat_step = t0 / per_frame;
            } else if (b.quantize_mode == 3) {
                beat_step = (WarpEnabled || TuneSemitones == 0.0)
                                ? t0 / per_frame
                                : t0 * b.song_bpm / (b.playback_bpm * per_frame);
            } else if (WarpEnabled) {
                beat_step = t0 * b.song_bpm / (s0 * per_frame);
            } else {
                beat_step = t0 * b.read_increment / (b.rate_ratio * per_frame);
            }
            // A zero or non-finite tempo holds the beat still instead of spreading NaN into
            // warp_beat, where it would persist.
            if (!std::isfinite(beat_step) || std::fabs(beat_step) <= 1e-18) beat_step = 0.0;
            if (reversed) beat_step = -beat_step;

            // Main render read.
            if (main_matches && m.warp_beat_set) {
                main_read = true;
                const double loop_beats = main->loop_beats();
                const double rate = acquiredRender->output_sample_rate;
                // The stored beat may come from another render or from direct reading, so it is
                // brought into this render's length before use.
                double u =
                    loops ? WrapInto(m.warp_beat, loop_beats) : std::clamp(m.warp_beat, 0.0, loop_beats);
                const double last = static_cast<double>(main->frame_count) - 1e-9;
                const double rf = std::clamp(u * 60.0 / t0 * rate, 0.0, last);
                double src;
                if (main->segment_map.target_to_source(rf, src, m.main_segment)) read_pos = src;
                have_frame = ReadRenderFrameInterpolated(*main, rf, loops, l, r);
                m.main_in_use = true;
                // Here the frame is read first and the beat moved afterwards, so warp_beat names
                // the next beat to play; the direct path moves before it reads.
                u += beat_step;
                if (reversed && u < 0.0) {
                    if (!loops) {
                        ended = true;
                        u = 0.0;
                    } else {
                        u = WrapInto(u, loop_beats);
                        // Going backwards over the start, the lookup continues in the last
                        // segment; the forward wrap below returns it to the first.
                        m.main_segment = main->segment_map.segments.size() - 1;
                    }
                } else if (!reversed && u >= loop_beats) {
                    if (loops) {
                        u = WrapInto(u, loop_beats);
                        m.main_segment = 0;
                    } else {
                        // The frame already read still plays: a forward render end is not silenced
                        // by the gain stage.
                        ended = true;
                    }
                }
                m.warp_beat = u;
                if (!ended) {
                    double next;
                    const double nf = std::clamp(u * 60.0 / t0 * rate, 0.0, last);
                    if (main->segment_map.target_to_source(nf, next, m.main_segment)) read_pos = next;
                } else {
                    read_pos = reversed ? rs : re;
                }
            }
        } else {
            // No render is wanted, so the beat is forgotten; when one is wanted again it is
            // derived from the position reached by then.
            m.warp_beat_set = false;
            m.main_in_use = false;
            m.main_segment = 0;
        }

        // Lead-in from the render.
        if (lead != nullptr && !have_frame) {
            const double rate = acquiredRender->output_sample_rate;
            const double target = acquiredRender->target_tempo;
            const double frames = static_cast<double>(lead->frame_count);
            // A render frame number means nothing in a different render, so a change of generation
            // works it out again. A lead-in already running keeps its place in beats, which carry
            // over between tempos; a fresh one is mapped from the clip position.
            if (!m.lead_in_in_use || m.lead_in_token != acquiredRender->generation) {
                double f = 0.0;
                if (m.lead_in_in_use && m.lead_in_beats >= 0.0 && PositiveFinite(target)) {
                    f = m.lead_in_beats * 60.0 / target * rate;
                } else if (!lead->segment_map.source_to_target(cur, f)) {
                    f = 0.0;
                }
                m.lead_in_frame = std::clamp(f, 0.0, frames - 1e-9);
                m.lead_in_segment = 0;
                m.lead_in_token = acquiredRender->generation;
                m.lead_in_in_use = true;
            }
            if (m.lead_in_frame < frames) {
                double src;
                if (lead->segment_map.target_to_source(m.lead_in_frame, src, m.lead_in_segment))
                    read_pos = src;
                have_frame = ReadRenderFrameInterpolated(*lead, m.lead_in_frame, false, l, r);
                lead_from_render = true;
                const double beats_per_frame =
                    (b.quantize_mode == 3 || stretch_flag)
                        ? target / (b.device_rate * 60.0)
                        : target * b.song_bpm / (acquiredRender->source_tempo * 60.0 * b.device_rate);
                // Beats back to render frames. When beats_per_frame comes from the target tempo
                // alone, this is the ratio of the rates: a 48000 Hz render on a 96000 Hz device
                // moves 0.5 frame per output frame.
                m.lead_in_frame += beats_per_frame * 60.0 / target * rate;
                m.lead_in_beats = m.lead_in_frame / rate * target / 60.0;
            }
            if (m.lead_in_frame >= frames) {
                // The lead-in is over: the region follows. A one-shot layer whose lead-in ran after the
                // region has nothing left to play; one whose lead-in ran before it plays the region,
                // as the direct path does.
                const bool after_region = !leadInBeforeRegion;
                leadInActive = 0;
                leadInBeforeRegion = 0;
                // Clears everything tied to the lead-in, so that the next frame derives its beat
                // and position anew from the region start stored below.
                m.warp_beat_set = false;
                m.lead_in_in_use = false;
                m.lead_in_beats = -1.0;
                m.position_valid = false;
                if (after_region && !loops) {
                    ended = true;
                    read_pos = clip_len;
                } else {
                    read_pos = rs;
                }
            }
        }
    }

    // Stretcher read.
    if (b.stretch_active && !have_frame && !ended) {
        const double out_pos = stretcher.output_position;
        // A one-shot finishes by its position, even if the ring still holds samples; a loop wraps
        // instead. If the ring is empty without being finished, the frame is silent, as the direct
        // read is excluded while the stretcher is active.
        if (!loops && out_pos >= re) stretcher.finished = 1;
        if (stretcher.finished && !loops) {
            ended = true;
        } else if (stretcher.ring_fill > 0 && b.region_valid && rlen > 0.0) {
            stretcher.pop(l, r);
            have_frame = true;
            read_pos = out_pos;
            // ratio is the number of clip frames per output frame, so the stored position follows
            // the stretched sound through the clip.
            double next = out_pos + stretcher.ratio;
            if (loops && next >= re) next = WrapPosition(rlen, rs, next);
            stretcher.output_position = next;
        }
    }

    // Direct read.
    const bool direct = !have_frame && !b.stretch_active && !ended;
    if (direct) {
        if (!b.bar_locked) {
            if (reversed) {
                double cand = cur - inc;
                if (cand < rs) {
                    if (!loops) {
                        ended = true;
                    } else {
                        // Carries the overshoot backwards: in a region 100..200, 99.5 is 0.5 below
                        // the start and becomes 199.5. A remainder of about zero goes to the
                        // start, because re itself lies outside the region.
                        const double rem = std::fmod(rs - cand, std::max(rlen, 1.0));
                        cand = rem <= 1e-6 ? rs : re - rem;
                    }
                }
                read_pos = cand;
            } else if (mode == 2 && leadInActive) {
                double cand = m.start_pending ? cur : cur + inc;
                if (leadInBeforeRegion && cand >= rs) {
                    // Lands exactly on the region start, so the region begins with its first
                    // frame; from the next frame on the ordinary forward branch takes over.
                    cand = rs;
                    leadInActive = 0;
                    leadInBeforeRegion = 0;
                    m.warp_beat_set = false;
                } else if (!leadInBeforeRegion && cand >= clip_len) {
                    leadInActive = 0;
                    m.warp_beat_set = false;
                    if (loops) {
                        cand = rs;
                    } else {
                        cand = clip_len;
                        ended = true;
                    }
                }
                read_pos = cand;
            } else if (mode == 1) {
                // startPhase counts frames within the region and wraps by its length; the small
                // minimum keeps WrapInto from seeing a zero length.
                if (!m.start_pending)
                    startPhase = static_cast<float>(WrapInto(startPhase + inc, std::max(rlen, 1e-9)));
                read_pos = rs + startPhase + startOffset;
            } else {
                // The first frame after a rewind or seek plays the start itself.
                double cand = m.start_pending ? cur : cur + inc;
                if (cand >= b.loop_end) {
                    if (loops) {
                        // Must stay the same arithmetic as the seam in render_plain_run_, since a
                        // layer can change between the two paths from one frame to the next.
                        cand = rs + std::fmod(cand - b.loop_end, std::max(b.loop_end - rs, 1.0));
                    } else {
                        ended = true;  // the region has been played whole: this frame is silent
                    }
                }
                read_pos = cand;
            }
        }
    }
    // Keeps the beat running while the sound comes from the clip or the stretcher, so that a
    // render which becomes usable is entered at the right place. A main render read has already
    // moved it, hence the main_read test.
    if (free_render && m.warp_beat_set && !main_read && w_loop > 0.0 && (direct || b.stretch_active)) {
        const double u = m.warp_beat + beat_step;
        m.warp_beat = loops ? WrapInto(u, w_loop) : std::clamp(u, 0.0, w_loop);
    }
    m.start_pending = false;
    if (direct && !ended) {
        const int channels = b.channels;
        const std::vector<float>& samples = clip->samples;
        const int64_t frames = static_cast<int64_t>(samples.size() / static_cast<std::size_t>(channels));
        if (frames > 0) {
            double bound_start, bound_end;
            bool wrap;
            // Tested again because the lead-in may have ended a few lines above; the read then has
            // to use the region's limits.
            const bool in_lead_in =
                StartMode.load(std::memory_order_relaxed) == 2 && leadInActive && !reversed && !b.bar_locked;
            if (in_lead_in) {
                bound_start = 0.0;
                bound_end = static_cast<double>(frames);
                wrap = false;
            } else if (b.bar_locked && !reversed && (b.quantize_mode == 1 || b.quantize_mode == 2)) {
                // Allows reading past the region up to the clip end, because the tempo ratio can
                // carry read_pos beyond re.
                bound_start = rs;
                bound_end = static_cast<double>(frames);
                wrap = false;
            } else {
                bound_start = rs;
                bound_end = re;
                wrap = loops;
            }
            const double lower = std::clamp(bound_start, 0.0, static_cast<double>(frames - 1));
            // lower is at most frames - 1, so the range spans at least one frame and the clamp
            // limits are in order.
            const double upper = std::clamp(bound_end, lower + 1.0, static_cast<double>(frames));
            // Up to the bar line of a loop of whole bars, which may lie a fraction of a frame past
            // the region: read there between the loop's last frame and its first.
            const double readable = wrap ? std::max(upper, b.loop_end) : upper;
            if (read_pos >= lower - 1e-6 && read_pos <= readable + 1e-6) {
                const double p = std::clamp(read_pos, lower, std::max(upper - 1e-6, lower));
                // Whole-frame limits that include partly covered frames: a region 10.5..20.5 may
                // read frames 10 to 20, with bb = 21 as the exclusive end.
                const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(std::floor(lower)), 0, frames - 1);
                const int64_t bb = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(upper)), a + 1, frames);
                const bool nearest = b.nearest_frame && !b.bar_locked && !reversed;
                int64_t i0 = static_cast<int64_t>(std::floor(nearest ? p + 0.5 : p));
                if (nearest && i0 >= bb) i0 = wrap ? a : bb - 1;
                if (i0 >= a && i0 < bb) {
                    int64_t i1 = i0 + 1;
                    if (i1 >= bb) i1 = wrap ? a : bb - 1;
                    const float frac = nearest ? 0.0f : static_cast<float>(p - static_cast<double>(i0));
                    const std::size_t k0 = static_cast<std::size_t>(i0) * channels;
                    const std::size_t k1 = static_cast<std::size_t>(i1) * channels;
                    if (channels == 1) {
                        l = r = LerpFloat(samples[k0], samples[k1], frac);
                    } else if (k0 + 1 < samples.size() && k1 + 1 < samples.size()) {
                        l = LerpFloat(samples[k0], samples[k1], frac);
                        r = LerpFloat(samples[k0 + 1], samples[k1 + 1], frac);
                    }
                }
            }
        }
    }

    // Reverse sync: the forward shadow keeps moving while the layer plays backwards.
    if (sync && reversed && m.return_pending) {
        m.shadow_position = AdvanceWrappedPosition(m.shadow_position, inc, rs, re, loops);
        if (m.warp_beat_set && w_loop > 0.0) {
            if (!m.saved_warp_set) {
                m.saved_warp_beat = m.warp_beat;
                m.saved_warp_set = true;
            }
            // beat_step is negative in reverse, but the shadow runs forwards, so its size alone is
            // used.
            m.saved_warp_beat =
                AdvanceWrappedPosition(m.saved_warp_beat, std::fabs(beat_step), 0.0, w_loop, loops);
        }
    }

    // Gain stage.
    const double t = b.bar_locked ? fade_pos : read_pos;
    float gain = 1.0f;
    const bool in_lead_in_now = StartMode.load(std::memory_order_relaxed) == 2 && leadInActive && !reversed;
    // Fades belong to the region, so a lead-in is left unfaded, including the frame in which it
    // ends.
    if (!lead_from_render && !in_lead_in_now && !(lead_in_at_entry && !reversed)) {
        if (FadeIn > 0 && t < rs + FadeIn) {
            gain = static_cast<float>(std::clamp(1.0 - (rs + FadeIn - t) / FadeIn, 0.0, 1.0));
        }
        if (FadeOut > 0 && t > re - FadeOut) {
            gain *= static_cast<float>(std::clamp((re - t) / FadeOut, 0.0, 1.0));
        }
    }
    if (b.track_feedback < 1.0f && FeedbackCounter != -1.0f) {
        FeedbackCounter += static_cast<float>(clip_len / 110250.0 * 0.00001);
        feedbackGain = static_cast<float>(feedbackGain * m.feedback_step);
    }
    // An ended direct read is silent already, as nothing was read for it. This covers the other
    // ends; a forward render keeps its last frame.
    if (ended && (reversed || b.bar_locked || (b.stretch_active && !have_frame))) l = r = 0.0f;
    const float g = (Mute ? 0.0f : gain) * feedbackGain;
    l *= g;
    r *= g;
    if (m.crossfade > 0) {
        // The share of the new signal grows from 1/96 on the first frame to 96/96 on the last. The
        // previous values are replaced by each mixed result, so every step starts from what was
        // just output.
        const float k = static_cast<float>(kCrossfadeFrames - m.crossfade + 1) / kCrossfadeFrames;
        l = m.previous_left + (l - m.previous_left) * k;
        r = m.previous_right + (r - m.previous_right) * k;
        --m.crossfade;
    }
    m.previous_left = l;
    m.previous_right = r;

    if (ended) {
        end_pass_();
    } else {
        // The lead-in lies outside the region, so its position is limited by the clip alone.
        if (StartMode.load(std::memory_order_relaxed) == 2 && leadInActive && !reversed && !b.bar_locked) {
            position = static_cast<float>(std::clamp(read_pos, 0.0, clip_len));
        } else {
            set_render_position(static_cast<float>(read_pos));
        }
        // Keeps the full precision of read_pos next to the float; it is skipped when a render or
        // the stretcher set the pace.
        if (m.position_valid) m.position = read_pos;
    }
    left = l;
    right = r;
    return (l + r) * 0.5f;
}
