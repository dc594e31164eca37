// The built-in chorus and flanger (a modulated, interpolated delay line per channel with feedback)
// and phaser (four swept first-order all-pass stages per channel with feedback). Both channels share
// one LFO phase; the right one is offset by the stereo phase. Core thread.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "native_fx/native_effects.h"

namespace native_fx {

namespace {

// Implements the modulated effects and the creator that maps an id to an instance. Chorus and
// flanger run one shared delay-line process, configured by a Shape; the phaser sweeps a chain of
// all-pass stages instead. Both loops have the same outline: glide all parameters, advance the LFO
// once, then process each channel with its own phase offset and mix the result with the dry input.
// Feedback passes through a clamp before it re-enters the delay line or the stages, which bounds
// the recursion.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

const EffectIdentity kChorusIdentity{L"native:chorus", L"Chorus", "QV_NATIVE_CHORUS_V1", 6, TempoRule::kPositive};
const EffectIdentity kFlangerIdentity{L"native:flanger", L"Flanger", "QV_NATIVE_FLANGER_V1", 6,
                                      TempoRule::kPositive};
const EffectIdentity kPhaserIdentity{L"native:phaser", L"Phaser", "QV_NATIVE_PHASER_V1", 6, TempoRule::kPositive};

// The longest sweep is 30 ms x 1.4 = 42 ms, well inside a line of about 100 ms.
const ModulatedDelayEffect::Shape kChorusShape{
    0.4, 0.02, 10, 4,
    {{0.05, 5.0}, {0.0, 1.0}, {5.0, 30.0}, {-0.6, 0.6}, {0.0, 1.0}, {0.0, 180.0}},
    {0.65, 0.6, 14.0, 0.1, 0.45, 90.0}};
// The longest sweep is 12 ms x 1.85 = 22.2 ms, inside a line of about 33 ms.
const ModulatedDelayEffect::Shape kFlangerShape{
    0.85, 0.02, 30, 8,
    {{0.02, 10.0}, {0.0, 1.0}, {0.2, 12.0}, {-0.9, 0.9}, {0.0, 1.0}, {0.0, 180.0}},
    {0.3, 0.65, 2.5, 0.35, 0.5, 90.0}};
// LFO rate in Hz, depth, centre frequency in Hz, feedback, mix, stereo phase in degrees.
constexpr double kPhaserRanges[6][2] = {{0.05, 8.0},    {0.0, 1.0}, {200.0, 4000.0},
                                        {-0.85, 0.85}, {0.0, 1.0}, {0.0, 180.0}};

}  // namespace

ModulatedDelayEffect::ModulatedDelayEffect(PluginFactory* owner, const EffectIdentity& identity,
                                           const Shape& shape, int sample_rate, int block_size,
                                           uint64_t instance_id)
    : NativeEffect(owner, identity, sample_rate, block_size, instance_id), shape_(shape) {
    std::copy(shape.defaults, shape.defaults + 6, targets_);
    std::copy(shape.defaults, shape.defaults + 6, smoothed_);
    const size_t length =
        static_cast<size_t>(std::max(sample_rate, 1000) / shape.line_divisor + shape.line_extra);
    line_l_.assign(length, 0.0f);
    line_r_.assign(length, 0.0f);
}

void ModulatedDelayEffect::apply(int index, double value) {
    targets_[index] = Clamp(value, shape_.ranges[index][0], shape_.ranges[index][1]);
}

void ModulatedDelayEffect::process(const float* left, const float* right, float* out_l, float* out_r,
                                   int frames) {
    double aim[6];
    // One snapshot per block, so all its samples glide toward the same values.
    std::copy(targets_, targets_ + 6, aim);
    const double fs = rate();
    const double c = GlideCoefficient(fs, shape_.glide_seconds);
    const size_t length = line_l_.size();
    const double longest = static_cast<double>(length) - 3.0;
    const float* in[2] = {left, right};
    float* out[2] = {out_l, out_r};
    std::vector<float>* lines[2] = {&line_l_, &line_r_};
    for (int n = 0; n < frames; ++n) {
        for (int i = 0; i < 6; ++i) Glide(smoothed_[i], aim[i], c);
        phase_ += smoothed_[0] / fs;
        // One subtraction is enough: at 10 Hz and the lowest accepted rate of 1000 the step is
        // 0.01 cycles.
        if (phase_ >= 1.0) phase_ -= 1.0;
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<float>& line = *lines[ch];
            double x = in[ch][n];
            if (!std::isfinite(x)) x = 0.0;
            // Degrees to cycles, the unit of phase_: 90 degrees is 0.25.
            const double offset = ch == 0 ? 0.0 : smoothed_[5] / 360.0;
            const double lfo = std::sin(kTwoPi * (phase_ + offset));
            const double delay_ms = smoothed_[2];
            // Milliseconds to samples: 14 ms at depth 0.6 with the chorus factor 0.4 peaks at
            // 17.36 ms, which is 833.28 samples at 48000 Hz.
            double d = (delay_ms + delay_ms * shape_.depth_factor * smoothed_[1] * lfo) * fs / 1000.0;
            if (d > longest) {
                d = longest;
            } else if (d < 2.0) {
                // At least 2 samples back, so both points of the interpolation are already written
                // and neither is the slot this sample is about to fill.
                d = 2.0;
            }
            double r = static_cast<double>(write_index_) - d;
            // Wraps into the line: write index 10 and a delay of 50.5 in 4804 samples read at
            // 4763.5, halfway between 4763 and 4764.
            if (r < 0.0) r += static_cast<double>(length);
            // A tiny negative position plus the length can round to the length itself. The cap
            // then gives index length - 1 with f = 1, which reads element 0 as intended.
            const size_t i = std::min(static_cast<size_t>(r), length - 1);
            const double f = r - static_cast<double>(i);
            const double tap = line[i] * (1.0 - f) + line[(i + 1) % length] * f;
            double w = std::clamp(tap * smoothed_[3] + x, -8.0, 8.0);
            // Clamping passes NaN through, so the finite check has to follow it. Tiny values
            // become 0 to keep a fading tail from turning into denormals.
            if (!std::isfinite(w) || std::fabs(w) <= 1e-24) w = 0.0;
            line[write_index_] = static_cast<float>(w);
            const double y = (1.0 - smoothed_[4]) * x + smoothed_[4] * tap;
            out[ch][n] = std::isfinite(y) ? static_cast<float>(std::clamp(y, -16.0, 16.0)) : 0.0f;
        }
        // Advances only after both channels have used the index, since they share it.
        if (++write_index_ >= length) write_index_ = 0;
    }
}

NativeChorusPlugin::NativeChorusPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : ModulatedDelayEffect(owner, kChorusIdentity, kChorusShape, sample_rate, block_size,
                           NextInstanceId<NativeChorusPlugin>()) {}

NativeFlangerPlugin::NativeFlangerPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : ModulatedDelayEffect(owner, kFlangerIdentity, kFlangerShape, sample_rate, block_size,
                           NextInstanceId<NativeFlangerPlugin>()) {}

NativePhaserPlugin::NativePhaserPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kPhaserIdentity, sample_rate, block_size, NextInstanceId<NativePhaserPlugin>()) {
    // Starts the followers on the targets, so the first block does not glide.
    std::copy(std::begin(targets_), std::end(targets_), smoothed_);
}

void NativePhaserPlugin::apply(int index, double value) {
    targets_[index] = Clamp(value, kPhaserRanges[index][0], kPhaserRanges[index][1]);
}

void NativePhaserPlugin::process(const float* left, const float* right, float* out_l, float* out_r, int frames) {
    double aim[6];
    std::copy(targets_, targets_ + 6, aim);
    const double fs = rate();
    const double c = GlideCoefficient(fs, 0.015);
    const double top = 0.45 * fs;
    const float* in[2] = {left, right};
    float* out[2] = {out_l, out_r};
    for (int n = 0; n < frames; ++n) {
        for (int i = 0; i < 6; ++i) Glide(smoothed_[i], aim[i], c);
        phase_ += smoothed_[0] / fs;
        if (phase_ >= 1.0) phase_ -= 1.0;
        for (int ch = 0; ch < 2; ++ch) {
            double x = in[ch][n];
            if (!std::isfinite(x)) x = 0.0;
            const double offset = ch == 0 ? 0.0 : smoothed_[5] * std::numbers::pi / 180.0;
            const double lfo = std::sin(kTwoPi * phase_ + offset);
            // Sweeps in octaves, up to 2.5 either way at full depth. At the default depth 0.65 it
            // is 1.625 octaves, so 950 Hz moves between about 308 and 2930 Hz.
            double fc = smoothed_[2] * std::exp2(2.5 * smoothed_[1] * lfo);
            if (fc > top) {
                fc = top;
            } else if (fc < 30.0) {
                fc = 30.0;
            }
            const double wc = std::numbers::pi * fc / fs;
            // All-pass coefficient from a first-order approximation of the tangent formula. The
            // clamp matters at the low end: 30 Hz at 48000 gives about 0.996, which is held to
            // 0.98.
            const double a = std::clamp((1.0 - wc) / (1.0 + wc), -0.98, 0.98);
            const double fed = std::isfinite(feedback_[ch]) ? feedback_[ch] : 0.0;
            // Uses the last stage's output from the previous sample, because this sample's output
            // does not exist yet.
            double v = std::clamp(fed * smoothed_[3] + x, -16.0, 16.0);
            for (int stage = 0; stage < 4; ++stage) {
                double& s = stages_[ch][stage];
                double y = s - a * v;
                // The state takes y before it is flushed and clamped; the limited value goes on to
                // the next stage.
                s = Flush(a * y + v, 1e-24);
                // The difference of two nearly equal small states can land far below anything
                // audible; as a sample it would be a subnormal float.
                y = std::clamp(Flush(y, 1e-24), -32.0, 32.0);
                v = y;
            }
            // Keeps the wet signal before the mix, so the mix setting does not alter the feedback
            // amount.
            feedback_[ch] = v;
            const double y = (1.0 - smoothed_[4]) * x + smoothed_[4] * v;
            out[ch][n] = std::isfinite(y) ? static_cast<float>(std::clamp(y, -32.0, 32.0)) : 0.0f;
        }
    }
}

std::shared_ptr<IPlugin> CreateNativeEffect(PluginFactory* owner, const std::wstring& id, double sample_rate,
                                            int block_size) {
    // NaN, infinity, zero, negative rates and rates from 1e7 up become 0, which also keeps the
    // cast to int defined. A fraction is cut off: 44100.7 becomes 44100.
    const int rate = std::isfinite(sample_rate) && sample_rate > 0.0 && sample_rate < 1e7
                         ? static_cast<int>(sample_rate)
                         : 0;
    if (id == L"native:filter") return std::make_shared<NativeFilterPlugin>(owner, rate, block_size);
    if (id == L"native:reverb") return std::make_shared<NativeReverbPlugin>(owner, rate, block_size);
    if (id == L"native:delay") return std::make_shared<NativeDelayPlugin>(owner, rate, block_size);
    if (id == L"native:eq") return std::make_shared<NativeEqPlugin>(owner, rate, block_size);
    if (id == L"native:phaser") return std::make_shared<NativePhaserPlugin>(owner, rate, block_size);
    if (id == L"native:chorus") return std::make_shared<NativeChorusPlugin>(owner, rate, block_size);
    if (id == L"native:flanger") return std::make_shared<NativeFlangerPlugin>(owner, rate, block_size);
    if (id == L"native:gain") return std::make_shared<NativeGainPlugin>(owner, rate, block_size);
    if (id == L"native:compressor") return std::make_shared<NativeCompressorPlugin>(owner, rate, block_size);
    // An unknown id gives an empty pointer, so the caller has to test the result.
    return {};
}

}  // namespace native_fx
