// The built-in three-band EQ: low shelf, peak and high shelf biquads in series and an output gain.
// Bands are designed where a parameter is set and handed to the block through a sequence-counted
// record, so the reader never takes a half-written set. Core thread for processing; the writer may
// run on another thread (state text loading).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "native_fx/native_effects.h"

namespace native_fx {

namespace {

// Filters both channels through three biquads in series and then applies an output gain. Setting a
// parameter clamps it and redesigns the one band it belongs to, whose coefficients are published
// under a sequence counter. Each block takes one copy of every band's set and glides the working
// coefficients toward it sample by sample, so neither the design cost nor a sudden coefficient
// jump falls into the sample loop.
const EffectIdentity kEqIdentity{L"native:eq", L"EQ", "QV_NATIVE_EQ_V1", 8, TempoRule::kFinite};

constexpr double kRanges[8][2] = {{20.0, 800.0}, {-18.0, 18.0}, {60.0, 12000.0}, {-18.0, 18.0},
                                  {0.3, 8.0},    {1000.0, 20000.0}, {-18.0, 18.0}, {-18.0, 18.0}};

// Indices 0 and 1 belong to the low shelf, 2 to 4 to the peak, 5 and 6 to the high shelf. Index 7,
// the output gain, has no band and must be handled before this is called.
int BandOf(int index) { return index <= 1 ? 0 : (index <= 4 ? 1 : 2); }

}  // namespace

NativeEqPlugin::NativeEqPlugin(PluginFactory* owner, int sample_rate, int block_size)
    : NativeEffect(owner, kEqIdentity, sample_rate, block_size, NextInstanceId<NativeEqPlugin>()) {
    // Publishing comes first because the working set is copied from the record; starting on the
    // aim avoids a glide at the first block.
    for (int band = 0; band < 3; ++band) {
        publish(band);
        for (int i = 0; i < 5; ++i) working_[band].c[i] = published_[band].c[i].load(std::memory_order_relaxed);
    }
}

NativeEqPlugin::Coefficients NativeEqPlugin::designBand(int band) const {
    // The constructor designs all bands whatever the rate is, so the floor keeps a rate of 0 out
    // of the division below.
    const double fs = std::max(rate(), 1000.0);
    const double frequency_target = targets_[band == 0 ? 0 : (band == 1 ? 2 : 5)];
    const double gain_db = targets_[band == 0 ? 1 : (band == 1 ? 3 : 6)];
    // The default targets never pass through apply, so the limit is repeated here: at 8000 Hz the
    // 7000 Hz shelf is designed at 3600 Hz.
    const double f = std::max(std::min(frequency_target, 0.45 * fs), 20.0);
    // Square root of the linear gain, since the formulas reach a x a: 6 dB gives about 1.413, and
    // its square is about 1.995.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (band == 1) {
        // Dividing by Q is defined because its range starts at 0.3; a higher Q gives a narrower
        // peak.
        const double alpha = sw / (2.0 * targets_[4]);
        b0 = 1.0 + alpha * a;
        b1 = -2.0 * cw;
        b2 = 1.0 - alpha * a;
        a0 = 1.0 + alpha / a;
        a1 = -2.0 * cw;
        a2 = 1.0 - alpha / a;
    } else {
        const double beta = std::sqrt(2.0) * std::sqrt(a) * sw;
        if (band == 0) {
            b0 = a * ((a + 1) - (a - 1) * cw + beta);
            b1 = 2 * a * ((a - 1) - (a + 1) * cw);
            b2 = a * ((a + 1) - (a - 1) * cw - beta);
            a0 = (a + 1) + (a - 1) * cw + beta;
            a1 = -2 * ((a - 1) + (a + 1) * cw);
            a2 = (a + 1) + (a - 1) * cw - beta;
        } else {
            b0 = a * ((a + 1) + (a - 1) * cw + beta);
            b1 = -2 * a * ((a - 1) + (a + 1) * cw);
            b2 = a * ((a + 1) + (a - 1) * cw - beta);
            a0 = (a + 1) - (a - 1) * cw + beta;
            a1 = 2 * ((a - 1) - (a + 1) * cw);
            a2 = (a + 1) - (a - 1) * cw - beta;
        }
    }
    return Coefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void NativeEqPlugin::publish(int band) {
    const Coefficients designed = designBand(band);
    const double values[5] = {designed.b0, designed.b1, designed.b2, designed.a1, designed.a2};
    Published& record = published_[band];
    // The count turns odd before any coefficient changes, and the fence keeps the stores from
    // becoming visible ahead of it. This needs one writer at a time: a second increment midway
    // would make an unfinished set look complete.
    record.sequence.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < 5; ++i) record.c[i].store(values[i], std::memory_order_relaxed);
    // Even again; the release order makes the five stores visible to a reader that sees this
    // count.
    record.sequence.fetch_add(1, std::memory_order_release);
}

void NativeEqPlugin::takeAim(int band, double aim[5]) const {
    const Published& record = published_[band];
    const uint64_t before = record.sequence.load(std::memory_order_acquire);
    if ((before & 1U) == 0) {
        double copy[5];
        for (int i = 0; i < 5; ++i) copy[i] = record.c[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged count means no publish overlapped the copy. The acquire fence above keeps
        // the coefficient loads from moving past this check.
        if (record.sequence.load(std::memory_order_relaxed) == before) {
            std::copy(copy, copy + 5, aim);
            return;
        }
    }
    // Aiming at the working set itself holds the current sound for one block without waiting; the
    // next block tries again.
    std::copy(working_[band].c, working_[band].c + 5, aim);
}

void NativeEqPlugin::apply(int index, double value) {
    double v = Clamp(value, kRanges[index][0], kRanges[index][1]);
    // Keeps frequencies below half the rate, and the reported target equal to the designed one:
    // 20000 Hz at a rate of 22050 is stored as 9922.5.
    if (index == 0 || index == 2 || index == 5) v = std::min(v, 0.45 * rate());
    targets_[index] = v;
    if (index == 7) {
        output_factor_ = std::pow(10.0, v / 20.0);
    } else {
        publish(BandOf(index));
    }
}

void NativeEqPlugin::process(const float* left, const float* right, float* out_l, float* out_r, int frames) {
    double aim[3][5];
    for (int band = 0; band < 3; ++band) takeAim(band, aim[band]);
    const double output_aim = output_factor_;
    const double c = GlideCoefficient(rate(), 0.01);
    const float* in[2] = {left, right};
    float* out[2] = {out_l, out_r};
    for (int n = 0; n < frames; ++n) {
        for (int band = 0; band < 3; ++band) {
            for (int i = 0; i < 5; ++i) Glide(working_[band].c[i], aim[band][i], c);
        }
        Glide(smoothed_output_factor_, output_aim, c);
        for (int ch = 0; ch < 2; ++ch) {
            double x = in[ch][n];
            // A NaN let into the recursive states would feed on itself, so it is replaced before
            // the first band.
            if (!std::isfinite(x)) x = 0.0;
            for (int band = 0; band < 3; ++band) {
                Working& w = working_[band];
                double& s1 = w.s[ch][0];
                double& s2 = w.s[ch][1];
                const double y = w.c[0] * x + s1;
                // Transposed direct form II: s1 needs the old s2, so the order of these two
                // updates matters.
                s1 = Flush(w.c[1] * x - w.c[3] * y + s2, 1e-25);
                s2 = Flush(w.c[2] * x - w.c[4] * y, 1e-25);
                x = y;
            }
            const double y = x * smoothed_output_factor_;
            // The clamp keeps the double within what a float can hold.
            out[ch][n] = std::isfinite(y) ? static_cast<float>(Clamp(y, -1e12, 1e12)) : 0.0f;
        }
    }
}

}  // namespace native_fx
