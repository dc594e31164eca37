// The built-in filter (trapezoidal state-variable low/high/band-pass with a dry/wet mix) and gain
// stage. Core thread for processing and parameter changes.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "native_fx/native_effects.h"

namespace native_fx {

namespace {

// Implements a resonant filter with a dry/wet mix and a plain gain stage. In both, apply turns the
// user's value into the number the sample loop needs, a tangent or a linear factor, and process
// glides toward it once per sample before using it on both channels. The filter keeps two
// integrator states per channel between blocks, while the gain stage remembers only its smoothed
// factor.
const EffectIdentity kFilterIdentity{L"native:filter", L"Filter", "QV_NATIVE_FILTER_V1", 4, TempoRule::kAny};
const EffectIdentity kGainIdentity{L"native:gain", L"Gain", "QV_NATIVE_GAIN_V1", 1, TempoRule::kPositive};

}  // namespace

NativeFilterPlugin::NativeFilterPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kFilterIdentity, sample_rate, block_size, NextInstanceId<NativeFilterPlugin>()) {
    // Goes through the normal parameter path so that apply derives g_target_ for this sample rate;
    // copying it afterwards stops a new instance from sweeping up from 0.
    setNativeParameter(1, 3200.0);
    smoothed_g_ = g_target_;
}

double NativeFilterPlugin::target(int index) const {
    switch (index) {
        case 0:
            return static_cast<double>(type_);
        case 1:
            return cutoff_;
        case 2:
            return resonance_;
        default:
            return mix_;
    }
}

void NativeFilterPlugin::apply(int index, double value) {
    switch (index) {
        case 0:
            // Clamping comes before truncation, so 1.9 selects type 1 and 2.7 selects type 2.
            type_ = static_cast<int32_t>(std::trunc(Clamp(value, 0.0, 2.0)));
            break;
        case 1: {
            // The 0.45 limit keeps the tangent's argument below pi / 2, where it would run off to
            // infinity; at the limit g is about 6.3.
            const double cutoff = std::min(Clamp(value, 20.0, 20000.0), 0.45 * rate());
            cutoff_ = static_cast<float>(cutoff);
            g_target_ = static_cast<float>(std::tan(std::numbers::pi * cutoff_ / rate()));
            break;
        }
        case 2:
            resonance_ = static_cast<float>(Clamp(value, 0.0, 1.0));
            break;
        default:
            mix_ = static_cast<float>(Clamp(value, 0.0, 1.0));
            break;
    }
}

void NativeFilterPlugin::process(const float* left, const float* right, float* out_l, float* out_r,
                                 int frames) {
    const int type = type_;
    const double g_aim = g_target_;
    // Damping falls as resonance rises: 2 at resonance 0, and 1 / 12, about 0.083, at resonance 1.
    const double k_aim = 1.0 / (11.5 * static_cast<double>(resonance_) + 0.5);
    const double mix_aim = mix_;
    const double weight_aim[3] = {type == 0 ? 1.0 : 0.0, type == 1 ? 1.0 : 0.0, type == 2 ? 1.0 : 0.0};
    const double c = GlideCoefficient(rate(), 0.005);
    const float* in[2] = {left, right};
    float* out[2] = {out_l, out_r};
    for (int n = 0; n < frames; ++n) {
        Glide(smoothed_g_, g_aim, c);
        Glide(smoothed_k_, k_aim, c);
        Glide(smoothed_mix_, mix_aim, c);
        for (int w = 0; w < 3; ++w) Glide(smoothed_weight_[w], weight_aim[w], c);
        const double g = smoothed_g_;
        const double k = smoothed_k_;
        // Solves the feedback loop within the current sample instead of delaying it by one. It is
        // recomputed each sample because g and k are both gliding.
        const double a1 = 1.0 / (1.0 + g * (g + k));
        const double a2 = g * a1;
        const double a3 = g * a2;
        for (int ch = 0; ch < 2; ++ch) {
            double& ic1 = ic_[ch][0];
            double& ic2 = ic_[ch][1];
            const double x = in[ch][n];
            const double d = x - ic2;
            // Both outputs read the old integrator states, so they must be computed before either
            // state is updated.
            const double bp = a1 * ic1 + a2 * d;
            const double lp = ic2 + a2 * ic1 + a3 * d;
            // A non-finite input must not leave the integrators poisoned for the rest of the session.
            ic1 = Flush(2.0 * bp - ic1, 1e-24);
            ic2 = Flush(2.0 * lp - ic2, 1e-24);
            const double hp = x - k * bp - lp;
            // The weights share one glide coefficient, so during a type change they keep adding up
            // to about 1 and the level does not dip through the blend itself.
            const double wet = hp * smoothed_weight_[1] + lp * smoothed_weight_[0] + bp * smoothed_weight_[2];
            out[ch][n] = static_cast<float>(x + (wet - x) * smoothed_mix_);
        }
    }
}

NativeGainPlugin::NativeGainPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kGainIdentity, sample_rate, block_size, NextInstanceId<NativeGainPlugin>()) {}

void NativeGainPlugin::apply(int index, double value) {
    gain_db_ = Clamp(value, -24.0, 24.0);
    // Decibels to an amplitude factor: 6 dB gives about 1.995, and the limits of 24 and -24 dB
    // give about 15.8 and 0.063.
    factor_ = std::pow(10.0, gain_db_ / 20.0);
}

void NativeGainPlugin::process(const float* left, const float* right, float* out_l, float* out_r, int frames) {
    // This effect keeps the base rateUsable, which accepts every rate. The floor of 1 covers a
    // rate of 0: the coefficient is then 1 and a change applies at once.
    const double c = GlideCoefficient(std::max(rate(), 1.0), 0.01);
    const double aim = factor_;
    auto one = [](float x, double factor) -> float {
        if (!std::isfinite(x)) return 0.0f;
        const double y = x * factor;
        return std::isfinite(y) ? static_cast<float>(y) : 0.0f;
    };
    for (int n = 0; n < frames; ++n) {
        Glide(smoothed_factor_, aim, c);
        out_l[n] = one(left[n], smoothed_factor_);
        out_r[n] = one(right[n], smoothed_factor_);
    }
}

}  // namespace native_fx
