// Single-precision phase arithmetic and packed-spectrum helpers shared by the spectral processors (the
// layer's real-time time-stretcher and the warp renderer's phase vocoder). Any thread; no state.
//
// Everything is written branch-free, so that a bin loop built from these helpers vectorises; the
// translation units that use them are compiled with -fno-math-errno and -fno-trapping-math, which
// that needs and which changes no computed value.
#pragma once

#include <cmath>

namespace quillvar::warp {

inline constexpr float kSpectralPi = 3.14159265358979323846f;
inline constexpr float kSpectralTwoPi = 6.28318530717958647692f;
inline constexpr float kSpectralInvTwoPi = 0.15915494309189533577f;

// Round to nearest, ties to even, as nearbyint does in the default rounding mode, but without a
// library call so that the bin loop vectorises on the baseline instruction set. Adding 1.5 x 2^23
// pushes the fraction out of the mantissa; beyond 2^22 the value is returned as it is (a phase that
// large has no fractional precision left anyway).
inline __attribute__((always_inline)) float RoundNearest(float v) {
    constexpr float kMagic = 12582912.0f;
    const float rounded = (v + kMagic) - kMagic;
    return std::fabs(v) < 4194304.0f ? rounded : v;
}

// Phase wrapped to [-pi, pi].
inline __attribute__((always_inline)) float PrincipalArg(float x) {
    return x - kSpectralTwoPi * RoundNearest(x * kSpectralInvTwoPi);
}

// atan2 to about 2e-4 rad: a short minimax polynomial on [0, 1] with octant folding, branch-free so
// the bin loop vectorises.
inline __attribute__((always_inline)) float FastAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float mx = ay > ax ? ay : ax, mn = ay < ax ? ay : ax;
    const float a = mn / (mx + 1e-30f);
    const float s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    r = ay > ax ? 1.57079637f - r : r;
    r = x < 0.0f ? kSpectralPi - r : r;
    return y < 0.0f ? -r : r;
}

// atan2 to about 3e-7 rad, for phases that are propagated over many frames: the ratio in [0, 1] is
// folded once more around pi / 4 (into [-(sqrt 2 - 1), sqrt 2 - 1]), where a degree-9 odd
// polynomial is exact to float precision. Branch-free like FastAtan2.
inline __attribute__((always_inline)) float PreciseAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float mx = ay > ax ? ay : ax, mn = ay < ax ? ay : ax;
    const bool upper = mn > 0.414213562f * mx;
    const float num = upper ? mn - mx : mn, den = upper ? mn + mx : mx;
    const float a = num / (den + 1e-30f);
    const float z = a * a;
    float r =
        (((0.0805374449538f * z - 0.138776856032f) * z + 0.199777106478f) * z - 0.333329491539f) * z * a + a;
    r = upper ? 0.785398163f + r : r;
    r = ay > ax ? 1.57079637f - r : r;
    r = x < 0.0f ? kSpectralPi - r : r;
    return y < 0.0f ? -r : r;
}

// sin and cos of a phase in [-pi, pi] to about 1.3e-5. The fold into [-pi/2, pi/2] is written as
// selects, not branches, so the bin loop stays vectorised.
inline __attribute__((always_inline)) void FastSinCos(float x, float& s, float& c) {
    const float hp = 1.57079637f;
    const float folded_high = kSpectralPi - x, folded_low = -kSpectralPi - x;
    float y = x > hp ? folded_high : x;
    y = x < -hp ? folded_low : y;
    const float sign_c = std::fabs(x) > hp ? -1.0f : 1.0f;
    const float z = y * y;
    s = y * (1.0f + z * (-0.166666657f + z * (0.00833330024f + z * (-0.000198393478f + z * 2.71107534e-6f))));
    c = sign_c * (1.0f + z * (-0.5f + z * (0.0416666418f + z * (-0.00138867637f + z * 2.43904487e-5f))));
}

// Unpacks the two real spectra from the packed transform Z (left in the real part, right in the
// imaginary part): L[k] = (Z[k] + conj Z[N-k]) / 2 and R[k] = (Z[k] - conj Z[N-k]) / 2i, for
// k = 0..N/2. Bin 0 is its own mirror.
inline __attribute__((always_inline)) void UnpackSpectra(const float* __restrict re,
                                                         const float* __restrict im, int n,
                                                         float* __restrict lre, float* __restrict lim,
                                                         float* __restrict rre, float* __restrict rim) {
    lre[0] = 0.5f * (re[0] + re[0]);
    lim[0] = 0.5f * (im[0] - im[0]);
    rre[0] = 0.5f * (im[0] + im[0]);
    rim[0] = -0.5f * (re[0] - re[0]);
    for (int k = 1; k <= n / 2; ++k) {
        const float p = re[k], q = im[k], r = re[n - k], t = im[n - k];
        lre[k] = 0.5f * (p + r);
        lim[k] = 0.5f * (q - t);
        rre[k] = 0.5f * (q + t);
        rim[k] = -0.5f * (p - r);
    }
}

// Repacks Y = YL + i YR into a full spectrum: W[k] = YL[k] + i YR[k], W[N-k] = conj(YL[k]) + i
// conj(YR[k]). The output is real: bins 0 and N/2 keep only their real parts.
inline __attribute__((always_inline)) void RepackSpectra(const float* __restrict lre,
                                                         const float* __restrict lim,
                                                         const float* __restrict rre,
                                                         const float* __restrict rim, int n,
                                                         float* __restrict re, float* __restrict im) {
    const int half = n / 2;
    re[0] = lre[0];
    im[0] = rre[0];
    re[half] = lre[half];
    im[half] = rre[half];
    for (int k = 1; k < half; ++k) {
        const float p = lre[k], q = lim[k], r = rre[k], t = rim[k];
        re[k] = p - t;
        im[k] = q + r;
        re[n - k] = p + t;
        im[n - k] = r - q;
    }
}

}  // namespace quillvar::warp
