// The shared complex FFT against a direct DFT.
#include "warp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

using quillvar::warp::ComplexFft;

// Checks the in-place complex transform in two ways. For power-of-two sizes from 2 to 4096, a few
// bins of random input are compared with a double-precision direct sum, and the inverse call must
// then restore the saved input. A 131072-point cosine is checked against its known spectrum.
TEST(ComplexFft, MatchesDirectTransformAndInverts) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int n : {2, 4, 8, 16, 32, 64, 256, 1024, 4096}) {
        SCOPED_TRACE(n);
        std::vector<float> re(n), im(n);
        for (int i = 0; i < n; ++i) {
            re[i] = dist(rng);
            im[i] = dist(rng);
        }
        const std::vector<float> re0 = re, im0 = im;
        ComplexFft(re.data(), im.data(), n, false);
        for (int k : {0, 1, n / 2, n - 1}) {
            std::complex<double> sum = 0.0;
            for (int i = 0; i < n; ++i) {
                sum += std::complex<double>(re0[i], im0[i]) * std::polar(1.0, -2.0 * M_PI * i * k / n);
            }
            EXPECT_NEAR(re[k], sum.real(), 1e-4 * std::sqrt(n));
            EXPECT_NEAR(im[k], sum.imag(), 1e-4 * std::sqrt(n));
        }
        // The inverse runs on the forward output and is compared with no division here, so the 1/n
        // scaling must happen inside the call.
        ComplexFft(re.data(), im.data(), n, true);
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(re[i], re0[i], 1e-5f);
            ASSERT_NEAR(im[i], im0[i], 1e-5f);
        }
    }
}

TEST(ComplexFft, BeyondTheTablesStillTransforms) {
    const int n = 1 << 17;
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    const int bin = 12345;
    for (int i = 0; i < n; ++i) re[i] = static_cast<float>(std::cos(2.0 * M_PI * bin * i / n));
    ComplexFft(re.data(), im.data(), n, false);
    // A real cosine of amplitude 1 splits evenly between bins k and n - k, so each holds n/2 =
    // 65536, with a tolerance of about 13.
    EXPECT_NEAR(re[bin], n / 2.0, n * 1e-4);
    EXPECT_NEAR(re[n - bin], n / 2.0, n * 1e-4);
    EXPECT_NEAR(re[bin + 1], 0.0, n * 1e-4);
}
