// PhaseVocoder. Warp worker thread only; no allocation, no locks.
//
// Time change comes from the analysis hop, pitch change from reading the output ring at the pitch
// ratio. Phases are propagated per bin, locked to the nearest spectral peak and turned by the same
// angle in both channels so the stereo image survives; a spectral-flux onset resets the phases and
// switches to a short synthesis window for a few frames so drum hits stay sharp.
#include "warp/phase_vocoder.h"

#include <algorithm>
#include <cmath>

#include "warp/fft.h"

namespace quillvar::warp {

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// Remainder of x in [-pi, pi].
inline double Principal(double x) { return x - kTwoPi * std::nearbyint(x / kTwoPi); }

bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

PhaseVocoder::PhaseVocoder() {
    for (int i = 0; i < kFrameSize; ++i) {
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / kFrameSize));
        short_window_[i] = 0.0f;
    }
    for (int j = 0; j < 768; ++j)
        short_window_[1664 + j] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * j / 768.0));
    reset(0.0);
}

void PhaseVocoder::reset(double start_position) {
    finished_ = false;
    has_previous_ = false;
    analysis_position_ = std::isfinite(start_position) ? start_position : 0.0;
    acc_left_.fill(0.0f);
    acc_right_.fill(0.0f);
    acc_weight_.fill(0.0f);
    re_left_.fill(0.0f);
    im_left_.fill(0.0f);
    re_right_.fill(0.0f);
    im_right_.fill(0.0f);
    previous_phase_left_.fill(0.0);
    previous_phase_right_.fill(0.0);
    synthesis_phase_left_.fill(0.0);
    synthesis_phase_right_.fill(0.0);
    magnitude_left_.fill(0.0f);
    magnitude_right_.fill(0.0f);
    phase_left_.fill(0.0);
    phase_right_.fill(0.0);
    previous_mean_.fill(0.0f);
    nearest_peak_.fill(0);
    ring_read_ = ring_write_ = ring_count_ = 0;
    fraction_ = 0.0;
    transient_hold_ = 0;
    limited_frames_ = 0;
    gain_state_ = 1.0f;
    minimum_gain_ = 1.0f;
}

void PhaseVocoder::set_ratios(double time_rate, double source_step, double pitch_ratio) {
    if (!PositiveFinite(time_rate)) time_rate = 1.0;
    if (!PositiveFinite(source_step)) source_step = 1.0;
    if (!PositiveFinite(pitch_ratio)) pitch_ratio = 1.0;
    time_rate_ = std::clamp(time_rate, 1.0 / 512.0, 64.0);
    source_step_ = std::clamp(source_step, 1.0 / 64.0, 64.0);
    pitch_ratio_ = std::clamp(pitch_ratio, 0.25, 4.0);
    hop_ratio_ = std::clamp(time_rate_ / pitch_ratio_, 1.0 / 512.0, 64.0);
    analysis_hop_ = kHop * hop_ratio_;
}

unsigned PhaseVocoder::priming_frames() const {
    return static_cast<unsigned>(std::ceil(2048.0 / pitch_ratio_));
}

void PhaseVocoder::process_frame(const float* source, int64_t frame_count, int channel_count,
                                 double range_start, double range_end, uint64_t minimum_fill) {
    if (source == nullptr || frame_count < 1 || channel_count < 1 || finished_) return;
    if (!std::isfinite(range_start)) range_start = 0.0;
    if (!std::isfinite(range_end)) range_end = static_cast<double>(frame_count);
    const double lo_d =
        std::clamp(range_start, 0.0, static_cast<double>(std::max<int64_t>(frame_count - 1, 0)));
    const double hi_d = std::min(std::max(range_end, lo_d + 1.0), static_cast<double>(frame_count));
    const auto lo = static_cast<int64_t>(std::floor(lo_d));
    const auto hi = static_cast<int64_t>(std::floor(hi_d));
    if (lo >= hi) {
        finished_ = true;
        return;
    }
    const uint64_t natural =
        std::min<uint64_t>(static_cast<uint64_t>(std::ceil(pitch_ratio_)) + 2, kRingSize);
    const uint64_t target = std::min(std::max(minimum_fill, natural), kRingSize);
    while (ring_count_ < target) {
        if (finished_) break;
        if (analysis_position_ >= static_cast<double>(hi) + 8.0 * analysis_hop_) {
            finished_ = true;
            break;
        }
        run_frame_(source, frame_count, channel_count, lo, hi);
    }
}

void PhaseVocoder::run_frame_(const float* source, int64_t frame_count, int channel_count, int64_t lo,
                              int64_t hi) {
    const double step = source_step_;
    const double hi_d = static_cast<double>(hi);
    const double lo_d = static_cast<double>(lo);
    const int ch = channel_count;
    const bool stereo = ch >= 2;
    float in_peak = 0.0f;
    double in_energy = 0.0;

    // 1. Analysis: the source resampled to the output rate while it is windowed.
    for (int i = 0; i < kFrameSize; ++i) {
        const double x = analysis_position_ + static_cast<double>(i) * step;
        float l = 0.0f, r = 0.0f;
        if (x >= lo_d && x < hi_d) {
            const auto k = static_cast<int64_t>(std::floor(x));
            if (k >= 0 && k < frame_count) {
                const int64_t k1 = (k + 1 >= hi || k + 1 >= frame_count) ? k : k + 1;
                const float f = static_cast<float>(x - static_cast<double>(k));
                const float* a = source + k * ch;
                const float* b = source + k1 * ch;
                l = a[0] + (b[0] - a[0]) * f;
                r = stereo ? a[1] + (b[1] - a[1]) * f : l;
            }
        }
        l *= window_[i];
        r *= window_[i];
        re_left_[i] = l;
        im_left_[i] = 0.0f;
        re_right_[i] = r;
        im_right_[i] = 0.0f;
        in_peak = std::max(in_peak, std::max(std::fabs(l), std::fabs(r)));
        in_energy += (static_cast<double>(l) * l + static_cast<double>(r) * r) * 0.5;
    }

    ComplexFft(re_left_.data(), im_left_.data(), kFrameSize, false);
    ComplexFft(re_right_.data(), im_right_.data(), kFrameSize, false);

    // 2. Magnitudes, phases and spectral flux.
    double flux = 0.0, sum = 0.0;
    float largest = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        const float ml = std::sqrt(re_left_[k] * re_left_[k] + im_left_[k] * im_left_[k]);
        const float mr = std::sqrt(re_right_[k] * re_right_[k] + im_right_[k] * im_right_[k]);
        magnitude_left_[k] = ml;
        magnitude_right_[k] = mr;
        phase_left_[k] = std::atan2(im_left_[k], re_left_[k]);
        phase_right_[k] =
            stereo ? static_cast<double>(std::atan2(im_right_[k], re_right_[k])) : phase_left_[k];
        const float m = std::sqrt((ml * ml + mr * mr) * 0.5f);
        if (has_previous_) flux += std::max(m - previous_mean_[k], 0.0f);
        previous_mean_[k] = m;
        largest = std::max(largest, m);
        sum += m;
    }

    // 3. Onsets.
    const double flux_ratio = sum <= 1e-9 ? 0.0 : flux / sum;
    const bool transient = options.transient_detection && has_previous_ && flux_ratio > 0.58;
    const bool inside = analysis_position_ + 2048.0 * step <= hi_d - 2048.0 * step;
    if ((transient || !has_previous_) && inside && options.short_window_hold) transient_hold_ = 4;
    const bool short_mode = inside && transient_hold_ > 0 && options.short_window_hold;
    // The phases restart from the analysis for every short-window frame, not only the one that saw the
    // onset: that frame sees it near its end, and propagating from there smears the hit ahead of itself
    // (about 6 ms early at a quarter slower). Restarting until the onset has crossed the frame centre
    // keeps it within a millisecond of its place.
    const bool phase_reset = (transient || short_mode) && options.phase_reset_at_transient;

    // 4. Phase propagation.
    const double hop_out = analysis_hop_ / step;  // the analysis hop in output-rate samples
    const double advance = static_cast<double>(kHop) / hop_out;
    const double bin_phase = kTwoPi / kFrameSize * hop_out;
    for (int k = 0; k < kBins; ++k) {
        const double expected = static_cast<double>(k) * bin_phase;
        if (!has_previous_ || phase_reset) {
            synthesis_phase_left_[k] = phase_left_[k];
            synthesis_phase_right_[k] = phase_right_[k];
        } else {
            double dl = Principal(phase_left_[k] - previous_phase_left_[k] - expected);
            double dr = Principal(phase_right_[k] - previous_phase_right_[k] - expected);
            if (!std::isfinite(dl)) dl = 0.0;
            if (!std::isfinite(dr)) dr = 0.0;
            synthesis_phase_left_[k] = Principal(synthesis_phase_left_[k] + (expected + dl) * advance);
            synthesis_phase_right_[k] = Principal(synthesis_phase_right_[k] + (expected + dr) * advance);
        }
        previous_phase_left_[k] = phase_left_[k];
        previous_phase_right_[k] = phase_right_[k];
    }

    // 5. Peaks, and for every bin the nearest one.
    if (options.peak_phase_locking) {
        const float threshold = 0.015f * largest;
        int last = 0;
        for (int k = 0; k < kBins; ++k) {
            const bool peak = k == 0 || k == kBins - 1 ||
                              (previous_mean_[k] >= threshold && previous_mean_[k - 1] <= previous_mean_[k] &&
                               previous_mean_[k + 1] < previous_mean_[k]);
            if (peak) last = k;
            nearest_peak_[k] = last;
        }
        int above = kBins - 1;
        for (int k = kBins - 1; k >= 0; --k) {
            if (nearest_peak_[k] == k) {
                above = k;
                continue;
            }
            if (above - k < k - nearest_peak_[k]) nearest_peak_[k] = above;
        }
    }

    // 6. Output spectrum: identity phase locking, then the common stereo rotation.
    for (int k = 0; k < kBins; ++k) {
        const int p = options.peak_phase_locking ? nearest_peak_[k] : k;
        double out_l = synthesis_phase_left_[k], out_r = synthesis_phase_right_[k];
        if (p != k) {
            out_l = synthesis_phase_left_[p] + Principal(phase_left_[k] - phase_left_[p]);
            out_r = synthesis_phase_right_[p] + Principal(phase_right_[k] - phase_right_[p]);
        }
        const double ml = magnitude_left_[k], mr = magnitude_right_[k];
        if (options.stereo_coherence) {
            const double rl = out_l - phase_left_[k];
            const double rr = out_r - phase_right_[k];
            const double u = std::cos(rr) * mr + std::cos(rl) * ml;
            const double v = std::sin(rr) * mr + std::sin(rl) * ml;
            const double rotation = u * u + v * v > 1e-20 ? std::atan2(v, u) : (mr <= ml ? rl : rr);
            out_l = phase_left_[k] + rotation;
            out_r = phase_right_[k] + rotation;
        }
        re_left_[k] = static_cast<float>(ml * std::cos(out_l));
        im_left_[k] = static_cast<float>(ml * std::sin(out_l));
        re_right_[k] = static_cast<float>(mr * std::cos(out_r));
        im_right_[k] = static_cast<float>(mr * std::sin(out_r));
    }
    has_previous_ = true;
    for (int k = kBins; k < kFrameSize; ++k) {
        re_left_[k] = re_left_[kFrameSize - k];
        im_left_[k] = -im_left_[kFrameSize - k];
        re_right_[k] = re_right_[kFrameSize - k];
        im_right_[k] = -im_right_[kFrameSize - k];
    }
    ComplexFft(re_left_.data(), im_left_.data(), kFrameSize, true);
    ComplexFft(re_right_.data(), im_right_.data(), kFrameSize, true);

    // 7. Limiter: the resynthesis must not build peaks the input did not have.
    float out_peak = 0.0f;
    double out_energy = 0.0;
    for (int i = 0; i < kFrameSize; ++i) {
        const float l = re_left_[i], r = re_right_[i];
        out_peak = std::max(out_peak, std::max(std::fabs(l), std::fabs(r)));
        out_energy += (static_cast<double>(l) * l + static_cast<double>(r) * r) * 0.5;
    }
    float g = 1.0f;
    if (in_peak > 1e-5f && out_peak > 0.9f && in_energy > 1e-10 && out_energy > 1e-10)
        g = std::min(in_peak * 1.1f / out_peak, 1.0f);
    if (g >= gain_state_) g = gain_state_ + (g - gain_state_) * 0.35f;
    gain_state_ = g;
    minimum_gain_ = std::min(minimum_gain_, g);
    if (g < 0.999999f) {
        ++limited_frames_;
        for (int i = 0; i < kFrameSize; ++i) {
            re_left_[i] *= g;
            re_right_[i] *= g;
        }
    }

    if (options.clear_at_transient && transient) {
        acc_left_.fill(0.0f);
        acc_right_.fill(0.0f);
        acc_weight_.fill(0.0f);
    }

    // 8. Overlap-add.
    for (int i = 0; i < kFrameSize; ++i) {
        const float s = short_mode ? 0.85f * short_window_[i] + 0.15f * window_[i] : window_[i];
        acc_left_[i] += s * re_left_[i];
        acc_right_[i] += s * re_right_[i];
        acc_weight_[i] += s * window_[i];
    }

    // 9. Emit one hop.
    for (int i = 0; i < kHop; ++i) {
        if (ring_count_ >= kRingSize) break;
        const float w = acc_weight_[i];
        ring_left_[ring_write_] = w > 1e-5f ? acc_left_[i] / w : 0.0f;
        ring_right_[ring_write_] = w > 1e-5f ? acc_right_[i] / w : 0.0f;
        ring_write_ = (ring_write_ + 1) % kRingSize;
        ++ring_count_;
    }
    std::copy(acc_left_.begin() + kHop, acc_left_.end(), acc_left_.begin());
    std::copy(acc_right_.begin() + kHop, acc_right_.end(), acc_right_.begin());
    std::copy(acc_weight_.begin() + kHop, acc_weight_.end(), acc_weight_.begin());
    std::fill(acc_left_.end() - kHop, acc_left_.end(), 0.0f);
    std::fill(acc_right_.end() - kHop, acc_right_.end(), 0.0f);
    std::fill(acc_weight_.end() - kHop, acc_weight_.end(), 0.0f);
    if (transient_hold_ > 0) --transient_hold_;
    analysis_position_ += analysis_hop_;
}

bool PhaseVocoder::pop_frame(float& left, float& right) {
    left = right = 0.0f;
    if (ring_count_ == 0) return false;
    const float f = static_cast<float>(std::clamp(fraction_, 0.0, 1.0));
    const uint64_t second = ring_count_ >= 2 ? (ring_read_ + 1) % kRingSize : ring_read_;
    left = ring_left_[ring_read_] + (ring_left_[second] - ring_left_[ring_read_]) * f;
    right = ring_right_[ring_read_] + (ring_right_[second] - ring_right_[ring_read_]) * f;
    fraction_ += pitch_ratio_;
    const uint64_t n = std::min(static_cast<uint64_t>(std::floor(fraction_)), ring_count_);
    ring_count_ -= n;
    ring_read_ = (ring_read_ + n) % kRingSize;
    fraction_ -= static_cast<double>(n);
    if (ring_count_ == 0) fraction_ = 0.0;
    return true;
}

}  // namespace quillvar::warp
