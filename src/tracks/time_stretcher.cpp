// LayerTimeStretcher. prime runs on the core thread outside a block (it allocates); everything else
// runs on the core thread inside a block: no locks, no allocation.
#include "tracks/time_stretcher.h"

#include <algorithm>
#include <cmath>

#include "warp/fft.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kInvTwoPi = 0.15915494309189533577f;

// Phase wrapped to [-pi, pi].
inline float PrincipalArg(float x) { return x - kTwoPi * std::nearbyint(x * kInvTwoPi); }

// atan2 to about 1e-5 rad: a minimax polynomial on [0, 1] with octant folding, branch-free so the
// bin loop vectorises.
inline float FastAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float mx = std::max(ax, ay), mn = std::min(ax, ay);
    const float a = mn / (mx + 1e-30f);
    const float s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    r = ay > ax ? 1.57079637f - r : r;
    r = x < 0.0f ? kPi - r : r;
    return y < 0.0f ? -r : r;
}

// sin and cos of a phase in [-pi, pi] to about 1e-6.
inline void FastSinCos(float x, float& s, float& c) {
    // Fold into [-pi/2, pi/2] for the sine; cosine via the same fold with a sign.
    const float hp = 1.57079637f;
    float y = x;
    float sign_c = 1.0f;
    if (y > hp) {
        y = kPi - y;
        sign_c = -1.0f;
    } else if (y < -hp) {
        y = -kPi - y;
        sign_c = -1.0f;
    }
    const float z = y * y;
    s = y * (1.0f + z * (-0.166666657f + z * (0.00833330024f + z * (-0.000198393478f + z * 2.71107534e-6f))));
    c = sign_c * (1.0f + z * (-0.5f + z * (0.0416666418f + z * (-0.00138867637f + z * 2.43904487e-5f))));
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
    tables_advance = tables_scale = -1.0;
    quillvar::warp::PrepareFftTables();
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
    const int half = n / 2;
    float* __restrict re = fft_re.data();
    float* __restrict im = fft_im.data();
    const float* __restrict w = window.data();

    // Analysis frame: left into the real part, right into the imaginary part.
    for (int i = 0; i < n; ++i) {
        float l, r;
        ReadClipFrameInterpolated(src, analysis_position + i, l, r);
        re[i] = w[i] * l;
        im[i] = w[i] * r;
    }
    LayerFft(re, im, n, false);

    const float c = static_cast<float>(scale);
    float* __restrict prev_l = previous_phase[0].data();
    float* __restrict prev_r = previous_phase[1].data();
    float* __restrict psi_l = synthesis_phase[0].data();
    float* __restrict psi_r = synthesis_phase[1].data();
    const float* __restrict ea = expected_advance.data();
    const float* __restrict es = expected_synthesis.data();
    const bool first = !has_previous_frame;
    has_previous_frame = 1;
    for (int k = 0; k <= half; ++k) {
        const int nk = (n - k) & (n - 1);
        const float a = re[k], b = im[k], cc = re[nk], d = im[nk];
        // Unpack the two real spectra from the packed transform.
        const float lr = 0.5f * (a + cc), li = 0.5f * (b - d);
        const float rr = 0.5f * (b + d), ri = -0.5f * (a - cc);

        const float ml = std::sqrt(lr * lr + li * li), mr = std::sqrt(rr * rr + ri * ri);
        const float phl = FastAtan2(li, lr), phr = FastAtan2(ri, rr);
        const float dl = PrincipalArg(phl - prev_l[k] - ea[k]);
        const float dr = PrincipalArg(phr - prev_r[k] - ea[k]);
        prev_l[k] = phl;
        prev_r[k] = phr;
        // The running phase is kept wrapped: an unbounded float accumulator would lose all
        // precision after a few minutes of playback.
        const float pl = first ? phl : PrincipalArg(psi_l[k] + dl * c + es[k]);
        const float pr = first ? phr : PrincipalArg(psi_r[k] + dr * c + es[k]);
        psi_l[k] = pl;
        psi_r[k] = pr;
        float sl, cl, sr, cr;
        FastSinCos(pl, sl, cl);
        FastSinCos(pr, sr, cr);
        // Left spectrum in bin k, right spectrum parked in the mirrored bin until the repack below.
        re[k] = ml * cl;
        im[k] = ml * sl;
        if (k != 0 && k != half) {
            re[nk] = mr * cr;
            im[nk] = mr * sr;
        } else {
            // The output is real: bins 0 and N/2 keep only their real parts.
            im[k] = mr * cr;
        }
    }
    // Repack Y = YL + i YR into a full spectrum: W[k] = YL[k] + i YR[k], W[N-k] = conj(YL[k]) + i
    // conj(YR[k]).
    for (int k = 1; k < half; ++k) {
        const int nk = n - k;
        const float p = re[k], q = im[k], r = re[nk], s = im[nk];
        re[k] = p - s;
        im[k] = q + r;
        re[nk] = p + s;
        im[nk] = r - q;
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
    for (int i = 0; i < hop && ring_fill < size; ++i) {
        // Right after a reset only one window covers the first samples: never divide by less than a
        // quarter, so they fade in instead of being blown up.
        const float g = 1.0f / std::max(weight[i], 0.25f);
        ring[0][ring_write] = acc_l[i] * g;
        ring[1][ring_write] = acc_r[i] * g;
        ring_write = ring_write + 1 == size ? 0 : ring_write + 1;
        ++ring_fill;
    }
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
