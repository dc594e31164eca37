// Tempo and bar estimation from a loop length. Pure functions; any thread.
#include "foundation/tempo_estimate.h"

#include <cmath>
#include <limits>

namespace {

// Whole bars first so that a plausible whole-bar reading beats a fraction at equal distance.
constexpr double kCandidateBars[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 0.0625, 0.125, 0.25, 0.5};

}  // namespace

double BpmFromLengthAndBars(int length, double bars, double sample_rate) {
    if (length <= 0 || !std::isfinite(bars) || bars <= 0.0 || !std::isfinite(sample_rate) ||
        sample_rate <= 0.0) {
        return 0.0;
    }
    const double frames_per_bar = static_cast<double>(length) / bars;
    if (!std::isfinite(frames_per_bar) || frames_per_bar <= 0.0) return 0.0;
    return 60.0 / (frames_per_bar / sample_rate) * 4.0;
}

double EstimateBpmFromLength(int length, double lowest, double highest, double preferred, double* out_bpm,
                             double sample_rate) {
    double chosen_bars = 0.0;
    double chosen_bpm = 0.0;
    for (int pass = 0; pass < 2 && chosen_bars == 0.0; ++pass) {
        const bool constrained = pass == 0;
        double best_distance = std::numeric_limits<double>::max();
        for (double bars : kCandidateBars) {
            const double bpm = BpmFromLengthAndBars(length, bars, sample_rate);
            // Written so that a tempo that is not a number fails the range test.
            if (constrained && !(bpm >= lowest && bpm <= highest)) continue;
            const double distance = std::fabs(bpm - preferred);
            if (distance < best_distance) {
                best_distance = distance;
                chosen_bars = bars;
                chosen_bpm = bpm;
            }
        }
    }
    if (out_bpm) *out_bpm = chosen_bpm;
    return chosen_bars;
}

void EstimateBpmAndBars(int length, double* out_bars, double* out_bpm, double sample_rate) {
    double bpm = 0.0;
    const double bars = EstimateBpmFromLength(length, 1.0, 999.0, 120.0, &bpm, sample_rate);
    if (out_bars) *out_bars = (std::isfinite(bars) && bars > 0.0) ? bars : 1.0;
    if (out_bpm) *out_bpm = (std::isfinite(bpm) && bpm > 0.0) ? bpm : 120.0;
}
