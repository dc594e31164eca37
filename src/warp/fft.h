// The in-place complex FFT shared by the layer's real-time time-stretcher and the warp renderer's
// phase vocoder: radix-2, power-of-two lengths, split real and imaginary arrays, single precision.
// Any thread; reentrant. No allocation: twiddles come from process-wide tables built on first use.
#pragma once

namespace quillvar::warp {

// Largest length served from the precomputed tables; longer transforms still work but derive their
// twiddles by recurrence, which is slower and slightly less exact.
inline constexpr int kFftTableMaxLog2 = 16;

// Forward transform uses exp(-2 pi i k / n); the inverse uses exp(+2 pi i k / n) and scales both
// arrays by 1 / n. n must be a power of two (n <= 1 does nothing).
void ComplexFft(float* re, float* im, int n, bool inverse);

// Builds the twiddle tables now, so that the first real-time transform does not pay for it.
void PrepareFftTables();

}  // namespace quillvar::warp
