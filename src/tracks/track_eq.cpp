// The track equaliser and gain-pair laws. Coefficients: core thread between blocks; processing:
// core thread inside a block.
#include "tracks/track_eq.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

// Filters a sample stream through a chain of bands and turns positions into gain pairs. Setting a
// band stores its values, derives its coefficients at the current rate and clears its memory; a
// rate change redoes this for the whole chain, and process_sample then carries each band's history
// from sample to sample. A band must be set before processing: its initial b0, b1 and b2 of 0 make
// it output 0, which silences the chain. The gain functions share no state with the filter. A
// negative band count gives an empty chain, which returns its input unchanged.
TrackEqualizer::TrackEqualizer(int band_count, double sample_rate)
    : bands_(static_cast<size_t>(std::max(band_count, 0))), sample_rate_(sample_rate) {}

void TrackEqualizer::compute_coefficients_(EqBand& band) const {
    // Without a positive rate w0 has no meaning, so the band keeps the coefficients it had.
    if (!(sample_rate_ > 0.0)) return;
    const double w0 = 2.0 * std::numbers::pi * band.frequency / sample_rate_;
    // Dividing by 40 gives the square root of the linear gain, because the peak ratio uses a
    // twice: +12 dB gives a of about 1.995 and a peak of about 3.98. At 0 dB a is 1, numerator and
    // denominator match, and the band changes nothing.
    const double a = std::pow(10.0, band.gain_db / 40.0);
    const double s = std::sin(w0);
    // At 0 Hz the sine is 0; the substitute divisor avoids 0/0, and alpha still comes out as 0.
    const double divisor = s == 0.0 ? 1.0 : s;
    const double alpha = s * std::sinh(std::log(2.0) / 2.0 * band.bandwidth * w0 / divisor);
    band.b0 = 1.0 + alpha * a;
    band.b1 = -2.0 * std::cos(w0);
    band.b2 = 1.0 - alpha * a;
    band.a0 = 1.0 + alpha / a;
    band.a1 = -2.0 * std::cos(w0);
    band.a2 = 1.0 - alpha / a;
}

namespace {

void ClearBandMemory(EqBand& band) { band.x1 = band.x2 = band.y1 = band.y2 = 0.0; }

}  // namespace

void TrackEqualizer::set_band(int index, double frequency, double gain_db, double bandwidth) {
    if (index < 0 || index >= static_cast<int>(bands_.size())) {
        std::cerr << "Invalid band index" << std::endl;
        return;
    }
    EqBand& band = bands_[static_cast<size_t>(index)];
    band.frequency = frequency;
    band.gain_db = gain_db;
    band.bandwidth = bandwidth;
    compute_coefficients_(band);
    // The old history belongs to the old coefficients, so the recursion starts again from zero.
    ClearBandMemory(band);
}

void TrackEqualizer::set_band_gain(int index, double gain_db) {
    if (index < 0 || index >= static_cast<int>(bands_.size())) return;
    EqBand& band = bands_[static_cast<size_t>(index)];
    band.gain_db = gain_db;
    compute_coefficients_(band);
    ClearBandMemory(band);
}

void TrackEqualizer::set_sample_rate(double rate) {
    if (!(rate > 0.0) || std::fabs(rate - sample_rate_) < 0.000000001) return;
    sample_rate_ = rate;
    for (EqBand& band : bands_) {
        compute_coefficients_(band);
        ClearBandMemory(band);
    }
}

float TrackEqualizer::process_sample(float in) {
    float x = in;
    for (EqBand& band : bands_) {
        const double inv_a0 = 1.0 / band.a0;
        const double y = band.b0 * inv_a0 * x + band.b1 * inv_a0 * band.x1 + band.b2 * inv_a0 * band.x2 -
                         band.a1 * inv_a0 * band.y1 - band.a2 * inv_a0 * band.y2;
        band.x2 = band.x1;
        band.x1 = x;
        band.y2 = band.y1;
        // The next band and this band's own feedback both take the same value rounded to float.
        const float rounded = static_cast<float>(y);
        band.y1 = rounded;
        x = rounded;
    }
    return x;
}

GainPair PanLawGains(float position, int law) {
    float x = std::isfinite(position) ? std::clamp(position, 0.0f, 1.0f) : 0.5f;
    switch (law) {
        case 0:
            return {1.0f - x, x};
        case 2:
            return x < 0.5f ? GainPair{1.0f, 2.0f * x} : GainPair{2.0f * (1.0f - x), 1.0f};
        default: {
            // Every track asks for the same few positions block after block (the monitor mix rarely
            // moves): the last answer of this thread is kept rather than two transcendentals a block.
            struct Memo {
                // Positions are clamped to 0..1, so -1 never matches and the first call computes.
                float x = -1.0f;
                GainPair gains{0.0f, 0.0f};
            };
            thread_local Memo memo;
            if (memo.x != x) {
                constexpr float kHalfPi = 1.5707964f;
                memo.gains = {std::cos(x * kHalfPi), std::sin(x * kHalfPi)};
                memo.x = x;
            }
            return memo.gains;
        }
    }
}

GainPair MonitorPlaybackGains(int monitor_style, bool monitor_condition, float mon, int law,
                              bool is_audio_track) {
    if (monitor_style == 1) return {1.0f, 0.0f};
    if (monitor_style != 0) return {0.0f, 1.0f};
    if (monitor_condition) return PanLawGains(mon, law);
    if (is_audio_track) return {0.0f, PanLawGains(mon, law).second};
    return {0.0f, 1.0f};
}

GainPair TrackBalanceGains(float pan) {
    // A pan of 0.75 gives 0.5 and 1; a pan of 0.25 gives 1 and 0.5.
    if (pan > 0.5f) return {2.0f * (1.0f - pan), 1.0f};
    if (pan < 0.5f) return {1.0f, 2.0f * pan};
    return {1.0f, 1.0f};
}
