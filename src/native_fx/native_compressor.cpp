// The built-in compressor: a stereo-linked peak detector with attack and release, a soft knee,
// make-up gain on the wet share and a dry/wet mix. Core thread.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "native_fx/native_effects.h"

namespace native_fx {

namespace {

// Turns the louder of the two input channels into one gain that both share, so the stereo balance
// does not shift with the compression. apply only stores clamped targets; process copies them once
// per call and glides towards them sample by sample. The envelope, gain and make-up states carry
// over between calls, so blocks must be processed in signal order.
const EffectIdentity kCompressorIdentity{L"native:compressor", L"Compressor", "QV_NATIVE_COMPRESSOR_V1", 7,
                                         TempoRule::kPositive};

// The lower limits keep later divisions valid: the ratio stays at 1 or more, and attack and
// release stay above 0 ms.
constexpr double kRanges[7][2] = {{-60.0, 0.0}, {1.0, 20.0},   {0.1, 100.0}, {10.0, 1000.0},
                                  {0.0, 24.0},  {-12.0, 24.0}, {0.0, 1.0}};

}  // namespace

NativeCompressorPlugin::NativeCompressorPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kCompressorIdentity, sample_rate, block_size,
                   NextInstanceId<NativeCompressorPlugin>()) {
    std::copy(std::begin(targets_), std::end(targets_), smoothed_);
}

void NativeCompressorPlugin::apply(int index, double value) {
    targets_[index] = Clamp(value, kRanges[index][0], kRanges[index][1]);
}

void NativeCompressorPlugin::process(const float* left, const float* right, float* out_l, float* out_r,
                                     int frames) {
    double aim[7];
    std::copy(targets_, targets_ + 7, aim);
    const double fs = rate();
    const double c = GlideCoefficient(fs, 0.01);
    // Attack and release are fixed for the whole block. 10 ms at 48000 Hz is 480 samples, giving
    // exp(-1/480), about 0.998.
    const double attack = std::exp(-1.0 / (fs * 0.001 * aim[2]));
    const double release = std::exp(-1.0 / (fs * 0.001 * aim[3]));
    const double makeup_aim = std::pow(10.0, aim[5] / 20.0);
    for (int n = 0; n < frames; ++n) {
        for (int i : {0, 1, 4, 6}) Glide(smoothed_[i], aim[i], c);
        double xl = left[n];
        double xr = right[n];
        if (!std::isfinite(xl)) xl = 0.0;
        if (!std::isfinite(xr)) xr = 0.0;
        const double d = std::max(std::fabs(xl), std::fabs(xr));
        const double a = d > envelope_ ? attack : release;
        envelope_ = a * envelope_ + (1.0 - a) * d;
        // A non-finite value would stay in this recursive state for good, and a vanishing one is
        // flushed to zero.
        if (!std::isfinite(envelope_) || envelope_ < 1e-24) envelope_ = 0.0;
        const double over = 20.0 * std::log10(std::max(envelope_, 1e-12)) - smoothed_[0];
        const double slope = 1.0 - 1.0 / smoothed_[1];
        const double k = smoothed_[4];
        double reduction = 0.0;
        // With threshold -20 dB, ratio 4 and knee 6, a level of -20 dB gives 0.75 * 9 / 12 = 0.56
        // dB of reduction, and -10 dB gives 0.75 * 10 = 7.5 dB on the straight part. Both formulas
        // meet at 2.25 dB where over is 3. A knee near zero skips the curve, which divides by k.
        if (k > 1e-6 && over > -k / 2.0 && over < k / 2.0) {
            reduction = slope * (over + k / 2.0) * (over + k / 2.0) / (2.0 * k);
        } else if (over >= k / 2.0) {
            reduction = slope * over;
        }
        smoothed_gain_ += (std::pow(10.0, -reduction / 20.0) - smoothed_gain_) * c;
        Glide(smoothed_makeup_, makeup_aim, c);
        const double mix = smoothed_[6];
        const double wet_gain = smoothed_gain_ * smoothed_makeup_ * mix;
        auto out = [&](double x) -> float {
            const double y = x * wet_gain + (1.0 - mix) * x;
            return std::isfinite(y) ? static_cast<float>(Clamp(y, -32.0, 32.0)) : 0.0f;
        };
        out_l[n] = out(xl);
        out_r[n] = out(xr);
    }
}

}  // namespace native_fx
