// The layer's real-time phase-vocoder time-stretcher: hop accounting, region handling and pitch.
#include "tracks/time_stretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "foundation/alloc_counter.h"
#include "warp/fft.h"

namespace {

// Rate the sine and music material is generated at by default, and the rate at which the output's
// pitch is judged.
constexpr double kRate = 44100.0;

// Interleaved stereo: a 440 Hz sine on the left, a quieter 660 Hz sine on the right.
std::vector<float> StereoSines(int frames, double rate = kRate, double left_hz = 440.0) {
    std::vector<float> s(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<float>(0.8 * std::sin(2.0 * M_PI * left_hz * i / rate));
        s[2 * i + 1] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 660.0 * i / rate));
    }
    return s;
}

// Returns a view, not a copy: the source points into the vector, which must outlive it. Two
// channels are assumed, so the frame count is half the sample count, and a negative end selects
// the whole clip.
StretchSource Source(const std::vector<float>& samples, bool wrap, double start = 0.0, double end = -1.0) {
    StretchSource src;
    src.samples = samples.data();
    src.sample_count = samples.size();
    src.channels = 2;
    src.region_start = start;
    src.region_end = end < 0.0 ? static_cast<double>(samples.size() / 2) : end;
    src.wrap = wrap;
    return src;
}

// Renders `frames` output frames at `ratio`, block by block as the layer does.
std::vector<float> Stretch(LayerTimeStretcher& ts, const StretchSource& src, double ratio, int frames,
                           double rate_ratio = 1.0, int channel = 0) {
    // The stretcher must already be primed. Nothing is reset here, so a second call carries on
    // from the position and ring contents the first one left.
    ts.set_ratio(ratio);
    std::vector<float> out;
    while (static_cast<int>(out.size()) < frames) {
        ts.render_ahead(src, 256, rate_ratio);
        float l, r;
        for (int i = 0; i < 256 && ts.pop(l, r); ++i) out.push_back(channel == 0 ? l : r);
        // A finished one-shot adds no more frames, so without this exit the loop would spin
        // forever once the ring is drained.
        if (ts.finished && ts.ring_fill == 0) break;
    }
    // Whole blocks overshoot the request: 20000 frames take 79 blocks, 20224 frames, and the
    // surplus is cut. A one-shot that ran out early stays shorter than asked.
    out.resize(std::min<size_t>(out.size(), frames));
    return out;
}

// Bin of the largest magnitude of a Hann-windowed 8192-point transform, and that bin's width.
constexpr int kAnalysisSize = 8192;
// Reads 8192 samples from the offset without a bounds check, so callers render offset +
// kAnalysisSize frames first. At 44100 Hz one bin is about 5.4 Hz wide.
int PeakBin(const std::vector<float>& x, int offset) {
    std::vector<float> re(kAnalysisSize), im(kAnalysisSize, 0.0f);
    for (int i = 0; i < kAnalysisSize; ++i) {
        re[i] = x[offset + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kAnalysisSize));
    }
    quillvar::warp::ComplexFft(re.data(), im.data(), kAnalysisSize, false);
    // The search leaves out bin 0, so a constant offset cannot win, and stops below half the size
    // because the spectrum of a real signal mirrors itself above that.
    int best = 1;
    for (int k = 1; k < kAnalysisSize / 2; ++k) {
        if (std::hypot(re[k], im[k]) > std::hypot(re[best], im[best])) best = k;
    }
    return best;
}

// A sine of amplitude A gives A / sqrt 2 over many periods. The count must be positive and the
// range must lie inside the vector.
double Rms(const std::vector<float>& x, int offset, int count) {
    double sum = 0.0;
    for (int i = offset; i < offset + count; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / count);
}

// The stretcher's hop as it was first written, one clip read and one bin at a time, kept as the
// reference that the vectorised hop must reproduce.
namespace reference {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kInvTwoPi = 0.15915494309189533577f;

// Brings a phase to within half a turn of zero by subtracting the nearest whole number of turns:
// 7.0 is 1.11 turns, so one turn goes and 0.717 remains.
float PrincipalArg(float x) { return x - kTwoPi * std::nearbyint(x * kInvTwoPi); }

// Evaluates a polynomial on the smaller magnitude over the larger, which stays within 0 to 1, then
// undoes the folding by octant. For y = 1, x = -1 the polynomial gives about 0.785 and the left
// half-plane step turns it into pi - 0.785 = 2.356. The tiny addend in the divisor makes (0, 0)
// yield 0 instead of NaN.
float FastAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float mx = std::max(ax, ay), mn = std::min(ax, ay);
    const float a = mn / (mx + 1e-30f);
    const float s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    r = ay > ax ? 1.57079637f - r : r;
    r = x < 0.0f ? kPi - r : r;
    return y < 0.0f ? -r : r;
}

// Folds the angle into a quarter turn either side of zero, where the polynomials hold. Mirroring
// about a quarter turn keeps the sine and flips the cosine: 3.0 becomes 0.1416 with a negated
// cosine. One fold is enough only for inputs within about half a turn, which is why the phases
// passed in are wrapped first.
void FastSinCos(float x, float& s, float& c) {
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

// Renders one hop: windowed read, transform, phase update per bin, inverse transform, overlap-add,
// then output_hop frames into the ring. The expected-advance tables must already match the advance
// and scale, and the caller moves analysis_position afterwards.
void RunHop(LayerTimeStretcher& ts, const StretchSource& src, double scale) {
    const int n = ts.frame_size;
    const int half = n / 2;
    float* re = ts.fft_re.data();
    float* im = ts.fft_im.data();
    const float* w = ts.window.data();
    for (int i = 0; i < n; ++i) {
        float l, r;
        ReadClipFrameInterpolated(src, ts.analysis_position + i, l, r);
        // Left goes in as the real part and right as the imaginary part, so a single complex
        // transform serves both channels.
        re[i] = w[i] * l;
        im[i] = w[i] * r;
    }
    LayerFft(re, im, n, false);
    const float c = static_cast<float>(scale);
    float* prev_l = ts.previous_phase[0].data();
    float* prev_r = ts.previous_phase[1].data();
    float* psi_l = ts.synthesis_phase[0].data();
    float* psi_r = ts.synthesis_phase[1].data();
    const float* ea = ts.expected_advance.data();
    const float* es = ts.expected_synthesis.data();
    // The first frame after a start has no earlier phase to compare with, so its measured phases
    // are used unchanged as the synthesis phases.
    const bool first = !ts.has_previous_frame;
    ts.has_previous_frame = 1;
    for (int k = 0; k <= half; ++k) {
        // Index of the mirrored bin. The mask relies on a power-of-two size and sends bin 0 to
        // itself: with n = 1024, k = 0 gives 0 and k = 1 gives 1023.
        const int nk = (n - k) & (n - 1);
        const float a = re[k], b = im[k], cc = re[nk], d = im[nk];
        // Separates the two channels again. A real signal's spectrum is conjugate-symmetric, so
        // half the sum of a bin and its mirrored conjugate is left, and half the difference,
        // divided by i, is right.
        const float lr = 0.5f * (a + cc), li = 0.5f * (b - d);
        const float rr = 0.5f * (b + d), ri = -0.5f * (a - cc);
        const float ml = std::sqrt(lr * lr + li * li), mr = std::sqrt(rr * rr + ri * ri);
        const float phl = FastAtan2(li, lr), phr = FastAtan2(ri, rr);
        // How far the measured phase advance departs from that of the bin's centre frequency.
        // Wrapping it picks the smallest deviation, which locates the partial between bins.
        const float dl = PrincipalArg(phl - prev_l[k] - ea[k]);
        const float dr = PrincipalArg(phr - prev_r[k] - ea[k]);
        prev_l[k] = phl;
        prev_r[k] = phr;
        // The deviation is scaled from the source advance to the output hop, while the table's
        // centre advance is already scaled. Wrapping the running phase keeps it in the range
        // FastSinCos accepts.
        const float pl = first ? phl : PrincipalArg(psi_l[k] + dl * c + es[k]);
        const float pr = first ? phr : PrincipalArg(psi_r[k] + dr * c + es[k]);
        psi_l[k] = pl;
        psi_r[k] = pr;
        float sl, cl, sr, cr;
        FastSinCos(pl, sl, cl);
        FastSinCos(pr, sr, cr);
        re[k] = ml * cl;
        im[k] = ml * sl;
        // Until the channels are merged, the right channel is parked in the mirrored bins. Bins 0
        // and half are their own mirrors, so each keeps just two real values there: left in re and
        // right in im, replacing the left sine term written above.
        if (k != 0 && k != half) {
            re[nk] = mr * cr;
            im[nk] = mr * sr;
        } else {
            im[k] = mr * cr;
        }
    }
    // Merges the channels as left + i * right, filling the upper half from conjugate symmetry, so
    // that the inverse transform returns left in re and right in im.
    for (int k = 1; k < half; ++k) {
        const int nk = n - k;
        const float p = re[k], q = im[k], r = re[nk], s = im[nk];
        re[k] = p - s;
        im[k] = q + r;
        re[nk] = p + s;
        im[nk] = r - q;
    }
    LayerFft(re, im, n, true);
    float* acc_l = ts.accumulator[0].data();
    float* acc_r = ts.accumulator[1].data();
    float* weight = ts.window_weight.data();
    for (int i = 0; i < n; ++i) {
        // The window is applied a second time on output, so each frame contributes its square, and
        // the weight sums exactly that for the division below.
        acc_l[i] += w[i] * re[i];
        acc_r[i] += w[i] * im[i];
        weight[i] += w[i] * w[i];
    }
    const uint32_t size = ts.ring_size();
    for (int i = 0; i < ts.output_hop && ts.ring_fill < size; ++i) {
        // Dividing by the summed weight evens out the overlap. The floor caps the gain at 4, so
        // the near-silent window edge of a first frame is not blown up.
        const float g = 1.0f / std::max(weight[i], 0.25f);
        ts.ring[0][ts.ring_write] = acc_l[i] * g;
        ts.ring[1][ts.ring_write] = acc_r[i] * g;
        ts.ring_write = ts.ring_write + 1 == size ? 0 : ts.ring_write + 1;
        ++ts.ring_fill;
    }
    const int hop = ts.output_hop;
    // Slides the overlap sums down by one hop and clears the tail, so the next frame adds its
    // second half onto zeros. The copy moves towards the front, which std::copy allows for
    // overlapping ranges.
    std::copy(acc_l + hop, acc_l + n, acc_l);
    std::copy(acc_r + hop, acc_r + n, acc_r);
    std::copy(weight + hop, weight + n, weight);
    std::fill(acc_l + n - hop, acc_l + n, 0.0f);
    std::fill(acc_r + n - hop, acc_r + n, 0.0f);
    std::fill(weight + n - hop, weight + n, 0.0f);
}

void RenderAhead(LayerTimeStretcher& ts, const StretchSource& src, uint32_t frames_wanted,
                 double rate_ratio) {
    const int channels = std::max(1, src.channels);
    const uint64_t frames = src.sample_count / static_cast<uint64_t>(channels);
    // The source needs at least one frame. Start stays at or below the last frame and end at least
    // one frame beyond start, so the region is never empty and the second clamp's bounds stay in
    // order.
    const double start = std::clamp(src.region_start, 0.0, static_cast<double>(frames - 1));
    const double end = std::clamp(src.region_end, start + 1.0, static_cast<double>(frames));
    if (src.wrap) {
        ts.analysis_position = WrapPosition(end - start, start, ts.analysis_position);
        ts.output_position = WrapPosition(end - start, start, ts.output_position);
    } else {
        // A one-shot position before the region jumps to its start, as 10.25 does to 2000 in one
        // case below; a later position is kept.
        ts.analysis_position = std::max(ts.analysis_position, start);
        ts.output_position = std::max(ts.output_position, start);
    }
    StretchSource region = src;
    region.region_start = start;
    region.region_end = end;
    const uint32_t want = std::min(frames_wanted, ts.ring_size());
    const double rr = rate_ratio > 0.0 && std::isfinite(rate_ratio) ? rate_ratio : 1.0;
    // Output frames per source frame, corrected for differing sample rates. At ratio 2 a hop reads
    // 1024 frames and writes 512, giving 0.5 for equal rates.
    const double scale = static_cast<double>(ts.output_hop) / ts.source_advance * rr;
    // The tables depend only on these two values, so they are rebuilt only when one changes. The
    // reduction to within half a turn happens in double: the top bin's advance can reach thousands
    // of radians, where a float would lose phase precision.
    if (ts.tables_advance != ts.source_advance || ts.tables_scale != scale) {
        const double omega = 2.0 * M_PI / ts.frame_size * ts.source_advance;
        for (int k = 0; k <= ts.frame_size / 2; ++k) {
            const double e = omega * k;
            ts.expected_advance[k] = static_cast<float>(std::remainder(e, 2.0 * M_PI));
            ts.expected_synthesis[k] = static_cast<float>(std::remainder(e * scale, 2.0 * M_PI));
        }
        ts.tables_advance = ts.source_advance;
        ts.tables_scale = scale;
    }
    while (ts.ring_fill < want && !ts.finished) {
        // A one-shot ends once a hop would start at or beyond the region end. Frames already in
        // the ring stay there to be popped.
        if (!src.wrap && ts.analysis_position >= end) {
            ts.finished = 1;
            break;
        }
        RunHop(ts, region, scale);
        ts.analysis_position += ts.source_advance;
        if (src.wrap && ts.analysis_position >= end)
            ts.analysis_position = WrapPosition(end - start, start, ts.analysis_position);
    }
}

}  // namespace reference

// Music-like material: detuned partials with vibrato (so no partial sits on a bin) and a little
// noise, different on the two channels.
std::vector<float> Music(int frames, int channels) {
    std::vector<float> s(static_cast<size_t>(frames) * channels);
    // A fixed seed gives the same noise on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.03f, 0.03f);
    for (int i = 0; i < frames; ++i) {
        const double t = i / kRate;
        for (int ch = 0; ch < channels; ++ch) {
            double v = 0.0;
            for (int h = 1; h <= 7; ++h) {
                // Seven harmonics of 196 Hz on the first channel and 199 Hz on the second, falling
                // off as 1/h. Their peaks sum to at most about 0.65, so the signal stays below
                // full scale even with the noise.
                v += 0.25 / h * std::sin(2.0 * M_PI * (196.0 + 3.0 * ch) * h * t + 0.4 * std::sin(4.3 * t));
            }
            s[static_cast<size_t>(i) * channels + ch] = static_cast<float>(v) + noise(rng);
        }
    }
    return s;
}

}  // namespace

// Drives two stretchers with identical calls, one through its own render_ahead and one through the
// reference. Hop accounting must agree exactly, while samples may differ by 1e-4.
TEST(TimeStretcher, MatchesTheReferenceHop) {
    struct Case {
        const char* name;
        int channels;
        double ratio;
        double rate_ratio;
        bool wrap;
        double region_start, region_end;  // < 0: the whole clip
        double position;
    };
    // The 600-frame loop is shorter than the 1024-frame analysis frame, so a single read crosses
    // the loop point. The one-shots cover a start before the region and a fractional end.
    const Case cases[] = {
        {"slower, looping the whole clip", 2, 0.8, 1.0, true, 0.0, -1.0, 0.0},
        {"faster, fractional region, other clip rate", 2, 1.25, 48000.0 / 44100.0, true, 1000.5, 30000.25,
         1200.0},
        {"mono, loop shorter than a frame", 1, 2.0, 1.0, true, 100.0, 700.0, 0.0},
        {"one-shot region runs out", 2, 1.5, 1.0, false, 5000.0, 25000.0, 0.0},
        {"one-shot from before the region, fractional end", 2, 0.5, 1.0, false, 2000.0, 9000.7, 10.25},
        {"far slower and far faster", 2, 0.13, 1.0, true, 0.0, -1.0, 300.0},
        {"far faster", 2, 7.0, 1.0, true, 0.0, -1.0, 0.0},
    };
    constexpr int kClipFrames = 44100;
    constexpr int kOutputFrames = 40000;
    constexpr uint32_t kBlock = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> clip = Music(kClipFrames, c.channels);
        StretchSource src;
        src.samples = clip.data();
        src.sample_count = clip.size();
        src.channels = c.channels;
        src.region_start = c.region_start < 0.0 ? 0.0 : c.region_start;
        src.region_end = c.region_end < 0.0 ? kClipFrames : c.region_end;
        src.wrap = c.wrap;
        LayerTimeStretcher ours, theirs;
        for (LayerTimeStretcher* ts : {&ours, &theirs}) {
            ts->prime(c.position);
            ts->set_ratio(c.ratio);
        }
        float worst = 0.0f;
        int popped = 0;
        while (popped < kOutputFrames && !(ours.finished && ours.ring_fill == 0)) {
            ours.render_ahead(src, kBlock, c.rate_ratio);
            reference::RenderAhead(theirs, src, kBlock, c.rate_ratio);
            // These are assertions because the pops below run in lockstep under a check of one
            // ring only; unequal fills would compare frames that do not belong together.
            ASSERT_EQ(ours.ring_fill, theirs.ring_fill) << popped;
            ASSERT_EQ(ours.finished, theirs.finished) << popped;
            ASSERT_EQ(ours.analysis_position, theirs.analysis_position) << popped;
            for (uint32_t i = 0; i < kBlock && ours.ring_fill > 0; ++i, ++popped) {
                float l0, r0, l1, r1;
                ours.pop(l0, r0);
                theirs.pop(l1, r1);
                worst = std::max({worst, std::fabs(l0 - l1), std::fabs(r0 - r1)});
            }
        }
        EXPECT_LE(worst, 1e-4f);
        // Loops must deliver the whole request. One-shots end sooner: 20000 region frames at 768
        // per hop take 27 hops, 13824 output frames, so the bound mainly proves that real output
        // was compared.
        EXPECT_GT(popped, c.wrap ? kOutputFrames - 1 : 4000);
    }
}

TEST(TimeStretcher, RenderingAheadAllocatesNothing) {
    const std::vector<float> clip = Music(44100, 2);
    StretchSource src;
    src.samples = clip.data();
    src.sample_count = clip.size();
    src.channels = 2;
    src.region_end = 44100.0;
    src.wrap = true;
    LayerTimeStretcher ts;
    ts.prime(0.0);
    ts.set_ratio(1.3);
    // Counting begins after prime, which sets up the buffers. The reset halfway through is inside
    // the scope, so restarting must not allocate either.
    const AllocationScope scope;
    for (int block = 0; block < 100; ++block) {
        ts.render_ahead(src, 256, 48000.0 / 44100.0);
        float l, r;
        while (ts.pop(l, r)) {
        }
        if (block == 50) ts.reset(1000.0);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(TimeStretcher, ReadClipFrameInterpolated) {
    const std::vector<float> mono{0.0f, 10.0f, 20.0f, 30.0f, 40.0f};
    StretchSource src;
    src.samples = mono.data();
    src.sample_count = mono.size();
    src.channels = 1;
    src.region_start = 1.0;
    src.region_end = 4.0;  // frames 1..3
    struct Case {
        bool wrap;
        double pos;
        float expected;
    };
    // With the loop covering frames 1 to 3, position 4.25 wraps to 1.25 and reads 10 + 0.25 * 10 =
    // 12.5, and 0.5 wraps up to 3.5. Without wrapping, positions outside the region read as
    // silence.
    const Case cases[] = {
        {false, 1.5, 15.0f}, {false, 3.5, 30.0f} /* past the end reads frame 3 twice */, {false, 0.5, 0.0f},
        {false, 4.0, 0.0f},  {true, 3.5, 20.0f} /* 30 -> 10 across the loop point */,    {true, 4.25, 12.5f},
        {true, 0.5, 20.0f},
    };
    for (const Case& c : cases) {
        float l, r;
        src.wrap = c.wrap;
        ReadClipFrameInterpolated(src, c.pos, l, r);
        EXPECT_FLOAT_EQ(l, c.expected) << c.pos << " wrap " << c.wrap;
        EXPECT_FLOAT_EQ(r, l);
    }
    // The arguments are length, start and position: 3 lies 2 below the start, so it lands 2 below
    // the end at 15, on 13. An empty region or a NaN position falls back to the start.
    EXPECT_DOUBLE_EQ(WrapPosition(10.0, 5.0, 3.0), 13.0);
    EXPECT_DOUBLE_EQ(WrapPosition(0.0, 5.0, 3.0), 5.0);
    EXPECT_DOUBLE_EQ(WrapPosition(10.0, 5.0, NAN), 5.0);
}

TEST(TimeStretcher, PrimeAllocatesAndSetsDefaults) {
    LayerTimeStretcher ts;
    EXPECT_FALSE(ts.primed);
    ts.prime(-5.0);
    EXPECT_TRUE(ts.primed);
    EXPECT_EQ(ts.frame_size, 1024);
    EXPECT_EQ(ts.output_hop, 512);
    // The negative start position given to prime is raised to 0.
    EXPECT_EQ(ts.analysis_position, 0.0);
    EXPECT_EQ(ts.ring_size(), 8u * 1024u);
    EXPECT_FLOAT_EQ(ts.window[0], 0.0f);
    EXPECT_FLOAT_EQ(ts.window[1023], 0.0f);
}

TEST(TimeStretcher, RatioOneReproducesItsInput) {
    const std::vector<float> clip = StereoSines(44100);
    LayerTimeStretcher ts;
    ts.prime(0.0);
    for (int channel = 0; channel < 2; ++channel) {
        // The same stretcher serves both channels, so the reset must bring back the start position
        // and clear the overlap sums and ring of the first pass.
        ts.reset(0.0);
        const std::vector<float> out = Stretch(ts, Source(clip, true), 1.0, 20000, 1.0, channel);
        ASSERT_EQ(out.size(), 20000u);
        // The first half frame fades in (one window only); from there on the output is the input.
        for (int i = 512; i < 20000; ++i) ASSERT_NEAR(out[i], clip[2 * i + channel], 2e-4) << i;
    }
}

TEST(TimeStretcher, KeepsPitchAtEveryRatio) {
    const std::vector<float> clip = StereoSines(44100 * 2);
    const double expected = 440.0 * kAnalysisSize / kRate;  // 81.7
    for (double ratio : {0.5, 0.8, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(ratio);
        LayerTimeStretcher ts;
        ts.prime(0.0);
        // The first 4096 frames are rendered but not analysed, which keeps the fade-in out of the
        // measurement.
        const std::vector<float> out = Stretch(ts, Source(clip, true), ratio, 4096 + kAnalysisSize);
        ASSERT_EQ(out.size(), static_cast<size_t>(4096 + kAnalysisSize));
        // One bin of tolerance is about 5.4 Hz. Plain resampling at ratio 2 would move the peak
        // from bin 82 to about 163.
        EXPECT_LE(std::abs(PeakBin(out, 4096) - expected), 1.0);
        // And the level stays that of the input (0.8 / sqrt 2), not halved or doubled.
        EXPECT_NEAR(Rms(out, 4096, kAnalysisSize), 0.8 / std::sqrt(2.0), 0.15);
    }
}

TEST(TimeStretcher, KeepsPitchAcrossSampleRates) {
    // A 48 kHz clip on a 44.1 kHz device, tempo factor 1.1: 440 Hz stays 440 Hz at the device rate.
    const double clip_rate = 48000.0;
    const std::vector<float> clip = StereoSines(48000 * 2, clip_rate);
    const double rate_ratio = clip_rate / kRate;
    LayerTimeStretcher ts;
    ts.prime(0.0);
    // The ratio counts clip frames per output frame, here 1.088 * 1.1 = 1.197. Without the
    // separate rate ratio the sine would come out at 440 * 44100 / 48000 = 404 Hz, near bin 75.
    const std::vector<float> out =
        Stretch(ts, Source(clip, true), rate_ratio * 1.1, 4096 + kAnalysisSize, rate_ratio);
    EXPECT_LE(std::abs(PeakBin(out, 4096) - 440.0 * kAnalysisSize / kRate), 1.0);
}

TEST(TimeStretcher, HopConsumesRatioTimesHop) {
    const std::vector<float> clip = StereoSines(44100);
    LayerTimeStretcher ts;
    ts.prime(100.0);
    ts.set_ratio(2.0);
    EXPECT_EQ(ts.rounded_source_advance, 1024);
    // A request for 512 frames is exactly one output hop, so the position moves by 2.0 * 512 =
    // 1024 clip frames.
    ts.render_ahead(Source(clip, true), 512, 1.0);
    EXPECT_EQ(ts.ring_fill, 512u);
    EXPECT_DOUBLE_EQ(ts.analysis_position, 100.0 + 1024.0);
    // Ratios are clamped at both ends. The lower limit of 1/512 still moves the analysis by one
    // clip frame per 512-frame hop.
    ts.set_ratio(1000.0);
    EXPECT_DOUBLE_EQ(ts.ratio, 64.0);
    ts.set_ratio(0.0);
    EXPECT_DOUBLE_EQ(ts.ratio, 1.0 / 512.0);
}

TEST(TimeStretcher, OneShotRegionFinishesAtItsEnd) {
    const std::vector<float> clip = StereoSines(20000);
    LayerTimeStretcher ts;
    ts.prime(0.0);
    ts.set_ratio(1.5);
    const StretchSource src = Source(clip, false, 5000.0, 15000.0);
    ts.reset(0.0);
    ts.render_ahead(src, 2048, 1.0);  // starts from the region start: four hops of 768 frames
    EXPECT_FALSE(ts.finished);
    EXPECT_DOUBLE_EQ(ts.analysis_position, 5000.0 + 4 * 768.0);
    for (int i = 0; i < 20 && !ts.finished; ++i) {
        // Emptying the ring by hand makes the next call render again without popping. The loop's
        // cap of 20 rounds stops the test from hanging if the end is never reached.
        ts.ring_fill = 0;
        ts.render_ahead(src, 2048, 1.0);
    }
    EXPECT_TRUE(ts.finished);
    // The region holds 10000 frames. After 13 hops the position is 9984 frames in, still inside,
    // so a fourteenth hop runs and leaves it 10752 frames in, past the end.
    EXPECT_DOUBLE_EQ(ts.analysis_position, 5000.0 + 14 * 768.0);
}

TEST(TimeStretcher, LoopingRegionWrapsTheAnalysisPosition) {
    const std::vector<float> clip = StereoSines(20000);
    LayerTimeStretcher ts;
    ts.prime(0.0);
    ts.set_ratio(1.5);
    const StretchSource src = Source(clip, true, 5000.0, 6000.0);
    // Each round asks for eight hops of 768 frames in a 1000-frame loop, so the position wraps
    // repeatedly: 5768, then 6536 becomes 5536. The end itself is excluded from the allowed range.
    for (int i = 0; i < 10; ++i) {
        ts.ring_fill = 0;
        ts.render_ahead(src, 4096, 1.0);
        ASSERT_GE(ts.analysis_position, 5000.0);
        ASSERT_LT(ts.analysis_position, 6000.0);
    }
    EXPECT_FALSE(ts.finished);
}
