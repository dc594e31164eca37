// The built-in stereo delay: two ten-second lines, free or tempo-synced times, linked, ping-pong or
// independent routing, a band-limited feedback path, echo width and dry/wet mix. A time change
// cross-fades from the old tap to the new one. Core thread for processing; targets are atomic cells.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "native_fx/native_effects.h"

namespace native_fx {

namespace {

// For each sample both lines are read first, then the input plus filtered feedback is written at
// write_index_, which advances for both together. apply, setTempo and updateFilterCoefficients
// publish values through relaxed atomics; process loads them once per call and glides towards
// them, except for the delay times, which pass through delaySamples and cross-fade. Parameter 1
// decides how parameters 2 and 3 are read: as a division index when on, as milliseconds when off.
const EffectIdentity kDelayIdentity{L"native:delay", L"Delay", "QV_NATIVE_DELAY_V1", 9, TempoRule::kPositive};

constexpr double kRanges[9][2] = {{0.0, 2.0},    {0.0, 1.0},  {0.0, 9000.0}, {0.0, 9000.0},   {0.0, 0.95},
                                  {0.0, 1.0},    {0.0, 2.0},  {20.0, 4000.0}, {300.0, 20000.0}};
constexpr float kDefaults[9] = {0.0f, 1.0f, 6.0f, 6.0f, 0.4f, 0.3f, 1.0f, 80.0f, 14000.0f};
constexpr int kCrossfadeSamples = 2048;
constexpr int kDivisions = 18;

// Length in milliseconds of note division `index` at `bpm`.
float DivisionMs(int index, float bpm) {
    const float whole = 240000.0f / std::max(bpm, 40.0f);
    static constexpr float kFactor[3] = {1.0f, 1.5f, 2.0f / 3.0f};
    // Every third index halves the note, with its 1.5 and 2/3 variants in between. At 120 BPM
    // whole is 2000 ms, so index 6 gives 500 ms, 7 gives 750 ms and 8 about 333 ms.
    return whole * std::ldexp(1.0f, -(index / 3)) * kFactor[index % 3];
}

}  // namespace

NativeDelayPlugin::NativeDelayPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kDelayIdentity, sample_rate, block_size, NextInstanceId<NativeDelayPlugin>()),
      line_rate_(static_cast<float>(std::max(sample_rate, 8000))) {
    // The longest request is 9000 ms, both as the free limit and as index 1 at 40 BPM (6000 *
    // 1.5), so it fits in ten seconds.
    const size_t length = static_cast<size_t>(std::ceil(static_cast<double>(line_rate_) * 10.0)) + 4;
    line_l_.assign(length, 0.0f);
    line_r_.assign(length, 0.0f);
    for (int i = 0; i < 9; ++i) targets_[i].store(kDefaults[i], std::memory_order_relaxed);
    // Needs the defaults already stored, since it reads targets 7 and 8.
    updateFilterCoefficients();
}

bool NativeDelayPlugin::setTempo(double bpm) {
    if (!std::isfinite(bpm) || bpm <= 0.0) return false;
    own_tempo_.store(static_cast<float>(Clamp(bpm, 40.0, 400.0)), std::memory_order_relaxed);
    return true;
}

float NativeDelayPlugin::delaySamples(float value, bool sync) const {
    float ms = value;
    if (sync) {
        const int index = static_cast<int>(Clamp(RoundHalfAway(value), 0.0, kDivisions - 1));
        ms = DivisionMs(index, own_tempo_.load(std::memory_order_relaxed));
    }
    const float samples = ms * line_rate_ * 0.001f;
    const float longest = static_cast<float>(line_l_.size() - 3);
    if (samples > longest) return longest;
    // At least one sample, because the tap is read before the current slot is written; a shorter
    // delay would reach into the slot that still holds the oldest audio.
    if (samples < 1.0f) return 1.0f;
    return samples;
}

void NativeDelayPlugin::updateFilterCoefficients() {
    // Cut-offs are capped below half the sample rate. The coefficient is 1 - exp(-2 * pi * f /
    // rate), so 80 Hz at 48000 Hz gives about 0.0104.
    const float top = 0.45f * line_rate_;
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    const float low = std::min(top, targets_[7].load(std::memory_order_relaxed));
    const float high = std::min(top, targets_[8].load(std::memory_order_relaxed));
    low_cut_coefficient_.store(1.0f - std::exp(-two_pi * low / line_rate_), std::memory_order_relaxed);
    high_cut_coefficient_.store(1.0f - std::exp(-two_pi * high / line_rate_), std::memory_order_relaxed);
}

void NativeDelayPlugin::apply(int index, double value) {
    double v = Clamp(value, kRanges[index][0], kRanges[index][1]);
    if (index == 0 || index == 1) v = RoundHalfAway(v);
    const bool sync_now = targets_[1].load(std::memory_order_relaxed) > 0.5f;
    // Times are kept as whole numbers, and their limits depend on the sync mode in force when they
    // arrive.
    if (index == 2 || index == 3) v = RoundHalfAway(sync_now ? Clamp(v, 0.0, 17.0) : Clamp(v, 1.0, 9000.0));
    // Switching sync rewrites both stored times so that the echo keeps its length as nearly as it
    // can. At 120 BPM, 510 ms becomes index 6, the closest division at 500 ms; switching back then
    // stores 500.
    if (index == 1 && std::trunc(v) != std::trunc(targets_[1].load(std::memory_order_relaxed))) {
        const bool sync_new = v > 0.5;
        for (int t = 2; t <= 3; ++t) {
            const float s = delaySamples(targets_[t].load(std::memory_order_relaxed), sync_now);
            double converted;
            if (sync_new) {
                int best = 0;
                float best_distance = std::fabs(delaySamples(0.0f, true) - s);
                for (int i = 1; i < kDivisions; ++i) {
                    const float distance = std::fabs(delaySamples(static_cast<float>(i), true) - s);
                    if (distance < best_distance) {
                        best = i;
                        best_distance = distance;
                    }
                }
                converted = best;
            } else {
                converted = static_cast<double>(s * 1000.0f / line_rate_);
            }
            targets_[t].store(static_cast<float>(RoundHalfAway(converted)), std::memory_order_relaxed);
        }
    }
    targets_[index].store(static_cast<float>(v), std::memory_order_relaxed);
    if (index == 7 || index == 8) updateFilterCoefficients();
}

float NativeDelayPlugin::readLine(const std::vector<float>& line, float delay) const {
    const size_t length = line.size();
    // Adding the length keeps the position from going negative before the wrap. With write_index_
    // 10, length 100 and delay 3.5, p is 106.5, wraps to 6.5 and blends slots 6 and 7 equally.
    double p = static_cast<double>(write_index_) + static_cast<double>(length) - delay;
    if (p >= static_cast<double>(length)) p -= static_cast<double>(length);
    const size_t i = std::min(static_cast<size_t>(p), length - 1);
    const size_t next = i + 1 == length ? 0 : i + 1;
    const float frac = static_cast<float>(p - static_cast<double>(i));
    return line[i] + (line[next] - line[i]) * frac;
}

void NativeDelayPlugin::process(const float* left, const float* right, float* out_l, float* out_r, int frames) {
    const int mode = static_cast<int>(targets_[0].load(std::memory_order_relaxed));
    const bool sync = targets_[1].load(std::memory_order_relaxed) > 0.5f;
    const float dl = delaySamples(targets_[2].load(std::memory_order_relaxed), sync);
    const float dr = mode == 0 ? dl : delaySamples(targets_[3].load(std::memory_order_relaxed), sync);
    const float wanted[2] = {dl, dr};
    for (int side = 0; side < 2; ++side) {
        // The first block starts directly at the wanted delay, as there is no earlier tap to fade
        // from.
        if (!started_[side]) {
            current_delay_[side] = previous_delay_[side] = wanted[side];
            started_[side] = true;
        }
        // A new time waits while a fade is running, so no more than two taps per side are needed;
        // a later call compares again and picks it up. Differences up to a quarter sample are
        // ignored.
        if (crossfade_[side] == 0 && std::fabs(wanted[side] - current_delay_[side]) > 0.25f) {
            previous_delay_[side] = current_delay_[side];
            current_delay_[side] = wanted[side];
            crossfade_[side] = kCrossfadeSamples;
        }
    }
    const float feedback_aim = targets_[4].load(std::memory_order_relaxed);
    const float mix_aim = targets_[5].load(std::memory_order_relaxed);
    const float width_aim = targets_[6].load(std::memory_order_relaxed);
    const float low_aim = low_cut_coefficient_.load(std::memory_order_relaxed);
    const float high_aim = high_cut_coefficient_.load(std::memory_order_relaxed);
    const float crossfeed_aim = mode == 1 ? 1.0f : 0.0f;
    const float c = static_cast<float>(GlideCoefficient(line_rate_, 0.012));
    const size_t length = line_l_.size();
    std::vector<float>* lines[2] = {&line_l_, &line_r_};
    for (int n = 0; n < frames; ++n) {
        Glide(smoothed_mix_, mix_aim, c);
        Glide(smoothed_feedback_, feedback_aim, c);
        Glide(smoothed_width_, width_aim, c);
        Glide(smoothed_crossfeed_, crossfeed_aim, c);
        Glide(smoothed_low_cut_, low_aim, c);
        Glide(smoothed_high_cut_, high_aim, c);
        const float x[2] = {left[n], right[n]};
        float tap[2];
        for (int side = 0; side < 2; ++side) {
            tap[side] = readLine(*lines[side], current_delay_[side]);
            if (crossfade_[side] > 0) {
                const float old = readLine(*lines[side], previous_delay_[side]);
                // w is 0 when the counter stands at 2048 and 2047/2048 on the last step, so the
                // old tap hands over without a jump.
                const float w = 1.0f - static_cast<float>(crossfade_[side]) / kCrossfadeSamples;
                tap[side] = old * (1.0f - w) + tap[side] * w;
                --crossfade_[side];
            }
        }
        for (int side = 0; side < 2; ++side) {
            const float cf = smoothed_crossfeed_;
            // At cf 0 each side feeds itself; at 1 the sides swap, so echoes alternate. Because cf
            // glides, a mode change blends in gradually.
            const float f = side == 0 ? (1.0f - cf) * tap[0] + cf * tap[1] : cf * tap[0] + (1.0f - cf) * tap[1];
            // The first one-pole filter follows the lows, which are then subtracted to leave a
            // high-pass signal; the second smooths that signal to remove the highs.
            lowpass_state_[side] = Flush(lowpass_state_[side] + (f - lowpass_state_[side]) * smoothed_low_cut_, 1e-20f);
            const float h = f - lowpass_state_[side];
            band_state_[side] = Flush(band_state_[side] + (h - band_state_[side]) * smoothed_high_cut_, 1e-20f);
            float written = band_state_[side] * smoothed_feedback_ + x[side];
            // A non-finite sample would keep circulating through the feedback, so it is zeroed
            // here, and the clamp bounds what the line can hold.
            if (!std::isfinite(written)) written = 0.0f;
            (*lines[side])[write_index_] = std::clamp(written, -4.0f, 4.0f);
        }
        const float mid = (tap[0] + tap[1]) * 0.5f;
        // Width scales only the difference between the taps: 0 makes the echoes mono, 1 leaves the
        // taps as they are and 2 doubles the difference.
        const float sidev = (tap[0] - tap[1]) * 0.5f * smoothed_width_;
        out_l[n] = (mid + sidev) * smoothed_mix_ + (1.0f - smoothed_mix_) * x[0];
        out_r[n] = (mid - sidev) * smoothed_mix_ + (1.0f - smoothed_mix_) * x[1];
        if (++write_index_ >= length) write_index_ = 0;
    }
}

}  // namespace native_fx
