// LayerTimeStretcher. prime runs on the core thread outside a block (it allocates); everything else
// runs on the core thread inside a block: no locks, no allocation.
#include "tracks/time_stretcher.h"

#include <algorithm>
#include <cmath>

#include "warp/fft.h"
#include "warp/spectral_math.h"

namespace {

#define QV_INLINE inline __attribute__((always_inline))

using quillvar::warp::FastAtan2;
using quillvar::warp::FastSinCos;
using quillvar::warp::PrincipalArg;
using quillvar::warp::RepackSpectra;
using quillvar::warp::UnpackSpectra;

struct SpectralStep {
    float* re;
    float* im;
    int n;
    float* prev_l;
    float* prev_r;
    float* psi_l;
    float* psi_r;
    const float* expected_advance;
    const float* expected_synthesis;
    float* spectrum[4];  // left re, left im, right re, right im; N / 2 + 1 each
    float scale;
    bool first;
};

// One channel's bins: keep each magnitude, advance each phase by its measured frequency scaled to
// the synthesis hop, and replace the bin by the resynthesised one. The first hop after a reset takes
// the analysis phases as they are (a compile-time choice: a run-time flag in the loop keeps it
// from vectorising).
template <bool kFirst>
QV_INLINE void AdvancePhases(float* __restrict bin_re, float* __restrict bin_im, float* __restrict previous,
                             float* __restrict running, const float* __restrict expected_advance,
                             const float* __restrict expected_synthesis, int bins, float scale) {
    for (int k = 0; k < bins; ++k) {
        const float x = bin_re[k], y = bin_im[k];
        const float m = std::sqrt(x * x + y * y);
        const float phase = FastAtan2(y, x);
        const float deviation = PrincipalArg(phase - previous[k] - expected_advance[k]);
        previous[k] = phase;
        // The running phase is kept wrapped: an unbounded float accumulator would lose all
        // precision after a few minutes of playback.
        const float psi =
            kFirst ? phase : PrincipalArg(running[k] + deviation * scale + expected_synthesis[k]);
        running[k] = psi;
        float s, c;
        FastSinCos(psi, s, c);
        bin_re[k] = m * c;
        bin_im[k] = m * s;
    }
}

// The phase vocoder's per-bin work on one packed transform, split into plain loops over contiguous
// arrays so that the compiler vectorises each.
QV_INLINE void RunSpectralStep(const SpectralStep& a) {
    float* const* sp = a.spectrum;
    const int bins = a.n / 2 + 1;
    UnpackSpectra(a.re, a.im, a.n, sp[0], sp[1], sp[2], sp[3]);
    if (a.first) {
        AdvancePhases<true>(sp[0], sp[1], a.prev_l, a.psi_l, a.expected_advance, a.expected_synthesis, bins,
                            a.scale);
        AdvancePhases<true>(sp[2], sp[3], a.prev_r, a.psi_r, a.expected_advance, a.expected_synthesis, bins,
                            a.scale);
    } else {
        AdvancePhases<false>(sp[0], sp[1], a.prev_l, a.psi_l, a.expected_advance, a.expected_synthesis, bins,
                             a.scale);
        AdvancePhases<false>(sp[2], sp[3], a.prev_r, a.psi_r, a.expected_advance, a.expected_synthesis, bins,
                             a.scale);
    }
    RepackSpectra(sp[0], sp[1], sp[2], sp[3], a.n, a.re, a.im);
}

// The bin loop is most of a hop, so it is also built for AVX2 and picked at run time; both builds
// do the same arithmetic (no fused multiply-add), so their output is identical.
__attribute__((target("avx2"))) void RunSpectralStepAvx2(const SpectralStep& a) { RunSpectralStep(a); }
void RunSpectralStepBaseline(const SpectralStep& a) { RunSpectralStep(a); }

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// `count` frames at position, position + 1, ... with exactly the arithmetic of
// ReadClipFrameInterpolated, but without its per-frame library calls (fmod, floor) and bounds
// checks: render_ahead has already clamped the region into the clip (0 <= start < end <= frames).
void ReadClipRun(const StretchSource& src, double position, int count, float* __restrict left,
                 float* __restrict right) {
    const int channels = std::max(1, src.channels);
    const uint64_t frames = src.sample_count / static_cast<uint64_t>(channels);
    const int64_t last = static_cast<int64_t>(frames) - 1;
    const float* __restrict s = src.samples;
    const double start = src.region_start, end = src.region_end, length = end - start;
    const int64_t loop_start = std::clamp<int64_t>(static_cast<int64_t>(start), 0, last);
    const bool wrap = src.wrap;
    for (int i = 0; i < count; ++i) {
        double p = position + i;
        if (!std::isfinite(p)) {
            left[i] = right[i] = 0.0f;
            continue;
        }
        if (wrap) {
            // The analysis position is kept inside the region, so a frame is at most one lap past
            // the end unless the region is shorter than the frame; fmod only for the latter.
            const double x = p - start;
            double m;
            if (x >= 0.0 && x < length) {
                m = x;
            } else if (x >= length && x < 2.0 * length) {
                m = x - length;  // exact: x and length are within a factor of two
            } else {
                m = std::fmod(x, length);
                if (m < 0.0) m += length;
            }
            p = start + m;
        } else if (p < start || p >= end) {
            left[i] = right[i] = 0.0f;
            continue;
        }
        // p >= start >= 0, so truncation is floor.
        int64_t i0 = static_cast<int64_t>(p);
        const float frac = static_cast<float>(p - static_cast<double>(i0));
        int64_t i1 = i0 + 1;
        if (static_cast<double>(i1) >= end) i1 = wrap ? loop_start : i0;
        i0 = std::min(i0, last);
        i1 = std::min(i1, last);
        if (channels == 1) {
            const float a0 = s[i0], a1 = s[i1];
            left[i] = right[i] = a0 + (a1 - a0) * frac;
        } else {
            const float* f0 = s + i0 * channels;
            const float* f1 = s + i1 * channels;
            left[i] = f0[0] + (f1[0] - f0[0]) * frac;
            right[i] = f0[1] + (f1[1] - f0[1]) * frac;
        }
    }
}

}  // namespace

double WrapPosition(double length, double start, double x) {
    if (!(length > 0.0) || !std::isfinite(x)) return start;
    double m = std::fmod(x - start, length);
    if (m < 0.0) m += length;
    return start + m;
}

void ReadClipFrameInterpolated(const StretchSource& src, double position, float& left, float& right) {
    left = right = 0.0f;
    const int channels = std::max(1, src.channels);
    const uint64_t frames = src.sample_count / static_cast<uint64_t>(channels);
    if (src.samples == nullptr || frames == 0 || !std::isfinite(position)) return;
    const double start = src.region_start, end = src.region_end;
    if (src.wrap) {
        position = WrapPosition(end - start, start, position);
    } else if (position < start || position >= end) {
        return;
    }
    const double fl = std::floor(position);
    const int64_t last = static_cast<int64_t>(frames) - 1;
    int64_t i0 = static_cast<int64_t>(fl);
    int64_t i1 = i0 + 1;
    if (static_cast<double>(i1) >= end) i1 = src.wrap ? static_cast<int64_t>(start) : i0;
    i0 = std::clamp<int64_t>(i0, 0, last);
    i1 = std::clamp<int64_t>(i1, 0, last);
    const float frac = static_cast<float>(position - fl);
    auto sample = [&](int64_t frame, int ch) -> float {
        const uint64_t index = static_cast<uint64_t>(frame) * channels + ch;
        return index < src.sample_count ? src.samples[index] : 0.0f;
    };
    const float a0 = sample(i0, 0), a1 = sample(i1, 0);
    left = a0 + (a1 - a0) * frac;
    if (channels == 1) {
        right = left;
    } else {
        const float b0 = sample(i0, 1), b1 = sample(i1, 1);
        right = b0 + (b1 - b0) * frac;
    }
}

void LayerFft(float* re, float* im, int n, bool inverse) { quillvar::warp::ComplexFft(re, im, n, inverse); }

void LayerTimeStretcher::prime(double position) {
    int n = 256;
    while (n < std::max(256, frame_size)) n <<= 1;
    frame_size = n;
    output_hop = n / 2;
    source_advance = static_cast<double>(n / 2);
    rounded_source_advance = n / 2;
    ratio = 1.0;
    inverse_ratio = 1.0f;
    window.assign(n, 0.0f);
    for (int i = 0; i < n; ++i) {
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / static_cast<double>(n - 1)));
    }
    fft_re.assign(n, 0.0f);
    fft_im.assign(n, 0.0f);
    for (int c = 0; c < 2; ++c) {
        previous_phase[c].assign(n / 2 + 1, 0.0f);
        synthesis_phase[c].assign(n / 2 + 1, 0.0f);
        accumulator[c].assign(n, 0.0f);
        ring[c].assign(static_cast<size_t>(8) * n, 0.0f);
    }
    window_weight.assign(n, 0.0f);
    expected_advance.assign(n / 2 + 1, 0.0f);
    expected_synthesis.assign(n / 2 + 1, 0.0f);
    for (std::vector<float>& part : spectrum) part.assign(n / 2 + 1, 0.0f);
    tables_advance = tables_scale = -1.0;
    quillvar::warp::PrepareFftTables();
    // The processor check runs once behind a static guard; take it here, not in the first hop.
    (void)HasAvx2();
    primed = 1;
    reset(position);
}

void LayerTimeStretcher::reset(double position) {
    if (!primed) return;
    finished = 0;
    reset_needed = 0;
    const double p = position > 0.0 && std::isfinite(position) ? position : 0.0;
    analysis_position = output_position = p;
    for (int c = 0; c < 2; ++c) {
        std::fill(accumulator[c].begin(), accumulator[c].end(), 0.0f);
        std::fill(previous_phase[c].begin(), previous_phase[c].end(), 0.0f);
        std::fill(synthesis_phase[c].begin(), synthesis_phase[c].end(), 0.0f);
    }
    std::fill(window_weight.begin(), window_weight.end(), 0.0f);
    ring_read = ring_write = ring_fill = 0;
    has_previous_frame = 0;
}

void LayerTimeStretcher::clear_output() {
    finished = 0;
    reset_needed = 0;
    ring_read = ring_write = ring_fill = 0;
}

void LayerTimeStretcher::set_ratio(double new_ratio) {
    const double r = std::clamp(std::isfinite(new_ratio) ? new_ratio : 1.0, 1.0 / 512.0, 64.0);
    output_hop = std::max(1, frame_size / 2);
    double advance = r * output_hop;
    if (!std::isfinite(advance)) advance = output_hop;
    source_advance = advance;
    rounded_source_advance = static_cast<int32_t>(std::clamp(std::nearbyint(advance), 1.0, 2147483647.0));
    ratio = r;
    inverse_ratio = static_cast<float>(1.0 / r);
}

void LayerTimeStretcher::rebuild_tables_(double scale) {
    // Per-bin expected advance e_k = k 2 pi / N x advance, wrapped in double so that the float
    // per-hop arithmetic only ever sees phases near [-pi, pi].
    const int n = frame_size;
    const double omega = 2.0 * M_PI / n * source_advance;
    for (int k = 0; k <= n / 2; ++k) {
        const double e = omega * k;
        expected_advance[k] = static_cast<float>(std::remainder(e, 2.0 * M_PI));
        expected_synthesis[k] = static_cast<float>(std::remainder(e * scale, 2.0 * M_PI));
    }
    tables_advance = source_advance;
    tables_scale = scale;
}

void LayerTimeStretcher::render_ahead(const StretchSource& src, uint32_t frames_wanted, double rate_ratio) {
    if (!primed) return;
    const int channels = std::max(1, src.channels);
    const uint64_t frames = src.samples ? src.sample_count / static_cast<uint64_t>(channels) : 0;
    if (frames == 0) {
        finished = 1;
        return;
    }
    const double start = std::clamp(src.region_start, 0.0, static_cast<double>(frames - 1));
    const double end = std::clamp(src.region_end, start + 1.0, static_cast<double>(frames));
    if (src.wrap) {
        analysis_position = WrapPosition(end - start, start, analysis_position);
        output_position = WrapPosition(end - start, start, output_position);
    } else {
        analysis_position = std::max(analysis_position, start);
        output_position = std::max(output_position, start);
    }
    StretchSource region = src;
    region.region_start = start;
    region.region_end = end;
    const uint32_t want = std::min(frames_wanted, ring_size());
    const double rr = rate_ratio > 0.0 && std::isfinite(rate_ratio) ? rate_ratio : 1.0;
    const double scale = static_cast<double>(output_hop) / source_advance * rr;
    if (tables_advance != source_advance || tables_scale != scale) rebuild_tables_(scale);
    while (ring_fill < want && !finished) {
        if (!src.wrap && analysis_position >= end) {
            finished = 1;
            break;
        }
        run_hop_(region, scale);
        analysis_position += source_advance;
        if (src.wrap && analysis_position >= end)
            analysis_position = WrapPosition(end - start, start, analysis_position);
    }
}

void LayerTimeStretcher::run_hop_(const StretchSource& src, double scale) {
    const int n = frame_size;
    float* __restrict re = fft_re.data();
    float* __restrict im = fft_im.data();
    const float* __restrict w = window.data();

    // Analysis frame: left into the real part, right into the imaginary part.
    ReadClipRun(src, analysis_position, n, re, im);
    for (int i = 0; i < n; ++i) {
        re[i] *= w[i];
        im[i] *= w[i];
    }
    LayerFft(re, im, n, false);

    SpectralStep step{re,
                      im,
                      n,
                      previous_phase[0].data(),
                      previous_phase[1].data(),
                      synthesis_phase[0].data(),
                      synthesis_phase[1].data(),
                      expected_advance.data(),
                      expected_synthesis.data(),
                      {spectrum[0].data(), spectrum[1].data(), spectrum[2].data(), spectrum[3].data()},
                      static_cast<float>(scale),
                      !has_previous_frame};
    has_previous_frame = 1;
    if (HasAvx2()) {
        RunSpectralStepAvx2(step);
    } else {
        RunSpectralStepBaseline(step);
    }
    LayerFft(re, im, n, true);

    float* __restrict acc_l = accumulator[0].data();
    float* __restrict acc_r = accumulator[1].data();
    float* __restrict weight = window_weight.data();
    for (int i = 0; i < n; ++i) {
        acc_l[i] += w[i] * re[i];
        acc_r[i] += w[i] * im[i];
        weight[i] += w[i] * w[i];
    }
    const uint32_t size = ring_size();
    const int hop = output_hop;
    // A full ring drops the rest of the hop; what fits is written in at most two contiguous runs.
    const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(hop), size - ring_fill);
    for (uint32_t done = 0; done < count;) {
        const uint32_t run = std::min(count - done, size - ring_write);
        float* __restrict out_l = ring[0].data() + ring_write;
        float* __restrict out_r = ring[1].data() + ring_write;
        const float* __restrict in_l = acc_l + done;
        const float* __restrict in_r = acc_r + done;
        const float* __restrict wt = weight + done;
        for (uint32_t i = 0; i < run; ++i) {
            // Right after a reset only one window covers the first samples: never divide by less
            // than a quarter, so they fade in instead of being blown up.
            const float g = 1.0f / std::max(wt[i], 0.25f);
            out_l[i] = in_l[i] * g;
            out_r[i] = in_r[i] * g;
        }
        ring_write = ring_write + run == size ? 0 : ring_write + run;
        done += run;
    }
    ring_fill += count;
    std::copy(acc_l + hop, acc_l + n, acc_l);
    std::copy(acc_r + hop, acc_r + n, acc_r);
    std::copy(weight + hop, weight + n, weight);
    std::fill(acc_l + n - hop, acc_l + n, 0.0f);
    std::fill(acc_r + n - hop, acc_r + n, 0.0f);
    std::fill(weight + n - hop, weight + n, 0.0f);
}

bool LayerTimeStretcher::pop(float& left, float& right) {
    if (ring_fill == 0 || ring[0].empty()) {
        left = right = 0.0f;
        return false;
    }
    left = ring[0][ring_read];
    right = ring[1][ring_read];
    ring_read = ring_read + 1 == ring_size() ? 0 : ring_read + 1;
    --ring_fill;
    return true;
}
