// PhaseVocoder. Warp worker thread only; no allocation, no locks.
//
// Time change comes from the analysis hop, pitch change from reading the output ring at the pitch
// ratio. Phases are propagated per bin, locked to the nearest spectral peak and turned by the same
// angle in both channels so the stereo image survives; a spectral-flux onset resets the phases and
// switches to a short synthesis window for a few frames so drum hits stay sharp.
//
// The two channels share one complex transform each way (left in the real part, right in the
// imaginary part). The bin loops work in single precision on wrapped phases with the branch-free
// helpers of spectral_math.h, so they vectorise; they are built twice, for the baseline instruction
// set and for AVX2, and picked at run time (the same arithmetic, so the same output).
//
// Phase locking and the stereo rotation are done on unit phasors instead of angles: a bin locked
// to peak p gets the phase synthesis[p] + (analysis[k] - analysis[p]), so its output is the input
// bin turned by the phasor exp(i (synthesis[p] - analysis[p])); the common stereo rotation is the
// direction of the magnitude-weighted sum of the two channels' phasors. That needs one sine/cosine
// pair per bin and channel and no arc tangent beyond the analysis.
#include "warp/phase_vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "warp/fft.h"
#include "warp/spectral_math.h"

namespace quillvar::warp {

namespace {

#define QV_INLINE inline __attribute__((always_inline))

constexpr double kTwoPi = 2.0 * M_PI;
constexpr int kBins = PhaseVocoder::kBins;
constexpr int kFrame = PhaseVocoder::kFrameSize;

// Remainder of x in [-pi, pi].
inline double Principal(double x) { return x - kTwoPi * std::nearbyint(x / kTwoPi); }

bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

typedef float V4 __attribute__((vector_size(16)));

QV_INLINE V4 Load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QV_INLINE V4 Max4(V4 a, V4 b) { return a > b ? a : b; }

QV_INLINE float LargestLane(V4 v) { return std::max(std::max(v[0], v[1]), std::max(v[2], v[3])); }

// Sum of x[0..n) and its largest element (n >= 0); four-lane partials.
QV_INLINE void SumAndLargest(const float* __restrict x, int n, float& sum, float& largest) {
    V4 s = {0.0f, 0.0f, 0.0f, 0.0f}, m = s;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const V4 v = Load4(x + i);
        s += v;
        m = Max4(m, v);
    }
    sum = (s[0] + s[1]) + (s[2] + s[3]);
    largest = LargestLane(m);
    for (; i < n; ++i) {
        sum += x[i];
        largest = std::max(largest, x[i]);
    }
}

// Largest absolute sample of two channels of a frame and their mean energy (sum of (a^2 + b^2) / 2).
void PeakAndEnergy(const float* __restrict a, const float* __restrict b, float& peak, double& energy) {
    V4 pk = {0.0f, 0.0f, 0.0f, 0.0f}, en = pk;
    for (int i = 0; i < kFrame; i += 4) {
        const V4 x = Load4(a + i), y = Load4(b + i);
        pk = Max4(pk, Max4(Max4(x, -x), Max4(y, -y)));
        en += (x * x + y * y) * 0.5f;
    }
    peak = LargestLane(pk);
    energy = (static_cast<double>(en[0]) + en[1]) + (static_cast<double>(en[2]) + en[3]);
}

// One frame of source at a constant fraction f between neighbours (the source and output rates are
// equal), windowed; `stride` is the source's channel count, `right` the channel read as right.
template <int kStride>
QV_INLINE void ReadAligned(const float* __restrict s, int right, float f, const float* __restrict window,
                           float* __restrict left_out, float* __restrict right_out) {
    for (int i = 0; i < kFrame; ++i) {
        const float* a = s + i * kStride;
        left_out[i] = (a[0] + (a[kStride] - a[0]) * f) * window[i];
        right_out[i] = (a[right] + (a[kStride + right] - a[right]) * f) * window[i];
    }
}

// Overlap-add of one output frame with synthesis window s.
QV_INLINE void OverlapAdd(const float* __restrict left, const float* __restrict right,
                          const float* __restrict s, const float* __restrict window, float* __restrict acc_l,
                          float* __restrict acc_r, float* __restrict acc_w) {
    for (int i = 0; i < kFrame; ++i) {
        acc_l[i] += s[i] * left[i];
        acc_r[i] += s[i] * right[i];
        acc_w[i] += s[i] * window[i];
    }
}

// n finished samples: the sums divided by their window weight (0 where it is too small).
QV_INLINE void Normalise(const float* __restrict acc_l, const float* __restrict acc_r,
                         const float* __restrict acc_w, int n, float* __restrict out_l,
                         float* __restrict out_r) {
    for (int j = 0; j < n; ++j) {
        const float w = acc_w[j];
        const float inv = w > 1e-5f ? 1.0f / w : 0.0f;
        out_l[j] = acc_l[j] * inv;
        out_r[j] = acc_r[j] * inv;
    }
}

QV_INLINE void Scale(float g, float* __restrict a, float* __restrict b) {
    for (int i = 0; i < kFrame; ++i) {
        a[i] *= g;
        b[i] *= g;
    }
}

// The bin loops below are plain loops over restrict-qualified arrays, so that they vectorise; each
// takes its arrays as parameters (the vectoriser does not see through restrict copies of struct
// members).

// Magnitudes and phases of one channel's bins.
QV_INLINE void MeasureChannel(const float* __restrict re, const float* __restrict im, float* __restrict power,
                              float* __restrict magnitude, float* __restrict phase) {
    for (int k = 0; k < kBins; ++k) {
        const float p = re[k] * re[k] + im[k] * im[k];
        power[k] = p;
        magnitude[k] = std::sqrt(p);
        phase[k] = PreciseAtan2(im[k], re[k]);
    }
}

// The mean magnitude of the two channels and its rise since the last frame.
QV_INLINE void MeasureMean(const float* __restrict power_l, const float* __restrict power_r,
                           float* __restrict mean, float* __restrict rise) {
    for (int k = 0; k < kBins; ++k) {
        const float m = std::sqrt((power_l[k] + power_r[k]) * 0.5f);
        const float up = m - mean[k];
        rise[k] = up > 0.0f ? up : 0.0f;
        mean[k] = m;
    }
}

// Advances every synthesis phase by the bin's measured frequency over the synthesis hop; on the
// first frame and at a phase reset the synthesis phases restart from the analysis.
template <bool kReset>
QV_INLINE void PropagateChannel(const float* __restrict phase, float* __restrict previous,
                                float* __restrict synthesis, const float* __restrict expected_advance,
                                const float* __restrict synthesis_advance, float advance) {
    for (int k = 0; k < kBins; ++k) {
        if (kReset) {
            synthesis[k] = phase[k];
        } else {
            float d = PrincipalArg(phase[k] - previous[k] - expected_advance[k]);
            d = std::fabs(d) <= 4.0f ? d : 0.0f;  // not finite: no deviation
            synthesis[k] = PrincipalArg(synthesis[k] + synthesis_advance[k] + d * advance);
        }
        previous[k] = phase[k];
    }
}

// exp(i (synthesis - analysis)) per bin: the turn a bin locked to it receives.
QV_INLINE void TurnPhasors(const float* __restrict synthesis, const float* __restrict phase,
                           float* __restrict turn_re, float* __restrict turn_im) {
    for (int k = 0; k < kBins; ++k) {
        float s, c;
        FastSinCos(PrincipalArg(synthesis[k] - phase[k]), s, c);
        turn_re[k] = c;
        turn_im[k] = s;
    }
}

// Turns every bin by its peak's phasor (identity phase locking), or with stereo coherence by the
// direction of both channels' peak phasors weighted by the bin's magnitudes, the same in both.
template <bool kLocking, bool kCoherence>
QV_INLINE void TurnBins(const int32_t* __restrict nearest, const float* __restrict turn_lre,
                        const float* __restrict turn_lim, const float* __restrict turn_rre,
                        const float* __restrict turn_rim, const float* __restrict magnitude_l,
                        const float* __restrict magnitude_r, float* __restrict lre, float* __restrict lim,
                        float* __restrict rre, float* __restrict rim) {
    for (int k = 0; k < kBins; ++k) {
        const int p = kLocking ? nearest[k] : k;
        float alr = turn_lre[p], ali = turn_lim[p], arr = turn_rre[p], ari = turn_rim[p];
        if (kCoherence) {
            const float ml = magnitude_l[k], mr = magnitude_r[k];
            const float u = arr * mr + alr * ml;
            const float v = ari * mr + ali * ml;
            const float n2 = u * u + v * v;
            const bool weighted = n2 > 1e-20f;
            const float inv = 1.0f / std::sqrt(weighted ? n2 : 1.0f);
            // Too quiet to weigh: the louder channel's turn (the left one on a tie).
            const bool left_leads = mr <= ml;
            const float fr = left_leads ? alr : arr, fi = left_leads ? ali : ari;
            const float rr = weighted ? u * inv : fr, ri = weighted ? v * inv : fi;
            alr = arr = rr;
            ali = ari = ri;
        }
        const float xl = lre[k], yl = lim[k], xr = rre[k], yr = rim[k];
        lre[k] = xl * alr - yl * ali;
        lim[k] = xl * ali + yl * alr;
        rre[k] = xr * arr - yr * ari;
        rim[k] = xr * ari + yr * arr;
    }
}

// The vocoder's per-bin arrays, handed to the bin stages below.
struct BinArrays {
    float* packed_re;
    float* packed_im;
    float* lre;
    float* lim;
    float* rre;
    float* rim;
    float* power_l;
    float* power_r;
    float* magnitude_l;
    float* magnitude_r;
    float* phase_l;
    float* phase_r;
    float* previous_l;
    float* previous_r;
    float* synthesis_l;
    float* synthesis_r;
    float* mean;
    float* rise;
    float* turn_lre;
    float* turn_lim;
    float* turn_rre;
    float* turn_rim;
    const float* expected_advance;
    const float* synthesis_advance;
    const int32_t* nearest_peak;
};

struct BinSums {
    float flux = 0.0f;
    float sum = 0.0f;
    float largest = 0.0f;
};

// Unpacks both spectra and measures them: magnitudes, phases, the mean magnitude of the two
// channels, its rise since the last frame, and their sums.
QV_INLINE void AnalyseBinsImpl(const BinArrays& a, bool stereo, BinSums& sums) {
    UnpackSpectra(a.packed_re, a.packed_im, kFrame, a.lre, a.lim, a.rre, a.rim);
    MeasureChannel(a.lre, a.lim, a.power_l, a.magnitude_l, a.phase_l);
    if (stereo) {
        MeasureChannel(a.rre, a.rim, a.power_r, a.magnitude_r, a.phase_r);
    } else {
        // A mono source: both channels are the left one, bit for bit.
        std::memcpy(a.rre, a.lre, sizeof(float) * kBins);
        std::memcpy(a.rim, a.lim, sizeof(float) * kBins);
        std::memcpy(a.power_r, a.power_l, sizeof(float) * kBins);
        std::memcpy(a.magnitude_r, a.magnitude_l, sizeof(float) * kBins);
        std::memcpy(a.phase_r, a.phase_l, sizeof(float) * kBins);
    }
    MeasureMean(a.power_l, a.power_r, a.mean, a.rise);
    float unused = 0.0f;
    SumAndLargest(a.rise, kBins, sums.flux, unused);
    SumAndLargest(a.mean, kBins, sums.sum, sums.largest);
}

QV_INLINE void PropagatePhasesImpl(const BinArrays& a, bool reset, float advance) {
    if (reset) {
        PropagateChannel<true>(a.phase_l, a.previous_l, a.synthesis_l, a.expected_advance,
                               a.synthesis_advance, advance);
        PropagateChannel<true>(a.phase_r, a.previous_r, a.synthesis_r, a.expected_advance,
                               a.synthesis_advance, advance);
    } else {
        PropagateChannel<false>(a.phase_l, a.previous_l, a.synthesis_l, a.expected_advance,
                                a.synthesis_advance, advance);
        PropagateChannel<false>(a.phase_r, a.previous_r, a.synthesis_r, a.expected_advance,
                                a.synthesis_advance, advance);
    }
}

// Turns the bins and repacks both output spectra into one transform for the inverse.
QV_INLINE void ResynthesiseBinsImpl(const BinArrays& a, bool locking, bool coherence) {
    TurnPhasors(a.synthesis_l, a.phase_l, a.turn_lre, a.turn_lim);
    TurnPhasors(a.synthesis_r, a.phase_r, a.turn_rre, a.turn_rim);
#define QV_TURN_BINS(locking_, coherence_)                                                         \
    TurnBins<locking_, coherence_>(a.nearest_peak, a.turn_lre, a.turn_lim, a.turn_rre, a.turn_rim, \
                                   a.magnitude_l, a.magnitude_r, a.lre, a.lim, a.rre, a.rim)
    if (locking) {
        if (coherence) {
            QV_TURN_BINS(true, true);
        } else {
            QV_TURN_BINS(true, false);
        }
    } else if (coherence) {
        QV_TURN_BINS(false, true);
    } else {
        QV_TURN_BINS(false, false);
    }
#undef QV_TURN_BINS
    RepackSpectra(a.lre, a.lim, a.rre, a.rim, kFrame, a.packed_re, a.packed_im);
}

// Each stage is built for the baseline instruction set and for AVX2 and picked at run time; both
// builds do the same arithmetic (no fused multiply-add), so their output is identical.
__attribute__((target("avx2"))) void AnalyseBinsAvx2(const BinArrays& a, bool stereo, BinSums& sums) {
    AnalyseBinsImpl(a, stereo, sums);
}
void AnalyseBinsBaseline(const BinArrays& a, bool stereo, BinSums& sums) { AnalyseBinsImpl(a, stereo, sums); }
__attribute__((target("avx2"))) void PropagatePhasesAvx2(const BinArrays& a, bool reset, float advance) {
    PropagatePhasesImpl(a, reset, advance);
}
void PropagatePhasesBaseline(const BinArrays& a, bool reset, float advance) {
    PropagatePhasesImpl(a, reset, advance);
}
__attribute__((target("avx2"))) void ResynthesiseBinsAvx2(const BinArrays& a, bool locking, bool coherence) {
    ResynthesiseBinsImpl(a, locking, coherence);
}
void ResynthesiseBinsBaseline(const BinArrays& a, bool locking, bool coherence) {
    ResynthesiseBinsImpl(a, locking, coherence);
}

}  // namespace

PhaseVocoder::PhaseVocoder() {
    for (int i = 0; i < kFrameSize; ++i) {
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / kFrameSize));
        short_window_[i] = 0.0f;
    }
    for (int j = 0; j < 768; ++j)
        short_window_[1664 + j] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * j / 768.0));
    for (int i = 0; i < kFrameSize; ++i) short_mix_window_[i] = 0.85f * short_window_[i] + 0.15f * window_[i];
    // A bin's expected advance scaled to the synthesis hop is k x 2 pi / 4096 x 512 = k x pi / 4,
    // whatever the ratios.
    for (int k = 0; k < kBins; ++k) synthesis_advance_[k] = static_cast<float>(Principal(k * (M_PI / 4.0)));
    update_expected_advance_();
    reset(0.0);
}

void PhaseVocoder::reset(double start_position) {
    finished_ = false;
    has_previous_ = false;
    analysis_position_ = std::isfinite(start_position) ? start_position : 0.0;
    acc_left_.fill(0.0f);
    acc_right_.fill(0.0f);
    acc_weight_.fill(0.0f);
    packed_re_.fill(0.0f);
    packed_im_.fill(0.0f);
    spectrum_left_re_.fill(0.0f);
    spectrum_left_im_.fill(0.0f);
    spectrum_right_re_.fill(0.0f);
    spectrum_right_im_.fill(0.0f);
    previous_phase_left_.fill(0.0f);
    previous_phase_right_.fill(0.0f);
    synthesis_phase_left_.fill(0.0f);
    synthesis_phase_right_.fill(0.0f);
    power_left_.fill(0.0f);
    power_right_.fill(0.0f);
    magnitude_left_.fill(0.0f);
    magnitude_right_.fill(0.0f);
    phase_left_.fill(0.0f);
    phase_right_.fill(0.0f);
    previous_mean_.fill(0.0f);
    rise_.fill(0.0f);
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
    update_expected_advance_();
}

void PhaseVocoder::update_expected_advance_() {
    // Wrapped in double precision: k x the hop reaches thousands of radians.
    const double bin_phase = kTwoPi / kFrameSize * (analysis_hop_ / source_step_);
    for (int k = 0; k < kBins; ++k) expected_advance_[k] = static_cast<float>(Principal(k * bin_phase));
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
    const double position = analysis_position_;
    float* __restrict packed_re = packed_re_.data();
    float* __restrict packed_im = packed_im_.data();

    // 1. Analysis: the source resampled to the output rate while it is windowed, left into the real
    // and right into the imaginary part of one transform.
    if (position >= lo_d && position + (kFrameSize - 1) * step + 1.0 < hi_d) {
        // The whole frame and every right-hand neighbour lie inside the range: no per-sample checks.
        const int64_t ch64 = ch;
        const int right = stereo ? 1 : 0;
        if (step == 1.0 && ch <= 2) {
            // Equal rates: one fraction for the whole frame.
            const auto k0 = static_cast<int64_t>(std::floor(position));
            const float f = static_cast<float>(position - static_cast<double>(k0));
            const float* s = source + k0 * ch64;
            if (ch == 2) {
                ReadAligned<2>(s, 1, f, window_.data(), packed_re, packed_im);
            } else {
                ReadAligned<1>(s, 0, f, window_.data(), packed_re, packed_im);
            }
        } else {
            for (int i = 0; i < kFrameSize; ++i) {
                const double x = position + static_cast<double>(i) * step;
                const auto k = static_cast<int64_t>(x);  // x >= 0: truncation is the floor
                const float f = static_cast<float>(x - static_cast<double>(k));
                const float* a = source + k * ch64;
                const float* b = a + ch64;
                packed_re[i] = (a[0] + (b[0] - a[0]) * f) * window_[i];
                packed_im[i] = (a[right] + (b[right] - a[right]) * f) * window_[i];
            }
        }
    } else {
        for (int i = 0; i < kFrameSize; ++i) {
            const double x = position + static_cast<double>(i) * step;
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
            packed_re[i] = l * window_[i];
            packed_im[i] = r * window_[i];
        }
    }
    float in_peak = 0.0f;
    double in_energy = 0.0;
    PeakAndEnergy(packed_re, packed_im, in_peak, in_energy);

    ComplexFft(packed_re, packed_im, kFrameSize, false);

    const BinArrays bins{packed_re,
                         packed_im,
                         spectrum_left_re_.data(),
                         spectrum_left_im_.data(),
                         spectrum_right_re_.data(),
                         spectrum_right_im_.data(),
                         power_left_.data(),
                         power_right_.data(),
                         magnitude_left_.data(),
                         magnitude_right_.data(),
                         phase_left_.data(),
                         phase_right_.data(),
                         previous_phase_left_.data(),
                         previous_phase_right_.data(),
                         synthesis_phase_left_.data(),
                         synthesis_phase_right_.data(),
                         previous_mean_.data(),
                         rise_.data(),
                         turn_left_re_.data(),
                         turn_left_im_.data(),
                         turn_right_re_.data(),
                         turn_right_im_.data(),
                         expected_advance_.data(),
                         synthesis_advance_.data(),
                         nearest_peak_.data()};
    const bool avx2 = HasAvx2();

    // 2. Magnitudes, phases and spectral flux.
    BinSums sums;
    if (avx2) {
        AnalyseBinsAvx2(bins, stereo, sums);
    } else {
        AnalyseBinsBaseline(bins, stereo, sums);
    }
    const double flux = has_previous_ ? sums.flux : 0.0;
    const double sum = sums.sum;
    const float largest = sums.largest;

    // 3. Onsets.
    const double flux_ratio = sum <= 1e-9 ? 0.0 : flux / sum;
    const bool transient = options.transient_detection && has_previous_ && flux_ratio > 0.58;
    const bool inside = position + 2048.0 * step <= hi_d - 2048.0 * step;
    if ((transient || !has_previous_) && inside && options.short_window_hold) transient_hold_ = 4;
    const bool short_mode = inside && transient_hold_ > 0 && options.short_window_hold;
    // The phases restart from the analysis for every short-window frame, not only the one that saw the
    // onset: that frame sees it near its end, and propagating from there smears the hit ahead of itself
    // (about 6 ms early at a quarter slower). Restarting until the onset has crossed the frame centre
    // keeps it within a millisecond of its place.
    const bool phase_reset = (transient || short_mode) && options.phase_reset_at_transient;

    // 4. Phase propagation.
    const double hop_out = analysis_hop_ / step;  // the analysis hop in output-rate samples
    const auto advance = static_cast<float>(static_cast<double>(kHop) / hop_out);
    if (avx2) {
        PropagatePhasesAvx2(bins, !has_previous_ || phase_reset, advance);
    } else {
        PropagatePhasesBaseline(bins, !has_previous_ || phase_reset, advance);
    }

    // 5. Peaks, and for every bin the nearest one.
    if (options.peak_phase_locking) {
        const float threshold = 0.015f * largest;
        const float* mean = previous_mean_.data();
        int last = 0;
        for (int k = 0; k < kBins; ++k) {
            const bool peak = k == 0 || k == kBins - 1 ||
                              (mean[k] >= threshold && mean[k - 1] <= mean[k] && mean[k + 1] < mean[k]);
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

    // 6. Output spectrum: identity phase locking, then the common stereo rotation; both spectra are
    // repacked into one transform for the inverse.
    if (avx2) {
        ResynthesiseBinsAvx2(bins, options.peak_phase_locking, options.stereo_coherence);
    } else {
        ResynthesiseBinsBaseline(bins, options.peak_phase_locking, options.stereo_coherence);
    }
    has_previous_ = true;
    ComplexFft(packed_re, packed_im, kFrameSize, true);
    if (!stereo) std::memcpy(packed_im, packed_re, sizeof(float) * kFrameSize);

    // 7. Limiter: the resynthesis must not build peaks the input did not have.
    float out_peak = 0.0f;
    double out_energy = 0.0;
    PeakAndEnergy(packed_re, packed_im, out_peak, out_energy);
    float g = 1.0f;
    if (in_peak > 1e-5f && out_peak > 0.9f && in_energy > 1e-10 && out_energy > 1e-10)
        g = std::min(in_peak * 1.1f / out_peak, 1.0f);
    if (g >= gain_state_) g = gain_state_ + (g - gain_state_) * 0.35f;
    gain_state_ = g;
    minimum_gain_ = std::min(minimum_gain_, g);
    if (g < 0.999999f) {
        ++limited_frames_;
        Scale(g, packed_re, packed_im);
    }

    if (options.clear_at_transient && transient) {
        acc_left_.fill(0.0f);
        acc_right_.fill(0.0f);
        acc_weight_.fill(0.0f);
    }

    // 8. Overlap-add.
    OverlapAdd(packed_re, packed_im, short_mode ? short_mix_window_.data() : window_.data(), window_.data(),
               acc_left_.data(), acc_right_.data(), acc_weight_.data());

    // 9. Emit one hop, stopping early once the ring is full.
    {
        const auto room = static_cast<int>(std::min<uint64_t>(kHop, kRingSize - ring_count_));
        int i = 0;
        while (i < room) {
            const int run = static_cast<int>(std::min<uint64_t>(room - i, kRingSize - ring_write_));
            Normalise(acc_left_.data() + i, acc_right_.data() + i, acc_weight_.data() + i, run,
                      ring_left_.data() + ring_write_, ring_right_.data() + ring_write_);
            ring_write_ = (ring_write_ + static_cast<uint64_t>(run)) % kRingSize;
            ring_count_ += static_cast<uint64_t>(run);
            i += run;
        }
    }
    constexpr std::size_t kKept = sizeof(float) * (kFrameSize - kHop);
    std::memmove(acc_left_.data(), acc_left_.data() + kHop, kKept);
    std::memmove(acc_right_.data(), acc_right_.data() + kHop, kKept);
    std::memmove(acc_weight_.data(), acc_weight_.data() + kHop, kKept);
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
