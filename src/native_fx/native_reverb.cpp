// The built-in reverb: a feedback delay network of 4, 8 or 16 damped lines mixed by a normalised
// Hadamard matrix, behind a pre-delay and a band-limiting input filter. One engine per quality; a
// quality change cross-fades between engines over one decay time so the old tail rings out. Core
// thread for processing; targets are atomic cells, the tuning is written by the parameter setter.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "native_fx/native_effects.h"

namespace native_fx {

namespace {

// Renders stereo blocks through up to three reverb engines and blends them with the dry input. A
// parameter change enters through apply, which clamps it, stores it as a target and, for the
// values that shape filters and loop gains, calls tune. For each block process reads the targets,
// starts a cross-fade if another engine is wanted, then glides its controls sample by sample and
// sums runEngine over the engines whose weight is above zero. The engines keep separate buffers
// and filter states but share the gains, coefficients and smoothed values.
const EffectIdentity kReverbIdentity{L"native:reverb", L"Reverb", "QV_NATIVE_REVERB_V1", 9, TempoRule::kAny};

// Indexed by parameter: decay in seconds, pre-delay in milliseconds, size, damping, low cut and
// high cut in hertz, mix, width, engine index. kDefaults and targets_ use the same order.
constexpr double kRanges[9][2] = {{0.2, 30.0}, {0.0, 180.0},     {0.0, 1.0}, {0.0, 1.0}, {20.0, 1500.0},
                                  {1000.0, 20000.0}, {0.0, 1.0}, {0.0, 2.0}, {0.0, 2.0}};
constexpr float kDefaults[9] = {2.8f, 18.0f, 0.55f, 0.4f, 120.0f, 14000.0f, 0.3f, 1.0f, 1.0f};
// Line delays in seconds at scale 1. The scale runs from 0.55 to 1.40, so the longest line reaches
// 0.1277 * 1.40 = 0.179 s, which fits the 0.22 s buffers made by the constructor.
constexpr float kBaseTimes[16] = {0.0313f, 0.0371f, 0.0411f, 0.0437f, 0.0533f, 0.0599f, 0.0671f, 0.0719f,
                                  0.0797f, 0.0839f, 0.0893f, 0.0971f, 0.1039f, 0.1097f, 0.1139f, 0.1277f};
// The butterfly mixing in runEngine works only for powers of two, and the line arrays hold 16.
constexpr int kLineCounts[3] = {4, 8, 16};

// The sample `k` positions back (1 = the last one written), or 0 while fewer were written.
inline float Back(const std::vector<float>& samples, uint64_t write, uint64_t filled, uint64_t k) {
    // Returning 0 beyond `filled` lets an engine be silenced by resetting its counters, without
    // clearing the samples.
    if (k == 0 || filled < k) return 0.0f;
    const uint64_t length = samples.size();
    // Adding the length first keeps the unsigned subtraction from wrapping: length 10, write 2, k
    // 5 gives slot 7.
    return samples[static_cast<size_t>((write + length - k) % length)];
}

}  // namespace

NativeReverbPlugin::NativeReverbPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kReverbIdentity, sample_rate, block_size, NextInstanceId<NativeReverbPlugin>()) {
    const int fs8 = std::max(sample_rate, 8000);
    fs8_ = static_cast<float>(fs8);
    line_length_ = static_cast<size_t>(std::max(16 + static_cast<int>(std::floor(0.22 * fs8)), 64));
    // A fifth of a second covers the 180 ms maximum: at 48000 Hz that is 9616 samples for a delay
    // of at most 8640.
    predelay_length_ = static_cast<size_t>(fs8 / 5 + 16);
    for (Engine& engine : engines_) {
        for (Line& line : engine.lines) line.samples.assign(line_length_, 0.0f);
        engine.pre_l.assign(predelay_length_, 0.0f);
        engine.pre_r.assign(predelay_length_, 0.0f);
    }
    // The targets must be filled before tune() below, which divides by the decay.
    for (int i = 0; i < 9; ++i) targets_[i].store(kDefaults[i], std::memory_order_relaxed);
    const float fs = static_cast<float>(rate());
    glide_ = 1.0f / std::max(fs * 0.01f, 1.0f);
    size_glide_ = 1.0f / std::max(fs * 0.05f, 1.0f);
    // Starts at the default 18 ms so that the pre-delay does not sweep up from zero in the first
    // blocks.
    smoothed_predelay_ = fs * 0.018f;
    tune();
}

void NativeReverbPlugin::tune() {
    const float decay = targets_[0].load(std::memory_order_relaxed);
    const float scale = targets_[2].load(std::memory_order_relaxed) * 0.85f + 0.55f;
    for (int i = 0; i < 16; ++i) {
        line_gain_[i] = std::min(std::pow(0.001f, scale * kBaseTimes[i] / decay), 0.9995f);
    }
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    const float damping = targets_[3].load(std::memory_order_relaxed);
    // Damping 0 puts the corner at 14000 Hz and damping 1 at 2000 Hz; the default 0.4 gives 9200
    // Hz.
    damping_coefficient_ = std::exp(-two_pi * ((1.0f - damping) * 12000.0f + 2000.0f) / fs8_);
    const float h = std::min(0.45f * fs8_, targets_[5].load(std::memory_order_relaxed));
    high_cut_coefficient_ = std::exp(-two_pi * h / fs8_);
    // The low cut stays at or under 0.9 of the high cut, so the band cannot invert: 1500 Hz
    // against a high cut of 1000 Hz becomes 900 Hz.
    low_cut_coefficient_ =
        std::exp(-two_pi * std::min(0.9f * h, targets_[4].load(std::memory_order_relaxed)) / fs8_);
}

// The index must be 0..8, as it is not checked. Pre-delay, mix, width and engine index need no
// tune(), because process reads those targets itself.
void NativeReverbPlugin::apply(int index, double value) {
    double v = Clamp(value, kRanges[index][0], kRanges[index][1]);
    if (index == 8) v = RoundHalfAway(v);
    targets_[index].store(static_cast<float>(v), std::memory_order_relaxed);
    if (index == 0 || (index >= 2 && index <= 5)) tune();
}

// Advances one engine by one sample. Every line is read before any line is written, so the
// feedback uses only earlier samples.
void NativeReverbPlugin::runEngine(int e, float xl, float xr, float& out_l, float& out_r) {
    Engine& engine = engines_[e];
    const int n_lines = kLineCounts[e];
    const float fs = static_cast<float>(rate());

    // Pre-delay and input filter.
    const float d = std::clamp(smoothed_predelay_, 0.0f, static_cast<float>(predelay_length_ - 2));
    const uint64_t k = static_cast<uint64_t>(d);
    const float f = d - static_cast<float>(k);
    // The current input is not in the buffer yet, so a delay of zero whole samples takes it
    // directly.
    const float near_l = k == 0 ? xl : Back(engine.pre_l, engine.pre_write, engine.pre_filled, k);
    const float near_r = k == 0 ? xr : Back(engine.pre_r, engine.pre_write, engine.pre_filled, k);
    const float far_l = Back(engine.pre_l, engine.pre_write, engine.pre_filled, k + 1);
    const float far_r = Back(engine.pre_r, engine.pre_write, engine.pre_filled, k + 1);
    engine.pre_l[engine.pre_write] = xl;
    engine.pre_r[engine.pre_write] = xr;
    if (++engine.pre_write >= predelay_length_) engine.pre_write = 0;
    engine.pre_filled = std::min<uint64_t>(engine.pre_filled + 1, predelay_length_);
    // A delay of 864.25 samples lies a quarter of the way from the sample 864 back to the one 865
    // back.
    const float delayed[2] = {near_l + (far_l - near_l) * f, near_r + (far_r - near_r) * f};
    const float lc = low_cut_coefficient_;
    const float hc = high_cut_coefficient_;
    float el[2];
    for (int side = 0; side < 2; ++side) {
        engine.lowpass[side] = Flush(lc * engine.lowpass[side] + (1.0f - lc) * delayed[side], 1e-20f);
        // Subtracting the low-pass leaves the highs, which a second one-pole filter then limits
        // from above.
        engine.band[side] =
            Flush((delayed[side] - engine.lowpass[side]) * (1.0f - hc) + hc * engine.band[side], 1e-20f);
        el[side] = engine.band[side];
    }

    // Line reads.
    float y[16];
    const float scale = smoothed_size_ * 0.85f + 0.55f;
    // The cubic read reaches kk + 2, so three samples are kept free at the end.
    const float longest = static_cast<float>(line_length_ - 3);
    const float damp = 1.0f - damping_coefficient_;
    for (int i = 0; i < n_lines; ++i) {
        Line& line = engine.lines[i];
        // At least one sample back: the line is read before this sample's write.
        const float delay = std::clamp(fs * kBaseTimes[i] * scale, 1.0f, longest);
        const uint64_t kk = static_cast<uint64_t>(delay);
        const float ff = delay - static_cast<float>(kk);
        const float u = Back(line.samples, line.write, line.filled, kk);
        const float v = Back(line.samples, line.write, line.filled, kk + 1);
        float w;
        // The two smaller engines interpolate linearly. The 16-line engine uses a four-point cubic
        // that equals u at ff = 0 and v at ff = 1.
        if (e < 2) {
            w = u + (v - u) * ff;
        } else {
            const float p = Back(line.samples, line.write, line.filled, kk - 1);
            const float s = Back(line.samples, line.write, line.filled, kk + 2);
            w = u + ff * (0.5f * (v - p) +
                          ff * ((p - 2.5f * u + 2.0f * v - 0.5f * s) + ff * (0.5f * (s - p) + 1.5f * (u - v))));
        }
        // This low-pass sits inside the loop, so high frequencies lose more on each pass.
        line.damping = Flush(line.damping + (w - line.damping) * damp, 1e-20f);
        y[i] = line.damping;
    }

    // Mixing matrix.
    float mixed[16];
    // Mixed in a copy, since the output taps below need the unmixed reads.
    std::copy(y, y + n_lines, mixed);
    // Each pass combines pairs `half` apart; 8 lines take three passes, with half = 1, 2 and 4.
    for (int half = 1; half < n_lines; half *= 2) {
        for (int start = 0; start < n_lines; start += 2 * half) {
            for (int j = start; j < start + half; ++j) {
                const float a = mixed[j];
                const float b = mixed[j + half];
                mixed[j] = a + b;
                mixed[j + half] = a - b;
            }
        }
    }
    // Makes the matrix energy-preserving, which leaves the decay to the line gains and damping.
    // For 4 lines, {1,0,0,0} becomes four values of 0.5.
    const float norm = 1.0f / std::sqrt(static_cast<float>(n_lines));
    for (int i = 0; i < n_lines; ++i) {
        Line& line = engine.lines[i];
        // Left input feeds the even lines and right input the odd ones.
        float value = mixed[i] * norm * line_gain_[i] + el[i & 1] * 0.12f;
        // Must come before the clamp, which lets a NaN through; once stored, it would circulate in
        // the loop.
        if (!std::isfinite(value)) value = 0.0f;
        line.samples[line.write] = std::clamp(value, -16.0f, 16.0f);
        if (++line.write >= line_length_) line.write = 0;
        line.filled = std::min<uint64_t>(line.filled + 1, line_length_);
    }

    // Output taps.
    static constexpr float kLeftSigns[4] = {1.0f, 1.0f, -1.0f, -1.0f};
    static constexpr float kRightSigns[4] = {1.0f, -1.0f, -1.0f, 1.0f};
    float sum_l = 0.0f;
    float sum_r = 0.0f;
    for (int i = 0; i < n_lines; ++i) {
        sum_l += kLeftSigns[i & 3] * y[i];
        sum_r += kRightSigns[i & 3] * y[i];
    }
    out_l = sum_l * 0.7f * norm;
    out_r = sum_r * 0.7f * norm;
}

void NativeReverbPlugin::process(const float* left, const float* right, float* out_l, float* out_r,
                                 int frames) {
    const float fs = static_cast<float>(rate());
    const int wanted = static_cast<int>(std::clamp(std::trunc(targets_[8].load(std::memory_order_relaxed)), 0.0f, 2.0f));
    if (wanted != active_engine_) {
        const float b = crossfade_remaining_ < 1
                            ? 1.0f
                            : 1.0f - static_cast<float>(crossfade_remaining_) / static_cast<float>(crossfade_length_);
        // Freezes the weights reached so far as the new start, so a change in mid-fade does not
        // jump. Halfway from engine 0 to 1 the start becomes 0.5, 0.5, 0.
        for (int e = 0; e < 3; ++e) start_weight_[e] += (aim_weight_[e] - start_weight_[e]) * b;
        // Only an engine that is already silent is reset; one still fading out keeps its tail and
        // is faded back in.
        if (start_weight_[wanted] <= 0.0f && aim_weight_[wanted] <= 0.0f) {
            Engine& engine = engines_[wanted];
            engine.pre_write = engine.pre_filled = 0;
            engine.lowpass[0] = engine.lowpass[1] = engine.band[0] = engine.band[1] = 0.0f;
            for (Line& line : engine.lines) {
                line.write = line.filled = 0;
                line.damping = 0.0f;
            }
        }
        active_engine_ = wanted;
        for (int e = 0; e < 3; ++e) aim_weight_[e] = e == wanted ? 1.0f : 0.0f;
        const float decay = std::clamp(targets_[0].load(std::memory_order_relaxed), 0.2f, 30.0f);
        // At least one sample, because the length is a divisor. At 48000 Hz and 2.8 s the fade
        // takes about 134400 samples.
        crossfade_length_ = crossfade_remaining_ = std::max(static_cast<int32_t>(fs * decay), 1);
    }
    const float mix_aim = targets_[6].load(std::memory_order_relaxed);
    const float predelay_aim = fs * targets_[1].load(std::memory_order_relaxed) * 0.001f;
    const float width_aim = targets_[7].load(std::memory_order_relaxed);
    const float size_aim = targets_[2].load(std::memory_order_relaxed);
    // 0.108545 is 0.1277 * 0.85, so the longest line's delay moves by at most 0.2 sample per
    // sample, which bounds the pitch shift while the size glides.
    const float size_step = 0.2f / (fs * 0.108545005f);
    for (int n = 0; n < frames; ++n) {
        Glide(smoothed_mix_, mix_aim, glide_);
        Glide(smoothed_width_, width_aim, glide_);
        smoothed_predelay_ += std::clamp((predelay_aim - smoothed_predelay_) * glide_, -0.5f, 0.5f);
        smoothed_size_ += std::clamp((size_aim - smoothed_size_) * size_glide_, -size_step, size_step);
        const float b = crossfade_remaining_ < 1
                            ? 1.0f
                            : 1.0f - static_cast<float>(crossfade_remaining_) / static_cast<float>(crossfade_length_);
        float wet_l = 0.0f;
        float wet_r = 0.0f;
        for (int e = 0; e < 3; ++e) {
            const float weight = start_weight_[e] + (aim_weight_[e] - start_weight_[e]) * b;
            if (weight <= 0.0f) continue;
            const bool active = e == active_engine_;
            float el = 0.0f;
            float er = 0.0f;
            // An engine being left gets silence as input, so only its stored tail is heard.
            runEngine(e, active ? left[n] : 0.0f, active ? right[n] : 0.0f, el, er);
            wet_l += weight * el;
            wet_r += weight * er;
        }
        // Makes the old engines' weights exactly zero, so they are no longer run.
        if (crossfade_remaining_ > 0 && --crossfade_remaining_ == 0) {
            std::copy(aim_weight_, aim_weight_ + 3, start_weight_);
        }
        const float mid = (wet_l + wet_r) * 0.5f;
        // Width 0 gives mono, 1 leaves the wet signal as it is and 2 doubles the side part.
        const float side = (wet_l - wet_r) * 0.5f * smoothed_width_;
        out_l[n] = (mid + side) * smoothed_mix_ + (1.0f - smoothed_mix_) * left[n];
        out_r[n] = (mid - side) * smoothed_mix_ + (1.0f - smoothed_mix_) * right[n];
    }
}

}  // namespace native_fx
