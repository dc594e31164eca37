// ComplexFft. Any thread; the tables are built once (thread-safe static) and only read afterwards.
//
// Decimation in time after a bit-reversal permutation. The two smallest stages are fused into one
// radix-4 pass on contiguous groups of four; every later pair of stages is one radix-4 pass over
// contiguous runs of the arrays and of a per-stage twiddle table, written with vector types; an AVX2
// variant of those passes is chosen at run time where the processor has it.
#include "warp/fft.h"

// Vector types are passed only between always-inlined helpers; the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quillvar::warp {

namespace {

constexpr int kTableSize = 1 << kFftTableMaxLog2;
// Above this length the fused first pass cannot use the 16-bit reversal table.
constexpr int kFusedMaxLog2 = 20;

struct FftTables {
    // Twiddles of the stage of length m (m = 2 .. kTableSize) at [m / 2, m): cos and -sin of 2 pi k / m.
    float cos_table[kTableSize];
    float sin_table[kTableSize];
    uint8_t reverse8[256];

    FftTables() {
        for (int half = 1; half < kTableSize; half <<= 1) {
            const int m = half * 2;
            for (int k = 0; k < half; ++k) {
                const double a = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(m);
                cos_table[half + k] = static_cast<float>(std::cos(a));
                sin_table[half + k] = static_cast<float>(std::sin(a));
            }
        }
        cos_table[0] = 1.0f;
        sin_table[0] = 0.0f;
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
            reverse8[i] = static_cast<uint8_t>(r);
        }
    }

    // i reversed in its low `bits` bits (bits <= 16).
    int Reverse(int i, int bits) const {
        return ((reverse8[i & 0xff] << 8) | reverse8[(i >> 8) & 0xff]) >> (16 - bits);
    }
};

const FftTables& Tables() {
    static const FftTables tables;
    return tables;
}

int Log2(int n) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    return bits;
}

// Plain bit-reversal permutation, for the lengths the fused first pass does not serve.
void BitReverse(float* re, float* im, int n) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
}

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));

template <typename V>
__attribute__((always_inline)) inline V Load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V>
__attribute__((always_inline)) inline void Store(float* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Two-source lane shuffles with constant indices: g++ spells them __builtin_shuffle with an index
// vector, clang __builtin_shufflevector with the indices as arguments (the fuzz builds use clang).
#if defined(__clang__)
#define QV_SHUFFLE4(x, y, i0, i1, i2, i3) __builtin_shufflevector(x, y, i0, i1, i2, i3)
#else
typedef int I4 __attribute__((vector_size(16)));
#define QV_SHUFFLE4(x, y, i0, i1, i2, i3) __builtin_shuffle(x, y, I4{i0, i1, i2, i3})
#endif

__attribute__((always_inline)) inline void Transpose4(V4& a, V4& b, V4& c, V4& d) {
    const V4 t0 = QV_SHUFFLE4(a, b, 0, 4, 1, 5);
    const V4 t1 = QV_SHUFFLE4(a, b, 2, 6, 3, 7);
    const V4 t2 = QV_SHUFFLE4(c, d, 0, 4, 1, 5);
    const V4 t3 = QV_SHUFFLE4(c, d, 2, 6, 3, 7);
    a = QV_SHUFFLE4(t0, t2, 0, 1, 4, 5);
    b = QV_SHUFFLE4(t0, t2, 2, 3, 6, 7);
    c = QV_SHUFFLE4(t1, t3, 0, 1, 4, 5);
    d = QV_SHUFFLE4(t1, t3, 2, 3, 6, 7);
}

// Forward radix-4 butterfly of the two smallest stages, lane by lane (the length-4 twiddle is -i).
__attribute__((always_inline)) inline void SmallButterfly(V4 x0r, V4 x0i, V4 x1r, V4 x1i, V4 x2r, V4 x2i,
                                                          V4 x3r, V4 x3i, V4 (&yr)[4], V4 (&yi)[4]) {
    const V4 a0r = x0r + x1r, a0i = x0i + x1i, a1r = x0r - x1r, a1i = x0i - x1i;
    const V4 a2r = x2r + x3r, a2i = x2i + x3i, a3r = x2r - x3r, a3i = x2i - x3i;
    yr[0] = a0r + a2r;
    yi[0] = a0i + a2i;
    yr[2] = a0r - a2r;
    yi[2] = a0i - a2i;
    yr[1] = a1r + a3i;
    yi[1] = a1i - a3r;
    yr[3] = a1r - a3i;
    yi[3] = a1i + a3r;
}

// The bit-reversal permutation fused with the stages of length 2 and 4 (n >= 16), in place.
// Output group h (positions 4h..4h+3) takes element l' from input rev(4h + l'); for the four groups
// h_l = rev(4k + l) those inputs are lane l of the four-float runs at column 4k of each quarter of
// the array, so the butterflies run lane-wise straight from the loads, and one transpose turns
// lanes into groups. The groups of column k write the runs at column rev(k) of the quarters, so
// columns k and rev(k) are loaded together before either is stored.
void BitReverseAndFirstTwoStages(float* re, float* im, int n, int bits, const FftTables& t) {
    const int quarter = n / 4;
    const int columns = n / 16;
    static constexpr int kReverse2[4] = {0, 2, 1, 3};
    auto compute = [&](int k, V4(&yr)[4], V4(&yi)[4]) {
        const int c = 4 * k;
        SmallButterfly(Load<V4>(re + c), Load<V4>(im + c), Load<V4>(re + 2 * quarter + c),
                       Load<V4>(im + 2 * quarter + c), Load<V4>(re + quarter + c), Load<V4>(im + quarter + c),
                       Load<V4>(re + 3 * quarter + c), Load<V4>(im + 3 * quarter + c), yr, yi);
        Transpose4(yr[0], yr[1], yr[2], yr[3]);
        Transpose4(yi[0], yi[1], yi[2], yi[3]);
    };
    auto store = [&](int k_target, const V4(&yr)[4], const V4(&yi)[4]) {
        const int c = 4 * k_target;
        for (int l = 0; l < 4; ++l) {
            Store(re + kReverse2[l] * quarter + c, yr[l]);
            Store(im + kReverse2[l] * quarter + c, yi[l]);
        }
    };
    for (int k = 0; k < columns; ++k) {
        const int kr = t.Reverse(k, bits - 4);
        if (kr < k) continue;
        V4 ar[4], ai[4];
        compute(k, ar, ai);
        if (kr == k) {
            store(k, ar, ai);
            continue;
        }
        V4 br[4], bi[4];
        compute(kr, br, bi);
        store(kr, ar, ai);
        store(k, br, bi);
    }
}

// Two radix-2 stages (lengths 2q and 4q) fused into one radix-4 pass, so every element is loaded and
// stored once for both. V is the vector type; q must be a multiple of its lane count.
template <typename V>
__attribute__((always_inline)) inline void Radix4(float* re, float* im, int n, int q, const FftTables& t) {
    constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(float));
    const float* c1 = t.cos_table + q;
    const float* s1 = t.sin_table + q;
    const float* c2 = t.cos_table + 2 * q;
    const float* s2 = t.sin_table + 2 * q;
    for (int b = 0; b < n; b += 4 * q) {
        float* r0 = re + b;
        float* r1 = r0 + q;
        float* r2 = r1 + q;
        float* r3 = r2 + q;
        float* i0 = im + b;
        float* i1 = i0 + q;
        float* i2 = i1 + q;
        float* i3 = i2 + q;
        for (int j = 0; j < q; j += kLanes) {
            const V w1r = Load<V>(c1 + j), w1i = Load<V>(s1 + j);
            const V x1r = Load<V>(r1 + j), x1i = Load<V>(i1 + j);
            const V x3r = Load<V>(r3 + j), x3i = Load<V>(i3 + j);
            const V t1r = x1r * w1r - x1i * w1i, t1i = x1r * w1i + x1i * w1r;
            const V t3r = x3r * w1r - x3i * w1i, t3i = x3r * w1i + x3i * w1r;
            const V x0r = Load<V>(r0 + j), x0i = Load<V>(i0 + j);
            const V x2r = Load<V>(r2 + j), x2i = Load<V>(i2 + j);
            const V a0r = x0r + t1r, a0i = x0i + t1i;
            const V a1r = x0r - t1r, a1i = x0i - t1i;
            const V a2r = x2r + t3r, a2i = x2i + t3i;
            const V a3r = x2r - t3r, a3i = x2i - t3i;
            // Second stage: pairs (0,2) take w2[j]; pairs (1,3) take w2[j + q] = -i w2[j].
            const V w2r = Load<V>(c2 + j), w2i = Load<V>(s2 + j);
            const V u2r = a2r * w2r - a2i * w2i, u2i = a2r * w2i + a2i * w2r;
            const V u3r = a3r * w2i + a3i * w2r, u3i = a3i * w2i - a3r * w2r;
            Store(r0 + j, a0r + u2r);
            Store(i0 + j, a0i + u2i);
            Store(r2 + j, a0r - u2r);
            Store(i2 + j, a0i - u2i);
            Store(r1 + j, a1r + u3r);
            Store(i1 + j, a1i + u3i);
            Store(r3 + j, a1r - u3r);
            Store(i3 + j, a1i - u3i);
        }
    }
}

template <typename V>
__attribute__((always_inline)) inline void Radix2(float* re, float* im, int n, int half, const FftTables& t) {
    constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(float));
    const float* c = t.cos_table + half;
    const float* s = t.sin_table + half;
    for (int b = 0; b < n; b += 2 * half) {
        float* r0 = re + b;
        float* r1 = r0 + half;
        float* i0 = im + b;
        float* i1 = i0 + half;
        for (int j = 0; j < half; j += kLanes) {
            const V wr = Load<V>(c + j), wi = Load<V>(s + j);
            const V xr = Load<V>(r1 + j), xi = Load<V>(i1 + j);
            const V tr = xr * wr - xi * wi, ti = xr * wi + xi * wr;
            const V yr = Load<V>(r0 + j), yi = Load<V>(i0 + j);
            Store(r1 + j, yr - tr);
            Store(i1 + j, yi - ti);
            Store(r0 + j, yr + tr);
            Store(i0 + j, yi + ti);
        }
    }
}

// The table-driven stages from length 8 up to `limit` (<= n, <= the table size); returns the half
// length reached. Wide is the vector type for runs of 8 or more.
template <typename Wide>
__attribute__((always_inline)) inline int TableStages(float* re, float* im, int n, int limit,
                                                      const FftTables& t) {
    constexpr int kWide = static_cast<int>(sizeof(Wide) / sizeof(float));
    int half = 4;
    while (half < limit) {
        if (half * 4 <= limit) {
            if (half >= kWide) {
                Radix4<Wide>(re, im, n, half, t);
            } else {
                Radix4<V4>(re, im, n, half, t);
            }
            half <<= 2;
        } else {
            if (half >= kWide) {
                Radix2<Wide>(re, im, n, half, t);
            } else {
                Radix2<V4>(re, im, n, half, t);
            }
            half <<= 1;
        }
    }
    return half;
}

__attribute__((target("avx2"))) int TableStagesAvx2(float* re, float* im, int n, int limit,
                                                    const FftTables& t) {
    return TableStages<V8>(re, im, n, limit, t);
}

int TableStagesBaseline(float* re, float* im, int n, int limit, const FftTables& t) {
    return TableStages<V4>(re, im, n, limit, t);
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Stages without table twiddles (lengths beyond the tables, and the shortest lengths): twiddles by
// recurrence, one cos/sin per stage.
void RecurrenceStages(float* re, float* im, int n, int from_half) {
    for (int half = from_half; half < n; half <<= 1) {
        const double t = -M_PI / static_cast<double>(half);
        const double wpr = std::cos(t), wpi = std::sin(t);
        double wr = 1.0, wi = 0.0;
        for (int j = 0; j < half; ++j) {
            const float fr = static_cast<float>(wr), fi = static_cast<float>(wi);
            for (int b = j; b < n; b += 2 * half) {
                const int k = b + half;
                const float tr = re[k] * fr - im[k] * fi;
                const float ti = re[k] * fi + im[k] * fr;
                re[k] = re[b] - tr;
                im[k] = im[b] - ti;
                re[b] += tr;
                im[b] += ti;
            }
            const double nr = wr * wpr - wi * wpi;
            wi = wr * wpi + wi * wpr;
            wr = nr;
        }
    }
}

void ForwardInPlace(float* re, float* im, int n) {
    const FftTables& t = Tables();
    const int bits = Log2(n);
    if (n < 16 || bits > kFusedMaxLog2) {
        BitReverse(re, im, n);
        RecurrenceStages(re, im, n, 1);
        return;
    }
    BitReverseAndFirstTwoStages(re, im, n, bits, t);
    const int limit = n <= kTableSize ? n : kTableSize;
    const int half =
        HasAvx2() ? TableStagesAvx2(re, im, n, limit, t) : TableStagesBaseline(re, im, n, limit, t);
    if (half < n) RecurrenceStages(re, im, n, half);
}

}  // namespace

void PrepareFftTables() {
    (void)Tables();
    (void)HasAvx2();
}

void ComplexFft(float* re, float* im, int n, bool inverse) {
    if (n <= 1 || re == nullptr || im == nullptr) return;
    if (!inverse) {
        ForwardInPlace(re, im, n);
        return;
    }
    // The inverse transform is the forward one with real and imaginary parts exchanged.
    ForwardInPlace(im, re, n);
    const float scale = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        re[i] *= scale;
        im[i] *= scale;
    }
}

}  // namespace quillvar::warp
